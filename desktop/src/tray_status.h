// The tray's status model: the agent's status file tmp/service_status.json
// read and classified, the lines and icon state made from it, and the agent's
// version text. Plain functions without Qt; every call reads its file afresh.
#pragma once

#include "desktop/src/freshness.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::desktop {

// The program's own version, shown when the agent's is not known.
inline constexpr std::string_view kProgramVersion = "4.1.24";

// One read of the status file.
struct StatusRead {
    enum class Kind : std::uint8_t {
        Value,       // parsed: any JSON value
        Stale,       // exists, but last modified more than 120 s ago
        Missing,     // its metadata cannot be read
        Unreadable,  // fresh, but not UTF-8 or not one JSON value (a torn read)
    };

    Kind kind = Kind::Missing;
    nlohmann::ordered_json value;  // the document, for Value only

    static StatusRead of(nlohmann::ordered_json document) { return {Kind::Value, std::move(document)}; }
    static StatusRead stale() { return {Kind::Stale, {}}; }
    static StatusRead missing() { return {Kind::Missing, {}}; }
    static StatusRead unreadable() { return {Kind::Unreadable, {}}; }
};

// Selects the tray image; the values index the icon table.
enum class TrayIconState : std::uint8_t {
    online = 0,  // the lit orange dot
    dim = 1,     // grey: starting, or disconnected from the site
    alert = 2,   // red: stopped, in error, not responding, no site or disabled
};

struct TrayStatusLines {
    std::string service;
    std::string status;
    std::optional<std::string> detail;  // only for a health error
    TrayIconState state = TrayIconState::dim;

    bool operator==(const TrayStatusLines&) const = default;
};

// Classifies root/tmp/service_status.json at the time the clock gives. Never fails.
StatusRead read_status_file(const std::filesystem::path& root,
                            const WallClock& now = std::chrono::system_clock::now);

// The lines for a read, given whether the service manager reports the service
// running (false when it could not be asked).
TrayStatusLines status_lines(const StatusRead& read, bool service_running);

// "service: checking..." / "status: checking...", dim: before the first read.
TrayStatusLines placeholder_status_lines();

// The text cut to n characters (Unicode scalar values): its first n - 3 and
// "..." when it is longer, else unchanged. Below 3 the dots alone are cut to n.
std::string truncate_chars(std::string_view text, std::size_t n);

// The longest text from a file that a menu item or tooltip line shows.
inline constexpr std::size_t kShownTextLimit = 60;

// A text from a file as one menu or tooltip line: every control character
// (C0, DEL, C1), line and paragraph separator, invisible format character
// (bidirectional overrides and marks, zero-width characters) and other
// default-ignorable code point (Hangul fillers, variation selectors) becomes a
// blank, and the text is cut to n characters with truncate_chars.
std::string shown_text(std::string_view text, std::size_t n = kShownTextLimit);

// root/agent/VERSION trimmed (as a shown text of at most 40 characters), or kProgramVersion when it cannot be read as
// UTF-8 or holds only white space.
std::string read_agent_version(const std::filesystem::path& root);

// ---- keys of the status file, looked up on objects only ----

// The value under the keys, each level an object; nullptr when a level is not
// an object or lacks its key.
const nlohmann::ordered_json* status_value(const nlohmann::ordered_json& document,
                                           std::initializer_list<std::string_view> keys);
// True only for JSON true.
bool status_flag(const nlohmann::ordered_json& document, std::initializer_list<std::string_view> keys);
// A string value; none for a missing key or another type.
std::optional<std::string> status_text(const nlohmann::ordered_json& document,
                                       std::initializer_list<std::string_view> keys);
// A non-negative integer; 0 for a missing key, another type, a negative or a
// fractional number (2.0 included).
std::uint64_t status_count(const nlohmann::ordered_json& document, std::initializer_list<std::string_view> keys);

}  // namespace quarvel::desktop
