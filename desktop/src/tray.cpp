// The tray's assembly: the handle of the running program, the tray's build with
// its first reading and monitor thread, the monitor's stop, and the waiting
// pieces (the monitor's bell, the patient calls).
#include "desktop/src/tray.h"

#include "core/files.h"
#include "desktop/src/host_name.h"
#include "desktop/src/service_ctl.h"
#include "desktop/src/tray_parts.h"
#include "desktop/src/viewer_launch.h"
#include "platform/background_threads.h"
#include "shell/application.h"
#include "core/log.h"
#include "shell/main_thread.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace quarvel::desktop {

namespace fs = std::filesystem;
using namespace std::chrono;
using tray_parts::logger;

namespace tray_parts {

std::shared_ptr<spdlog::logger> logger() { return core::log::target("quarvel_desktop_lib::tray"); }

fs::path status_file(const fs::path& root) { return root / "tmp" / "service_status.json"; }

namespace {

// Uses the manager kept from an earlier query, or makes one when none is kept. It returns false
// when no manager can be made. It returns true only when the query succeeds and reports the
// service running.
bool query_running(const TrayApp& app, const fs::path& root, KeptServiceManager& kept) {
    if (!kept.manager) kept.manager = app.service_manager();
    if (!kept.manager) return false;
    auto status = service_ctl::query_service(*kept.manager, status_file(root), app.wall());
    // A manager that failed is made again for the next query.
    if (!status) kept.manager.reset();
    return status && status->running;
}

}  // namespace

// The job writes into a shared atomic rather than into this object, so a query that overruns and
// ends after answer() has given up still writes into storage it co-owns. The kept manager goes to
// the job the same way.
void ServiceQuery::ask(const TrayApp& app, const fs::path& root) {
    auto running = std::make_shared<std::atomic<bool>>(false);
    asked_ = call_->start([app, root, running, kept = kept_] { running->store(query_running(app, root, *kept)); });
    // When start refuses (an earlier query has not come back), running_ stays null; answer() never
    // reads it, because asked_ is false.
    running_ = asked_ ? std::move(running) : nullptr;
}

// Answers once per ask: the exchange clears asked_, so a second call returns false. A query that
// fails, comes back later than kServiceQueryPatience, or was never started all read as not
// running.
bool ServiceQuery::answer() {
    if (!std::exchange(asked_, false)) return false;
    return call_->finish(kServiceQueryPatience) && running_->load();
}

std::string version_line(const fs::path& root) { return "quarvel v" + read_agent_version(root); }

}  // namespace tray_parts

namespace {

// 500 ms, the same figure the warning in build_tray prints as a literal.
constexpr auto kSeedPatience = nanoseconds(500'000'000);

}  // namespace

// ------------------------------------------------------------ waiting

void TrayBell::ring() {
    {
        // rung_ is set under the lock and the notify comes after it, so a wait that checks its
        // predicate cannot miss the ring.
        std::lock_guard guard(lock_);
        rung_ = true;
    }
    rung_cv_.notify_all();
}

void TrayBell::wait_for(nanoseconds d) {
    std::unique_lock guard(lock_);
    // The predicate makes a ring that came before the wait end the wait at once. Clearing rung_
    // afterwards lets one ring end at most one wait: a second waiter woken by notify_all finds it
    // false and waits on.
    rung_cv_.wait_for(guard, d, [this] { return rung_; });
    rung_ = false;
}

// Only a true value rings, so clearing a flag never wakes the monitor early.
void TrayFlag::store(bool value) {
    value_.store(value);
    if (value) bell_->ring();
}

bool TrayFlag::exchange(bool value) {
    const bool old = value_.exchange(value);
    if (value) bell_->ring();
    return old;
}

// Co-owned by the PatientCall and its worker thread, so the worker and a job still running can
// outlive the owner.
struct PatientCall::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false;      // a job runs or waits to run
    std::uint64_t done = 0;  // jobs finished
    steady_clock::time_point asked_at, done_at;  // of the last job
    bool closed = false;
};

