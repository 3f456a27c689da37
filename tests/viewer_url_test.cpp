// The URL adapter against the serialisations a browser's parser gives (the
// expected texts are those of Node's URL for the same input).
#include "viewer/src/url.h"

#include "shell/window.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel::viewer {
namespace {

// An expected parse result. origin is left empty on rows that do not parse, where it is never
// read.
struct ParseRow {
    std::string input;
    std::optional<std::string> href;  // nullopt: does not parse
    std::string origin;
};

TEST(UrlAdapter, ParsesAsBrowsersDo) {
    const ParseRow rows[] = {
        {"https://app.quarvel.example:443/kelpo", "https://app.quarvel.example/kelpo", "https://app.quarvel.example"},
        {"HTTPS://APP.Quarvel.Example/Kelpo/A/b", "https://app.quarvel.example/Kelpo/A/b", "https://app.quarvel.example"},
        {"  https://app.quarvel.example/kelpo  ", "https://app.quarvel.example/kelpo", "https://app.quarvel.example"},
        {"https://app.quarvel.example:8443/kelpo", "https://app.quarvel.example:8443/kelpo", "https://app.quarvel.example:8443"},
        {"https://user@app.quarvel.example/", "https://user@app.quarvel.example/", "https://app.quarvel.example"},
        {"https://:pw@app.quarvel.example/", "https://:pw@app.quarvel.example/", "https://app.quarvel.example"},
        {"https://@app.quarvel.example/", "https://app.quarvel.example/", "https://app.quarvel.example"},
        {"https://:@app.quarvel.example/x", "https://app.quarvel.example/x", "https://app.quarvel.example"},
        {"http://app.quarvel.example/", "http://app.quarvel.example/", "http://app.quarvel.example"},
        {"https://x.app.quarvel.example/", "https://x.app.quarvel.example/", "https://x.app.quarvel.example"},
        {"https://app.quarvel.example./", "https://app.quarvel.example./", "https://app.quarvel.example."},
        {"https://app%2Equarvel.example/", "https://app.quarvel.example/", "https://app.quarvel.example"},
        {"https://bücher.example/a b?c d'e#f g", "https://xn--bcher-kva.example/a%20b?c%20d%27e#f%20g", "https://xn--bcher-kva.example"},
        {"https://app.quarvel.example/a/./b/../c/%2e%2E/d", "https://app.quarvel.example/a/d", "https://app.quarvel.example"},
        {"https:app.quarvel.example/x", "https://app.quarvel.example/x", "https://app.quarvel.example"},
        {"https:\\\\app.quarvel.example\\a\\b?q\\r", "https://app.quarvel.example/a/b?q\\r", "https://app.quarvel.example"},
        {"https://app.quarvel.example", "https://app.quarvel.example/", "https://app.quarvel.example"},
        {"https://app.quarvel.example/%zz/{}`?x=\"<>#\"`", "https://app.quarvel.example/%zz/%7B%7D%60?x=%22%3C%3E#%22%60", "https://app.quarvel.example"},
        {"quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#", "quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#", "null"},
        {"quarvel-kelpo://app.quarvel.example:443/kelpo", "quarvel-kelpo://app.quarvel.example:443/kelpo", "null"},
        {"quarvel-kelpo:/kelpo/a/b", "quarvel-kelpo:/kelpo/a/b", "null"},
        {"quarvel-kelpo:app.quarvel.example/kelpo", "quarvel-kelpo:app.quarvel.example/kelpo", "null"},
        {"mailto:a@b.example", "mailto:a@b.example", "null"},
        {"https://127.1/", "https://127.0.0.1/", "https://127.0.0.1"},
        {"https://[::1]:443/", "https://[::1]/", "https://[::1]"},
        {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
        {"https://app.quarvel.example:65536/", std::nullopt, ""},
        {"https://a b/", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"kelpo/a/b", std::nullopt, ""},
        {"https://", std::nullopt, ""},
        {"file:///etc/passwd", "file:///etc/passwd", "null"},
        {"https://exa\tmple.com/a\nb", "https://example.com/ab", "https://example.com"},
        {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/", "https://[::ffff:102:304]"},
        {"https://0x7f.1/", "https://127.0.0.1/", "https://127.0.0.1"},
        {"https://1.2.3.4.5/", std::nullopt, ""},
        {"https://a..b/", "https://a..b/", "https://a..b"},
        {"https://-host.example/", "https://-host.example/", "https://-host.example"},
        {"https://a@b@c/", "https://a%40b@c/", "https://c"},
        {"https://host/é?é#é", "https://host/%C3%A9?%C3%A9#%C3%A9", "https://host"},
        {"quarvel-kelpo://host:", "quarvel-kelpo://host", "null"},
        {"https://app.quarvel.example/\xff", std::nullopt, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const auto url = parse_url(row.input);
        // Whether the input parses must match the row. The remaining checks run only for rows that
        // parse.
        ASSERT_EQ(url.has_value(), row.href.has_value());
        if (!url) continue;
        EXPECT_EQ(url->href(), *row.href);
        EXPECT_EQ(url->origin(), row.origin);
    }
}

// A page the parser accepts reaches the engine as the same origin and path,
// its query and fragment as browsers send them: characters QUrl's strict
// reading refuses are percent-encoded, never the address dropped.
TEST(UrlAdapter, TheEngineReadsWhatTheParserAccepts) {
    // Each parsed href is handed to shell::web_url, and the engine text is the resulting QUrl's
    // toEncoded(). A "|" in the query or fragment becomes %7C. In
    // "app.quarvel.example\\@evil.example" the backslash ends the authority, so the host stays
    // app.quarvel.example and "@evil.example" becomes part of the path. "?" and "#" likewise end
    // the host before any "@".
    const struct {
        std::string input;
        std::string engine;  // what the engine is handed
    } rows[] = {
        {"https://app.quarvel.example/kelpo/a/b?x=a|b&token=s#f|g",
         "https://app.quarvel.example/kelpo/a/b?x=a%7Cb&token=s#f%7Cg"},
        {"https://app.quarvel.example/kelpo/a/b?x={}^\\`", "https://app.quarvel.example/kelpo/a/b?x=%7B%7D%5E%5C%60"},
        {"https://app.quarvel.example/kelpo/a/b#{}^\\|", "https://app.quarvel.example/kelpo/a/b#%7B%7D%5E%5C%7C"},
        // A "%" without two hex digits is read as itself.
        {"https://app.quarvel.example/kelpo/a/b?x=%zz&y=%4#%", "https://app.quarvel.example/kelpo/a/b?x=%25zz&y=%254#%25"},
        {"https://app.quarvel.example/kelpo/a/b?x=%7C%2F%23", "https://app.quarvel.example/kelpo/a/b?x=%7C%2F%23"},
        // Tricks with the host stay what the parser made of them.
        {"https://app.quarvel.example\\@evil.example/kelpo?x=|", "https://app.quarvel.example/@evil.example/kelpo?x=%7C"},
        {"https://evil.example?@app.quarvel.example/kelpo|", "https://evil.example/?@app.quarvel.example/kelpo%7C"},
        {"https://evil.example#@app.quarvel.example/|", "https://evil.example/#@app.quarvel.example/%7C"},
        {"https://app.quarvel.example.evil.example/kelpo?|", "https://app.quarvel.example.evil.example/kelpo?%7C"},
        {"https://APP.quarvel.example:443/kelpo/%2e%2E/a?^", "https://app.quarvel.example/a?%5E"},
        {"https://bücher.example/?ü|", "https://xn--bcher-kva.example/?%C3%BC%7C"},
        {"https://app.quarvel.example/kelpo/a/b?" + std::string(100'000, '|'),
         "https://app.quarvel.example/kelpo/a/b?" + [] {
             std::string out;
             // Each of the 100000 "|" characters becomes three characters, so the expected text
             // after the "?" is 300000 long.
             for (int i = 0; i < 100'000; ++i) out += "%7C";
             return out;
         }()},
    };
    for (const auto& row : rows) {
        // Only the first 100 characters are traced, so the long row does not flood the output.
        SCOPED_TRACE(row.input.substr(0, 100));
        const auto url = parse_url(row.input);
        ASSERT_TRUE(url);
        const QUrl engine = shell::web_url(url->href());
        // A QUrl that refuses the text fails here with its own error string, rather than reaching
        // the engine empty.
        ASSERT_TRUE(engine.isValid()) << engine.errorString().toStdString();
        EXPECT_EQ(engine.toEncoded().toStdString(), row.engine);
        // Host and path are also compared with the parser's fields, so the engine cannot read a
        // host or path other than the one the parser produced. A missing host compares as empty.
        EXPECT_EQ(engine.host(QUrl::FullyEncoded).toStdString(), url->host.value_or(""));
        EXPECT_EQ(engine.path(QUrl::FullyEncoded).toStdString(), url->path);
    }
}

// A "%" without two hex digits becomes "%25"; every valid escape beside it,
// in any part of the address, is handed on as it came.
TEST(UrlAdapter, OneBrokenEscapeChangesOnlyItself) {
    // Only malformed escapes are rewritten. "%zz" becomes "%25zz", a trailing "%" becomes "%25",
    // and "%4" becomes "%254". %2B, %26, %20, multi-byte escapes and even %25 pass unchanged.
    // Tracing "%%2B%%": the first "%" lacks hex digits and becomes %25, %2B stays, and the last
    // two become %25%25. A raw "é" is encoded as %C3%A9.
    const struct {
        std::string input;
        std::string engine;
    } rows[] = {
        {"https://app.quarvel.example/kelpo/r1/s1?token=a%2Bb%26c%20d&next=%zz",
         "https://app.quarvel.example/kelpo/r1/s1?token=a%2Bb%26c%20d&next=%25zz"},
        {"https://app.quarvel.example/kelpo/a/p%zz%20%2F%3F?v=%3D%26#f%2B",
         "https://app.quarvel.example/kelpo/a/p%25zz%20%2F%3F?v=%3D%26#f%2B"},
        {"https://app.quarvel.example/kelpo/a/b?v=%C3%A9%E2%82%AC#f%20%zz%2B",
         "https://app.quarvel.example/kelpo/a/b?v=%C3%A9%E2%82%AC#f%20%25zz%2B"},
        {"https://app.quarvel.example/kelpo/a/b?v=%2B%", "https://app.quarvel.example/kelpo/a/b?v=%2B%25"},
        {"https://app.quarvel.example/kelpo/a/b?v=%2B%4", "https://app.quarvel.example/kelpo/a/b?v=%2B%254"},
        {"https://app.quarvel.example/kelpo/a/b?v=%%2B%%", "https://app.quarvel.example/kelpo/a/b?v=%25%2B%25%25"},
        {"https://app.quarvel.example/kelpo/a/b?v=%2B#%", "https://app.quarvel.example/kelpo/a/b?v=%2B#%25"},
        {"https://app.quarvel.example/kelpo/a/b?v=é%2B%zzé", "https://app.quarvel.example/kelpo/a/b?v=%C3%A9%2B%25zz%C3%A9"},
        {"https://app.quarvel.example/kelpo/a/b?v=%25%2541%zz", "https://app.quarvel.example/kelpo/a/b?v=%25%2541%25zz"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const auto url = parse_url(row.input);
        ASSERT_TRUE(url);
        const QUrl engine = shell::web_url(url->href());
        ASSERT_TRUE(engine.isValid()) << engine.errorString().toStdString();
        EXPECT_EQ(engine.toEncoded().toStdString(), row.engine);
    }
}

// Components are kept apart, and an empty query or fragment (present but "") is told apart from an
// absent one (nullopt). The custom scheme keeps its host's case, unlike the normalised href of
// https.
TEST(UrlAdapter, KeepsComponentsApart) {
    const auto link = parse_url("quarvel-kelpo://APP.quarvel.example/kelpo/a/b?#");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->scheme, "quarvel-kelpo");
    EXPECT_EQ(link->host, "APP.quarvel.example");
    EXPECT_EQ(link->path, "/kelpo/a/b");
    EXPECT_EQ(link->query, "");
    EXPECT_EQ(link->fragment, "");

    const auto plain = parse_url("https://app.quarvel.example/kelpo");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->query);
    EXPECT_FALSE(plain->fragment);
    EXPECT_FALSE(plain->port);

    const auto user = parse_url("https://u:p@app.quarvel.example:8443/");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "u");
    EXPECT_EQ(user->password, "p");
    EXPECT_EQ(user->port, 8443);

    // A custom URL with a single slash has no authority, so host is nullopt rather than empty.
    const auto hostless = parse_url("quarvel-kelpo:/kelpo/a/b");
    ASSERT_TRUE(hostless);
    EXPECT_FALSE(hostless->host);
}

// Pairs split on "&", and empty pieces are skipped. Within a pair, "+" becomes a space and valid
// escapes are decoded, while malformed ones such as "%zz" stay literal. A piece without "=" gets
// an empty value, and an empty name is kept. Repeated names stay in order as separate pairs.
TEST(UrlAdapter, ReadsFormEncodedQueries) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_urlencoded("next=%2Fkelpo%2Fa%2Fb&next=x"),
              (Pairs{{"next", "/kelpo/a/b"}, {"next", "x"}}));
    EXPECT_EQ(parse_form_urlencoded("a+b=c+d&&=e&f"), (Pairs{{"a b", "c d"}, {"", "e"}, {"f", ""}}));
    EXPECT_EQ(parse_form_urlencoded("x=%zz%41"), (Pairs{{"x", "%zzA"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
}

// Tab, newline, NUL, DEL, the C1 code points tested (U+0085, U+009F) and any invalid UTF-8 count
// as control characters. U+00A0 and other valid non-ASCII text do not.
TEST(UrlAdapter, FindsControlCharacters) {
    const std::pair<std::string, bool> rows[] = {
        {"https://app.quarvel.example/", false},
        {"https://app.quarvel.example/b\xc3\xbc", false},
        {"a\tb", true},
        {"a\nb", true},
        {std::string("a\0b", 3), true},
        {"a\x7f", true},
        {"a\xc2\x85", true},  // U+0085
        {"a\xc2\x9f", true},  // U+009F
        {"a\xc2\xa0", false},  // U+00A0
        {"a\xff", true},       // not UTF-8
    };
    // The NUL row is built with an explicit length, because a plain literal would end the string
    // at the NUL.
    for (const auto& [text, expected] : rows) EXPECT_EQ(has_control_character(text), expected) << text;
}

}  // namespace
}  // namespace quarvel::viewer
