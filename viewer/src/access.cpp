/*
 * Decides whether a page may call a shell command: the command's identifier is looked up in a
 * table sorted by identifier, its grant says which kind of page may use it, and the page URL and
 * window label are then matched against those kinds. The viewer's own app-scheme pages qualify
 * only in the window "main". Service pages on https qualify in "main" or any "kelpo-*" window. An
 * unknown identifier, an unparsable URL or any other page and window pairing is refused.
 */
#include "viewer/src/access.h"

#include "viewer/src/launch.h"
#include "viewer/src/url.h"

#include <algorithm>
#include <array>

namespace quarvel::viewer {

namespace {

// Sorted by identifier.
constexpr std::array<CommandGrant, 96> kGrants{{
    {"plugin:app|bundle_type", Grant::local},
    {"plugin:app|identifier", Grant::local},
    {"plugin:app|name", Grant::local},
    {"plugin:app|register_listener", Grant::local},
    {"plugin:app|remove_listener", Grant::local},
    {"plugin:app|shell_version", Grant::local},
    {"plugin:app|supports_multiple_windows", Grant::local},
    {"plugin:app|version", Grant::local},
    {"plugin:event|emit", Grant::local},
    {"plugin:event|emit_to", Grant::local},
    {"plugin:event|listen", Grant::local_and_remote},
    {"plugin:event|unlisten", Grant::local_and_remote},
    {"plugin:image|from_bytes", Grant::local},
    {"plugin:image|from_path", Grant::local},
    {"plugin:image|new", Grant::local},
    {"plugin:image|rgba", Grant::local},
    {"plugin:image|size", Grant::local},
    {"plugin:menu|append", Grant::local},
    {"plugin:menu|create_default", Grant::local},
    {"plugin:menu|get", Grant::local},
    {"plugin:menu|insert", Grant::local},
    {"plugin:menu|is_checked", Grant::local},
    {"plugin:menu|is_enabled", Grant::local},
    {"plugin:menu|items", Grant::local},
    {"plugin:menu|new", Grant::local},
    {"plugin:menu|popup", Grant::local},
    {"plugin:menu|prepend", Grant::local},
    {"plugin:menu|remove", Grant::local},
    {"plugin:menu|remove_at", Grant::local},
    {"plugin:menu|set_accelerator", Grant::local},
    {"plugin:menu|set_as_app_menu", Grant::local},
    {"plugin:menu|set_as_help_menu_for_nsapp", Grant::local},
    {"plugin:menu|set_as_window_menu", Grant::local},
    {"plugin:menu|set_as_windows_menu_for_nsapp", Grant::local},
    {"plugin:menu|set_checked", Grant::local},
    {"plugin:menu|set_enabled", Grant::local},
    {"plugin:menu|set_icon", Grant::local},
    {"plugin:menu|set_text", Grant::local},
    {"plugin:menu|text", Grant::local},
    {"plugin:path|basename", Grant::local},
    {"plugin:path|dirname", Grant::local},
    {"plugin:path|extname", Grant::local},
    {"plugin:path|is_absolute", Grant::local},
    {"plugin:path|join", Grant::local},
    {"plugin:path|normalize", Grant::local},
    {"plugin:path|resolve", Grant::local},
    {"plugin:path|resolve_directory", Grant::local},
    {"plugin:resources|close", Grant::local},
    {"plugin:tray|get_by_id", Grant::local},
    {"plugin:tray|new", Grant::local},
    {"plugin:tray|remove_by_id", Grant::local},
    {"plugin:tray|set_icon", Grant::local},
    {"plugin:tray|set_icon_as_template", Grant::local},
    {"plugin:tray|set_icon_with_as_template", Grant::local},
    {"plugin:tray|set_menu", Grant::local},
    {"plugin:tray|set_show_menu_on_left_click", Grant::local},
    {"plugin:tray|set_temp_dir_path", Grant::local},
    {"plugin:tray|set_title", Grant::local},
    {"plugin:tray|set_tooltip", Grant::local},
    {"plugin:tray|set_visible", Grant::local},
    {"plugin:webview|get_all_webviews", Grant::local},
    {"plugin:webview|internal_toggle_devtools", Grant::local},
    {"plugin:webview|webview_position", Grant::local},
    {"plugin:webview|webview_size", Grant::local},
    {"plugin:window|activity_name", Grant::local},
    {"plugin:window|available_monitors", Grant::local},
    {"plugin:window|close", Grant::remote},
    {"plugin:window|current_monitor", Grant::local},
    {"plugin:window|cursor_position", Grant::local},
    {"plugin:window|get_all_windows", Grant::local},
    {"plugin:window|inner_position", Grant::local},
    {"plugin:window|inner_size", Grant::local},
    {"plugin:window|internal_toggle_maximize", Grant::local_and_remote},
    {"plugin:window|is_always_on_top", Grant::local},
    {"plugin:window|is_closable", Grant::local},
    {"plugin:window|is_decorated", Grant::local},
    {"plugin:window|is_enabled", Grant::local},
    {"plugin:window|is_focused", Grant::local},
    {"plugin:window|is_fullscreen", Grant::local},
    {"plugin:window|is_maximizable", Grant::local},
    {"plugin:window|is_maximized", Grant::local_and_remote},
    {"plugin:window|is_minimizable", Grant::local},
    {"plugin:window|is_minimized", Grant::local},
    {"plugin:window|is_resizable", Grant::local},
    {"plugin:window|is_visible", Grant::local},
    {"plugin:window|minimize", Grant::remote},
    {"plugin:window|monitor_from_point", Grant::local},
    {"plugin:window|outer_position", Grant::local},
    {"plugin:window|outer_size", Grant::local},
    {"plugin:window|primary_monitor", Grant::local},
    {"plugin:window|scale_factor", Grant::local},
    {"plugin:window|scene_identifier", Grant::local},
    {"plugin:window|start_dragging", Grant::remote},
    {"plugin:window|theme", Grant::local},
    {"plugin:window|title", Grant::local},
    {"plugin:window|toggle_maximize", Grant::remote},
}};

// Only the scheme is compared, so any host or path under the app scheme counts as the viewer's own
// page; a URL that failed to parse is never local.
bool is_local_page(const std::optional<Url>& page) { return page && page->scheme == kViewerAppScheme; }

// https on a service host with no explicit port; user info, path, query and
// fragment are free.
bool is_service_origin(const std::optional<Url>& page) {
    // The host must equal one of the two build hosts exactly, and any explicit port, even the
    // https default, disqualifies the page.
    return page && page->scheme == "https" && page->host && is_quarvel_host(*page->host) && !page->port;
}

}  // namespace

// The span views the static table, so it stays valid for the whole program and keeps the table's
// sorted order.
std::span<const CommandGrant> command_grants() { return kGrants; }

// Without a star the pattern needs exact equality, so "main" matches only "main". With a star, the
// text before it must be a prefix. Every possible length the star could take, from empty to the
// rest of the label, is then tried against the text after the star, recursing for any later star.
bool label_matches(std::string_view pattern, std::string_view label) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return pattern == label;
    const std::string_view head = pattern.substr(0, star);
    if (!label.starts_with(head)) return false;
    // Try every split point for what the star takes.
    const std::string_view rest = pattern.substr(star + 1);
    // Example: pattern "kelpo-*" with label "kelpo-3" gives head "kelpo-" and rest "". skip=6
    // tries "3" against "" and fails, then skip=7 tries "" against "" and matches.
    for (std::size_t skip = head.size(); skip <= label.size(); ++skip)
        if (label_matches(rest, label.substr(skip))) return true;
    return false;
}

bool check(std::string_view id, std::string_view page_url, std::string_view window_label) {
    // The comparator sets an entry's identifier against the bare key, so the search needs no
    // CommandGrant built for the id.
    const auto grant = std::lower_bound(kGrants.begin(), kGrants.end(), id,
                                        [](const CommandGrant& entry, std::string_view key) { return entry.id < key; });
    // lower_bound returns the first entry not less than id, so the equality check is what rejects
    // identifiers absent from the table.
    if (grant == kGrants.end() || grant->id != id) return false;
    const auto page = parse_url(page_url);
    // local_and_remote sets both flags. For example, "plugin:window|close" is remote only: from an
    // app-scheme page in "main" it is refused, while from a service https page in "kelpo-2" it is
    // allowed.
    const bool local = grant->grant != Grant::remote;
    const bool remote = grant->grant != Grant::local;
    if (local && is_local_page(page) && label_matches("main", window_label)) return true;
    if (remote && is_service_origin(page) &&
        (label_matches("main", window_label) || label_matches("kelpo-*", window_label)))
        return true;
    return false;
}

std::string not_allowed_text(std::string_view id) { return "Command " + std::string(id) + " not allowed by ACL"; }

}  // namespace quarvel::viewer
