/*
 * Turns the service's status file into the tray's lines and icon state. read_status_file
 * classifies a read as missing, stale, unreadable or a parsed value. status_lines maps that read
 * and the query's running answer to a service line, a status line, an optional detail and an icon
 * state. The status_value helpers walk nested JSON keys and treat a missing or mistyped value as
 * absent, false or zero. shown_text and truncate_chars make file text displayable by blanking
 * invisible characters and cutting it to a character count.
 */
#include "desktop/src/tray_status.h"

#include "core/json_io.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>

#include <new>
#include <string>
#include <utility>
#include <variant>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::tray";

// The byte offset at which the character with index count starts, or npos
// when the text has no more than count characters.
std::size_t offset_of_char(std::string_view text, std::size_t count) {
    // Bytes of the form 10xxxxxx are skipped, so only lead bytes count as characters; e.g. in
    // "héllo", where é takes two bytes, count 2 returns offset 3.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
        if (seen == count) return i;
        ++seen;
    }
    return std::string_view::npos;
}

TrayStatusLines lines(std::string service, std::string status, TrayIconState state,
                      std::optional<std::string> detail = std::nullopt) {
    return {std::move(service), std::move(status), std::move(detail), state};
}

}  // namespace

StatusRead read_status_file(const fs::path& root, const WallClock& now) {
    const fs::path path = root / "tmp" / "service_status.json";
    // Existence and staleness are checked before reading, so a stale file is never parsed.
    const Freshness freshness = file_freshness(path, now);
    if (!freshness.exists) return StatusRead::missing();
    if (freshness.stale) return StatusRead::stale();

    // Memory that cannot be had for the text or its parse is a failed read too.
    try {
        // At most kStatusFileLimit bytes are read; a failed read, invalid UTF-8 and a parse error
        // each count as unreadable.
        auto bytes = core::read_file_bytes(path, core::kStatusFileLimit);
        if (!bytes) return StatusRead::unreadable();
        const std::string& text = *bytes;
        if (!core::is_valid_utf8(text)) return StatusRead::unreadable();

        auto parsed = core::parse_json_text(text);
        if (!parsed) {
            core::log::target(kLogTarget)->debug("torn read of {}: {}", core::path_text(path), parsed.error().text);
            return StatusRead::unreadable();
        }
        return StatusRead::of(std::move(parsed).value());
    } catch (const std::bad_alloc&) {
        return StatusRead::unreadable();
    }
}

TrayStatusLines status_lines(const StatusRead& read, bool service_running) {
    // A stopped service wins over anything the file says.
    if (!service_running) return lines("service: stopped", "status: unknown", TrayIconState::alert);
    switch (read.kind) {
        case StatusRead::Kind::Missing:
        case StatusRead::Kind::Unreadable:
            // No file yet, or a torn one, reads as starting with a dim icon rather than as an
            // error.
            return lines("service: running", "status: starting", TrayIconState::dim);
        case StatusRead::Kind::Stale:
            return lines("service: running", "status: not responding", TrayIconState::alert);
        case StatusRead::Kind::Value:
            break;
    }
    const ordered_json& doc = read.value;

    const auto health = status_text(doc, {"health", "status"});
    const bool connected = status_flag(doc, {"firebase", "connected"});
    // A health error shows only while not connected. The code falls back to the health status and
    // the message to the code; e.g. health {status: "bad"} alone gives "status: bad" with the
    // detail "  bad".
    if (health && *health != "ok" && *health != "unknown" && !connected) {
        const std::string raw_code = status_text(doc, {"health", "error_code"}).value_or(*health);
        const std::string message = status_text(doc, {"health", "error_message"}).value_or(raw_code);
        return lines("service: error", fmt::format("status: {}", shown_text(raw_code)), TrayIconState::alert,
                     fmt::format("  {}", shown_text(message, 60)));
    }

    const bool running = status_flag(doc, {"service", "running"});
    const bool enabled = status_flag(doc, {"firebase", "enabled"});
    const std::string site = status_text(doc, {"firebase", "site_id"}).value_or("");
    // A name that shows as nothing, however long, is no name: the site's id stands for it.
    const std::string given = status_text(doc, {"firebase", "site_name"}).value_or("");
    const bool blank = core::trim_unicode_whitespace(shown_text(given, std::string::npos)).empty();
    // The shown site name is cut to 40 characters, dots included.
    const std::string name = shown_text(blank ? site : given, 40);

    // Joined needs a non-empty site id and enabled. E.g. running, joined and connected gives
    // online; running, joined and disconnected gives dim; service.running false or not joined
    // gives alert.
    const bool joined = !site.empty() && enabled;
    std::string site_text = !joined     ? std::string("disabled")
                            : connected ? fmt::format("connected to {}", name)
                                        : fmt::format("disconnected from {}", name);
    const TrayIconState state = !(running && joined) ? TrayIconState::alert
                                : connected          ? TrayIconState::online
                                                     : TrayIconState::dim;
    return lines(running ? "service: running" : "service: stopped", fmt::format("status: {}", site_text), state);
}