// Does not join. Setting closed makes the worker return the next time it finds no job waiting, and
// the worker then lets go of its copy of Shared.
PatientCall::~PatientCall() {
    if (!shared_) return;
    {
        std::lock_guard guard(shared_->lock);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

// The worker thread is made on the first start. If it cannot be started, shared_ stays null and
// the next start tries again.
bool PatientCall::start(std::function<void()> fn) {
    if (!shared_) {
        auto shared = std::make_shared<Shared>();
        auto started = threads_->start(name_, [shared, name = name_] {
            std::unique_lock guard(shared->lock);
            for (;;) {
                shared->changed.wait(guard, [&] { return shared->closed || shared->job; });
                // A job handed in before closed was set still runs, because the loop returns only
                // when no job is waiting.
                if (!shared->job) return;
                auto job = std::move(shared->job);
                shared->job = nullptr;
                // The lock is let go while the job runs, so finish, start (which then refuses on
                // busy) and the destructor are not blocked by a slow job.
                guard.unlock();
                // A failing call is one failed call; the thread serves the next.
                try {
                    job();
                } catch (const std::exception& e) {
                    logger()->error("the {} thread failed: {}", name, e.what());
                } catch (...) {
                    logger()->error("the {} thread failed: {}", name, "unknown failure");
                }
                // Destroys the job's captures before the lock is taken again, so their destructors
                // never run under it.
                job = nullptr;
                guard.lock();
                shared->busy = false;
                shared->done_at = steady_clock::now();
                // busy, done_at and done change together under the lock, so finish sees a
                // consistent record of the last job.
                ++shared->done;
                // Rung after letting go of the lock, so the caller wakes once, not twice.
                guard.unlock();
                shared->changed.notify_all();
                guard.lock();
            }
        });
        if (!started) {
            logger()->warn("could not start the {} thread: {}", name_, started.error().text);
            return false;
        }
        shared_ = std::move(shared);
    }
    std::unique_lock guard(shared_->lock);
    if (shared_->busy) return false;  // an earlier call has not come back
    shared_->busy = true;
    shared_->job = std::move(fn);
    shared_->asked_at = steady_clock::now();
    // Jobs run one at a time, so the job handed in here is the next one counted. For example, done
    // = 3 gives mine_ = 4, and finish waits until done reaches 4.
    mine_ = shared_->done + 1;
    guard.unlock();
    shared_->changed.notify_all();
    return true;
}

bool PatientCall::finish(nanoseconds patience) {
    // False when no worker exists or this start has already been answered.
    if (!shared_ || mine_ == 0) return false;
    // mine_ is cleared first, so the start is answered only once, even when the wait times out.
    const std::uint64_t mine = std::exchange(mine_, 0);
    std::unique_lock guard(shared_->lock);
    // Patience counts from the start, not from this call. For example, with patience 1 s and
    // finish called 0.4 s after start, it waits at most 0.6 s more.
    const auto deadline = shared_->asked_at + patience;
    if (!shared_->changed.wait_until(guard, deadline, [&] { return shared_->done >= mine; })) return false;
    // A job seen done but finished after the deadline still fails. For example, patience 1 s, job
    // done at 1.5 s, finish called at 2 s: the predicate is already true, but done_at is past the
    // deadline.
    return shared_->done_at <= deadline;
}

// False at once when start refuses because an earlier job is still busy.
bool PatientCall::run(std::function<void()> fn, nanoseconds patience) { return start(std::move(fn)) && finish(patience); }

// ------------------------------------------------------------ the handle

TrayApp tray_app(shell::Application& app, std::shared_ptr<shell::Tray> tray) {
    // The lambdas below keep this address, so the application must outlive every copy of the
    // handle.
    shell::Application* a = &app;
    TrayApp t;
    t.tray = std::move(tray);
    t.states = &app.states();
    t.threads = app.threads();
    // Resolved at each call, not once here.
    t.root = [] { return core::data_root(); };
    t.service_manager = [] { return platform::service_manager_from_environment(); };
    t.hostname = [] { return read_hostname(); };
    t.viewer_installed = [] { return viewer_installed(); };
    t.launch_viewer = [threads = t.threads] { return launch_viewer(*threads); };
    t.show_main_window = [a] { show_main_window(*a); };
    t.hide_main_window = [a] { hide_main_window(*a); };
    t.begin_exit = [a] { a->begin_exit(); };
    t.request_exit = [a](int code) { a->request_exit(code); };
    t.sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); };
    t.now = [] { return steady_clock::now(); };
    t.wall = [] { return system_clock::now(); };
    return t;
}

// ------------------------------------------------------------ the build

