/*
 * Decodes UTF-8 one sequence at a time and builds every public function on that decoder:
 * validation, lossy repair, trimming, searching and replacing all walk the text with decode_utf8
 * and advance by the length it reports. An ill-formed sequence always advances by its maximal
 * subpart, so each walk ends and each bad stretch is handled once. Character classes come from
 * fixed code point lists or from ICU properties.
 */
#include "core/text.h"

#include <unicode/uchar.h>

namespace quarvel::core {
namespace {

// ---- UTF-8 ----

struct Decoded {
    // U+FFFD whenever ok is false.
    char32_t code_point;
    std::size_t length;  // bytes consumed; for an ill-formed sequence its maximal subpart
    bool ok;
};

// Reads one sequence starting at i, which must be below s.size(), building the code point six bits
// per continuation byte: for C3 A9 the lead gives 0x03, then (0x03 << 6) | 0x29 = 0xE9. Leads C0,
// C1 and F5 to FF are rejected outright, consuming one byte.
Decoded decode_utf8(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need = 0;
    char32_t cp = 0;
    // Only the first continuation byte gets narrowed bounds: E0 needs A0 or more (no overlong
    // forms), ED at most 9F (no surrogates), F0 at least 90 and F4 at most 8F (nothing above
    // U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text consumes the k bytes it has, so E2 82 at the
        // end counts as one ill-formed stretch of two bytes.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        // The offending byte is not consumed: it is decoded afresh as the start of the next
        // sequence.
        if (b < min || b > max) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Valid input is copied as it is, without the second walk.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto d = decode_utf8(bytes, i);
        if (d.ok) {
            out.append(bytes.substr(i, d.length));
        } else {
            // One replacement per maximal subpart: E0 80 gives two, since 80 fails E0's lower
            // bound of A0 and is then a lone continuation byte.
            out.append("\xEF\xBF\xBD");
        }
        i += d.length;
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // begin starts at text.size() as a marker for "no kept character seen yet"; ill-formed bytes
    // count as kept, never as space.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8(text, i);
        if (!(d.ok && is_unicode_whitespace(d.code_point))) {
            if (begin == text.size()) begin = i;
            end = i + d.length;
        }
        i += d.length;
    }
    // An empty or all-space text yields an empty view that does not point into text.
    return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::string_view cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    // A character has at most three continuation bytes; more in a row are
    // ill-formed anyway, and the cut stays near max.
    std::size_t end = max;
    while (end > 0 && max - end < 3 && is_continuation(text[end])) --end;
    return text.substr(0, end);
}

bool is_control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_line_separator(char32_t c) { return c == 0x2028 || c == 0x2029; }

bool is_format_character(char32_t c) {
    // Values above U+10FFFF are refused before the cast to ICU's signed type.
    return c <= 0x10FFFF && u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

bool is_default_ignorable(char32_t c) {
    return c <= 0x10FFFF && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool has_character(std::string_view text, const std::function<bool(char32_t)>& pick) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8(text, i);
        // Ill-formed stretches are skipped and never passed to pick.
        if (d.ok && pick(d.code_point)) return true;
        i += d.length;
    }
    return false;
}

std::string replace_characters(std::string_view text, const std::function<bool(char32_t)>& pick,
                               const std::function<std::string(char32_t)>& replace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_utf8(text, i);
        if (d.ok && pick(d.code_point)) {
            out += replace(d.code_point);
        } else {
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

}  // namespace quarvel::core
