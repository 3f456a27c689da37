// The per-user memory of the console window's layout and appearance:
// layout.json in the user's application-data folder, the restore at start-up,
// the normal window size followed while the user resizes, the theme choice
// and the background painted for the resolved theme.
#pragma once

#include "desktop/src/commands.h"
#include "shell/application.h"
#include "shell/context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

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

// The window background for a resolved theme.
shell::Rgba appearance_background(bool dark);

// ---- state ----

// The layout memory of this run: where layout.json is (nothing switches the
// memory off) and the normal window's last known size.
class LayoutState {
public:
    LayoutState(std::optional<std::filesystem::path> path, WindowLayout window);
    LayoutState(const LayoutState&) = delete;
    LayoutState& operator=(const LayoutState&) = delete;

    const std::optional<std::filesystem::path>& path() const { return path_; }

    // A copy of the in-memory window layout, or the description of its
    // poisoned lock.
    std::variant<WindowLayout, std::string> window_layout();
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
// renamed over the target, creating missing folders. Returns the error text.
std::optional<std::string> write_layout_file(const std::filesystem::path& path, const nlohmann::ordered_json& root);

// Sets one key of one section (the section is made an object when it is not
// one) and rewrites the file. Call with the write lock held. Returns the error
// text.
std::optional<std::string> update_layout_key(const std::filesystem::path& path, std::string_view section,
                                             std::string_view key, const nlohmann::ordered_json& value);

// ---- getters and setters ----

template <class T>
using Saved = std::variant<T, std::string>;  // the value stored, or the error text

ThemeChoice load_appearance_theme(const LayoutState& state);
Saved<ThemeChoice> save_appearance_theme(LayoutState& state, ThemeChoice choice);
DetailSections load_detail_sections(const LayoutState& state);
Saved<bool> save_detail_section(LayoutState& state, std::string_view section, bool open);
double load_sidebar_width(const LayoutState& state);
Saved<double> save_sidebar_width(LayoutState& state, double width);
bool load_sidebar_collapsed(const LayoutState& state);
Saved<bool> save_sidebar_collapsed(LayoutState& state, bool collapsed);

// Writes the in-memory window layout as the section "window". Failures are
// logged.
void save_window_layout(LayoutState& state);

// ---- the window ----

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

template <class T>
using Query = std::variant<T, std::string>;  // the value, or the error text
using WindowError = std::optional<std::string>;  // the error text, nothing on success

// The main window as the layout memory uses it.
class LayoutWindow {
public:
    virtual ~LayoutWindow() = default;
    virtual Query<double> scale_factor() = 0;
    virtual Query<PhysicalSize> inner_size() = 0;
    virtual Query<bool> is_minimized() = 0;
    virtual Query<bool> is_maximized() = 0;
    virtual WindowError set_inner_size(double logical_width, double logical_height) = 0;
    virtual WindowError center() = 0;
    virtual WindowError maximize() = 0;
    // Nothing follows the desktop's theme.
    virtual WindowError set_theme(std::optional<shell::Theme> forced) = 0;
    virtual Query<shell::Theme> theme() = 0;
    // The native window and its web view.
    virtual WindowError set_background(shell::Rgba colour) = 0;
    // Sends an event to every page of the program.
    virtual WindowError emit_event(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// The shell's window behind the interface above.
std::unique_ptr<LayoutWindow> layout_window(shell::Window& window);

// The per-user folder, or the reason it cannot be named.
using UserFolder = std::variant<std::filesystem::path, std::string>;

// Restores the saved size, maximised state and theme onto the window (when
// there is one) and returns the state for this run. Main thread.
std::shared_ptr<LayoutState> restore_layout(const UserFolder& folder, LayoutWindow* window);
std::shared_ptr<LayoutState> restore_layout(shell::Application& app);

// Follows the normal window's size; a minimised window is ignored. Main thread.
void track_resize(LayoutWindow& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height);
void track_resize(shell::Window& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height);

// Paints the background for the resolved theme and sends "appearance-resolved".
void apply_resolved_appearance(LayoutWindow& window, bool dark);
void apply_resolved_appearance(shell::Window& window, bool dark);

// Forces (or stops forcing) the window's theme, then paints and reports it.
void apply_theme_choice(LayoutWindow& window, ThemeChoice choice);
void apply_theme_choice(shell::Window& window, ThemeChoice choice);

// ---- command bodies ----

Outcome sidebar_width(shell::Invocation& call);
Outcome set_sidebar_width(shell::Invocation& call);
Outcome sidebar_collapsed(shell::Invocation& call);
Outcome set_sidebar_collapsed(shell::Invocation& call);
Outcome detail_sections(shell::Invocation& call);
Outcome set_detail_section(shell::Invocation& call);
Outcome appearance_theme(shell::Invocation& call);
Outcome set_appearance_theme(shell::Invocation& call);
Outcome resolved_appearance(shell::Invocation& call);

}  // namespace quarvel::desktop
