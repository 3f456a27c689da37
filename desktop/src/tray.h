// The tray: the notification-area icon that follows the agent, its menu and
// tooltip (tray_menu.cpp), the monitor thread that keeps them in step and raises
// notifications (tray_monitor.cpp), the menu's actions (tray_actions.cpp), and the
// main-window helpers that keep tmp/gui.pid in step with the console window
// (tray_window.cpp); tray.cpp builds it and starts and stops the monitor.
#pragma once

#include "desktop/src/freshness.h"
#include "desktop/src/startup_link.h"
#include "desktop/src/tray_status.h"
#include "platform/background_threads.h"
#include "platform/result.h"
#include "platform/service_manager.h"
#include "shell/tray.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <string_view>

namespace quarvel::shell {
class Application;
class StateRegistry;
}  // namespace quarvel::shell

namespace quarvel::desktop {

// Wakes the tray monitor early: setting a flag of TrayState rings it.
class TrayBell {
public:
    void ring();
    // Waits up to d or until rung since the last wait.
    void wait_for(std::chrono::nanoseconds d);

private:
    std::mutex lock_;
    std::condition_variable rung_cv_;
    bool rung_ = false;
};

// An atomic flag of TrayState that rings its bell when set.
class TrayFlag {
public:
    explicit TrayFlag(std::shared_ptr<TrayBell> bell = std::make_shared<TrayBell>()) : bell_(std::move(bell)) {}
    void store(bool value);
    bool load() const { return value_.load(); }
    bool exchange(bool value);
    TrayBell& bell() const { return *bell_; }

private:
    std::atomic<bool> value_{false};
    std::shared_ptr<TrayBell> bell_;
};

// Runs one call at a time off the calling thread and tells whether it came back
// within a patience. One thread of the owner uses it.
class CallRunner {
public:
    virtual ~CallRunner() = default;
    // Hands fn over without waiting; false while an earlier call has not come back.
    virtual bool start(std::function<void()> fn) = 0;
    // True when the call last started ran to its end within patience of its
    // start; waits at most the rest of that. Answers once per start.
    virtual bool finish(std::chrono::nanoseconds patience) = 0;
};

// Everything the tray reaches outside itself; copied onto the tray's threads.
struct TrayApp {
    std::shared_ptr<shell::Tray> tray;
    shell::StateRegistry* states = nullptr;
    // Where the monitor, the seed read, the actions and the patient calls run.
    std::shared_ptr<platform::BackgroundThreads> threads;
    std::function<std::filesystem::path()> root;  // the data root, resolved afresh
    std::function<std::unique_ptr<platform::ServiceManager>()> service_manager;
    // Where the service queries run and on whose clock their patience counts: a
    // PatientCall on `threads` and the steady clock when unset.
    std::function<std::unique_ptr<CallRunner>()> query_runner;
    StartupEnv startup;
    std::function<std::string()> hostname;
    std::function<bool()> viewer_installed;
    std::function<Result<void>()> launch_viewer;
    std::function<void()> show_main_window;
    std::function<void()> hide_main_window;
    // The program will end: later starts wait to run in its place (unset: nothing).
    std::function<void()> begin_exit;
    std::function<void(int)> request_exit;
    std::function<void(std::chrono::nanoseconds)> sleep;
    // The monitor's pause: up to d, shorter when the bell rings.
    std::function<void(std::chrono::nanoseconds, TrayBell&)> wait =
        [](std::chrono::nanoseconds d, TrayBell& bell) { bell.wait_for(d); };
    std::function<std::chrono::steady_clock::time_point()> now;
    WallClock wall;
};

// The handle of the running program, with the system's clocks and sleep.
TrayApp tray_app(shell::Application& app, std::shared_ptr<shell::Tray> tray);

// What the tray shows at one moment.
struct TraySnapshot {
    TrayStatusLines lines;
    std::optional<std::string> kelpo_line;
    std::uint64_t kelpo_since = 0;
    bool kelpo_tray_indicator = false;
    bool start_on_login = false;
};

// True when the tray must be redrawn for b after a (since and indicator count
// only while both have a kelpo line).
bool snapshot_changed(const TraySnapshot& a, const TraySnapshot& b);

// The items the monitor changes in place.
struct TrayMenuHandles {
    std::shared_ptr<shell::TrayMenu> menu;
    std::shared_ptr<shell::TrayItem> service;
    std::shared_ptr<shell::TrayItem> status;
    std::shared_ptr<shell::TrayItem> start_on_login;
    std::shared_ptr<shell::TrayItem> health;  // only with a detail line
    std::shared_ptr<shell::TrayItem> kelpo;   // only with a kelpo line
};

struct TrayState {
    std::shared_ptr<TrayBell> bell = std::make_shared<TrayBell>();
    std::shared_ptr<TrayFlag> stop = std::make_shared<TrayFlag>(bell);
    std::shared_ptr<TrayFlag> refresh_now = std::make_shared<TrayFlag>(bell);
    std::mutex menu_lock;
    TrayMenuHandles menu;
    // Ready once the monitor thread has left its loop.
    std::shared_future<void> monitor_done;
    // Closed before the monitor is awaited: a monitor call waiting for the main
    // thread must not hold up a main thread that waits for the monitor.
    std::shared_ptr<shell::Tray> tray;

