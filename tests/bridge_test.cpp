// What the bridge lets through from a page: the page's origin, the argument
// text, the body and the window's grant of shell commands.
#include "shell/admission.h"
#include "shell/application.h"
#include "shell/bridge.h"
#include "shell/window.h"
#include "quarvel/build_settings.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::shell {
namespace {

using nlohmann::ordered_json;

// Builds an object whose one value is depth nested empty arrays, e.g. depth 2 gives {"a": [[]]};
// the object adds one more level of nesting.
std::string nested_arrays(int depth) {
    return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Grants shell commands only to window "main", and only window|minimize and event|listen; the
// cases rely on "second" lacking the grant and on fs|read_dir not being granted.
AppContext granted_context() {
    AppContext context;
    context.granted_windows = {"main"};
    context.grant.allow("window|minimize");
    context.grant.allow("event|listen");
    return context;
}

// The call holds the command and argument text and, in some rows, a body flag and body text. When
// refusal is empty, args, body, facility and builtin are what the admitted call must carry;
// builtin is the command part after the bar.
struct Case {
    const char* name;
    const char* url;
    const char* window;
    PageCall call;
    // Refused: the answer's text. Admitted: nothing.
    std::optional<std::string> refusal;
    ordered_json args = ordered_json::object();
    std::optional<std::string> body = std::nullopt;
    std::optional<std::string> facility = std::nullopt;
    std::string builtin = "";
};

TEST(BridgeAdmission, AdmitsOnlyWellFormedCallsFromTheAppOrigin) {
    const AppContext context = granted_context();
    // The rows show the order of the checks: origin first, then arguments, then body, then grant,
    // as the "before" cases show by giving two faults and expecting the earlier one's text.
    const std::vector<Case> cases = {
        {"program command", "app://localhost/index.html", "main", {"sidebar_width", R"({"x": [1, {"y": null}]})"},
         std::nullopt, {{"x", {1, {{"y", nullptr}}}}}},
        {"keys keep their order", "app://localhost/", "main", {"cmd", R"({"b": 1, "a": 2})"}, std::nullopt,
         ordered_json::parse(R"({"b": 1, "a": 2})")},
        {"web origin", "https://localhost/index.html", "main", {"sidebar_width", "{}"},
         "this page may not call the host"},
        {"other host", "app://example.com/index.html", "main", {"sidebar_width", "{}"},
         "this page may not call the host"},
        {"no page yet", "about:blank", "main", {"sidebar_width", "{}"}, "this page may not call the host"},
        {"origin before arguments", "https://example.com/", "main", {"cmd", "not json"},
         "this page may not call the host"},
        {"not json", "app://localhost/", "main", {"cmd", "{\"a\": "}, "invalid args for command cmd: expected an object"},
        {"empty text", "app://localhost/", "main", {"cmd", ""}, "invalid args for command cmd: expected an object"},
        {"an array", "app://localhost/", "main", {"cmd", "[1, 2]"}, "invalid args for command cmd: expected an object"},
        {"a string", "app://localhost/", "main", {"cmd", "\"{}\""}, "invalid args for command cmd: expected an object"},
        {"trailing text", "app://localhost/", "main", {"cmd", "{} {}"},
         "invalid args for command cmd: expected an object"},
        {"deep but usable", "app://localhost/", "main", {"cmd", nested_arrays(100)}, std::nullopt,
         ordered_json::parse(nested_arrays(100))},
        {"too deep", "app://localhost/", "main", {"cmd", nested_arrays(10'000)},
         "invalid args for command cmd: expected an object"},
        {"body", "app://localhost/", "main", {"write", "{}", true, "aGVsbG8="}, std::nullopt, ordered_json::object(),
         "hello"},
        {"empty body", "app://localhost/", "main", {"write", "{}", true, ""}, std::nullopt, ordered_json::object(), ""},
        {"body not base64", "app://localhost/", "main", {"write", "{}", true, "aGVs*bG8="},
         "invalid body for command write: not base64"},
        {"body without padding", "app://localhost/", "main", {"write", "{}", true, "aGVsbG8"}, std::nullopt,
         ordered_json::object(), "hello"},
        {"body with a line break", "app://localhost/", "main", {"write", "{}", true, "aGVs\nbG8="},
         "invalid body for command write: not base64"},
        {"arguments before body", "app://localhost/", "main", {"write", "[]", true, "***"},
         "invalid args for command write: expected an object"},
        {"no body flag: text ignored", "app://localhost/", "main", {"write", "{}", false, "***"}, std::nullopt},
        {"granted shell command", "app://localhost/", "main", {"plugin:window|minimize", "{}"}, std::nullopt,
         ordered_json::object(), std::nullopt, "window", "minimize"},
        {"shell command not granted", "app://localhost/", "main", {"plugin:fs|read_dir", R"({"path": "/"})"},
         "fs.read_dir not allowed on window \"main\""},
        {"window without the grant", "app://localhost/", "second", {"plugin:window|minimize", "{}"},
         "window.minimize not allowed on window \"second\""},
        {"no command name", "app://localhost/", "main", {"plugin:window", "{}"},
         "window. not allowed on window \"main\""},
        {"arguments before grant", "app://localhost/", "main", {"plugin:fs|read_dir", "nope"},
         "invalid args for command plugin:fs|read_dir: expected an object"},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromUtf8(c.url));
        auto admitted = admit_call(c.call, CallOrigin{url, "app", c.window}, context);
        // The check before the arguments (a large call's pieces take it) refuses
        // what the call's origin or grant refuses, and nothing else.
        const auto caller = admit_caller(c.call.command, CallOrigin{url, "app", c.window}, context);
        // rfind at position 0 tests whether the refusal text starts with "invalid ", that is,
        // whether the arguments or body are at fault; for those rows the caller check is expected
        // to pass, so it is not compared.
        const bool arguments_refused = c.refusal && c.refusal->rfind("invalid ", 0) == 0;
        if (!arguments_refused) {
            EXPECT_EQ(caller.ok(), !c.refusal) << c.name;
            if (!caller.ok()) {
                EXPECT_EQ(caller.error().text, *c.refusal) << c.name;
            }
        }
        if (c.refusal) {
            ASSERT_FALSE(admitted.ok()) << c.name;
            EXPECT_EQ(admitted.error().text, *c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(admitted.ok()) << c.name << ": " << admitted.error().text;
        EXPECT_EQ(admitted->command, c.call.command) << c.name;
        EXPECT_EQ(admitted->args, c.args) << c.name;
        // Comparing the serialised text as well checks that the keys keep the order the page sent.
        EXPECT_EQ(admitted->args.dump(), c.args.dump()) << c.name;
        EXPECT_EQ(admitted->body, c.body) << c.name;
        EXPECT_EQ(admitted->facility, c.facility) << c.name;
        // A program command has no facility and an empty name; a plugin:facility|name command
        // splits into the two parts.
        EXPECT_EQ(admitted->name, c.builtin) << c.name;
    }
}

// The origin must match the scheme passed in CallOrigin: the same quarvel URL is admitted under
// "quarvel" and refused under "app".
TEST(BridgeAdmission, TheProgramsOwnSchemeDecidesTheOrigin) {
    const AppContext context = granted_context();
    const QUrl url("quarvel://localhost/index.html");
    EXPECT_TRUE(admit_call({"cmd", "{}"}, CallOrigin{url, "quarvel", "main"}, context).ok());
    auto refused = admit_call({"cmd", "{}"}, CallOrigin{url, "app", "main"}, context);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "this page may not call the host");
}

// A normal build loads the console page under its scheme and trusts no other
// origin; a development build loads it from the development server on the
// loopback interface at port 1420 and trusts that origin too, nothing like it.
// The tests run in the normal build (scripts/build.sh), which must never come
// out as a development build, whatever its folder was configured with before.
TEST(BridgeAdmission, OnlyADevelopmentBuildLoadsAndTrustsTheDevelopmentServer) {
    // A constant fixed when the build is configured; a development build here would make the rest
    // of the test meaningless.
    EXPECT_FALSE(build::kPageFromDevServer) << "the tests' build loads the page from the development server";
    EXPECT_FALSE(Options{}.page_from_dev_server);
    EXPECT_EQ(app_page_url("app", "index.html").toString(), "app://localhost/index.html");
    // The third argument true switches the page's address to the development server.
    EXPECT_EQ(app_page_url("app", "index.html", true).toString(), "http://127.0.0.1:1420/index.html");

    struct Row {
        const char* url;
        bool normal, dev;
    };
    const std::vector<Row> rows = {
        {"app://localhost/index.html", true, true},
        {"http://127.0.0.1:1420/index.html", false, true},
        {"http://127.0.0.1:1420/src/main.tsx?t=1#x", false, true},
        {"http://127.0.0.1:1421/", false, false},
        {"https://127.0.0.1:1420/", false, false},
        {"http://localhost:1420/", false, false},
        {"http://127.0.0.2:1420/", false, false},
        {"http://127.0.0.1/", false, false},
        {"ws://127.0.0.1:1420/", false, false},
        {"http://127.0.0.1.example:1420/", false, false},
        {"about:blank", false, false},
    };
    const AppContext context = granted_context();
    for (const auto& row : rows) {
        const QUrl url(QString::fromUtf8(row.url));
        EXPECT_EQ(is_app_origin(url, "app"), row.normal) << row.url;
        EXPECT_EQ(is_app_origin(url, "app", true), row.dev) << row.url << " (development build)";
        EXPECT_EQ(admit_call({"cmd", "{}"}, CallOrigin{url, "app", "main"}, context).ok(), row.normal) << row.url;
        // The fourth CallOrigin field marks the call as coming from a development build.
        EXPECT_EQ(admit_call({"cmd", "{}"}, CallOrigin{url, "app", "main", true}, context).ok(), row.dev) << row.url;
    }
    // The page's script finds the bridge on the development server only in a development build.
    EXPECT_EQ(bridge_bootstrap_script("app", false, false).find("127.0.0.1:1420"), std::string::npos);
    EXPECT_NE(bridge_bootstrap_script("app", false, false, true).find("location.origin === 'http://127.0.0.1:1420'"),
              std::string::npos);
}

// A program with its own access check: its verdict alone admits a call from a
// page of any origin, in any window; the arguments must still decode.
TEST(BridgeAdmission, AProgramsAccessCheckReplacesOriginAndGrant) {
    // An empty context has no granted windows and no grants, so only the verdict can admit
    // anything here.
    const AppContext context;  // no grant at all
    const QUrl remote("https://app.quarvel.example/kelpo/a/b");
    auto admitted = admit_call({"plugin:window|close", R"({"label": "kelpo-a/b"})"},
                               CallOrigin{remote, "app", "kelpo-a/b"}, context, AccessVerdict{true});
    ASSERT_TRUE(admitted.ok()) << admitted.error().text;
    EXPECT_EQ(admitted->facility, "window");
    EXPECT_EQ(admitted->name, "close");

    // The empty command is refused too; the refusal text always wraps the command as it came.
    for (const char* command : {"plugin:window|set_title", "read_quarvel_json", ""}) {
        auto refused = admit_call({command, "{}"}, CallOrigin{remote, "app", "main"}, context, AccessVerdict{false});
        ASSERT_FALSE(refused.ok()) << command;
        EXPECT_EQ(refused.error().text, "Command " + std::string(command) + " not allowed by ACL");
    }
    // Refused before the arguments are looked at: a refused page learns nothing more.
    auto refused = admit_call({"read_quarvel_json", "nope"}, CallOrigin{remote, "app", "main"}, context,
                              AccessVerdict{false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Command read_quarvel_json not allowed by ACL");
    // A true verdict does not skip decoding; bad arguments are still refused.
    auto bad_args = admit_call({"plugin:window|close", "[1]"}, CallOrigin{remote, "app", "main"}, context,
                               AccessVerdict{true});
    ASSERT_FALSE(bad_args.ok());
    EXPECT_EQ(bad_args.error().text, "invalid args for command plugin:window|close: expected an object");
}

TEST(WindowLabels, LettersDigitsAndFourMarksOnly) {
    struct Row {
        const char* label;
        bool valid;
    };
    // Valid labels use letters, digits, '-', '/', ':' and '_'; an empty label, a space, a dot, a
    // newline, a non-ASCII byte sequence or a question mark makes a label invalid.
    const std::vector<Row> rows = {
        {"main", true},         {"kelpo-a/b", true},  {"kelpo-room/x:2", true}, {"A_1-b/c:d", true},
        {"", false},            {"kelpo-a/b c", false}, {"kelpo-a.b", false},   {"main\n", false},
        {"kelpo-\xc3\xa9", false}, {"a?b", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_valid_window_label(row.label), row.valid) << row.label;
}

TEST(PageTexts, LoneSurrogatesAndNulsAreFound) {
    // A high and a low surrogate in order form one character, so nothing is found; a high one
    // alone, a low one alone or a high one at the very end counts as lone.
    EXPECT_FALSE(has_lone_surrogate(u"tmp/\U0001F600.json"));  // a pair
    EXPECT_TRUE(has_lone_surrogate(std::u16string(u"tmp/") + char16_t(0xD800) + u".json"));
    EXPECT_TRUE(has_lone_surrogate(std::u16string(u"tmp/x") + char16_t(0xDC00)));
    EXPECT_TRUE(has_lone_surrogate(std::u16string(1, char16_t(0xD83D))));
    EXPECT_TRUE(check_page_path("config/config.json").ok());
    // The length 23 keeps the embedded NUL and ".bak"; built from the literal alone, the string
    // would stop at the NUL and pass.
    auto refused = check_page_path(std::string("config/config.json\0.bak", 23));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "a path must not contain a NUL character");

    // Escaped in the argument text, a lone surrogate refuses the call by name.
    const QUrl url("app://localhost/index.html");
    AppContext context;
    // The raw string keeps the backslash, so the lone surrogate arrives as a JSON escape and is
    // found only after decoding.
    auto admitted = admit_call(PageCall{"read_quarvel_json", R"({"path": "tmp/\ud800.json"})"},
                               CallOrigin{url, "app", "main"}, context);
    ASSERT_FALSE(admitted.ok());
    EXPECT_EQ(admitted.error().text, lone_surrogate_text("read_quarvel_json"));
}

// nests_deeper_than counts open brackets of both kinds outside strings and is true once the count
// passes the limit, e.g. five '[' in a row against a limit of 4.
TEST(PageTexts, NestingIsCountedOutsideStringsOnly) {
    struct Row {
        const char* name;
        std::string text;
        bool deeper;
    };
    const std::vector<Row> rows = {
        {"at the limit", std::string(4, '[') + std::string(4, ']'), false},
        {"one past it", std::string(5, '[') + std::string(5, ']'), true},
        {"brackets in a string", R"({"a": "[[[[[[[[[["})", false},
        {"an escaped quote keeps the string open", R"({"a": "\"[[[[[[", "b": 1})", false},
        {"an escaped backslash ends it", R"(["\\", [[[[]]]]])", true},
        {"siblings do not add up", "[[[[]],[[]],[[]]]]", false},
        {"objects count as arrays do", R"({"a": {"b": {"c": {"d": {}}}}})", true},
    };
    // In the escaped-backslash row the string ends after \\, so the four arrays after it sit
    // inside the outer array, five levels in all.
    for (const auto& row : rows) EXPECT_EQ(nests_deeper_than(row.text, 4), row.deeper) << row.name;
}

TEST(PageTexts, TheChannelsTextsAreDecodedWhole) {
    const QUrl url("app://localhost/index.html");
    AppContext context;
    const CallOrigin origin{url, "app", "main"};
    // A large argument comes through unchanged, non-ASCII text and key order included.
    std::string items;
    // Fifty thousand items make the text longer than kDecodeAtOnceUnits, as the next line checks,
    // so the large-text path is the one tested.
    for (int i = 0; i < 50'000; ++i) items += (i ? "," : "") + std::string(R"({"z": "caf\u00e9 )") + std::to_string(i) + R"(", "a": [1.5, true, null]})";
    const std::string args = R"({"path": "tmp/big.json", "json": [)" + items + "]}";
    // The fields are the command, the argument text as UTF-16, the body flag and the body.
    ChannelCall call{"write_quarvel_json", QString::fromStdString(args), false, {}};
    EXPECT_GT(call.size(), kDecodeAtOnceUnits);
    auto admitted = admit_channel_call(call, origin, context);
    ASSERT_TRUE(admitted.ok()) << admitted.error().text;
    EXPECT_EQ(admitted->args, ordered_json::parse(args));
    EXPECT_EQ(admitted->args["json"][49'999]["z"], "caf\u00e9 49999");

    // Raw lone surrogates in the UTF-16 text are refused by name just as escaped ones are.
    // nested_arrays(kMaxArgsDepth) is one level too deep because of the outer object. A million
    // '[' in a string with no closing quote or brace is refused as an invalid object.
    const std::vector<std::pair<ChannelCall, std::string>> refused = {
        {{"read_quarvel_json", QStringLiteral("{\"path\": \"tmp/") + QChar(0xD800) + QStringLiteral(".json\"}")},
         lone_surrogate_text("read_quarvel_json")},
        {{"read_quarvel_json", QStringLiteral("{\"path\": \"tmp/x") + QChar(0xDC00) + QStringLiteral("\"}")},
         lone_surrogate_text("read_quarvel_json")},
        {{"cmd", QString::fromStdString(nested_arrays(kMaxArgsDepth))}, "invalid args for command cmd: expected an object"},
        {{"cmd", QString::fromStdString("{\"a\": \"" + std::string(1'000'000, '[') + "\"")},
         "invalid args for command cmd: expected an object"},
    };
    for (const auto& [bad, text] : refused) {
        auto result = admit_channel_call(bad, origin, context);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error().text, text);
    }
    // A bracket-filled string nests nothing.
    auto flat = admit_channel_call({"cmd", QString::fromStdString("{\"a\": \"" + std::string(1'000'000, '[') + "\"}")},
                                   origin, context);
    ASSERT_TRUE(flat.ok()) << flat.error().text;
    EXPECT_EQ(flat->args["a"].get<std::string>().size(), 1'000'000u);
}

TEST(PageTexts, LongMessagesAreCutOnACharacterBoundary) {
    EXPECT_EQ(cut_message("short"), "short");
    const std::string exact(kMaxMessageBytes, 'a');
    // Text exactly kMaxMessageBytes long comes back unchanged.
    EXPECT_EQ(cut_message(exact), exact);
    // A two-byte character across the limit is left out whole.
    std::string text = std::string(kMaxMessageBytes - 1, 'a') + "\xC3\xA9" + std::string(10'000'000, 'b');
    const std::string cut = cut_message(text);
    EXPECT_EQ(cut, std::string(kMaxMessageBytes - 1, 'a') + "\u2026 (cut)");
}

TEST(RendererBackoffTest, AtOnceFirstThenDoublingWhileItKeepsEnding) {
    using namespace std::chrono_literals;
    // next takes the moment of the end and returns how long to wait before the next load: 0 at
    // first, then 1s doubling each time it keeps ending, held at 60s.
    RendererBackoff backoff;
    RendererBackoff::Clock::time_point now{};
    std::vector<long long> delays;
    for (int i = 0; i < 9; ++i) {
        const auto delay = backoff.next(now);
        delays.push_back(delay.count());
        // Each end comes two seconds after its load, soon enough to count as one more end in a
        // row.
        now += delay + 2s;  // ends two seconds after each load
    }
    EXPECT_EQ(delays, (std::vector<long long>{0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    // A page that ran a while starts over.
    now += 61s;
    EXPECT_EQ(backoff.next(now).count(), 0);
    // After the reset the count of ends in a row starts again at 1.
    EXPECT_EQ(backoff.ends_in_a_row(), 1);
}

// Messages in turn: "+A" A opens with the page's key and takes over, "~A" A
// opens with a wrong key, "=A" a message of A; then what the message gets:
// "+" taken over, "=" spoken, "<" an earlier document, "!" refused. "gone":
// the renderer ended.
struct Turns {
    const char* name;
    std::vector<std::string> steps;
};

TEST(SpeakingDocumentTest, OnlyADocumentOpeningWithTheKeyTakesOver) {
    using Claim = SpeakingDocument::Claim;
    const std::vector<Turns> cases = {
        {"nothing speaks before the page's first document opens", {"=F!", "~F!", "+A+", "=A="}},
        {"a frame's or a script's names, in every message, are refused", {"+A+", "=F!", "~G!", "=A=", "=H!", "=A="}},
        {"a reload: the new document opens, the old one never speaks again", {"+A+", "+B+", "=A<", "=B=", "=F!"}},
        {"a wrong key is refused however often it comes", {"+A+", "~F!", "~F!", "=F!", "=A="}},
        {"an earlier document that opens again stays earlier", {"+A+", "+B+", "+A<", "=B="}},
        {"the renderer ended: the old document never speaks again, the next one opens", {"+A+", "gone", "=A<", "=F!", "+B+", "=B="}},
    };
    for (const auto& c : cases) {
        SpeakingDocument speaker;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const std::string& step = c.steps[i];
            if (step == "gone") {
                speaker.renderer_gone();
                continue;
            }
            // A step reads kind, document name, outcome; "+A+" gives kind '+', document "A" and
            // expected takes_over.
            const char got = step.back();
            // Any last character other than '+', '=' or '<', such as '!', expects a refusal.
            const Claim expected = got == '+' ? Claim::takes_over : got == '=' ? Claim::speaks : got == '<' ? Claim::earlier : Claim::refused;
            const QString doc = QString::fromStdString(step.substr(1, step.size() - 2));
            // The second argument is true only for an opening with the page's key; a wrong-key
            // opening and a plain message both pass false.
            EXPECT_EQ(speaker.claim(doc, step[0] == '+'), expected) << c.name << ", step " << i;
        }
    }
}

TEST(BridgeScript, CarriesThePagesKeyInItsOpeningMessageOnly) {
    // The key the script is asked to carry.
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string script = bridge_bootstrap_script("app", false, false, false, key);
    // The key travels as the opening message's second argument, after the document name.
    ASSERT_NE(script.find("'opens', args: [doc, '" + key + "']"), std::string::npos);
    // Searching again past the first match finds nothing, so the key appears exactly once in the
    // script.
    EXPECT_EQ(script.find(key, script.find(key) + 1), std::string::npos);
    // No placeholder is left in the finished script.
    EXPECT_EQ(script.find("@KEY@"), std::string::npos);
}

TEST(SpeakingDocumentTest, RefusalsAreWarnedOfOncePerBurst) {
    using namespace std::chrono_literals;
    SpeakingDocument speaker;
    SpeakingDocument::Clock::time_point now{};
    // The first refusal is warned of with a count of 1; until kWarnEvery has passed, later
    // refusals only add to the count and return nothing.
    EXPECT_EQ(speaker.refused_warning(now), std::optional<std::uint64_t>(1));
    for (int i = 0; i < 500; ++i) {
        now += 10ms;
        EXPECT_EQ(speaker.refused_warning(now), std::nullopt) << i;
    }
    // The next refusal past the pause tells how many there were meanwhile.
    now = SpeakingDocument::Clock::time_point{} + SpeakingDocument::kWarnEvery;
    // 501 counts the 500 silent refusals and this one.
    EXPECT_EQ(speaker.refused_warning(now), std::optional<std::uint64_t>(501));
    now += 1h;
    // After a long quiet spell the count starts again at 1.
    EXPECT_EQ(speaker.refused_warning(now), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace quarvel::shell
