/*
 * Keeps the window, theme, detail-section and sidebar settings in one JSON object file and in a
 * LayoutState for the run. Each getter reads the file afresh through read_layout_file, which turns
 * a missing, unreadable or malformed file into an empty object, and picks one key with find_key.
 * Each setter rules its value, then, under the state's write lock, reads the whole file, sets one
 * key of one section and rewrites it atomically, so keys written by other setters survive. The
 * window size lives in memory under its own lock and is written only by save_window_layout.
 */
#include "desktop/src/layout_file.h"

#include "core/temporaries.h"
#include "core/json_text.h"

#include "core/json_io.h"
#include "platform/atomic_file.h"
#include "core/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Stored in poisoned_ when a change passed to update_window_layout throws; window_layout then
// answers it as the error, and later updates are refused.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

std::shared_ptr<spdlog::logger> logger() { return core::log::target("quarvel_desktop_lib::window_state"); }

// Thrown from the parse callback to stop the parse once nesting reaches core::kMaxJsonNesting;
// read_layout_file catches it and treats the file as empty.
struct NestingTooDeep {};

// Follows the parse to note, per top-level section, whether some object in it
// repeats a key (the parser itself keeps the last value silently), and stops
// nesting deep enough to exhaust the stack of a later dump.
class ParseWatch {
public:
    // Returns true for every event, so the parser keeps every value. For
    // {"sidebar":{"width":1,"width":2}} the second "width" is not fresh in the inner set, so
    // "sidebar" is recorded; a later top-level "sidebar" key erases that record again.
    bool on_event(nlohmann::json::parse_event_t event, const ordered_json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                // Arrays count as levels too, so the depth is that of all containers. The check
                // comes before the push, so at most kMaxJsonNesting containers can be open at
                // once.
                if (levels_.size() >= core::kMaxJsonNesting) throw NestingTooDeep{};
                levels_.emplace_back();
                break;
            case Event::object_end:
            case Event::array_end:
                if (!levels_.empty()) levels_.pop_back();
                break;
            case Event::key: {
                // Key events arrive only inside an object. A key at the top level (one open level)
                // starts a new section; a repeated key deeper down marks the current section.
                if (levels_.empty() || !parsed.is_string()) break;
                const std::string& key = parsed.get_ref<const std::string&>();
                const bool fresh = levels_.back().insert(key).second;
                if (levels_.size() == 1) {
                    section_ = key;
                    repeated_.erase(key);  // a repeated section replaces the earlier one whole
                } else if (!fresh) {
                    repeated_.insert(section_);
                }
                break;
            }
            case Event::value:
                break;
        }
        return true;
    }

    RepeatedKeys take_repeated() { return std::move(repeated_); }

private:
    std::vector<std::set<std::string>> levels_;  // the keys seen in each open object or array
    std::string section_;
    RepeatedKeys repeated_;
};

// The value of section.key, or nullptr when the section is missing or not an
// object, or the key is missing.
const ordered_json* find_key(const ordered_json& root, std::string_view section, std::string_view key) {
    // For {"sidebar": 300} the section is not an object, so every key in it reads as absent and
    // the getter falls back to its default.
    auto s = root.find(section);
    if (s == root.end() || !s->is_object()) return nullptr;
    auto k = s->find(key);
    return k == s->end() ? nullptr : &*k;
}

// The file of a state with a path, read afresh.
std::optional<ordered_json> read_state_file(const LayoutState& state) {
    // A state without a path has no file, and the getters then answer their defaults.
    if (!state.path()) return std::nullopt;
    return read_layout_file(*state.path());
}

