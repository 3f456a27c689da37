// The tray's actions: each click of the menu or the icon runs on a background
// thread of its own, so that a slow one never blocks the event loop.
#include "desktop/src/tray.h"

#include "core/json_io.h"
#include "core/temporaries.h"
#include "core/files.h"
#include "desktop/src/service_ctl.h"
#include "desktop/src/tray_parts.h"
#include "shell/main_thread.h"
#include "shell/states.h"

#include <unistd.h>

#include <atomic>
#include <optional>

namespace quarvel::desktop {

namespace fs = std::filesystem;
using namespace std::chrono;
using tray_parts::logger;

namespace {

// The one deadline for both the service stop and the pause before exit; the error text in
// exit_program states the same 2 s.
constexpr auto kExitPause = nanoseconds(2'000'000'000);

}  // namespace

void on_tray_menu_event(const TrayApp& app, const std::string& id) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // The click's handling runs on a "quarvel-tray-menu" thread, never on the main thread that
    // delivers the event.
    spawn_tray_action(app, "menu", [app, id] { handle_tray_menu(app, id); });
}

void on_tray_icon_event(const TrayApp& app, const shell::TrayIconEvent& event) {
    QUARVEL_ASSERT_MAIN_THREAD();
    using E = shell::TrayIconEvent;
    // Only the release of a left click opens the window; presses, other buttons and other kinds of
    // event are ignored.
    if (event.kind != E::Kind::Click || event.button != E::Button::Left || event.state != E::State::Up) return;
    spawn_tray_action(app, "open", [app] { app.show_main_window(); });
}

void spawn_tray_action(const TrayApp& app, std::string_view kind, std::function<void()> work) {
    // A thread that cannot be started drops the action; the failure is only logged.
    if (auto started = app.threads->start("quarvel-tray-" + std::string(kind), std::move(work)); !started)
        logger()->error("could not run the {} tray action: {}", kind, started.error().text);
}

// The file is written under a temporary name built from the flag's name, this process's id and a
// per-process counter, so concurrent writes in one process get different names. It returns the
// flag's full path.
Result<fs::path> write_flag(const fs::path& root, std::string_view name, std::string_view bytes) {
    const fs::path target = root / "tmp" / std::string(name);
    // The counter of the page's guarded writes, which write restart.flag too.
    const auto n = core::process_temp_counter().fetch_add(1);
    auto written = core::write_beneath_root(root, fs::path("tmp") / std::string(name), bytes,
                                            {.temp_name = core::temporary_name(name, static_cast<std::uint32_t>(::getpid()), n)});
    if (!written) return written.error();
    return target;
}

namespace {

// Writes the restart flag only when a query reports the service running. A stopped service, a
// failed query or no manager leads to starting the service instead.
void restart(const TrayApp& app) {
    const fs::path root = app.root();
    auto manager = app.service_manager();
    std::optional<bool> running;
    if (manager) {
        auto status = service_ctl::query_service(*manager, tray_parts::status_file(root), app.wall());
        if (status) running = status->running;
    }
    if (running && *running) {
        auto written = write_flag(root, "restart.flag", kRestartFlag);
        if (written) {
            logger()->info("restart flag written — quarvel-host will relaunch the agent");
            show_tray_notification(app, "quarvel — restarting", "restarting service — will return momentarily");
        } else {
            logger()->error("could not write {}: {}", core::path_text(root / "tmp" / "restart.flag"), written.error().text);
            show_tray_notification(app, "restart failed", written.error().text);
        }
        return;
    }
    logger()->info("service is stopped — starting it instead of writing the restart flag");
    auto started = manager ? service_ctl::start_service(*manager, true)
                           : Result<service_ctl::ServiceAction>(Error::reason("no service manager"));
    if (started) {
        logger()->info("service start issued ({})", started->method);
        show_tray_notification(app, "quarvel — starting", "starting service — will return momentarily");
    } else {
        logger()->error("could not start the service: {}", started.error().text);
        show_tray_notification(app, "restart failed", started.error().text);
    }
}

void kelpo_kill(const TrayApp& app) {
    const fs::path root = app.root();
    auto written = write_flag(root, "kelpo_kill.flag", kKelpoKillFlag);
    if (written) {
        logger()->info("kelpo kill flag written — the service will end every kelpo session");
        show_tray_notification(app, "quarvel — kelpo", "ending every kelpo session on this machine");
    } else {
        logger()->error("could not write {}: {}", core::path_text(root / "tmp" / "kelpo_kill.flag"), written.error().text);
        show_tray_notification(app, "kelpo kill failed", written.error().text);
    }
}

// Chooses by the shortcut's current state. changed starts as success, so a successful create
// leaves nothing to report.
void toggle_start_on_login(const TrayApp& app) {
    Result<void> changed;
    if (shortcut_enabled(app.startup)) {
        changed = remove_shortcut(app.startup);
    } else {
        auto created = create_shortcut(app.startup);
        if (created) logger()->info("wrote {}", core::path_text(*created));
        else changed = created.error();
    }
    if (!changed) {
        logger()->error("could not change the start-on-login shortcut: {}", changed.error().text);
        show_tray_notification(app, "quarvel — start on login", changed.error().text);
    }
    if (!app.states) return;
    auto state = app.states->get<TrayState>();
    if (!state) return;
    {
        std::lock_guard guard(state->menu_lock);
        // The check mark is read again from the shortcut rather than flipped, so it shows the real
        // state even after a failed change. The menu lock keeps this from racing the monitor's
        // updates.
        if (state->menu.start_on_login) (void)state->menu.start_on_login->set_checked(shortcut_enabled(app.startup));
    }
    // Rings the bell, so the monitor redraws without waiting out its pause.
    state->refresh_now->store(true);
}

void open_kelpo(const TrayApp& app) {
    // An unset launcher counts as the viewer not being installed.
    auto launched = app.launch_viewer ? app.launch_viewer() : Result<void>(Error::reason("quarvel kelpo is not installed"));
    if (!launched) logger()->warn("could not open quarvel kelpo: {}", launched.error().text);
}

void exit_program(const TrayApp& app) {
    // From here a start of the program waits for this one to end and runs in
    // its place; this one shows nothing more.
    if (app.begin_exit) app.begin_exit();
    app.hide_main_window();
    // The program stays 2 s after asking the service to stop, so that the stop
    // is under way before the icon that shows the service goes. The stop and the
    // pause share one deadline, so that a service manager that does not answer
    // cannot hold up the exit.
    const auto started = app.now();
    // The result lives in shared storage, so a stop job that overruns and outlives this function
    // writes into memory it co-owns.
    auto stopped = std::make_shared<std::optional<Result<service_ctl::ServiceAction>>>();
    PatientCall call("quarvel-tray-stop", app.threads);
    const bool answered = call.run([app, stopped] {
        auto manager = app.service_manager();
        *stopped = manager ? service_ctl::stop_service(*manager)
                           : Result<service_ctl::ServiceAction>(Error::reason("no service manager"));
    }, kExitPause);
    // answered means the job ran to its end in time, so stopped holds a result here. When not
    // answered, run has already waited out the deadline.
    if (!answered)
        logger()->error("could not stop the service on exit: {}", "the service manager did not answer within 2 s");
    else if (**stopped)
        logger()->info("service stop issued ({})", (**stopped)->method);
    else
        logger()->error("could not stop the service on exit: {}", (*stopped)->error().text);
    // The rest of the 2 s. For example, a stop that took 0.5 s leaves a 1.5 s sleep; one that took
    // 2 s or more leaves no sleep.
    const auto left = kExitPause - duration_cast<nanoseconds>(app.now() - started);
    if (left > nanoseconds::zero()) app.sleep(left);
    app.request_exit(0);
}

}  // namespace

void handle_tray_menu(const TrayApp& app, const std::string& id) {
    // Unknown ids are logged at debug level and otherwise ignored.
    if (id == "open") app.show_main_window();
    else if (id == "open_kelpo") open_kelpo(app);
    else if (id == "restart") restart(app);
    else if (id == "kelpo_kill") kelpo_kill(app);
    else if (id == "start_on_login") toggle_start_on_login(app);
    else if (id == "exit") exit_program(app);
    else logger()->debug("unhandled tray menu id: {}", id);
}

}  // namespace quarvel::desktop
