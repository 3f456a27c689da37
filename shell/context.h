// The application context: what the manifest fixes at build time (identity,
// windows, the page's grant of shell commands) plus the embedded page files.
#pragma once

#include "shell/assets.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
};

struct Rgba {
    int r = 0, g = 0, b = 0, a = 255;
};

struct WindowConfig {
    std::string label;
    std::string url = "index.html";
    std::string title;
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool center = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool resizable = true;
    bool file_drop = true;
    Rgba background;
    // A page from the network in place of the embedded page at `url`.
    std::optional<std::string> external_url;
    // The outer top-left corner in logical pixels; centred (or left to the
    // system) when none.
    std::optional<std::pair<double, double>> position;
    std::string user_agent;        // the engine's own when empty
    bool destroy_on_close = false; // else a window that closes is hidden
    // The page zooms with Ctrl and the mouse wheel or a pinch; else it keeps its size.
    bool zoom_hot_keys = false;
};

// Shell commands a page may call, as "facility|command".
class Grant {
public:
    void allow(std::string facility_command) { allowed_.insert(std::move(facility_command)); }
    bool allows(std::string_view facility, std::string_view command) const;
    std::size_t size() const { return allowed_.size(); }

private:
    std::set<std::string, std::less<>> allowed_;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    Grant grant;                       // for the windows' own pages
    std::vector<std::string> granted_windows;
    const AssetTable* assets = nullptr;
    bool report_windows_platform = false;  // the page sees navigator.platform "Win32"
    // Pages of any origin get the script interface (the bridge's access check
    // decides what they may call), with the global object and the drag region.
    bool global_script_interface = false;
    // The program's icon, as PNG images of its sizes: every window carries it.
    std::vector<std::string> window_icon;
};

// Builds the context from the manifest's JSON text. Throws std::exception
// naming what is wrong.
AppContext build_app_context(std::string_view manifest_json, const AssetTable& assets);

}  // namespace quarvel::shell