    TrayState() = default;
    TrayState(const TrayState&) = delete;
    TrayState& operator=(const TrayState&) = delete;
};

// Asks the monitor to stop, closes the tray and waits for the monitor to leave its loop
// (at most `patience`), so no monitor work runs while the program tears down. True once
// it has; repeatable. Main thread (checked).
bool stop_tray_monitor(TrayState& state, std::chrono::milliseconds patience = std::chrono::seconds(3));

inline constexpr std::string_view kTrayIconId = "quarvel";

// The embedded image of a state.
shell::TrayImage tray_image(TrayIconState state);

Result<void> build_tray(const TrayApp& app);
Result<TrayMenuHandles> build_tray_menu(const TrayApp& app, const TraySnapshot& snapshot);
std::string tray_tooltip(const TrayApp& app, const TraySnapshot& snapshot);
// Errors are texts for the monitor, never logged here.
Result<void> paint_tray_icon(const TrayApp& app, TrayIconState state);
Result<void> set_tray_tooltip(const TrayApp& app, const std::string& text);

// The kelpo line of a status document, when a session runs.
struct KelpoInfo {
    std::string line;
    std::uint64_t since = 0;
    bool tray_indicator = false;
};
std::optional<KelpoInfo> kelpo_info(const nlohmann::ordered_json& document);

// The notification for a status line in alert: title and body. With the
// service running, a code outside the table names what it reports instead of
// calling the service stopped.
std::pair<std::string, std::string> alert_notification(std::string_view status_line, bool service_running);

// Runs one call at a time on a background thread of its own and waits for it at
// most a given time. A call that overruns is left to finish there; until it
// has, later calls fail at once. The thread ends once its owner is gone. One
// thread of the owner uses it.
class PatientCall final : public CallRunner {
public:
    PatientCall(std::string thread_name, std::shared_ptr<platform::BackgroundThreads> threads)
        : name_(std::move(thread_name)), threads_(std::move(threads)) {}
    ~PatientCall() override;
    PatientCall(const PatientCall&) = delete;
    PatientCall& operator=(const PatientCall&) = delete;

    // True when fn ran to its end within patience.
    bool run(std::function<void()> fn, std::chrono::nanoseconds patience);
    bool start(std::function<void()> fn) override;
    bool finish(std::chrono::nanoseconds patience) override;

private:
    struct Shared;
    std::uint64_t mine_ = 0;  // the call last started, 0 once answered
    std::string name_;
    std::shared_ptr<platform::BackgroundThreads> threads_;
    std::shared_ptr<Shared> shared_;
};

// How long the tray waits for the service manager's answer to a query.
inline constexpr std::chrono::milliseconds kServiceQueryPatience{1000};

// The monitor loop; returns once stop is seen set.
void run_tray_monitor(TrayApp app, std::shared_ptr<TrayFlag> stop, std::shared_ptr<TrayFlag> refresh_now);

void show_tray_notification(const TrayApp& app, const std::string& title, const std::string& body);

// Listeners of the tray facility.
void on_tray_menu_event(const TrayApp& app, const std::string& id);
void on_tray_icon_event(const TrayApp& app, const shell::TrayIconEvent& event);
// Runs work on a background thread "quarvel-tray-{kind}".
void spawn_tray_action(const TrayApp& app, std::string_view kind, std::function<void()> work);
void handle_tray_menu(const TrayApp& app, const std::string& id);

// tmp/restart.flag and tmp/kelpo_kill.flag, written atomically.
inline constexpr std::string_view kRestartFlag = "restart_requested";
inline constexpr std::string_view kKelpoKillFlag = "local_tray";
Result<std::filesystem::path> write_flag(const std::filesystem::path& root, std::string_view name,
                                         std::string_view bytes);

// Unminimises, shows and focuses the window "main", then writes tmp/gui.pid;
// both on the main thread, from any thread.
void show_main_window(shell::Application& app);
// Hides the window "main" and removes tmp/gui.pid, likewise.
void hide_main_window(shell::Application& app);
// Removes tmp/gui.pid and tmp/tray.pid when they hold this process's id.
void remove_pid_files();

}  // namespace quarvel::desktop