// One setter's write: the key under the write lock; the stored value, or the
// error told in the setter's words.
template <class T>
Result<T> write_key(LayoutState& state, std::string_view section, std::string_view key, const ordered_json& value,
                    std::string_view error_format, T stored) {
    // Precondition: state.path() is set, and every caller returns early without one. The lock
    // serialises the read-modify-write in update_layout_key among this process's setters.
    std::lock_guard guard(state.write_lock());
    if (auto written = update_layout_key(*state.path(), section, key, value); !written) {
        Error error = written.error();
        // Only the error's text is wrapped, for example "could not save the appearance: {text}";
        // its code and path are kept. On success the caller's already-ruled value is answered.
        error.text = fmt::format(fmt::runtime(error_format), error.text);
        return error;
    }
    return stored;
}

}  // namespace

// ---- records ----

ordered_json encode_window_layout(const WindowLayout& layout) {
    ordered_json json = ordered_json::object();
    json["width"] = layout.width;
    json["height"] = layout.height;
    json["maximized"] = layout.maximized;
    return json;
}

// Numbers of either kind are read as double, and maximized stays false when it is absent. So
// [1024, 768] gives 1024 x 768, not maximised, while [1024, 768, 1] fails because the third item
// is not a boolean.
std::optional<WindowLayout> decode_window_layout(const ordered_json& json) {
    WindowLayout layout;
    if (json.is_object()) {
        auto width = json.find("width");
        auto height = json.find("height");
        if (width == json.end() || height == json.end() || !width->is_number() || !height->is_number())
            return std::nullopt;
        layout.width = width->get<double>();
        layout.height = height->get<double>();
        if (auto maximized = json.find("maximized"); maximized != json.end()) {
            if (!maximized->is_boolean()) return std::nullopt;
            layout.maximized = maximized->get<bool>();
        }
        return layout;
    }
    if (json.is_array()) {
        if (json.size() < 2 || json.size() > 3 || !json[0].is_number() || !json[1].is_number())
            return std::nullopt;
        layout.width = json[0].get<double>();
        layout.height = json[1].get<double>();
        if (json.size() == 3) {
            if (!json[2].is_boolean()) return std::nullopt;
            layout.maximized = json[2].get<bool>();
        }
        return layout;
    }
    return std::nullopt;
}

// System, and any value outside the enum, falls through to "system".
std::string_view theme_choice_text(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Dark: return "dark";
        case ThemeChoice::Light: return "light";
        case ThemeChoice::System: break;
    }
    return "system";
}

// Matching is exact and case-sensitive. "Dark" decodes to nothing, which load_appearance_theme
// turns into System.
std::optional<ThemeChoice> decode_theme_choice(const ordered_json& json) {
    if (!json.is_string()) return std::nullopt;
    const auto& text = json.get_ref<const std::string&>();
    if (text == "system") return ThemeChoice::System;
    if (text == "dark") return ThemeChoice::Dark;
    if (text == "light") return ThemeChoice::Light;
    return std::nullopt;
}

ordered_json encode_detail_sections(const DetailSections& sections) {
    ordered_json json = ordered_json::object();
    json["whatToRun"] = sections.what_to_run;
    json["whenToRun"] = sections.when_to_run;
    json["howToRun"] = sections.how_to_run;
    return json;
}

// Non-finite values are handled first, because clamping NaN would return NaN. So 150 gives 200,
// 250.5 gives 251, 1e9 gives 400 and infinity gives 288.
double sidebar_width_rule(double width) {
    if (!std::isfinite(width)) return kDefaultSidebarWidth;
    return std::round(std::clamp(width, kMinSidebarWidth, kMaxSidebarWidth));
}

// ---- state ----

LayoutState::LayoutState(std::optional<fs::path> path, WindowLayout window)
    : path_(std::move(path)), window_(window) {}

// The copy is taken under window_lock_, so a caller never sees a half-done change. Nothing in this
// file clears poisoned_, so once it is set every later call fails.
Result<WindowLayout> LayoutState::window_layout() {
    std::lock_guard guard(window_lock_);
    if (poisoned_) return Error::reason(*poisoned_);
    return window_;
}

bool LayoutState::update_window_layout(const std::function<void(WindowLayout&)>& change) {
    std::lock_guard guard(window_lock_);
    if (poisoned_) return false;
    // The change may have left window_ half-updated, so the lock is marked poisoned before the
    // exception is rethrown to the caller.
    try {
        change(window_);
    } catch (...) {
        poisoned_ = kPoisoned;
        throw;
    }
    return true;
}

