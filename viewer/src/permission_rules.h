// The clipboard policy: the service's pages read the clipboard without asking;
// every other page is left to the engine; other permissions are untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::viewer {

inline constexpr std::string_view kPermissionsLog = "quarvel_kelpo_viewer_lib::permissions_windows";

enum class PermissionKind { clipboard_read, other };

enum class PermissionAnswer {
    allow,          // granted without a prompt
    leave_to_engine,  // the engine decides (it asks)
    untouched,      // not a permission this policy handles
};

// Decides one request, logging at debug "clipboard read on {} allowed" or
// "clipboard read on {} left to webview2" for a clipboard read.
PermissionAnswer on_permission_requested(PermissionKind kind, std::string_view uri);

// Whether a frame may read the clipboard: the document committed in the main
// frame is a page of the service, no main-frame navigation is pending, and
// the frame is of that page's origin (the main frame passes its own).
bool clipboard_grant(const std::optional<std::string>& committed_url, bool navigation_pending,
                     std::string_view frame_origin);

// The main frame as the clipboard grant follows it: a navigation that starts
// takes the grant away; a service page whose document loaded gives it; a
// frame of another origin takes it away again.
class MainFrameClipboard {
public:
    void navigation_started();
    // The main frame finished loading: ok with the committed document's URL,
    // or the navigation ended without a loaded document (failed or stopped),
    // which gives nothing back.
    void load_finished(bool ok, std::string url);
    // A frame inside the page started a navigation: one not of the service
    // page's origin takes the grant away until the main frame's next load
    // (its own blank frames are out of any script's reach).
    void frame_navigation(std::string_view url);
    bool navigation_pending() const { return pending_; }
    // Whether the main frame's own document may read the clipboard.
    bool granted() const;

private:
    std::optional<std::string> committed_;
    bool pending_ = false;
    bool foreign_frame_ = false;
};

// The script that runs at the start of every document of a window, before the
// page's own: in a frame that is not of the service page in the main frame it
// takes away the script entry points that read the clipboard (the "paste"
// command and the asynchronous clipboard reads). A user's own paste is kept.
std::string clipboard_guard_script();

// The origin of a URI for the log: its ASCII origin ("null" when opaque), or
// "an unreadable origin" when it does not parse.
std::string origin_text(std::string_view uri);

}  // namespace quarvel::viewer
