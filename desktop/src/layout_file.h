// layout.json in the user's application-data folder: its records, the
// reading and rewriting of the file, and the per-key getters and setters the
// layout commands use. No Qt here.
#pragma once

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarvel::desktop {

// ---- records ----

inline constexpr double kMinWindowWidth = 780;
inline constexpr double kMinWindowHeight = 540;
inline constexpr double kMaxSavedWindowSize = 32000;
inline constexpr double kDefaultSidebarWidth = 288;
inline constexpr double kMinSidebarWidth = 200;
inline constexpr double kMaxSidebarWidth = 400;

// The normal window's size in logical pixels and whether it is maximised.
struct WindowLayout {
    double width = kMinWindowWidth;
    double height = kMinWindowHeight;
    bool maximized = false;

    bool operator==(const WindowLayout&) const = default;
};

// {"width", "height", "maximized"}, the sizes as floats.
nlohmann::ordered_json encode_window_layout(const WindowLayout& layout);
// An object with numeric width and height and an optional boolean maximized
// (other keys ignored), or an array [width, height] / [width, height,
// maximized]. Nothing for any other value.
std::optional<WindowLayout> decode_window_layout(const nlohmann::ordered_json& json);

enum class ThemeChoice : std::uint8_t { System, Dark, Light };

// "system", "dark", "light".
std::string_view theme_choice_text(ThemeChoice choice);
// Exactly "system", "dark" or "light"; nothing for any other value.
std::optional<ThemeChoice> decode_theme_choice(const nlohmann::ordered_json& json);

struct DetailSections {
    bool what_to_run = true;
    bool when_to_run = true;
    bool how_to_run = false;

    bool operator==(const DetailSections&) const = default;
};

// {"whatToRun", "whenToRun", "howToRun"}.
nlohmann::ordered_json encode_detail_sections(const DetailSections& sections);

// A sidebar width as stored: 288 for a value that is not finite, else clamped
// to [200, 400] and rounded to a whole number, halves away from zero.
double sidebar_width_rule(double width);

// ---- state ----

// The layout memory of this run: where layout.json is (nothing switches the
// memory off) and the normal window's last known size.
class LayoutState {
public:
    LayoutState(std::optional<std::filesystem::path> path, WindowLayout window);
    LayoutState(const LayoutState&) = delete;
    LayoutState& operator=(const LayoutState&) = delete;

    const std::optional<std::filesystem::path>& path() const { return path_; }

    // A copy of the in-memory window layout; an error once its lock is
    // poisoned.
    Result<WindowLayout> window_layout();
    // Changes the window layout under its lock; false when the lock is
    // poisoned. An exception thrown by change poisons the lock and goes on.
    bool update_window_layout(const std::function<void(WindowLayout&)>& change);

    // Held by every writer of layout.json in this process.
    std::mutex& write_lock() { return write_lock_; }

private:
    std::optional<std::filesystem::path> path_;
    std::mutex window_lock_;
    WindowLayout window_;
    std::optional<std::string> poisoned_;
    std::mutex write_lock_;
};

// ---- layout.json ----

// Top-level sections of layout.json in which some object repeats a key.
using RepeatedKeys = std::set<std::string, std::less<>>;

// The object in the file, keys in file order; an empty object, silently, for
// a missing file, and with a warning for an unreadable, invalid or non-object
// file. Leading byte-order marks are skipped.
nlohmann::ordered_json read_layout_file(const std::filesystem::path& path, RepeatedKeys* repeated = nullptr);

// Writes the object as layout.json (two-space indent) through a temporary file
// renamed over the target, creating missing folders.
Result<void> write_layout_file(const std::filesystem::path& path, const nlohmann::ordered_json& root);

// Sets one key of one section (the section is made an object when it is not
// one) and rewrites the file. Call with the write lock held.
Result<void> update_layout_key(const std::filesystem::path& path, std::string_view section, std::string_view key,
                               const nlohmann::ordered_json& value);

// ---- getters and setters ----

// The setters answer the value stored (without a file: the value as it would
// be stored) or why it could not be saved.
ThemeChoice load_appearance_theme(const LayoutState& state);
Result<ThemeChoice> save_appearance_theme(LayoutState& state, ThemeChoice choice);
DetailSections load_detail_sections(const LayoutState& state);
Result<bool> save_detail_section(LayoutState& state, std::string_view section, bool open);
double load_sidebar_width(const LayoutState& state);
Result<double> save_sidebar_width(LayoutState& state, double width);
bool load_sidebar_collapsed(const LayoutState& state);
Result<bool> save_sidebar_collapsed(LayoutState& state, bool collapsed);

// Writes the in-memory window layout as the section "window". Failures are
// logged.
void save_window_layout(LayoutState& state);

}  // namespace quarvel::desktop
