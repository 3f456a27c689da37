// The console window's layout and appearance on the window itself: the
// restore at start-up, the normal window size followed while the user
// resizes, the theme choice and the background painted for the resolved
// theme, and the layout commands of the page. layout.json itself is in
// layout_file.
#pragma once

#include "desktop/src/commands.h"
#include "desktop/src/layout_file.h"
#include "platform/result.h"
#include "shell/application.h"
#include "shell/context.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quarvel::desktop {

// The window background for a resolved theme.
shell::Rgba appearance_background(bool dark);

// ---- the window ----

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The main window as the layout memory uses it.
class LayoutWindow {
public:
    virtual ~LayoutWindow() = default;
    virtual Result<double> scale_factor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<void> set_inner_size(double logical_width, double logical_height) = 0;
    virtual Result<void> center() = 0;
    virtual Result<void> maximize() = 0;
    // Nothing follows the desktop's theme.
    virtual Result<void> set_theme(std::optional<shell::Theme> forced) = 0;
    virtual Result<shell::Theme> theme() = 0;
    // The native window and its web view.
    virtual Result<void> set_background(shell::Rgba colour) = 0;
    // Sends an event to every page of the program.
    virtual Result<void> emit_event(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// The shell's window behind the interface above.
std::unique_ptr<LayoutWindow> layout_window(shell::Window& window);

// The per-user folder, or the reason it cannot be named.
using UserFolder = Result<std::filesystem::path>;

// Restores the saved size, maximised state and theme onto the window (when
// there is one) and returns the state for this run.
std::shared_ptr<LayoutState> restore_layout(const UserFolder& folder, LayoutWindow* window);
std::shared_ptr<LayoutState> restore_layout(shell::Application& app);

// Follows the normal window's size; a minimised window is ignored.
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
