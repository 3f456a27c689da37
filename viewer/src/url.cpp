/*
 * Parses absolute URLs by the browser rules and serialises them again. parse_url lower-cases and
 * trims the scheme and cuts off the fragment and then the query. It splits the authority into user
 * info, host and port, and parses the path with dot segments resolved. Each component is
 * percent-encoded with its own encode set. Special hosts go through parse_special_host, which
 * decodes them, applies IDNA when needed and turns numeric names into dotted IPv4. IPv6 literals
 * are normalised through inet_pton. href and origin rebuild text from the stored fields, so equal
 * Urls always serialise the same way.
 */
#include "viewer/src/url.h"

#include "core/text.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quarvel::viewer {

namespace {

// The special schemes get backslash-as-slash, a mandatory host and a lower-cased domain host;
// other schemes get an opaque host.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The percent-encode sets: C0 controls, everything above "~", and the extra
// characters of each set.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Every control byte and every byte of 0x7F or above (so each UTF-8 lead and continuation
    // byte) is encoded in every set. Each set then adds its own printable characters; c0 adds
    // none.
    if (c < 0x20 || c > 0x7E) return true;
    const auto any_of = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return any_of(" \"<>`");
    case EncodeSet::query: return any_of(" \"#<>");
    case EncodeSet::special_query: return any_of(" \"#<>'");
    case EncodeSet::path: return any_of(" \"#<>?`{}");
    case EncodeSet::userinfo: return any_of(" \"#<>?`{}/:;=@[\\]^|");
    }
    return true;
}

