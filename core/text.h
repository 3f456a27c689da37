// UTF-8 checks, cuts and Unicode-aware trimming and cleaning of the texts the
// host reads, logs and shows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel::core {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// The longest prefix of at most max bytes that does not end inside a UTF-8
// sequence: a character that crosses max is left out whole.
std::string_view cut_utf8(std::string_view text, std::size_t max);

// Control characters (category Cc): C0, DEL and C1.
bool is_control_character(char32_t c);

// The line and paragraph separators U+2028 and U+2029.
bool is_line_separator(char32_t c);

// Invisible format characters (category Cf): bidirectional overrides,
// embeddings, isolates and marks, zero-width characters, the byte-order mark
// and the like.
bool is_format_character(char32_t c);

// Code points that a renderer draws as nothing (Default_Ignorable_Code_Point):
// besides most format characters, the Hangul fillers, variation selectors,
// the combining grapheme joiner, the Mongolian free variation selectors and
// the like.
bool is_default_ignorable(char32_t c);

// Whether the text holds a character that pick selects.
bool has_character(std::string_view text, const std::function<bool(char32_t)>& pick);

// The text with every character that pick selects replaced by what replace
// gives for it. Everything else, ill-formed bytes included, is kept as it is.
std::string replace_characters(std::string_view text, const std::function<bool(char32_t)>& pick,
                               const std::function<std::string(char32_t)>& replace);

}  // namespace quarvel::core
