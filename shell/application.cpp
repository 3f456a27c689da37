/*
 * Runs the desktop program. It owns the web profile and the window list, starts command bodies on
 * two thread pools, delivers events to the pages, and carries the program through its exit.
 * Invocation answers one page call once, and as ended if dropped unanswered. The window list is
 * shared across threads under windows_lock_ and read through snapshot copies; other threads reach
 * the main thread through run_on_main_now_or_queued or run_on_main_and_wait. An exit runs
 * request_exit, then finish_exit, then the end of run, which waits for pools and background
 * threads against one deadline.
 */
#include "shell/application.h"

#include "platform/background_threads.h"
#include "platform/opener.h"
#include "shell/admission.h"
#include "shell/bridge.h"
#include "shell/browser_links.h"
#include "core/log.h"
#include "shell/main_thread.h"
#include "shell/paths.h"
#include "shell/scheme.h"
#include "shell/theme.h"
#include "shell/window.h"

#include <QApplication>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QSocketNotifier>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvel::shell {

using nlohmann::ordered_json;

// ---------------------------------------------------------------- Invocation

Invocation::Invocation(Application* app, Window* window, std::string command, ordered_json args,
                       std::optional<std::string> body, std::function<void(bool, std::string)> reply)
    : app_(app), window_(window), command_(std::move(command)), args_(std::move(args)),
      body_(std::move(body)), reply_(std::move(reply)) {}

// Dropping an unanswered invocation still answers the page with a failure. This covers a body that
// returned without resolving, and a task never started because the program was exiting.
Invocation::~Invocation() {
    if (!answered_) answer(false, "command " + command_ + " ended without an answer");
}

void Invocation::resolve(const ordered_json& result) {
    std::string text;
    try {
        // error_handler_t::replace turns invalid UTF-8 in the result into replacement characters
        // instead of throwing; any exception that still occurs becomes a failed answer.
        text = result.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    } catch (const std::exception& e) {
        answer(false, std::string("could not encode the result: ") + e.what());
        return;
    }
    answer(true, std::move(text));
}

void Invocation::reject(const std::string& message) { answer(false, message); }

bool Invocation::answered() const { return answered_.load(); }

void Invocation::answer(bool ok, std::string payload) {
    // exchange lets the first answer win across threads; a later resolve, reject or the destructor
    // does nothing.
    if (answered_.exchange(true)) return;
    if (reply_) reply_(ok, std::move(payload));
}

// --------------------------------------------------------------- Application