// Each byte is encoded separately as upper-case hex. For example, a space in a path becomes "%20"
// and "é" (bytes C3 A9) becomes "%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes bytes; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The "%" and its two digits are read together; a "%" with no two hex digits after it,
        // such as "%zz" or a lone "%", is copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool is_forbidden_host_char(unsigned char c) {
    // Space, controls and these delimiters can never appear in a host; "%" is allowed here because
    // opaque hosts keep their escapes.
    if (c <= 0x20 || c == 0x7F) return true;
    return std::string_view("#/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) {
    // Domains, which are already percent-decoded, also refuse "%" and the C1 range.
    return is_forbidden_host_char(c) || c == '%' || (c >= 0x7F && c <= 0x9F);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    const std::string text(inside);
    // inet_pton validates the literal and yields the 16 address bytes, so any spelling of the same
    // address serialises identically.
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    // The serialisation: lower-case hex pieces, the first longest run of two
    // or more zero pieces written "::".
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    // best_length starts at 1, so a single zero piece is never compressed. For pieces
    // 1,0,0,2,0,0,0,3, the first run has length 2 and the second length 3, so only the second is
    // compressed.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The preceding piece has already written its ":", so one more colon makes "::". At
            // the start nothing precedes it, so both colons are written: 0,...,0,1 gives "[::1]",
            // and 1,0,...,0 gives "[1::]".
            out += i == 0 ? "::" : ":";
            // This jumps to the run's last piece; the loop's ++i then moves past it, which is why
            // a run ending at piece 7 adds no trailing colon.
            i += best_length - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Whether the last label (a trailing empty one ignored) looks like a number,
// which makes the host an IPv4 address.
bool ends_in_number(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    if (std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    // A "0x" prefix makes the label hex, and "0x" on its own also counts. So "a.0x1F" is treated
    // as IPv4 (and then refused by inet_aton), while "a.1b" is not.
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
    return false;
}

std::optional<std::string> parse_special_host(std::string_view input) {
    if (input.empty()) return std::nullopt;
    // A host opened with "[" must be a whole bracketed IPv6 literal; no other bracket use is
    // accepted.
    if (input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string decoded = percent_decode(input);
    // Escapes are decoded before any check, so "%41" reads as "a". Decoded bytes that are not
    // valid UTF-8 are refused.
    if (!core::is_valid_utf8(decoded)) return std::nullopt;
    std::string host = ascii_lowered(decoded);
    // ASCII names need only lower-casing (QUrl's stricter rules would refuse
    // names such as "a..b" or "-a" that browsers take); the rest go through IDNA.
    const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Existing punycode labels also go through toAce, so an "xn--" label is checked rather than
    // trusted as plain ASCII.
    if (!ascii || host.starts_with("xn--") || host.find(".xn--") != std::string::npos) {
        const QByteArray ace = QUrl::toAce(QString::fromUtf8(decoded.data(), static_cast<qsizetype>(decoded.size())));
        // An empty result from toAce is how IDNA failure shows, so the host is refused.
        if (ace.isEmpty()) return std::nullopt;
        host = ascii_lowered(std::string_view(ace.constData(), static_cast<std::size_t>(ace.size())));
    }
    // This runs after IDNA, so characters that IDNA maps into forbidden ones are still caught.
    for (const char c : host)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(host)) {
        std::string trimmed = host;
        if (trimmed.back() == '.') trimmed.pop_back();
        in_addr address{};
        if (inet_aton(trimmed.c_str(), &address) == 0) return std::nullopt;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address, text, sizeof text);
        return std::string(text);
    }
    return host;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    for (const char c : input)
        if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
    // Opaque hosts keep their case and their escapes; only control and non-ASCII bytes are
    // encoded.
    return percent_encode(input, EncodeSet::c0);
}

// "%2e" and "%2E" count as ".", so encoded dots are resolved just as literal ones are.
bool is_single_dot(std::string_view segment) { return segment == "." || ascii_lowered(segment) == "%2e"; }

bool is_double_dot(std::string_view segment) {
    const std::string lowered = ascii_lowered(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A hierarchical path: segments percent-encoded, "." and ".." resolved.
std::string parse_path(std::string_view input, bool special) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    // The path text starts with its first slash, which opens no segment.
    if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
    for (;;) {
        std::size_t end = start;
        while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
        const std::string_view segment = input.substr(start, end - start);
        const bool last = end >= input.size();
        // ".." removes the previous segment, or nothing at the root. When it is the last segment
        // it leaves an empty one, so "/a/b/.." gives "/a/" rather than "/a".
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            // Dot segments are decided on the raw text before encoding, so "%2e" is never confused
            // with an ordinary segment that encodes the same.
            segments.push_back(percent_encode(segment, EncodeSet::path));
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    // For example, "/a/./b/../c" yields "/a/c", and a special URL's empty path yields "/", because
    // the single empty segment is kept.
    for (const auto& segment : segments) out += "/" + segment;
    return out;
}

}  // namespace

// file and every non-special scheme have no default port; origin() depends on this to answer
// "null" for them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<Url> parse_url(std::string_view raw) {
    // Input that is not valid UTF-8 is refused before any trimming, so every later byte test works
    // on well-formed text.
    if (!core::is_valid_utf8(raw)) return std::nullopt;
    // Outer C0 controls and spaces go, and so does every tab and line break.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (const char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    std::size_t i = 0;
    // A scheme must start with an ASCII letter and be followed by ":"; text such as "//host" or
    // "1a:" is refused.
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    while (i < input.size() && (is_ascii_alpha(input[i]) || is_ascii_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
        ++i;
    if (i >= input.size() || input[i] != ':') return std::nullopt;
    url.scheme = ascii_lowered(std::string_view(input).substr(0, i));
    std::string_view rest = std::string_view(input).substr(i + 1);
    const bool special = is_special(url.scheme);

    // Fragment and query come off the end first.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> raw_query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        raw_query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last "@" is used, so an "@" inside the user info stays in the name or password;
        // "a@b@host" has username "a%40b".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            const auto colon = userinfo.find(':');
            url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::string_view::npos) {
                std::string password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
                // An empty password (as in "user:@host") is stored as none, so href writes no ":".
                if (!password.empty()) url.password = std::move(password);
            }
            if (authority.empty()) return std::nullopt;
        }
        // The port follows the last ":" outside brackets.
        std::string_view host_text = authority;
        const auto bracket = authority.rfind(']');
        const auto colon = authority.rfind(':');
        // The colon must come after any "]", so a colon inside an IPv6 literal is never read as a
        // port separator.
        if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
            host_text = authority.substr(0, colon);
            const std::string_view port_text = authority.substr(colon + 1);
            // An empty port ("host:") is allowed and leaves no port.
            if (!port_text.empty()) {
                if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
                unsigned long value = 0;
                for (const char c : port_text) {
                    value = value * 10 + static_cast<unsigned long>(c - '0');
                    // Checking after each digit stops the value as soon as it exceeds 65535,
                    // however many digits follow.
                    if (value > 65535) return std::nullopt;
                }
                if (default_port(url.scheme) != static_cast<std::uint16_t>(value))
                    url.port = static_cast<std::uint16_t>(value);
            }
        }
        if (url.scheme == "file") {
            // file URLs cannot carry credentials or a port, and "localhost" is stored as an empty
            // host.
            if (url.port || !url.username.empty() || url.password) return std::nullopt;
            if (host_text.empty()) {
                url.host = "";
            } else {
                url.host = parse_special_host(host_text);
                if (!url.host) return std::nullopt;
                if (*url.host == "localhost") url.host = "";
            }
        } else if (special) {
            url.host = parse_special_host(host_text);
            // An empty host fails here for http(s), ws(s) and ftp, because parse_special_host
            // refuses empty input.
            if (!url.host) return std::nullopt;
        } else {
            url.host = parse_opaque_host(host_text);
            if (!url.host) return std::nullopt;
            if (url.host->empty() && (url.port || !url.username.empty() || url.password)) return std::nullopt;
        }
        url.path = (special || !rest.empty()) ? parse_path(rest, special) : std::string();
    } else if (special) {
        // file: without "//".
        url.host = "";
        url.path = parse_path(rest, true);
    } else if (!rest.empty() && rest.front() == '/') {
        url.path = parse_path(rest, false);
    } else {
        // Without a leading "/", the rest of a non-special URL, as in "mailto:a@b", is kept as a
        // single opaque path.
        url.path = percent_encode(rest, EncodeSet::c0);  // an opaque path
    }

    if (raw_query)
        url.query = percent_encode(*raw_query, special ? EncodeSet::special_query : EncodeSet::query);
    return url;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // The "@" is written only when a name or password exists, so a URL without credentials
        // serialises without one.
        if (!username.empty() || password) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (path.starts_with("//")) {
        // A host-less URL whose path starts with "//" gets "/." in front, so reading the text back
        // does not take the path's first segment as a host.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // No default port means file or a non-special scheme; these and host-less URLs give the opaque
    // "null".
    if (!default_port(scheme) || !host) return "null";
    std::string out = scheme + "://" + *host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        // "+" is replaced before decoding, so "%2B" stays a literal plus. Decoded bytes that are
        // not valid UTF-8 are made readable by core::lossy_utf8.
        return core::lossy_utf8(percent_decode(plus_as_space));
    };
    std::size_t start = 0;
    // Using "<=" lets an empty final piece after a trailing "&" be seen and skipped. For example,
    // "a=1&&b&" gives ("a","1") and ("b",""), and "" gives no pairs.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view sequence = query.substr(start, end - start);
        if (!sequence.empty()) {
            const auto equals = sequence.find('=');
            const std::string_view name = sequence.substr(0, equals);
            const std::string_view value =
                equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
            pairs.emplace_back(decode(name), decode(value));
        }
        start = end + 1;
    }
    return pairs;
}

bool has_control_character(std::string_view text) {
    // Malformed UTF-8 counts as a control character, so callers refuse both with one test.
    return !core::is_valid_utf8(text) || core::has_character(text, core::is_control_character);
}

}  // namespace quarvel::viewer
