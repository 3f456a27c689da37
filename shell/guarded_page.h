// The page of a window: its navigation policy, and what its main frame did
// (loads, failures, the engine's error page).
#pragma once

#include "shell/application.h"
#include "shell/page_load.h"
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

    bool navigation_pending() const;
    std::optional<std::string> loaded_page() const;
    // Called with each main-frame event, and at once with the last one, if any.
    void add_listener(Window::NavigationListener listener);

    // Loads an address the window asked for, and drops a pending load after
    // the render process ended. On a network page the load is watched
    // (PageLoad): one that brings no document of its own, or none within its
    // bounds, makes the window offer Try again and Close.
    void start_load(const QUrl& target);
    // A load the window asked for could not even be handed to the engine.
    void fail_load(const std::string& reason);
    // Try again: loads again_address(), if there is one.
    void retry();
    // What Try again and a renderer's end load: the address last asked for,
    // or, once the page went on by itself, the address of the page it shows.
    std::optional<QUrl> again_address() const;
    // The address of the document the page shows (a move within it
    // included); empty while it has shown none.
    QUrl shown_address() const;
    // The address a browser's address bar would show (PageLoad::address_bar),
    // fully encoded; empty before any.
    std::string address_bar() const;
    // Whether the address last asked for has a document of its own here.
    bool has_own_document() const { return load_.has_own_document(); }
    // The render process ended: the window offers Try again and Close until
    // `load` (the window's load of the page) runs after `delay`, unless a
    // load the window asks for comes first.
    void load_again_in(std::chrono::milliseconds delay, std::function<void()> load);
    // The render process ended and the page is not loaded again yet.
    bool waits_to_load_again() const { return load_again_.isActive(); }

    // Told what the window offers beside the page.
    std::function<void(PageLoad::Offer)> on_offer;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
    QWebEnginePage* createWindow(WebWindowType) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    void notify(const Event& event);
    void keep_on_allowed_pages(const QUrl& url);
    // Tells the load of a move of the shown document within itself, as its
    // history shows it; a new document is told only by the document script.
    void check_history();
    // Logs, shows and arms what the load's state asks for.
    void apply();

    Application& app_;
    bool external_;
    WindowHooks hooks_;
    PageLoad load_;
    std::optional<QUrl> asked_url_;
    // Begins the message the document script sends as the engine creates a
    // new main-frame document: random, in that script and nowhere else.
    QString document_mark_;
    // The engine's history entry last seen: count, index, address.
    struct Entry {
        int count = 0;
        int index = -1;
        QUrl url;
        bool operator==(const Entry&) const = default;
    };
    Entry entry_;
    QTimer deadline_;
    QTimer load_again_;
    // A page that went to a refused address is taken back here once the
    // engine ended the load that went there (or after a bound).
    std::optional<QUrl> take_back_;
    QTimer take_back_wait_;
    std::optional<Event> last_;
    std::optional<QUrl> allowed_;
    QElapsedTimer restores_;
    int restore_count_ = 0;
    std::vector<Window::NavigationListener> listeners_;
};

}  // namespace quarvel::shell