namespace {

// The two ends of a socket pair: the signal handler writes to [1] and the main thread's notifier
// reads [0]. -1 means not yet created.
int g_signal_pipe[2] = {-1, -1};

// Waiting bodies at once; more wait in the queue.
constexpr int kWaitingWorkers = 64;

// Runs inside a signal handler, so it only writes one byte and leaves the rest to the main thread.
void on_stop_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

void register_app_scheme(const Options& options) {
    QWebEngineUrlScheme scheme(QByteArray::fromStdString(options.scheme));
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

// Every window without an icon of its own carries the program's; without one
// that loads they go without.
void set_window_icon(const std::vector<std::string>& images) {
    if (images.empty()) return;
    QIcon icon;
    for (const std::string& image : images) {
        QPixmap pixmap;
        // Each image is tried as PNG, and one that fails is skipped without dropping the others.
        if (pixmap.loadFromData(reinterpret_cast<const uchar*>(image.data()), static_cast<uint>(image.size()), "PNG"))
            icon.addPixmap(pixmap);
    }
    if (icon.isNull()) {
        core::log::target("quarvel_shell")->warn("the program's icon could not be loaded; its windows have none");
        return;
    }
    QApplication::setWindowIcon(icon);
}

}  // namespace

Application::Application(AppContext context, Handlers handlers, Options options,
                         std::unique_ptr<SingleInstance> instance)
    : context_(std::move(context)), handlers_(std::move(handlers)), options_(std::move(options)),
      instance_(std::move(instance)) {
    threads_ = platform::BackgroundThreads::create([](const std::string& thread, const std::string& failure) {
        core::log::target("quarvel_shell")->error("the {} thread failed: {}", thread, failure);
    });
    own_opener_ = platform::system_opener(threads_);
    link_hand_overs_ = std::make_shared<LinkHandOvers>();
    page_opens_ = std::make_shared<core::PageOpens>();
    // Command bodies run on pool_, sized to the machine's cores but at least four. waiting_pool_
    // takes bodies that wait, up to kWaitingWorkers at once.
    pool_ = new QThreadPool(this);
    pool_->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    waiting_pool_ = new QThreadPool(this);
    waiting_pool_->setMaxThreadCount(kWaitingWorkers);
    // Closing the last window does not end the loop on its own. destroy_window and keep_open
    // decide the exit from exit_when_last_window_closed and the open holds.
    QApplication::setQuitOnLastWindowClosed(false);
    // The engine prints its GL and start-up parameters on every start; only when asked:
    // QT_LOGGING_RULES="qt.webenginecontext.info=true" overrides this rule.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

    // Only the primary instance listens for hand-overs from later launches. The predicate refuses
    // them once ending_ is set, that is once the exit has begun.
    if (instance_ && instance_->role() == SingleInstance::Role::Primary) {
        new HandoverListener(
            *instance_,
            [this](const Handover& handover) {
                if (handlers_.on_second_instance) handlers_.on_second_instance(*this, handover);
            },
            [this] { return !ending_.load(); }, this);
    }
    install_signal_handlers();
    system_theme_ = new SystemTheme(SystemTheme::from_environment(), [this](Theme theme) {
        for (const auto& w : snapshot()) w->set_theme(theme);
    }, this);
}

Application::~Application() {
    for (const auto& w : snapshot()) w->teardown(true);  // pages go before the profile
    {
        std::lock_guard guard(windows_lock_);
        windows_.clear();
    }
    delete profile_;
}

// Example: "main" and "tools/log:2" pass; "" and "my window" (it has a space) fail.
bool is_valid_window_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void Application::install_signal_handlers() {
    // Installed once per process: a second Application finds the pair already made. If socketpair
    // fails, no handler is installed and the signals keep their default action.
    if (g_signal_pipe[0] >= 0) return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        char byte;
        [[maybe_unused]] auto n = ::read(g_signal_pipe[0], &byte, 1);
        // Any stop signal asks for exit code 0, which the ExitRequested handler may still prevent.
        request_exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);  // the session ends
}

void Application::create_windows() {
    QUARVEL_ASSERT_MAIN_THREAD();
    const std::string& id = context_.identity.identifier;
    // The profile is named by the program's identifier and keeps its storage and cache under the
    // program's local data directory.
    profile_ = new QWebEngineProfile(QString::fromStdString(id));
    profile_->setPersistentStoragePath(QString::fromStdString((app_local_data_dir(id) / "webview").string()));
    profile_->setCachePath(QString::fromStdString((app_local_data_dir(id) / "webview-cache").string()));
    scheme_handler_ = new AppSchemeHandler(*context_.assets, this);
    profile_->installUrlSchemeHandler(QByteArray::fromStdString(options_.scheme), scheme_handler_);
    // Applies a choice made through set_scripts_open_windows before the profile existed.
    profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, scripts_open_windows_);
    for (const auto& config : context_.windows) {
        auto window = std::make_shared<Window>(*this, config, profile_, WindowHooks{});
        {
            // Each window is listed before load, so find_window and snapshot see it while it
            // loads.
            std::lock_guard guard(windows_lock_);
            windows_.push_back(window);
        }
        window->load();
        if (config.visible) (void)window->show();
    }
}

Result<std::shared_ptr<Window>> Application::create_window(WindowConfig config, WindowHooks hooks) {
    std::optional<Result<std::shared_ptr<Window>>> out;
    // Runs on the main thread and blocks a caller from another thread. Every path inside sets out,
    // so out is set whenever ran succeeds.
    auto ran = run_on_main_and_wait([&] {
        // A window asked for before the exit would not outlive it.
        if (exiting_) {
            out.emplace(Error::reason("the program is ending"));
            return;
        }
        if (!is_valid_window_label(config.label)) {
            out.emplace(Error::reason("window labels may hold only letters, digits, `-`, `/`, `:` and `_`, not `" +
                                      config.label + "`"));
            return;
        }
        if (find_window(config.label)) {
            out.emplace(Error::reason("a window with the label `" + config.label + "` already exists"));
            return;
        }
        // Every window shares profile_, so this user agent applies beyond the new window.
        if (!config.user_agent.empty()) profile_->setHttpUserAgent(QString::fromStdString(config.user_agent));
        auto window = std::make_shared<Window>(*this, config, profile_, std::move(hooks));
        {
            std::lock_guard guard(windows_lock_);
            windows_.push_back(window);
        }
        window->load();
        if (config.visible) (void)window->show();
        out.emplace(std::move(window));
    });
    if (!ran) return ran.error();
    return std::move(*out);
}

