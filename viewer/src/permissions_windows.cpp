#include "viewer/src/permissions_windows.h"

#include "shell/log.h"
#include "shell/window.h"
#include "viewer/src/permission_rules.h"

#include <QUrl>
#include <QWebEngineSettings>

namespace quarvel::viewer {

void install_permission_handler(shell::Window& window) {
    const std::string label = window.label();
    auto attached = window.on_main_frame_navigation([](const QUrl& url, QWebEngineSettings& settings) {
        const bool allowed = on_permission_requested(PermissionKind::clipboard_read,
                                                     url.toString(QUrl::FullyEncoded).toStdString()) ==
                             PermissionAnswer::allow;
        settings.setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, allowed);
        settings.setAttribute(QWebEngineSettings::JavascriptCanPaste, allowed);
    });
    if (!attached)
        shell::log::target(kPermissionsLog)->warn("could not reach the webview of {}: {}", label, attached.error().text);
}

}  // namespace quarvel::viewer
