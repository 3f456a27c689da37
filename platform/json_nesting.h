// How deep a JSON document read from a file may nest.
#pragma once

#include <cstddef>

namespace quarvel::platform {

// Deeper documents are refused, so that no later copy or dump of one recurses
// without limit.
inline constexpr std::size_t kMaxJsonNesting = 128;

}  // namespace quarvel::platform
