#include "core/redact.h"

#include <array>
#include <optional>

namespace quarvel::core {

namespace {

constexpr std::string_view kCut = "…";

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool ends_unquoted(char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || is_quote(c) || c == '<' || c == '>';
}

// Where a quoted part that opened with `quote` ends: at the last such quote,
// or with the text.
std::size_t last_quote(std::string_view text, std::size_t from, char quote) {
    const auto at = text.rfind(quote);
    return at == std::string_view::npos || at < from ? text.size() : at;
}

struct Found {
    std::size_t secret;  // the "?" or "#" (or the field's opening quote + 1)
    std::size_t end;     // the first byte kept after it
};

// The next URL query or fragment at or after `from`.
std::optional<Found> next_secret(std::string_view text, std::size_t from) {
    static constexpr std::array<std::string_view, 2> kFields = {"query = \"", "fragment = \""};
    for (std::size_t i = from; i < text.size(); ++i) {
        for (const auto field : kFields)
            if (text.substr(i).starts_with(field)) {
                const std::size_t start = i + field.size();
                return Found{start, last_quote(text, start, '"')};
            }
        if (!text.substr(i).starts_with("://")) continue;
        std::size_t scheme = i;
        while (scheme > from && is_scheme_char(text[scheme - 1])) --scheme;
        const std::optional<char> quote =
            scheme > 0 && is_quote(text[scheme - 1]) ? std::optional<char>(text[scheme - 1]) : std::nullopt;
        std::size_t j = i + 3;
        while (j < text.size() && text[j] != '?' && text[j] != '#' &&
               (quote ? text[j] != *quote : !ends_unquoted(text[j])))
            ++j;
        if (j >= text.size() || (text[j] != '?' && text[j] != '#')) {
            i = j > i ? j - 1 : i;
            continue;
        }
        std::size_t end = j + 1;
        if (quote) {
            end = last_quote(text, end, *quote);
        } else {
            // Unquoted, a query may hold anything a tolerant reader took, spaces and
            // quotes too: it runs to the end of the line, or to the ">" of a "<" that
            // opened the URL (a bracket is never part of a URL).
            const bool angled = scheme > 0 && text[scheme - 1] == '<';
            while (end < text.size() && text[end] != '\n' && text[end] != '\r' && !(angled && text[end] == '>')) ++end;
        }
        return Found{j + 1, end};
    }
    return std::nullopt;
}

}  // namespace

std::string without_url_secrets(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    while (auto found = next_secret(text, kept)) {
        out.append(text.substr(kept, found->secret - kept));
        out.append(kCut);
        kept = found->end;
    }
    out.append(text.substr(kept));
    return out;
}

}  // namespace quarvel::core