Result<void> build_tray(const TrayApp& app) {
    const fs::path root = app.root();

    // A first reading, waited for briefly: a hung service manager must not hold up start-up.
    auto promise = std::make_shared<std::promise<TrayStatusLines>>();
    // The future is taken before the promise is shared with the seed thread.
    auto answer = promise->get_future();
    const TrayApp seed_app = app;
    // The seed thread runs a service query (up to kServiceQueryPatience) and a status read. The
    // build waits only kSeedPatience, so a slow seed keeps running after the tray is built from a
    // placeholder.
    auto spawned = app.threads->start("quarvel-tray-seed", [seed_app, root, promise] {
        tray_parts::ServiceQuery query(seed_app);
        query.ask(seed_app, root);
        const bool running = query.answer();
        const StatusRead read = read_status_file(root, seed_app.wall);
        try {
            promise->set_value(status_lines(read, running));
        } catch (const std::future_error&) {
        }
    });
    // Set from the seed's answer, or from a placeholder when the thread cannot start, throws, or
    // is late.
    TrayStatusLines lines;
    if (!spawned) {
        logger()->warn("could not spawn the tray seed read: {}", spawned.error().text);
        lines = placeholder_status_lines();
    } else if (answer.wait_for(kSeedPatience) == std::future_status::ready) {
        try {
            lines = answer.get();
        } catch (const std::exception& e) {  // the seed thread failed before it answered
            logger()->warn("the tray seed read failed: {}", e.what());
            lines = placeholder_status_lines();
        }
    } else {
        logger()->warn("the tray seed read did not answer in {} ms; building the tray from a placeholder", 500);
        lines = placeholder_status_lines();
    }

    // The start-on-login check mark is read from the shortcut as it is now.
    TraySnapshot snapshot{.lines = lines, .start_on_login = shortcut_enabled(app.startup)};
    auto handles = build_tray_menu(app, snapshot);
    // A menu that cannot be built ends the build before any listener or icon exists.
    if (!handles) return handles.error();

    shell::TrayIconSpec icon{.id = std::string(kTrayIconId),
                             .image = tray_image(lines.state),
                             .tooltip = tray_tooltip(app, snapshot),
                             .menu = handles->menu,
                             .menu_on_left_click = false};
    // The listeners keep their own copy of the handle; each handler hands its work to a background
    // thread.
    app.tray->on_menu_event([app](const std::string& id) { on_tray_menu_event(app, id); });
    app.tray->on_icon_event([app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); });
    app.tray->on_notify_failure(
        [](const std::string& error) { logger()->warn("could not show the tray notification: {}", error); });
    if (auto made = app.tray->create_icon(icon); !made) return made.error();

    // Registered with the application's states so that menu actions can find it with
    // get<TrayState>. Without a registry, only this function holds it.
    auto state = std::make_shared<TrayState>();
    state->menu = *handles;
    state->tray = app.tray;
    if (app.states) app.states->manage(state);
    // The monitor gets its own shared pointers to the flags, so it keeps them whatever becomes of
    // the state.
    auto stop = state->stop;
    auto refresh = state->refresh_now;
    auto done = std::make_shared<std::promise<void>>();
    // Becomes ready once the monitor thread sets the promise after its loop; stop_tray_monitor
    // waits on this.
    state->monitor_done = done->get_future().share();
    // Past its loop the thread only lets go of what it holds; the program's threads join it.
    platform::BackgroundThreads::Body monitor = [app, stop, refresh, done](std::stop_token ending) mutable {
        // Asked to stop with the program's threads, the monitor stops too.
        std::stop_callback follow(ending, [stop] { stop->store(true); });
        run_tray_monitor(std::move(app), stop, refresh);
        done->set_value();
    };
    auto started = app.threads->start("quarvel-tray", std::move(monitor));
    if (!started) {
        // An invalid future makes stop_tray_monitor return true at once, since no monitor runs.
        state->monitor_done = {};
        return started.error();
    }
    return {};
}

bool stop_tray_monitor(TrayState& state, milliseconds patience) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // Storing true rings the shared bell, so the monitor leaves its pause early instead of
    // sleeping out its period.
    state.stop->store(true);
    if (state.tray) state.tray->close();
    // Repeatable: a second call stores true again and finds the future already ready, or finds no
    // monitor.
    if (!state.monitor_done.valid()) return true;
    if (state.monitor_done.wait_for(patience) != std::future_status::ready) {
        logger()->warn("the tray monitor did not stop within {} ms", patience.count());
        return false;
    }
    return true;
}

}  // namespace quarvel::desktop