// ---- layout.json ----

ordered_json read_layout_file(const fs::path& path, RepeatedKeys* repeated) {
    // A missing file is the normal first run and is not logged; any other read failure is logged
    // and read as an empty object.
    auto bytes = core::read_file_bytes(path, core::kOwnFileLimit);
    if (!bytes) {
        const std::error_code error = bytes.error().code;
        if (error != std::errc::no_such_file_or_directory)
            logger()->warn("could not read {}: {}", core::path_text(path), core::io_error_text(error));
        return ordered_json::object();
    }
    std::string_view text = *bytes;
    // UTF-8 is checked on the raw bytes, before byte-order marks are stripped; a file that fails
    // is treated like an unreadable one.
    if (!core::is_valid_utf8(text)) {
        logger()->warn("could not read {}: {}", core::path_text(path), "stream did not contain valid UTF-8");
        return ordered_json::object();
    }
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    // The watch sees each parse event. A repeated key still parses, with its last value kept, and
    // is reported only through repeated.
    ParseWatch watch;
    ordered_json root;
    try {
        root = ordered_json::parse(text, [&watch](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
            return watch.on_event(event, parsed);
        });
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors and a NestingTooDeep thrown from the callback both end the read with a
        // warning and an empty object, so callers never get an exception from a bad file.
        logger()->warn("ignoring {}: {}", core::path_text(path), core::json_exception_text(e.what()));
        return ordered_json::object();
    } catch (const NestingTooDeep&) {
        logger()->warn("ignoring {}: nesting deeper than {} levels", core::path_text(path), core::kMaxJsonNesting);
        return ordered_json::object();
    }
    // A valid document that is not an object, such as [] or 5, is ignored as well, since every
    // section lookup needs an object.
    if (!root.is_object()) {
        logger()->warn("{} is not a json object — ignoring it", core::path_text(path));
        return ordered_json::object();
    }
    // repeated is filled only for a file that parsed to an object; every early return leaves it as
    // it was.
    if (repeated) *repeated = watch.take_repeated();
    return root;
}

Result<void> write_layout_file(const fs::path& path, const ordered_json& root) {
    // A bare file name has no parent and creates no folder. A folder that cannot be made fails
    // with that folder's path, not the file's.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return Error::reason(core::io_error_text(ec), ec, path.parent_path());
    }
    std::string text;
    // dump throws for a string that is not valid UTF-8; that is answered as an error against the
    // file's path.
    try {
        text = root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return Error::reason(core::json_exception_text(e.what()), {}, path);
    }

    // layout.json -> layout.{pid}.tmp: fixed per process, and every writer holds
    // the write lock, so a leftover of an earlier run is cleared first.
    platform::AtomicWrite how;
    how.temp_name = core::temporary_name(core::path_text(path.stem()), static_cast<std::uint32_t>(::getpid()));
    how.clear_leftover = true;
    if (auto written = platform::write_file_atomically(path, text, how); !written)
        return Error::reason(core::io_error_text(written.error().code), written.error().code, path);
    return {};
}

Result<void> update_layout_key(const fs::path& path, std::string_view section, std::string_view key,
                               const ordered_json& value) {
    // The file is read afresh, so other keys and sections are kept. A missing or unreadable file
    // reads as {}, so the rewrite then holds only this one key.
    ordered_json root = read_layout_file(path);
    auto it = root.find(section);
    // A section that exists but is not an object, such as "sidebar": 5, is replaced by a fresh
    // object holding just this key.
    if (it != root.end() && it->is_object()) {
        (*it)[std::string(key)] = value;
    } else {
        ordered_json fresh = ordered_json::object();
        fresh[std::string(key)] = value;
        root[std::string(section)] = std::move(fresh);
    }
    return write_layout_file(path, root);
}

// ---- getters and setters ----

