// The clipboard policy: the service's pages read the clipboard without asking;
// every other page is left to the engine; other permissions are untouched.
#pragma once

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

// The origin of a URI for the log: its ASCII origin ("null" when opaque), or
// "an unreadable origin" when it does not parse.
std::string origin_text(std::string_view uri);

}  // namespace quarvel::viewer