void Application::destroy_window(Window& window) {
    QUARVEL_ASSERT_MAIN_THREAD();
    std::shared_ptr<Window> kept;
    bool none_left = false;
    {
        std::lock_guard guard(windows_lock_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == &window; });
        if (it == windows_.end()) return;
        // kept holds the window alive through the Destroyed event and its teardown, after it has
        // left the list.
        kept = *it;
        windows_.erase(it);
        none_left = windows_.empty();
    }
    WindowEvent destroyed;
    destroyed.kind = WindowEvent::Kind::Destroyed;
    if (handlers_.on_window_event) handlers_.on_window_event(window, destroyed);
    kept->teardown();
    // Example: with exit_when_last_window_closed set, closing the last window exits only if no
    // keep_open hold is alive. Otherwise the release of the last hold makes the exit.
    if (none_left && options_.exit_when_last_window_closed && open_holds_ == 0) request_exit(std::nullopt);
}

std::shared_ptr<void> Application::keep_open() {
    QUARVEL_ASSERT_MAIN_THREAD();
    // The hold may be released on any thread; its destructor moves the count change to the main
    // thread, where open_holds_ is kept.
    struct Hold {
        Application* app;
        ~Hold() {
            app->run_on_main_now_or_queued([app = app] {
                if (--app->open_holds_ == 0 && app->options_.exit_when_last_window_closed && app->snapshot().empty())
                    app->request_exit(std::nullopt);
            });
        }
    };
    ++open_holds_;
    return std::shared_ptr<void>(new Hold{this});
}

std::vector<std::shared_ptr<Window>> Application::snapshot() const {
    std::lock_guard guard(windows_lock_);
    return windows_;
}

std::shared_ptr<Window> Application::find_window(std::string_view label) const {
    std::lock_guard guard(windows_lock_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

Result<int> Application::run() {
    QUARVEL_ASSERT_MAIN_THREAD();
    set_window_icon(context_.window_icon);
    create_windows();
    if (handlers_.setup) {
        if (auto set_up = handlers_.setup(*this); !set_up) return set_up.error();
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    if (handlers_.on_run_event) handlers_.on_run_event(*this, ready);
    const int code = QApplication::exec();
    // One rule for the exit: the command bodies still running and the background
    // threads get what is left of the one budget, set when the exit began; what
    // they still hand to the main thread is run meanwhile. The files were settled
    // by the Exit event. Whatever is still stuck past the budget is left to the
    // process's end, without destroying what it may still use.
    loop_ended_ = true;
    start_exit_budget();
    // Runs the calls other threads posted to this object, such as queued run_on_main_now_or_queued
    // work, while the exit waits.
    const auto serve = [this] { QCoreApplication::sendPostedEvents(this, QEvent::MetaCall); };
    const auto pools_done = [this] { return pool_->waitForDone(10) && waiting_pool_->waitForDone(10); };
    bool done = false;
    while (!(done = pools_done()) && exit_time_left().count() > 0) serve();
    const auto left = threads_->join_all(std::chrono::steady_clock::now() + exit_time_left(), serve);
    if (done && left.empty()) return code;
    if (!done)
        core::log::target("quarvel_shell")->error("{} command(s) still running at exit; ending without clean-up",
                                                  pool_->activeThreadCount() + waiting_pool_->activeThreadCount());
    if (!left.empty()) {
        std::string names;
        for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
        core::log::target("quarvel_shell")->error("background thread(s) still running at exit ({}); ending without clean-up",
                                                  names);
    }
    core::log::flush();
    // _Exit skips static destructors and atexit handlers, so objects the stuck work may still use
    // are not destroyed under it. The log is flushed first because nothing flushes it after.
    std::_Exit(code);
}

Window* Application::window(std::string_view label) const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return find_window(label).get();
}

std::vector<Window*> Application::windows() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    std::vector<Window*> list;
    for (const auto& w : snapshot()) list.push_back(w.get());
    return list;
}

Result<void> Application::emit_event(const std::string& event, const ordered_json& payload) {
    std::string text;
    try {
        // strict makes invalid UTF-8 in the payload throw, so the caller gets the error instead of
        // a delivery.
        text = payload.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return Error::reason(e.what());
    }
    // The text is encoded once on the caller's thread, then delivered on the main thread to each
    // window that has a bridge.
    run_on_main_now_or_queued([this, event, text = std::move(text)] {
        for (const auto& w : snapshot())
            if (Bridge* bridge = w->bridge()) bridge->deliver(event, text);
    });
    return {};
}

void Application::request_exit(std::optional<int> code) {
    run_on_main_now_or_queued([this, code] {
        // Requests after finish_exit are ignored. prevent points at a local that the handler may
        // set to keep the program running. A missing code becomes 0.
        if (exiting_) return;
        bool prevent = false;
        RunEvent requested;
        requested.kind = RunEvent::Kind::ExitRequested;
        requested.code = code;
        requested.prevent_exit = &prevent;
        if (handlers_.on_run_event) handlers_.on_run_event(*this, requested);
        if (prevent) return;
        finish_exit(code.value_or(0));
    });
}

void Application::begin_exit() {
    if (ending_) return;
    // Marked on the main thread, where hand-overs are taken and acted on.
    if (is_main_thread() || loop_ended_ || !run_on_main_and_wait([this] { ending_ = true; })) ending_ = true;
}

void Application::start_exit_budget() {
    const auto deadline = std::chrono::steady_clock::now() + options_.exit_budget;
    std::int64_t unset = 0;
    // Zero means unset, and compare_exchange lets only the first call set the deadline, so a later
    // call cannot extend the budget.
    exit_deadline_.compare_exchange_strong(
        unset, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
}

std::chrono::milliseconds Application::exit_time_left() const {
    const std::int64_t deadline = exit_deadline_.load();
    if (deadline == 0) return options_.exit_budget;
    const auto left = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)) -
                      std::chrono::steady_clock::now();
    // Rounded up, so 2.3 ms left reports 3 ms, and never below zero. With no deadline yet, the
    // whole budget is reported.
    return std::max(std::chrono::milliseconds::zero(), std::chrono::ceil<std::chrono::milliseconds>(left));
}

