/*
 * Keeps the main console window's size, maximised state and appearance in step with a saved
 * layout, and answers the page's layout and appearance commands. The window is reached through the
 * LayoutWindow interface; ShellLayoutWindow adapts a shell window to it, and each shell-window
 * function wraps one in a temporary adapter. At start, restore_layout applies the saved theme or
 * paints the background for the window's own theme, then sizes, centres and maximises the window
 * from layout.json and returns the LayoutState that track_resize and the commands update
 * afterwards. Command bodies read and save through that state and turn a failed save into a
 * Failure carrying the error's text.
 */
#include "desktop/src/window_state.h"

#include "core/log.h"
#include "shell/paths.h"
#include "shell/window.h"
#include "shell/main_thread.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return core::log::target("quarvel_desktop_lib::window_state"); }

// System gives none, which leaves the window following the system theme.
std::optional<shell::Theme> forced_theme(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Dark: return shell::Theme::Dark;
        case ThemeChoice::Light: return shell::Theme::Light;
        case ThemeChoice::System: break;
    }
    return std::nullopt;
}

// A zero, negative, NaN or infinite scale is rejected and callers keep 1.0, so the
// physical-to-logical division stays finite.
bool usable_scale(double scale) { return std::isfinite(scale) && scale > 0; }

// A saved size counts only when positive, finite and at most kMaxSavedWindowSize.
bool believable_size(double value) { return std::isfinite(value) && value > 0 && value <= kMaxSavedWindowSize; }

// An unknown theme counts as dark.
bool is_dark(const Result<shell::Theme>& theme) { return !theme || *theme == shell::Theme::Dark; }

}  // namespace

shell::Rgba appearance_background(bool dark) {
    // One fixed colour for each appearance, used both at start and whenever the appearance is
    // resolved.
    return dark ? shell::Rgba{2, 11, 22, 255} : shell::Rgba{244, 247, 251, 255};
}

// ---- the window ----

namespace {

class ShellLayoutWindow final : public LayoutWindow {
public:
    explicit ShellLayoutWindow(shell::Window& window) : window_(window) {}

    Result<double> scale_factor() override { return window_.scale_factor(); }
    Result<PhysicalSize> inner_size() override {
        // A negative width or height is clamped to 0 before the unsigned conversion.
        auto size = window_.inner_physical_size();
        if (!size) return size.error();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, size->width())),
                            static_cast<std::uint32_t>(std::max(0, size->height()))};
    }
    Result<bool> is_minimized() override { return window_.is_minimized(); }
    Result<bool> is_maximized() override { return window_.is_maximized(); }
    Result<void> set_inner_size(double logical_width, double logical_height) override {
        return window_.set_inner_size(logical_width, logical_height);
    }
    Result<void> center() override { return window_.center(); }
    Result<void> maximize() override { return window_.maximize(); }
    Result<void> set_theme(std::optional<shell::Theme> forced) override {
        // force_theme reports nothing, so this always succeeds; none lets the window follow the
        // system.
        window_.force_theme(forced);
        return {};
    }
    Result<shell::Theme> theme() override { return window_.theme(); }
    Result<void> set_background(shell::Rgba colour) override { return window_.set_background(colour); }
    Result<void> emit_event(const std::string& event, const ordered_json& payload) override {
        // The event goes out through the application, not only to this window.
        return window_.app().emit_event(event, payload);
    }

private:
    shell::Window& window_;
};

UserFolder user_folder(const shell::Application& app) {
    // An empty identifier or an exception from app_config_dir becomes an error, so restore_layout
    // goes on with layout memory off instead of failing.
    const std::string& identifier = app.context().identity.identifier;
    if (identifier.empty()) return Error::reason("the application has no identifier");
    try {
        return shell::app_config_dir(identifier);
    } catch (const std::exception& e) {
        return Error::reason(e.what());
    }
}

}  // namespace

std::unique_ptr<LayoutWindow> layout_window(shell::Window& window) {
    return std::make_unique<ShellLayoutWindow>(window);
}