TrayStatusLines placeholder_status_lines() {
    return lines("service: checking...", "status: checking...", TrayIconState::dim);
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    // Text of at most n characters comes back whole; otherwise n-3 characters are kept plus "...",
    // so "abcdefgh" with n 5 gives "ab...", and for n below 3 only n dots remain.
    if (offset_of_char(text, n) == std::string_view::npos) return std::string(text);
    constexpr std::string_view dots = "...";
    if (n < dots.size()) return std::string(dots.substr(0, n));
    std::string out(text.substr(0, offset_of_char(text, n - dots.size())));
    out += dots;
    return out;
}

std::string read_agent_version(const fs::path& root) {
    // Falls back to kProgramVersion when the VERSION file cannot be read, is not UTF-8 or is
    // blank; otherwise the trimmed text is shown at most 40 characters long.
    auto bytes = core::read_file_bytes(root / "agent" / "VERSION", core::kVersionFileLimit);
    if (!bytes) return std::string(kProgramVersion);
    const std::string& text = *bytes;
    if (!core::is_valid_utf8(text)) return std::string(kProgramVersion);
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::string(kProgramVersion);
    return shown_text(trimmed, 40);
}

std::string shown_text(std::string_view text, std::size_t n) {
    const auto unshown = [](char32_t c) {
        return core::is_control_character(c) || core::is_line_separator(c) || core::is_format_character(c) ||
               core::is_default_ignorable(c);
    };
    // Each control, line separator, format or ignorable character becomes one space before
    // truncation, so the count includes those spaces.
    return truncate_chars(core::replace_characters(text, unshown, [](char32_t) { return std::string(" "); }), n);
}

const ordered_json* status_value(const ordered_json& document, std::initializer_list<std::string_view> keys) {
    const ordered_json* at = &document;
    // Each key must step into an object; a non-object on the way or a missing key gives null, and
    // an empty key list returns the document itself.
    for (std::string_view key : keys) {
        if (!at->is_object()) return nullptr;
        auto found = at->find(std::string(key));
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

bool status_flag(const ordered_json& document, std::initializer_list<std::string_view> keys) {
    const ordered_json* value = status_value(document, keys);
    // Only a JSON true counts; a string "true" or the number 1 reads as false.
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<std::string> status_text(const ordered_json& document, std::initializer_list<std::string_view> keys) {
    const ordered_json* value = status_value(document, keys);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::uint64_t status_count(const ordered_json& document, std::initializer_list<std::string_view> keys) {
    const ordered_json* value = status_value(document, keys);
    // Negative, fractional and non-number values read as 0.
    if (!value || !value->is_number_unsigned()) return 0;
    return value->get<std::uint64_t>();
}

}  // namespace quarvel::desktop
