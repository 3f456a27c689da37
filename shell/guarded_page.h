// The page of a window: its navigation policy, and what its main frame did
// (loads, failures, the engine's error page).
#pragma once

#include "shell/application.h"
#include "shell/window.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::shell {

// The console page stays on the app scheme and sends web links away; a page
// from the network asks the window's hooks.
class GuardedPage : public QWebEnginePage {
public:
    using Event = Window::MainFrameEvent;

    GuardedPage(QWebEngineProfile* profile, Application& app, bool external, WindowHooks hooks, QObject* parent);

    bool navigation_pending() const { return pending_; }
    std::optional<std::string> loaded_page() const;
    // Called with each main-frame event, and at once with the last one, if any.
    void add_listener(Window::NavigationListener listener);

    // Loads an address the window asked for. On a network page the load is
    // watched: one that has not started within kStartLimit, or not ended
    // within kEndLimit, counts as failed (the engine may take an address and
    // never load it).
    void start_load(const QUrl& target);
    // A load the window asked for could not even be handed to the engine.
    void fail_load(const std::string& reason);
    // Try again: the engine's error page is reloaded; a load that never
    // started or ended is asked for again.
    void retry();

    static constexpr std::chrono::milliseconds kStartLimit{5'000};
    static constexpr std::chrono::milliseconds kEndLimit{20'000};

    // Told whether the main frame shows the engine's error page, or a load
    // the window asked for failed without one.
    std::function<void(bool)> on_error_page;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    void notify(const Event& event);
    void keep_on_allowed_pages(const QUrl& url);
    void on_watchdog();
    // A load the window asked for failed without the engine's error page.
    void stall(const std::string& reason);
    void show_error();

    Application& app_;
    bool external_;
    WindowHooks hooks_;
    bool pending_ = false;
    bool error_page_ = false;
    // A load the window asked for: the address, whether the engine started
    // it, and whether it failed without the engine's error page.
    std::optional<QUrl> requested_;
    bool started_ = false;
    bool stalled_ = false;
    QTimer watchdog_;
    std::optional<Event> last_;
    std::optional<QUrl> allowed_;
    QElapsedTimer restores_;
    int restore_count_ = 0;
    std::vector<Window::NavigationListener> listeners_;
};

}  // namespace quarvel::shell
