// A window for the layout memory that records what is done to it, and fails
// an operation on request.
#pragma once

#include "desktop/src/window_state.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

// Each mutating method checks its own error field first and fails before recording or changing
// anything, except emit_event, which records before it checks.
class FakeLayoutWindow : public desktop::LayoutWindow {
public:
    // Multiplies the logical sizes given to set_inner_size into the physical size, so with scale
    // 1.5 a call with 800 and 600 leaves size at 1200x900.
    double scale = 1.0;
    desktop::PhysicalSize size{1060, 640};
    // Each one, when set, makes the matching call fail with that text as its reason; size_error
    // fails inner_size only, and resize_error fails set_inner_size.
    std::optional<std::string> size_error, resize_error, center_error, maximize_error, background_error,
        event_error, theme_error;
    bool minimized = false;
    bool maximized = false;
    shell::Theme system = shell::Theme::Light;
    std::optional<shell::Theme> forced;
    // What was done, in order. A background is recorded by how it looks:
    // "background dark", "background light" or "background translucent".
    std::vector<std::string> calls;

    Result<double> scale_factor() override { return scale; }
    Result<desktop::PhysicalSize> inner_size() override {
        if (size_error) return Error::reason(*size_error);
        return size;
    }
    Result<bool> is_minimized() override { return minimized; }
    Result<bool> is_maximized() override { return maximized; }
    Result<void> set_inner_size(double w, double h) override {
        if (resize_error) return Error::reason(*resize_error);
        calls.push_back(fmt::format("size {}x{}", w, h));
        // The cast truncates, so with scale 1.25 a width of 801.5 gives 1001 rather than 1002.
        size = {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
        return {};
    }
    Result<void> center() override {
        if (center_error) return Error::reason(*center_error);
        calls.push_back("center");
        return {};
    }
    Result<void> maximize() override {
        if (maximize_error) return Error::reason(*maximize_error);
        calls.push_back("maximize");
        maximized = true;
        return {};
    }
    Result<void> set_theme(std::optional<shell::Theme> theme) override {
        if (theme_error) return Error::reason(*theme_error);
        forced = theme;
        // An empty optional is recorded as "follow system", which makes theme() report the system
        // value again.
        calls.push_back(theme ? (*theme == shell::Theme::Dark ? "force dark" : "force light") : "follow system");
        return {};
    }
    // A forced theme wins over the system one, so changing system has no visible effect until
    // set_theme is called with no theme.
    Result<shell::Theme> theme() override { return forced.value_or(system); }
    Result<void> set_background(shell::Rgba c) override {
        if (background_error) return Error::reason(*background_error);
        // Perceived lightness (ITU-R BT.601 weights).
        const bool dark = (c.r * 299 + c.g * 587 + c.b * 114) / 1000 < 128;
        // Any alpha but 255 counts as translucent whatever the colour; otherwise (128,128,128)
        // sums to 128 and is light, while pure blue gives 114*255/1000 = 29 and is dark.
        calls.push_back(c.a != 255 ? "background translucent" : dark ? "background dark" : "background light");
        return {};
    }
    Result<void> emit_event(const std::string& event, const nlohmann::ordered_json& payload) override {
        // The event is recorded before the error check, so a failed emit still shows up in calls.
        calls.push_back(event + " " + payload.dump());
        if (event_error) return Error::reason(*event_error);
        return {};
    }
};

}  // namespace quarvel::testing
