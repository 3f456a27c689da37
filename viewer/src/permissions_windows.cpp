/*
 * Connects the clipboard policy to one shell window. It installs the guard script for every
 * document and keeps a MainFrameClipboard shared with the navigation callback. After each
 * main-frame event, the callback sets both web-engine clipboard settings from the state's current
 * grant. Installing the script and attaching the callback are independent: when one fails, a
 * warning is logged and the other still proceeds.
 */
#include "viewer/src/permissions_windows.h"

#include "core/log.h"
#include "shell/window.h"
#include "viewer/src/permission_rules.h"
#include "viewer/src/window_rules.h"

#include <QUrl>
#include <QWebEngineSettings>

#include <memory>

namespace quarvel::viewer {

namespace {

// Access and paste are always switched together, both to the same granted() value.
void apply(const MainFrameClipboard& state, QWebEngineSettings& settings) {
    const bool allowed = state.granted();
    settings.setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, allowed);
    settings.setAttribute(QWebEngineSettings::JavascriptCanPaste, allowed);
}

}  // namespace

void install_permission_handler(shell::Window& window) {
    const std::string label = window.label();
    const auto log = core::log::target(kPermissionsLog);
    // The script goes in before any navigation callback is attached, so it can be present from the
    // window's first document on.
    auto guarded = window.add_document_start_script(clipboard_guard_script());
    if (!guarded) log->warn("could not reach the webview of {}: {}", loggable_text(label), guarded.error().text);
    // Held in a shared_ptr because the callback is stored by the window and outlives this
    // function.
    auto state = std::make_shared<MainFrameClipboard>();
    auto attached = window.on_main_frame_navigation(
        [state](const shell::Window::MainFrameEvent& event, QWebEngineSettings& settings) {
            using Kind = shell::Window::MainFrameEvent::Kind;
            switch (event.kind) {
            case Kind::started:
                state->navigation_started();
                break;
            case Kind::frame_started:
                // Fully encoded text is what as_quarvel_page parses, so a frame is judged the same
                // way a main-frame URL is.
                state->frame_navigation(event.url.toString(QUrl::FullyEncoded).toStdString());
                break;
            case Kind::loaded:
            case Kind::failed: {
                const std::string url = event.url.toString(QUrl::FullyEncoded).toStdString();
                state->load_finished(event.kind == Kind::loaded, url);
                // Logs the decision for a loaded page.
                if (event.kind == Kind::loaded) (void)on_permission_requested(PermissionKind::clipboard_read, url);
                break;
            }
            }
            // Runs after every event, including started, so a navigation that begins takes access
            // away immediately rather than at the next load.
            apply(*state, settings);
        });
    if (!attached) log->warn("could not reach the webview of {}: {}", loggable_text(label), attached.error().text);
}

}  // namespace quarvel::viewer
