#include "viewer/src/permission_rules.h"

#include "shell/log.h"
#include "viewer/src/launch.h"
#include "viewer/src/url.h"

namespace quarvel::viewer {

PermissionAnswer on_permission_requested(PermissionKind kind, std::string_view uri) {
    if (kind != PermissionKind::clipboard_read) return PermissionAnswer::untouched;
    const auto log = shell::log::target(kPermissionsLog);
    if (as_quarvel_page(uri)) {
        if (log->should_log(spdlog::level::debug)) log->debug("clipboard read on {} allowed", origin_text(uri));
        return PermissionAnswer::allow;
    }
    if (log->should_log(spdlog::level::debug)) log->debug("clipboard read on {} left to webview2", origin_text(uri));
    return PermissionAnswer::leave_to_engine;
}

std::string origin_text(std::string_view uri) {
    const auto url = parse_url(uri);
    return url ? url->origin() : "an unreadable origin";
}

}  // namespace quarvel::viewer
