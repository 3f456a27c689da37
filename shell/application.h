// The web-view shell: the application object with its windows, the app
// scheme, the page bridge, the worker pool, the state registry and the event
// loop. Both programs build on it.
#pragma once

#include "platform/result.h"
#include "shell/context.h"
#include "shell/single_instance.h"
#include "shell/states.h"

#include <nlohmann/json.hpp>

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QThreadPool;
class QUrl;
class QWebEngineProfile;

namespace quarvel::core {
class PageOpens;
}

namespace quarvel::platform {
class BackgroundThreads;
class Opener;
}

namespace quarvel::shell {

class Application;
class LinkHandOvers;
class SystemTheme;
class Window;

enum class Theme { Light, Dark };

struct WindowEvent {
    enum class Kind { Resized, CloseRequested, Destroyed, ThemeChanged, Other };
    Kind kind = Kind::Other;
    int width = 0, height = 0;  // Resized: physical pixels
    Theme theme = Theme::Dark;  // ThemeChanged
    bool* prevent_close = nullptr;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> code;          // ExitRequested: the code asked for, if any
    bool* prevent_exit = nullptr;     // ExitRequested
};

// One call of the page. Answer it once with resolve or reject, from any
// thread; a call dropped without an answer is rejected for it.
class Invocation {
public:
    // app may be null for a call made outside a running program (tests).
    Invocation(Application* app, Window* window, std::string command, nlohmann::ordered_json args,
               std::optional<std::string> body, std::function<void(bool, std::string)> reply);
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    const std::string& command() const { return command_; }
    // The argument object (an empty object when the page sent none).
    const nlohmann::ordered_json& args() const { return args_; }
    // Raw request bytes, when the page sent a binary body.
    const std::optional<std::string>& body() const { return body_; }
    Window* window() const { return window_; }
    Application& app() const { return *app_; }
    bool has_app() const { return app_ != nullptr; }

    void resolve(const nlohmann::ordered_json& result);
    void reject(const std::string& message);
    bool answered() const;

private:
    void answer(bool ok, std::string payload);

    Application* app_;
    Window* window_;
    std::string command_;
    nlohmann::ordered_json args_;
    std::optional<std::string> body_;
    std::function<void(bool, std::string)> reply_;
    std::atomic<bool> answered_{false};
};

struct Handlers {
    // Runs on the main thread once the windows exist; an error (or a thrown
    // exception) ends the process.
    std::function<Result<void>(Application&)> setup;
    std::function<void(Window&, WindowEvent&)> on_window_event;
    std::function<void(Application&, RunEvent&)> on_run_event;
    // Takes a call of the program's own commands; false when not handled.
    std::function<bool(std::shared_ptr<Invocation>)> invoke_handler;
    std::function<void(Application&, const Handover&)> on_second_instance;
};

// Decides whether a page may call a command: the command's identifier, the
// page's address and the label of its window, as the shell knows them.
using AccessCheck = std::function<bool(std::string_view command, const QUrl& page, std::string_view window_label)>;

struct Options {
    std::string scheme = "app";
    platform::Opener* opener = nullptr;  // for web links; the system opener by default
    // When set, every page call passes this check alone in place of the
    // origin and grant of the context; a refusal answers
    // "Command {} not allowed by ACL".
    AccessCheck access_check;
    // The program ends when its last window is destroyed.
    bool exit_when_last_window_closed = false;
    // The one budget of the exit, counted from its Exit event: the program's exit
    // steps, the command bodies still running and the background threads share
    // it. What still runs past it is left behind and the process ends without
    // taking down what that may use.
    std::chrono::milliseconds exit_budget{5'000};
    // A development build: the windows load the page from its development
    // server, and the bridge trusts that origin as the app's own.
    bool page_from_dev_server = false;
};

// Per-window handlers a program gives a window built at run time.
struct WindowHooks {
    // Asked before the page's main frame goes to a URL, redirects included;
    // false keeps the page where it is. All navigations pass when unset.
    std::function<bool(const QUrl&)> navigation_filter;
    // A page asked for a new window; the engine itself never opens one.
    // by_person: a click or key of the user made the request (the engine's
    // word), not the page's script by itself.
    std::function<void(const QUrl& url, bool by_person)> new_window;
};

// Labels admit letters, digits, "-", "/", ":" and "_" only.
bool is_valid_window_label(std::string_view label);

// Registers the app scheme; call before the Qt application object exists.
void register_app_scheme(const Options& options);

class Application : public QObject {
    Q_OBJECT
public:
    Application(AppContext context, Handlers handlers, Options options,
                std::unique_ptr<SingleInstance> instance);
    ~Application() override;

    // Runs the event loop until exit; returns the exit code, or setup's
    // error without running the loop. The Qt application object must exist.
    Result<int> run();

    const AppContext& context() const { return context_; }
    const Options& options() const { return options_; }
    StateRegistry& states() { return states_; }

