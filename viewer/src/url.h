// URLs as browsers parse them (the WHATWG URL Standard), over QUrl with its
// departures mended: outer C0/space trimming, tab and line-break removal,
// scheme and special hosts lower-cased with IDNA, the scheme's default port
// dropped, user info split into name and password, paths fully encoded with
// dot segments resolved, and origins serialised as browsers do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::viewer {

struct Url {
    std::string scheme;                   // lower-case, without ":"
    std::string username;                 // percent-encoded; empty when none
    std::optional<std::string> password;  // percent-encoded; nullopt when none (an empty one counts as none)
    std::optional<std::string> host;      // serialised host; special schemes: lower-case ASCII (IDNA)
    std::optional<std::uint16_t> port;    // nullopt when absent or the scheme's default
    std::string path;                     // serialised path, percent-encoded
    std::optional<std::string> query;     // without "?"; "" for a bare "?"
    std::optional<std::string> fragment;  // without "#"; "" for a bare "#"

    // The full text (the URL's serialisation).
    std::string href() const;
    // The ASCII serialisation of the origin: "scheme://host[:port]" for http,
    // https, ws, wss and ftp, "null" for every other scheme.
    std::string origin() const;
    bool operator==(const Url&) const = default;
};

// Parses an absolute URL without a base; nullopt when it does not parse.
std::optional<Url> parse_url(std::string_view text);

// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The application/x-www-form-urlencoded pairs of a query: split on "&",
// names and values percent-decoded with "+" read as a space.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F) or is not well-formed UTF-8.
bool has_control_character(std::string_view text);

}  // namespace quarvel::viewer