void Application::finish_exit(int code) {
    // The budget starts before the Exit handlers run, so their time counts against it.
    start_exit_budget();
    ending_ = true;
    exiting_ = true;
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    exit.code = code;
    if (handlers_.on_run_event) handlers_.on_run_event(*this, exit);
    core::log::flush();
    // Makes exec return in run, which then waits out the pools and threads.
    QApplication::exit(code);
}

void Application::spawn(std::function<void()> task) {
    // Once exiting, a new body is not started (its call is answered as ended).
    if (exiting_) return;
    pool_->start(std::move(task));
}

void Application::spawn_waiting(std::function<void()> task) {
    if (exiting_) return;
    waiting_pool_->start(std::move(task));
}

void Application::run_on_main_now_or_queued(std::function<void()> fn) {
    // On the main thread, fn runs before this returns. Elsewhere it is posted to this object and
    // runs later, in posting order.
    if (is_main_thread()) fn();
    else QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void Application::set_scripts_open_windows(bool allowed) {
    QUARVEL_ASSERT_MAIN_THREAD();
    scripts_open_windows_ = allowed;
    // The profile's settings are every page's defaults; the engine reads them
    // at each request.
    if (profile_) profile_->settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, allowed);
}

Result<void> Application::run_on_main_and_wait(const std::function<void()>& fn) {
    if (is_main_thread()) {
        fn();
        return {};
    }
    if (loop_ended_) return Error::reason("the program is ending");
    // fn is captured by reference, which holds because BlockingQueuedConnection keeps the caller
    // blocked until fn has run.
    QMetaObject::invokeMethod(this, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
    return {};
}

Theme Application::system_theme() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return system_theme_->current();
}

platform::Opener& Application::opener() const {
    return options_.opener ? *options_.opener : *own_opener_;
}

bool Application::is_app_url(const QUrl& url) const {
    return is_app_origin(url, options_.scheme, options_.page_from_dev_server);
}

QUrl Application::page_url(std::string_view path) const {
    return app_page_url(options_.scheme, path, options_.page_from_dev_server);
}

}  // namespace quarvel::shell