// Always returns a state; without a folder its path is none and only the current size is kept.
std::shared_ptr<LayoutState> restore_layout(const UserFolder& folder, LayoutWindow* window) {
    std::optional<fs::path> path;
    if (folder)
        path = *folder / "layout.json";
    else
        logger()->warn("no per-user app data directory ({}) — layout memory is off", folder.error().text);

    // The minimum size, not maximised: what the state holds when neither the window nor the file
    // gives a size.
    const WindowLayout floor{kMinWindowWidth, kMinWindowHeight, false};
    if (!window) {
        logger()->warn("no main window to restore a layout onto");
        return std::make_shared<LayoutState>(path, floor);
    }

    // Appearance: a saved dark or light is forced; else the background
    // follows the window's own theme, and the page asks for it.
    const ThemeChoice choice = load_appearance_theme(LayoutState(path, floor));
    // The theme is read through a temporary LayoutState over the same file, before the size is
    // known.
    if (choice != ThemeChoice::System) {
        apply_theme_choice(*window, choice);
    } else {
        if (auto painted = window->set_background(appearance_background(is_dark(window->theme()))); !painted)
            logger()->warn("could not paint the window background: {}", painted.error().text);
    }

    // Physical size becomes logical: 1800x1200 at scale 1.5 gives 1200x800; without a readable
    // size the floor stays.
    double scale = 1.0;
    if (auto got = window->scale_factor(); got && usable_scale(*got)) scale = *got;
    WindowLayout current = floor;
    if (auto size = window->inner_size()) {
        current.width = size->width / scale;
        current.height = size->height / scale;
    } else {
        logger()->warn("could not read the window size: {}", size.error().text);
    }
    // With no file to read, the current size is remembered and nothing is restored.
    if (!path) return std::make_shared<LayoutState>(path, current);

    RepeatedKeys repeated;
    const ordered_json root = read_layout_file(*path, &repeated);
    std::optional<WindowLayout> saved;
    // A "window" key present more than once in the file is ignored, just like one that cannot be
    // decoded.
    if (auto entry = root.find("window"); entry != root.end() && !repeated.contains("window"))
        saved = decode_window_layout(*entry);
    // A width of 0, a NaN or a size above the maximum leaves the window as it is and the state on
    // its current size.
    if (!saved || !believable_size(saved->width) || !believable_size(saved->height))
        return std::make_shared<LayoutState>(path, current);

    // A saved size below the minimum is raised to it; the maximised flag is kept as saved.
    const WindowLayout restored{std::max(saved->width, kMinWindowWidth), std::max(saved->height, kMinWindowHeight),
                                saved->maximized};
    // Only a failed resize falls back to the current size; failures to centre or maximise below
    // are warned and the restored layout is still kept.
    if (auto sized = window->set_inner_size(restored.width, restored.height); !sized) {
        logger()->warn("could not restore the window size: {}", sized.error().text);
        return std::make_shared<LayoutState>(path, current);
    }
    if (auto centred = window->center(); !centred)
        logger()->warn("could not centre the window: {}", centred.error().text);
    if (restored.maximized)
        if (auto maximized = window->maximize(); !maximized)
            logger()->warn("could not restore the maximised window: {}", maximized.error().text);
    logger()->info("restored window layout {}x{} maximized={}", restored.width, restored.height, restored.maximized);
    return std::make_shared<LayoutState>(path, restored);
}

std::shared_ptr<LayoutState> restore_layout(shell::Application& app) {
    // Window access must run on the main thread.
    QUARVEL_ASSERT_MAIN_THREAD();
    shell::Window* main = app.window("main");
    // Without a main window the null pointer makes restore_layout return the floor layout.
    std::unique_ptr<LayoutWindow> window = main ? layout_window(*main) : nullptr;
    return restore_layout(user_folder(app), window.get());
}

void track_resize(LayoutWindow& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height) {
    // Resizes while minimised are ignored so a minimised size is never saved; a failed query
    // counts as not minimised.
    if (auto minimized = window.is_minimized(); minimized && *minimized) return;
    double scale = 1.0;
    if (auto got = window.scale_factor(); got && usable_scale(*got)) scale = *got;
    bool maximized = false;
    // An unreadable maximised state counts as not maximised.
    if (auto got = window.is_maximized()) maximized = *got;

    const double width = physical_width / scale;
    const double height = physical_height / scale;
    // The maximised flag is always recorded, but the size only when not maximised and at least the
    // minimum, so the saved size is the one to restore to; 1800 physical at scale 2 gives 900
    // logical.
    const bool updated = state.update_window_layout([&](WindowLayout& layout) {
        layout.maximized = maximized;
        if (!maximized && width >= kMinWindowWidth && height >= kMinWindowHeight) {
            layout.width = width;
            layout.height = height;
        }
    });
    // A false result means the state's lock could not be used and nothing was recorded.
    if (!updated) logger()->error("layout state lock poisoned");
}

