// The page's own log records, written to the program's log as one line each.
#pragma once

#include <string_view>

namespace quarvel::desktop {

// Logs "[ui] {message}" at the level named "error", "warn" or "debug" (any
// other name logs at info). The message is cut to 4096 bytes on a character
// boundary, and control characters and line separators are written as escapes
// so that one record stays one line.
void log_page_event(std::string_view level, std::string_view message);

}  // namespace quarvel::desktop
