// UTF-8 checks and Unicode-aware trimming of the texts the host reads and shows.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::core {

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quarvel::core
