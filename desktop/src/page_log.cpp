#include "desktop/src/page_log.h"

#include "core/log.h"

#include <fmt/format.h>

#include <string>

namespace quarvel::desktop {
namespace {

// The page's records share the command surface's log target.
auto logger() { return core::log::target("quarvel_desktop_lib::commands"); }

// The longest prefix of at most max bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The text with every control character (C0, DEL, C1) and the Unicode line
// and paragraph separators written as an escape, so that one record stays one
// line: "\n", "\r", "\t", else "\u{hex}". Everything else is kept.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (byte == '\n') out += "\\n";
        else if (byte == '\r') out += "\\r";
        else if (byte == '\t') out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", next(1));
            i += 1;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += fmt::format("\\u{{{:x}}}", 0x2000 | (next(2) & 0x3F));
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace

void log_page_event(std::string_view level, std::string_view message) {
    const std::string line = "[ui] " + escape_controls(cut_utf8(message, 4096));
    auto log = logger();
    if (level == "error") log->error("{}", line);
    else if (level == "warn") log->warn("{}", line);
    else if (level == "debug") log->debug("{}", line);
    else log->info("{}", line);
}

}  // namespace quarvel::desktop
