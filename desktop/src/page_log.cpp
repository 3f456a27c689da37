#include "desktop/src/page_log.h"

#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace quarvel::desktop {
namespace {

// The page's records share the command surface's log target.
auto logger() { return core::log::target("quarvel_desktop_lib::commands"); }

// The text with every control character (C0, DEL, C1) and the Unicode line
// and paragraph separators written as an escape, so that one record stays one
// line: "\n", "\r", "\t", else "\u{hex}". Everything else is kept.
std::string escape_controls(std::string_view text) {
    const auto breaking = [](char32_t c) { return core::is_control_character(c) || core::is_line_separator(c); };
    return core::replace_characters(text, breaking, [](char32_t c) -> std::string {
        switch (c) {
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    });
}

}  // namespace

void log_page_event(std::string_view level, std::string_view message) {
    const std::string line = "[ui] " + escape_controls(core::cut_utf8(message, 4096));
    auto log = logger();
    if (level == "error") log->error("{}", line);
    else if (level == "warn") log->warn("{}", line);
    else if (level == "debug") log->debug("{}", line);
    else log->info("{}", line);
}

}  // namespace quarvel::desktop
