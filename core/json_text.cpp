/*
 * Turns one JSON text into an ordered value, or into an error whose text is the parser's message
 * without its bracketed tag. A parse callback stops at the first object or array that would open
 * kMaxJsonNesting or more levels deep by throwing a private marker type. parse_json_text catches
 * that marker along with the library's own exceptions, so neither escapes to the caller.
 */
#include "core/json_text.h"

#include <fmt/format.h>

namespace quarvel::core {

namespace {
struct NestingTooDeep {};
}  // namespace

std::string json_exception_text(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.starts_with("[json.exception.")) {
        // Keeps everything after the first "] "; a message with the prefix but no "] " is returned
        // whole.
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

Result<nlohmann::ordered_json> parse_json_text(std::string_view text) {
    // The parser would skip a byte-order mark; none of these files may have one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return Error::reason("parse error at line 1, column 1: unexpected byte-order mark");
    const nlohmann::ordered_json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                                     nlohmann::ordered_json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonNesting) {
            throw NestingTooDeep{};
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(text, limit_depth);
    } catch (const nlohmann::json::exception& e) {
        return Error::reason(json_exception_text(e.what()));
    } catch (const NestingTooDeep&) {
        return Error::reason(fmt::format("nesting deeper than {} levels", kMaxJsonNesting));
    }
}

}  // namespace quarvel::core
