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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QThreadPool;
class QUrl;
class QWebEngineProfile;

namespace quarvel::platform {
class Opener;
}

namespace quarvel::shell {

class Application;
class SystemTheme;
class Window;

enum class Theme { Light, Dark };

struct WindowEvent {
    enum class Kind { Resized, CloseRequested, ThemeChanged, Other };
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
    // Runs on the main thread once the windows exist; a thrown exception ends
    // the process.
    std::function<void(Application&)> setup;
    std::function<void(Window&, WindowEvent&)> on_window_event;
    std::function<void(Application&, RunEvent&)> on_run_event;
    // Takes a call of the program's own commands; false when not handled.
    std::function<bool(std::shared_ptr<Invocation>)> invoke_handler;
    std::function<void(Application&, const Handover&)> on_second_instance;
};

struct Options {
    std::string scheme = "app";
    platform::Opener* opener = nullptr;  // for web links; the system opener by default
};

// Registers the app scheme; call before the Qt application object exists.
void register_app_scheme(const Options& options);

class Application : public QObject {
    Q_OBJECT
public:
    Application(AppContext context, Handlers handlers, Options options,
                std::unique_ptr<SingleInstance> instance);
    ~Application() override;

    // Runs the event loop until exit; returns the exit code. The Qt
    // application object must exist.
    int run();

    const AppContext& context() const { return context_; }
    StateRegistry& states() { return states_; }

    // A window by label; nullptr when none. Safe from any thread.
    Window* window(std::string_view label) const;
    std::vector<Window*> windows() const;

    // Sends an event to every page that listens for it. Safe from any thread;
    // does not wait for the delivery. An error when the payload cannot be sent.
    Result<void> emit_event(const std::string& event, const nlohmann::ordered_json& payload);

    // Asks the program to end; code nothing = an exit request the program may
    // refuse. Safe from any thread.
    void request_exit(std::optional<int> code);

    // Runs a blocking body on the worker pool.
    void spawn(std::function<void()> task);

    // Runs fn on the main thread: at once when already there, else queued
    // without waiting for it.
    void run_on_main_now_or_queued(std::function<void()> fn);
    // Runs fn on the main thread and waits for it: at once when already there,
    // else blocking-queued. An error, fn not run, once the event loop has ended.
    Result<void> run_on_main_and_wait(const std::function<void()>& fn);
    bool on_main_thread() const;

    platform::Opener& opener() const;
    // The desktop's light or dark preference; main thread.
    Theme system_theme() const;
    const std::string& scheme() const { return options_.scheme; }
    // True for the console page's own origin.
    bool is_app_url(const QUrl& url) const;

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
    std::vector<std::unique_ptr<Window>> windows_;
    QThreadPool* pool_ = nullptr;
    QWebEngineProfile* profile_ = nullptr;
    class AppSchemeHandler* scheme_handler_ = nullptr;
    SystemTheme* system_theme_ = nullptr;
    std::atomic<bool> exiting_{false};
    std::atomic<bool> loop_ended_{false};
};

}  // namespace quarvel::shell
