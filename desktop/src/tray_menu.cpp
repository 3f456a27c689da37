// The tray's icon images, its menu and its tooltip.
#include "desktop/src/tray.h"

#include "core/text.h"
#include "desktop/src/tray_parts.h"
#include "shell/assets.h"

namespace quarvel::desktop {

namespace fs = std::filesystem;
using namespace std::chrono;
using tray_parts::logger;

// The tray images, embedded at build time.
const shell::AssetTable& tray_images();

// Builds the tray's menu, tooltip and icon images from a TraySnapshot and pushes them to the tray.
// The monitor calls snapshot_changed to decide whether anything must be redone. It builds a menu
// once with build_tray_menu and keeps the returned handles, so later polls change texts in place.
// It uses tray_tooltip, paint_tray_icon and set_tray_tooltip to push text and images, and both
// setters fail before touching the tray when the icon with kTrayIconId is absent. snapshot_changed
// compares the kelpo since and indicator fields only when both snapshots have a kelpo line.
bool snapshot_changed(const TraySnapshot& a, const TraySnapshot& b) {
    if (a.lines != b.lines || a.kelpo_line != b.kelpo_line || a.start_on_login != b.start_on_login) return true;
    if (a.kelpo_line && b.kelpo_line)
        return a.kelpo_since != b.kelpo_since || a.kelpo_tray_indicator != b.kelpo_tray_indicator;
    return false;
}

// The three images are read from the embedded table once, on the first call, and kept in function
// statics; any state other than online or alert gets the dim image.
shell::TrayImage tray_image(TrayIconState state) {
    static const std::string online = *tray_images().read("/tray-online.png");
    static const std::string dim = *tray_images().read("/tray-dim.png");
    static const std::string alert = *tray_images().read("/tray-alert.png");
    switch (state) {
    case TrayIconState::online: return {"online", online};
    case TrayIconState::alert: return {"alert", alert};
    default: return {"dim", dim};
    }
}

// ------------------------------------------------------------ icon and menu

Result<TrayMenuHandles> build_tray_menu(const TrayApp& app, const TraySnapshot& snapshot) {
    using Spec = shell::TrayItemSpec;
    const fs::path root = app.root();
    std::vector<std::shared_ptr<shell::TrayItem>> items;
    TrayMenuHandles handles;
    // add appends each item it manages to create to items in call order, so the menu's order is
    // the order of the QUARVEL_ADD calls below; a failed creation is returned to the macro without
    // being recorded.
    auto add = [&](Spec spec) -> Result<std::shared_ptr<shell::TrayItem>> {
        auto item = app.tray->create_item(spec);
        if (item) items.push_back(*item);
        return item;
    };
    auto text = [](std::string id, std::string text, bool enabled) {
        return Spec{.kind = Spec::Kind::Text, .id = std::move(id), .text = std::move(text), .enabled = enabled};
    };
// QUARVEL_ADD leaves build_tray_menu with the first creation error, dropping the partly built item
// list; on success it stores the item in keep, which is a handle field only for items whose text
// or check a later poll changes.
#define QUARVEL_ADD(spec, keep)                    \
    do {                                           \
        auto made = add(spec);                     \
        if (!made) return made.error();            \
        keep = *made;                              \
    } while (0)
    // unused takes every item that is never touched after building and is overwritten by each such
    // add.
    std::shared_ptr<shell::TrayItem> unused;
    QUARVEL_ADD(text("version", tray_parts::version_line(root), false), unused);
    QUARVEL_ADD(text("hostname", "hostname: " + shown_text(app.hostname()), false), unused);
    QUARVEL_ADD(text("service", snapshot.lines.service, false), handles.service);
    QUARVEL_ADD(text("status", snapshot.lines.status, false), handles.status);
    // The health and kelpo items exist only when their lines do; the monitor rebuilds the whole
    // menu when either appears or disappears, because the handles hold no slot for an item that
    // was not built.
    if (snapshot.lines.detail) QUARVEL_ADD(text("health", *snapshot.lines.detail, false), handles.health);
    if (snapshot.kelpo_line) {
        QUARVEL_ADD(text("kelpo", *snapshot.kelpo_line, false), handles.kelpo);
        QUARVEL_ADD(text("kelpo_kill", "kill all kelpo sessions on this machine", true), unused);
    }
    QUARVEL_ADD(Spec{.kind = Spec::Kind::Separator}, unused);
    // The kelpo opener is shown greyed out when the viewer is not installed.
    QUARVEL_ADD(text("open_kelpo", "kelpo", app.viewer_installed()), unused);
    QUARVEL_ADD(text("open", "open quarvel", true), unused);
    QUARVEL_ADD(text("restart", "restart service", true), unused);
    QUARVEL_ADD((Spec{.kind = Spec::Kind::Check, .id = "start_on_login", .text = "start on login",
                      .enabled = true, .checked = snapshot.start_on_login}),
                handles.start_on_login);
    QUARVEL_ADD(text("exit", "exit", true), unused);
#undef QUARVEL_ADD
    // The menu is made only after every item succeeded; handles.menu is what the monitor later
    // attaches with set_icon_menu.
    auto menu = app.tray->create_menu(items);
    if (!menu) return menu.error();
    handles.menu = *menu;
    return handles;
}

std::string tray_tooltip(const TrayApp& app, const TraySnapshot& snapshot) {
    // The tooltip repeats the menu's first four lines; the health detail is left out and the kelpo
    // line is appended only when present.
    std::string tip = tray_parts::version_line(app.root()) + "\nhostname: " + shown_text(app.hostname()) + "\n" +
                      snapshot.lines.service + "\n" + snapshot.lines.status;
    if (snapshot.kelpo_line) tip += "\n" + *snapshot.kelpo_line;
    return tip;
}

Result<void> paint_tray_icon(const TrayApp& app, TrayIconState state) {
    const std::string id(kTrayIconId);
    // Both setters check for the icon first and return an error without calling the tray; the
    // monitor counts either failure towards its paint throttle.
    if (!app.tray->has_icon(id)) return Error::reason("no tray icon to paint");
    if (auto set = app.tray->set_icon_image(id, tray_image(state)); !set)
        return Error::reason("could not set the tray icon: " + set.error().text);
    return {};
}

Result<void> set_tray_tooltip(const TrayApp& app, const std::string& text) {
    const std::string id(kTrayIconId);
    if (!app.tray->has_icon(id)) return Error::reason("no tray icon to paint");
    if (auto set = app.tray->set_icon_tooltip(id, text); !set)
        return Error::reason("could not set the tray tooltip: " + set.error().text);
    return {};
}

}  // namespace quarvel::desktop