    // A window by label; nullptr when none. Main thread only (checked): only
    // the main thread destroys windows, so the pointer stays valid while the
    // caller's main-thread work runs.
    Window* window(std::string_view label) const;
    // Every window. Main thread only (checked), as above.
    std::vector<Window*> windows() const;
    // A window by label, kept alive by the caller: once the window is gone its
    // operations fail. The look-up for other threads; safe from any thread.
    std::shared_ptr<Window> find_window(std::string_view label) const;
    // Builds, loads and shows a window. Refuses, in one step on the main
    // thread, a label in use or with a character labels do not admit. Safe
    // from any thread (waits for the main thread).
    Result<std::shared_ptr<Window>> create_window(WindowConfig config, WindowHooks hooks = {});
    // Tells the program, forgets the window and takes its widgets down.
    // Main thread.
    void destroy_window(Window& window);

    // Sends an event to every page that listens for it. Safe from any thread;
    // does not wait for the delivery. An error when the payload cannot be sent.
    Result<void> emit_event(const std::string& event, const nlohmann::ordered_json& payload);

    // Asks the program to end; code nothing = an exit request the program may
    // refuse. Safe from any thread.
    void request_exit(std::optional<int> code);

    // The program will end: from now on a later start is told so and waits to
    // run in its place, and nothing handed over is taken. For an exit that
    // takes its time before it asks to end; an exit that goes ahead begins it
    // too. Safe from any thread; once the main thread has marked it, a
    // hand-over taken before has been acted on in full.
    void begin_exit();
    // Whether begin_exit was called or the exit is under way. Safe from any thread.
    bool ending() const { return ending_.load(); }
    // Whether the exit is under way (its Exit event has come). Safe from any thread.
    bool exiting() const { return exiting_.load(); }
    // Keeps a program that ends with its last window from ending while the
    // result is held (a later start's window is on its way); once the last one
    // is let go with no window left, the program ends. Main thread.
    std::shared_ptr<void> keep_open();
    // What is left of the exit's budget: all of it before the exit has begun,
    // zero once spent. Safe from any thread.
    std::chrono::milliseconds exit_time_left() const;

    // The program's background threads, joined at exit within the exit's budget.
    // Safe from any thread.
    const std::shared_ptr<platform::BackgroundThreads>& threads() const { return threads_; }

    // Runs a blocking body on the worker pool.
    void spawn(std::function<void()> task);
    // Runs a body that may wait for seconds (a process to end, a lock held
    // elsewhere) on a pool of its own, so that it never leaves the quick
    // bodies without a worker.
    void spawn_waiting(std::function<void()> task);

    // Runs fn on the main thread: at once when already there, else queued
    // without waiting for it.
    void run_on_main_now_or_queued(std::function<void()> fn);
    // Runs fn on the main thread and waits for it: at once when already there,
    // else blocking-queued. An error, fn not run, once the event loop has ended.
    Result<void> run_on_main_and_wait(const std::function<void()>& fn);

    // Whether pages from the network may ask for a new window by a script of
    // their own (true at first). While not, the engine refuses such a request
    // itself, before it builds anything for it; a request that the user's
    // click or key made still reaches the window's new-window hook. Main
    // thread (checked).
    void set_scripts_open_windows(bool allowed);
    bool scripts_open_windows() const { return scripts_open_windows_; }
    // What the calls of all the program's pages hold before they start, in
    // UTF-16 units (the bridges' argument pieces and large calls being decoded). Main thread.
    qsizetype& held_call_units() { return held_call_units_; }

    platform::Opener& opener() const;
    // The links under way to the browser (shell/browser_links.h). Safe from any thread.
    const std::shared_ptr<LinkHandOvers>& link_hand_overs() const { return link_hand_overs_; }
    // What the program's pages open by themselves (new windows and browser
    // links), counted for all of them together. Safe from any thread.
    const std::shared_ptr<core::PageOpens>& page_opens() const { return page_opens_; }
    // The desktop's light or dark preference; main thread.
    Theme system_theme() const;
    const std::string& scheme() const { return options_.scheme; }
    // True for the console page's own origin.
    bool is_app_url(const QUrl& url) const;
    // The address of the console page's file `path` (no leading slash).
    QUrl page_url(std::string_view path) const;

    // Used by the bridge.
    Handlers& handlers() { return handlers_; }

private:
    void create_windows();
    void install_signal_handlers();
    void finish_exit(int code);

    AppContext context_;
    Handlers handlers_;
    Options options_;
    std::unique_ptr<SingleInstance> instance_;
    StateRegistry states_;
    std::shared_ptr<platform::BackgroundThreads> threads_;
    std::unique_ptr<platform::Opener> own_opener_;
    std::shared_ptr<LinkHandOvers> link_hand_overs_;
    std::shared_ptr<core::PageOpens> page_opens_;
    std::vector<std::shared_ptr<Window>> snapshot() const;

    mutable std::mutex windows_lock_;
    std::vector<std::shared_ptr<Window>> windows_;
    QThreadPool* pool_ = nullptr;
    QThreadPool* waiting_pool_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    bool scripts_open_windows_ = true;
    qsizetype held_call_units_ = 0;  // main thread
    class AppSchemeHandler* scheme_handler_ = nullptr;
    SystemTheme* system_theme_ = nullptr;
    std::atomic<bool> ending_{false};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> loop_ended_{false};
    int open_holds_ = 0;  // main thread
    // The exit's deadline on the steady clock (nanoseconds since its epoch); 0 before the exit.
    std::atomic<std::int64_t> exit_deadline_{0};
    void start_exit_budget();
};

}  // namespace quarvel::shell
