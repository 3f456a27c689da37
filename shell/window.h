// A native window hosting one web view: the program's embedded page or a page
// from the network.
#pragma once

#include "shell/application.h"

#include <QPoint>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QWebEngineView;
class QWebEngineProfile;
class QWebEngineSettings;

namespace quarvel::shell {

class Bridge;
class GuardedPage;

// A web address as the engine gets it, read as browsers read it: characters
// QUrl's strict reading refuses in a query or fragment (| { } ^ \ and a "%"
// without two hex digits) are percent-encoded rather than the address refused;
// every valid escape is kept as it came.
QUrl web_url(const std::string& text);

// How soon a page whose render process ended is loaded again: at once the
// first time, then after 1, 2, 4 … up to 60 s while it keeps ending within a
// minute of its last load.
class RendererBackoff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kLongestDelay{60'000};
    static constexpr std::chrono::milliseconds kSteadyAfter{60'000};

    // Counts an end at `now` and returns the delay before the next load.
    std::chrono::milliseconds next(Clock::time_point now);
    // Ends in a row, each within kSteadyAfter of the load before it.
    int ends_in_a_row() const { return in_a_row_; }

private:
    std::optional<Clock::time_point> last_load_;
    int in_a_row_ = 0;
};

class Window : public std::enable_shared_from_this<Window> {
public:
    Window(Application& app, const WindowConfig& config, QWebEngineProfile* profile, WindowHooks hooks);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return config_.label; }
    const WindowConfig& config() const { return config_; }
    Application& app() const { return app_; }

    // Window operations, from any thread: carried to the main thread, the
    // caller waiting for them there; an error when the window is gone.
    Result<void> show();
    Result<void> hide();
    Result<void> unminimize();
    Result<void> set_focus();
    Result<void> minimize();
    Result<void> toggle_maximize();
    Result<void> start_dragging();
    // Asks to close: the program's window-event handler may refuse.
    Result<void> request_close();
    // The address the window shows (fully encoded), as a browser's address
    // bar would: while a page it asked for is on its way, that page's; else
    // the document's it shows, where a redirect sent it and a move within it
    // (pushState, a fragment) included; before any, the one it was built or
    // last asked for. Not the address last asked for once that one came
    // elsewhere (a redirect) or failed.
    Result<std::string> shown_url();
    // False while the address last asked for has brought no document of its
    // own: its load failed, is still on its way, or its renderer ended.
    Result<bool> shows_asked_page();
    Result<void> load_url(const std::string& url);
    // Hands a script to the page's main frame without waiting for it.
    Result<void> evaluate_script(const std::string& source);
    // Read from the live window.
    Result<bool> minimized();
    // The outer top-left corner in physical pixels.
    Result<QPoint> outer_position();
    // What a network page's main frame did: a navigation the window let
    // through started (before its document runs a script), the main frame's
    // document finished loading, or the navigation ended without a loaded
    // document (failed, stopped, or the engine's error page).
    // A sub-frame's navigation (frame_started) is reported too.
    struct MainFrameEvent {
        enum class Kind { started, loaded, failed, frame_started };
        Kind kind = Kind::started;
        QUrl url;
    };
    // Called on the main thread with each main-frame event, and at once with
    // the last one, if any. Any thread.
    using NavigationListener = std::function<void(const MainFrameEvent&, QWebEngineSettings&)>;
    Result<void> on_main_frame_navigation(NavigationListener listener);
    // A script run at the start of every document in every frame of the
    // page, before the page's own scripts. Any thread.
    Result<void> add_document_start_script(const std::string& source);
    Result<void> set_background(Rgba colour);
    // The page's area (the window without its resize margins), in logical pixels.
    Result<void> set_inner_size(double logical_width, double logical_height);
    Result<void> center();  // on the window's screen
    Result<void> maximize();
    Result<double> scale_factor();
    // The page's area in physical pixels.
    Result<QSize> inner_physical_size();
    // Forces the window's theme; nothing follows the desktop again. Reports no
    // event: the caller paints for the new theme. Any thread.
    void force_theme(std::optional<Theme> theme);

    // Last known states; safe from any thread.
    bool is_visible() const { return visible_.load(); }
    bool is_maximized() const { return maximized_.load(); }
    bool is_minimized() const { return minimized_.load(); }
    Theme theme() const { return dark_.load() ? Theme::Dark : Theme::Light; }  // effective

    // Main thread only.
    QWidget* widget() const;
    QWebEngineView* view() const;  // nullptr until first shown
    Bridge* bridge() const;
    // The desktop's theme: followed unless a theme is forced; a change of the
    // effective theme is reported as ThemeChanged.
    void set_theme(Theme theme);
    // Loads the window's page: the console's own, or a network page's again
    // address, else the address it was built for.
    void load();
    // Puts the page into its view; done at the first show.
    void attach_view();

    // Takes the widget and page down, now or from the event loop; every
    // operation fails from then on. Main thread.
    void teardown(bool now = false);
    // True while a main-frame navigation was let through and its document has
    // not replaced the old one yet. Main thread.
    bool navigation_pending() const;
    // Whether the window shows the page it was built for: its own address (a
    // move within the page aside), not the engine's error page, and a render
    // process alive to show it. A window whose first load has not answered
    // yet counts as showing it. Main thread.
    bool on_own_page() const;
    // The main frame's address while its document has loaded without error
    // and no main-frame navigation is under way; nullopt otherwise. Main thread.
    std::optional<std::string> loaded_page() const;

    // Called by the native widget.
    void on_close_requested();
    void on_resized(int physical_width, int physical_height);
    void on_state_changed();

private:
    void sync_page_visibility();
    // The page's render process ended: logged, and the page loaded again
    // after the backoff's delay.
    void recover_renderer(int status, int exit_code);
    // Runs op on the main thread with the live widget, waiting for it.
    template <class T>
    Result<T> with_widget(const std::function<Result<T>(QWidget&)>& op);
    Result<void> with_widget(const std::function<void(QWidget&)>& op);

    Application& app_;
    WindowConfig config_;
    QPointer<QWidget> widget_;
    QWebEngineView* view_ = nullptr;
    QPointer<GuardedPage> page_;
    QPointer<Bridge> bridge_;
    std::atomic<bool> visible_{false}, maximized_{false}, minimized_{false}, dark_{true};
    int margin_ = 0;  // resize margin around the page on each side
    std::mutex theme_lock_;
    bool system_dark_ = true;
    std::optional<Theme> forced_theme_;
    RendererBackoff renderer_backoff_;
};

}  // namespace quarvel::shell
