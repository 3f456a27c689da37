// Parsing one JSON document from text, as every reader of the agent's and the
// program's own files does it.
#pragma once

#include "platform/json_nesting.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::core {

inline constexpr std::size_t kMaxJsonNesting = platform::kMaxJsonNesting;

// A parser exception's message without its "[json.exception...] " prefix.
std::string json_exception_text(std::string_view what);

// One JSON value with white space around it. A byte-order mark and nesting
// deeper than kMaxJsonNesting are refused; the error's text is the parser's
// message ("parse error at line 1, column 1: ...").
Result<nlohmann::ordered_json> parse_json_text(std::string_view text);

}  // namespace quarvel::core