void track_resize(shell::Window& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height) {
    ShellLayoutWindow target(window);
    track_resize(target, state, physical_width, physical_height);
}

void apply_resolved_appearance(LayoutWindow& window, bool dark) {
    // The background is painted first and the page then told "dark" or "light"; each failure is
    // only logged, and the event is sent even when painting failed.
    if (auto painted = window.set_background(appearance_background(dark)); !painted)
        logger()->warn("could not paint the window background: {}", painted.error().text);
    if (auto sent = window.emit_event("appearance-resolved", dark ? "dark" : "light"); !sent)
        logger()->warn("could not tell the page the appearance: {}", sent.error().text);
}

void apply_resolved_appearance(shell::Window& window, bool dark) {
    ShellLayoutWindow target(window);
    apply_resolved_appearance(target, dark);
}

void apply_theme_choice(LayoutWindow& window, ThemeChoice choice) {
    // After forcing, the theme is read back from the window, so System resolves to whatever the
    // window reports, and an unknown answer counts as dark.
    if (auto forced = window.set_theme(forced_theme(choice)); !forced)
        logger()->warn("could not set the window theme: {}", forced.error().text);
    apply_resolved_appearance(window, is_dark(window.theme()));
}

void apply_theme_choice(shell::Window& window, ThemeChoice choice) {
    ShellLayoutWindow target(window);
    apply_theme_choice(target, choice);
}

// ---- command bodies ----

namespace {

template <class T>
Outcome saved_outcome(Result<T> saved, const std::function<ordered_json(const T&)>& encode) {
    if (!saved) return Failure{saved.error().text};
    return encode(*saved);
}

ordered_json theme_json(const ThemeChoice& choice) { return std::string(theme_choice_text(choice)); }
ordered_json bool_json(const bool& value) { return value; }
ordered_json number_json(const double& value) { return value; }

// Any text other than the three choices throws an ArgumentError naming the command and the value
// given.
ThemeChoice theme_argument(const Args& args, const shell::Invocation& call) {
    const std::string text = args.text("theme");
    if (auto choice = decode_theme_choice(text)) return *choice;
    throw ArgumentError{"invalid args `theme` for command `" + call.command() + "`: unknown variant `" + text +
                        "`, expected one of `system`, `dark`, `light`"};
}

}  // namespace

Outcome sidebar_width(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return ordered_json(load_sidebar_width(*layout));
}

Outcome set_sidebar_width(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const double width = args.number("width");
    return saved_outcome<double>(save_sidebar_width(*layout, width), number_json);
}

Outcome sidebar_collapsed(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return ordered_json(load_sidebar_collapsed(*layout));
}

Outcome set_sidebar_collapsed(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const bool collapsed = args.boolean("collapsed");
    return saved_outcome<bool>(save_sidebar_collapsed(*layout, collapsed), bool_json);
}

Outcome detail_sections(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return encode_detail_sections(load_detail_sections(*layout));
}

Outcome set_detail_section(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const std::string section = args.text("section");
    const bool open = args.boolean("open");
    return saved_outcome<bool>(save_detail_section(*layout, section, open), bool_json);
}

Outcome appearance_theme(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return theme_json(load_appearance_theme(*layout));
}

Outcome set_appearance_theme(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");  // the program's own app comes with it
    const ThemeChoice theme = theme_argument(args, call);
    // The theme is applied to the window before saving and stays applied even if the save fails;
    // without a main window it is still saved.
    if (auto window = call.app().find_window("main"))
        apply_theme_choice(*window, theme);
    else
        core::log::target("quarvel_desktop_lib::commands")->warn("no main window to apply the appearance to");
    return saved_outcome<ThemeChoice>(save_appearance_theme(*layout, theme), theme_json);
}

Outcome resolved_appearance(shell::Invocation& call) {
    // Without an application or main window the answer is "dark", and any theme answer other than
    // Light is "dark" as well.
    auto window = call.has_app() ? call.app().find_window("main") : nullptr;
    if (!window) return ordered_json("dark");
    return ordered_json(window->theme() == shell::Theme::Light ? "light" : "dark");
}

}  // namespace quarvel::desktop