ThemeChoice load_appearance_theme(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return ThemeChoice::System;
    const ordered_json* theme = find_key(*root, "appearance", "theme");
    // A missing key, a non-string value or an unknown name all give System.
    return theme ? decode_theme_choice(*theme).value_or(ThemeChoice::System) : ThemeChoice::System;
}

Result<ThemeChoice> save_appearance_theme(LayoutState& state, ThemeChoice choice) {
    // Without a file nothing is written, and the choice is answered as if it had been stored.
    if (!state.path()) return choice;
    return write_key(state, "appearance", "theme", std::string(theme_choice_text(choice)),
                     "could not save the appearance: {}", choice);
}

DetailSections load_detail_sections(const LayoutState& state) {
    DetailSections sections;
    auto root = read_state_file(state);
    if (!root) return sections;
    // Each flag keeps its default unless the file holds a boolean for it; a value like "yes" is
    // ignored.
    const auto pick = [&](const char* key, bool& field) {
        const ordered_json* value = find_key(*root, "detail", key);
        if (value && value->is_boolean()) field = value->get<bool>();
    };
    pick("whatToRun", sections.what_to_run);
    pick("whenToRun", sections.when_to_run);
    pick("howToRun", sections.how_to_run);
    return sections;
}

Result<bool> save_detail_section(LayoutState& state, std::string_view section, bool open) {
    // The name is checked before the path, so an unknown section is refused even when no file is
    // kept.
    if (section != "whatToRun" && section != "whenToRun" && section != "howToRun")
        return Error::reason(fmt::format("unknown detail section: {}", section));
    if (!state.path()) return open;
    return write_key(state, "detail", section, open, "could not save the section state: {}", open);
}

double load_sidebar_width(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return kDefaultSidebarWidth;
    const ordered_json* width = find_key(*root, "sidebar", "width");
    // A stored value goes through the same rule as a saved one, so a hand-edited 1000 loads as
    // 400.
    if (!width || !width->is_number()) return kDefaultSidebarWidth;
    return sidebar_width_rule(width->get<double>());
}

Result<double> save_sidebar_width(LayoutState& state, double width) {
    // The width is ruled before the path check, so the answer is the stored value either way:
    // saving 199.6 writes and answers 200.
    const double ruled = sidebar_width_rule(width);
    if (!state.path()) return ruled;
    return write_key(state, "sidebar", "width", ruled, "could not save the sidebar width: {}", ruled);
}

bool load_sidebar_collapsed(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return false;
    const ordered_json* collapsed = find_key(*root, "sidebar", "collapsed");
    // Only a stored true collapses the sidebar; anything else reads as expanded.
    return collapsed && collapsed->is_boolean() && collapsed->get<bool>();
}

Result<bool> save_sidebar_collapsed(LayoutState& state, bool collapsed) {
    if (!state.path()) return collapsed;
    return write_key(state, "sidebar", "collapsed", collapsed, "could not save the sidebar state: {}", collapsed);
}

void save_window_layout(LayoutState& state) {
    if (!state.path()) return;
    // The minimum size, not maximised, is written when the in-memory layout cannot be read because
    // its lock is poisoned.
    WindowLayout layout{kMinWindowWidth, kMinWindowHeight, false};
    if (auto copy = state.window_layout())
        layout = *copy;
    else
        logger()->error("layout state lock poisoned: {}", copy.error().text);

    // The window copy is taken before the write lock, so window_lock_ and the write lock are never
    // held together here. The whole "window" section is replaced, and the other sections come from
    // the fresh read.
    std::lock_guard guard(state.write_lock());
    ordered_json root = read_layout_file(*state.path());
    root["window"] = encode_window_layout(layout);
    if (auto written = write_layout_file(*state.path(), root); !written)
        logger()->warn("could not save the window layout: {}", written.error().text);
    else
        logger()->debug("saved window layout {}x{} maximized={}", layout.width, layout.height, layout.maximized);
}

}  // namespace quarvel::desktop
