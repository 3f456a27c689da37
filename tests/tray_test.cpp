// The tray's menu, tooltip, monitor timelines and menu actions, on a fake tray
// facility, a fake service manager and a simulated clock.
#include "desktop/src/tray.h"

#include "core/files.h"
#include "desktop/src/viewer_launch.h"
#include "platform/folder.h"

#include "shell/states.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/service_manager.h"
#include "tests/fakes/test_files.h"
#include "tests/fakes/tray.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::FakeServiceManager;
using testing::FakeTray;
using testing::LogCapture;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Status document of a running service connected to its site; tests that expect "status: connected
// to Riverside Showroom" read it as the status file.
constexpr std::string_view kConnected =
    R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"Riverside Showroom"}})";
// kConnected plus an active kelpo object with 2 viewers and 1 controller, which the tests expect
// to show as "kelpo: 2 viewers watching, 1 in control".
constexpr std::string_view kKelpo =
    R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"Riverside Showroom"},)"
    R"("kelpo":{"active":true,"viewers":2,"controllers":1,"since":1700000000,"indicator":"tray"}})";

// Holds service manager calls while closed, as a manager that does not answer.
struct Gate {
    // Guards closed, abandoned and held, and also the ended flags that TimelineRunner shares with
    // its query threads.
    std::mutex lock;
    std::condition_variable changed;
    // While true, every pass() blocks.
    bool closed = false;
    // Once set it stays set, so every later pass() returns false, including calls that were never
    // held.
    bool abandoned = false;
    // Counts calls that reached pass() while closed; TimelineRunner::start compares it with an
    // earlier value to learn that its query got stuck here.
    int held = 0;

    // There is no notify here: closing only affects calls that arrive later, and no waiter needs
    // waking.
    void close() {
        std::lock_guard guard(lock);
        closed = true;
    }
    // Lets the held calls go, failing them without touching the manager.
    void abandon() {
        // The Env destructor calls this first, so threads stuck in pass() return and can be
        // joined.
        std::lock_guard guard(lock);
        closed = false;
        abandoned = true;
        changed.notify_all();
    }
    // False when the call was abandoned.
    bool pass() {
        // The notify after counting a held call wakes TimelineRunner::start, which waits for held
        // to grow; when the gate is open the wait returns at once.
        std::unique_lock guard(lock);
        if (closed) {
            ++held;
            changed.notify_all();
        }
        changed.wait(guard, [&] { return !closed; });
        return !abandoned;
    }
};

// Runs each service query at the moment it is asked, on the test's time: start
// waits until the query has ended or is held at the gate, so that the timeline
// moves on only afterwards. A held query is waited out for its patience on the
// test's clock, and later ones are refused while it is held.
class TimelineRunner final : public CallRunner {
public:
    // wait is the Env's advance, so waiting out a query's patience moves the simulated clock
    // instead of real time.
    TimelineRunner(std::shared_ptr<platform::BackgroundThreads> threads, std::shared_ptr<Gate> gate,
                   std::function<void(nanoseconds)> wait)
        : threads_(std::move(threads)), gate_(std::move(gate)), wait_(std::move(wait)) {}

    // Runs fn on a background thread and returns only once fn has ended or has been counted as
    // held at the gate, so the timeline cannot move on while a query is half done.
    bool start(std::function<void()> fn) override {
        std::unique_lock guard(gate_->lock);
        // The last query started has not ended, so it is still held at the gate and this one is
        // refused; before the first start ended_ is null and nothing is refused.
        if (ended_ && !*ended_) return false;
        auto ended = std::make_shared<bool>(false);
        // The held count is read before the thread starts, so a hold by this query shows up as
        // held growing past this value.
        const int held = gate_->held;
        // Unlocked before starting, because the query thread needs the same lock both in pass()
        // and to set ended.
        guard.unlock();
        auto started = threads_->start("quarvel-test-q", [fn = std::move(fn), ended, gate = gate_] {
            fn();
            std::lock_guard done(gate->lock);
            *ended = true;
            gate->changed.notify_all();
        });
        // If the thread cannot be started, ended_ and answered_ keep their old values.
        if (!started) return false;
        guard.lock();
        // Wakes either when this query's thread set ended or when pass() counted a new hold.
        gate_->changed.wait(guard, [&] { return *ended || gate_->held > held; });
        ended_ = ended;
        // Allows exactly one finish() for the query just started.
        answered_ = false;
        return true;
    }

    // Returns false before any start and on a second call for the same query, true when the query
    // has ended, and otherwise spends the patience on the test's clock and returns false. Example:
    // with a 2 s patience and a held query, the clock moves 2 s, which may run planned events and
    // set the stop flag.
    bool finish(nanoseconds patience) override {
        if (!ended_ || std::exchange(answered_, true)) return false;
        {
            std::lock_guard guard(gate_->lock);
            if (*ended_) return true;
        }
        wait_(patience);
        return false;
    }

private:
    std::shared_ptr<platform::BackgroundThreads> threads_;
    std::shared_ptr<Gate> gate_;
    std::function<void(nanoseconds)> wait_;
    // Replaced only by a successful start, so it always refers to the query last started.
    std::shared_ptr<bool> ended_;  // of the query last started, under the gate's lock
    // Starts true, so a finish() before any start returns false.
    bool answered_ = true;
};

// Lends one fake manager to every call that asks for one.
class Borrowed final : public platform::ServiceManager {
public:
    // m_ refers to the Env's manager, which outlives every Borrowed object because the Env
    // destructor joins the tray's threads first.
    Borrowed(FakeServiceManager& m, std::shared_ptr<Gate> gate) : m_(m), gate_(std::move(gate)) {}
    Result<std::unique_ptr<platform::ServiceManagerConnection>> connect() override {
        // Every connection goes through the gate; once the gate is abandoned, connect fails
        // without touching the fake manager.
        if (!gate_->pass()) return platform::windows_error(1053, "connect");
        return m_.connect();
    }
    // Elevated runs bypass the gate and go straight to the fake.
    int run_elevated(platform::ElevatedControl c, const std::string& s) override { return m_.run_elevated(c, s); }

private:
    FakeServiceManager& m_;
    std::shared_ptr<Gate> gate_;
};

// Everything the tray's threads may still reach after a test ends.
struct Env {
    TempDir dir{"quarvel-tray"};
    fs::path root = dir.path() / "root";
    fs::path config = dir.path() / "config";
    // Shared, so the tray's threads keep the fake alive as long as they hold it.
    std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
    shell::StateRegistry states;
    FakeServiceManager manager;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Incremented by each call of the app's service_manager factory; tests read it to see whether
    // the monitor kept one manager across polls or made a new one.
    std::shared_ptr<std::atomic<int>> managers_made = std::make_shared<std::atomic<int>>(0);

    steady_clock::time_point t0 = steady_clock::now();
    // The simulated now; it moves only through advance.
    steady_clock::time_point t = t0;
    // Real wall time when the Env was made; wall() adds the simulated elapsed time to it, so file
    // times set relative to wall0 age as the test clock runs.
    system_clock::time_point wall0 = system_clock::now();
    // Planned events as offsets from t0. Entries before next have already run; the rest are sorted
    // lazily before each use.
    std::vector<std::pair<nanoseconds, std::function<void()>>> plan;
    std::size_t next = 0;
    // Simulated span after which advance sets stop; monitor_for sets it.
    nanoseconds until{};
    std::shared_ptr<TrayFlag> stop = std::make_shared<TrayFlag>();
    std::shared_ptr<TrayFlag> refresh = std::make_shared<TrayFlag>();
    std::vector<std::string> calls;  // "show", "hide", "begin exit", "sleep N ms", "exit N"

    // Every thread the tray starts in these tests is started through this, which lets the
    // destructor join them all.
    std::shared_ptr<platform::BackgroundThreads> threads = platform::BackgroundThreads::create({});

    ~Env() {
        // The gate is released first: a query stuck in pass() would otherwise keep its thread
        // alive until the deadline.
        gate->abandon();
        // The 30 s deadline is in real time, not on the simulated clock.
        const auto left = threads->join_all(steady_clock::now() + seconds(30));
        if (left.empty()) return;
        // A thread left behind would go on using this object once it is gone.
        std::string names;
        for (const auto& name : left) names += " " + name;
        ADD_FAILURE() << "tray threads still running at the end of the test:" << names;
        // std::_Exit skips the normal flushing of output streams, so the failure text is flushed
        // by hand.
        std::fflush(stdout);
        std::_Exit(1);
    }

    Env() {
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "agent");
        fs::create_directories(config);
        // The trailing newline is part of the file; the tests still expect "quarvel v4.1.22" to be
        // shown.
        write_bytes(root / "agent" / "VERSION", "4.1.22\n");
    }

    nanoseconds elapsed() const { return t - t0; }
    system_clock::time_point wall() const { return wall0 + duration_cast<system_clock::duration>(t - t0); }

    void status(std::string_view text) { write_bytes(root / "tmp" / "service_status.json", text); }
    void at(nanoseconds when, std::function<void()> what) { plan.emplace_back(when, std::move(what)); }

    // Wires the tray to the fakes and to the simulated clock. Lambdas capture this, which is why
    // the destructor must outlast every tray thread.
    TrayApp app() {
        TrayApp a;
        a.tray = tray;
        a.states = &states;
        a.threads = threads;
        a.root = [this] { return root; };
        a.service_manager = [this] {
            ++*managers_made;
            return std::make_unique<Borrowed>(manager, gate);
        };
        a.startup.env = [this](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_CONFIG_HOME") return config.string();
            return std::nullopt;
        };
        a.startup.exe = [] { return Result<fs::path>(fs::path("/opt/quarvel/quarvel-desktop")); };
        // The ampersand checks that the hostname reaches menu and tooltip texts unchanged.
        a.hostname = [] { return std::string("LAB & CO"); };
        // Makes the open_kelpo item disabled unless a test overrides this.
        a.viewer_installed = [] { return false; };
        a.show_main_window = [this] { calls.push_back("show"); };
        a.hide_main_window = [this] { calls.push_back("hide"); };
        a.begin_exit = [this] { calls.push_back("begin exit"); };
        a.request_exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
        a.now = [this] { return t; };
        a.wall = [this] { return wall(); };
        // Records the requested pause in calls, for example "sleep 2000 ms", and then moves the
        // simulated clock by the full amount.
        a.sleep = [this](nanoseconds d) {
            calls.push_back("sleep " + std::to_string(duration_cast<milliseconds>(d).count()) + " ms");
            advance(d);
        };
        // The monitor's pause ends early at the next planned event, as a refresh would wake it.
        a.wait = [this](nanoseconds d, TrayBell&) {
            sort_plan();
            // The step is the smallest of the asked pause, the time left until until, and the time
            // to the next planned event. Example: a pause of 800 ms at 9.5 s with an event at 10 s
            // gives a 500 ms step.
            nanoseconds step = std::min(d, until - elapsed());
            if (next < plan.size()) step = std::min(step, plan[next].first - elapsed());
            // When until has already passed, the computed step is negative; the 1 ns floor keeps
            // the clock moving so that advance sets stop and the monitor loop ends.
            advance(std::max(step, nanoseconds(1)));
        };
        a.query_runner = [this] {
            // A new runner for each request, but all share the one gate and the simulated clock.
            return std::make_unique<TimelineRunner>(threads, gate, [this](nanoseconds d) { advance(d); });
        };
        return a;
    }

    // The app as build_tray runs it in the program: real clocks and pauses,
    // queries on their own thread, each asking a manager of its own in `state`.
    TrayApp live_app(std::uint32_t state) {
        TrayApp a = app();
        // Sleeps a fixed 5 ms of real time whatever is asked, so the exit paths of live tests do
        // not take seconds.
        a.sleep = [](nanoseconds) { std::this_thread::sleep_for(milliseconds(5)); };
        // The bell lets a stop or refresh cut the real pause short.
        a.wait = [](nanoseconds d, TrayBell& bell) { bell.wait_for(d); };
        a.now = [] { return steady_clock::now(); };
        a.wall = [] { return system_clock::now(); };
        // Cleared, so no TimelineRunner is handed to the tray here.
        a.query_runner = {};
        // Each request gets a fresh fake in the given state; this bypasses both the gate and
        // env.manager.
        a.service_manager = [state] {
            auto m = std::make_unique<FakeServiceManager>();
            m->state = state;
            return m;
        };
        return a;
    }

    void sort_plan() {
        // Only the part not yet run is sorted, so events added from inside an event land in order
        // after next. std::sort is not stable, so two events at the same time may run in either
        // order.
        std::sort(plan.begin() + static_cast<long>(next), plan.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // Moves the test's clock on by d, running what was planned until then.
    void advance(nanoseconds d) {
        // Sorting first picks up events added with at() since the last advance.
        sort_plan();
        t += d;
        while (next < plan.size() && plan[next].first <= elapsed()) plan[next++].second();
        // Setting the stop flag here is what ends run_tray_monitor in monitor_for.
        if (elapsed() >= until) stop->store(true);
    }

    // Runs the monitor on this thread for a simulated span.
    void monitor_for(nanoseconds span) {
        // The monitor runs on the calling thread, and planned events run inside its waits and
        // sleeps, so everything in a timeline test happens on one thread except the queries.
        until = span;
        // Marks the fake tray as already holding an icon before the monitor starts painting it.
        tray->icon = true;
        run_tray_monitor(app(), stop, refresh);
    }

    // Keeps the fake tray's log lines with the given prefix, in order; "image " yields one line
    // per icon image change.
    std::vector<std::string> log_of(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& line : tray->log)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
};

// Flattens an item into one comparable string: "-" for a separator, otherwise "id|text", then
// "|off" when disabled and "|checked" or "|unchecked" for check items. Example: an enabled,
// unchecked start on login item gives "start_on_login|start on login|unchecked".
std::string item_line(const shell::TrayItemSpec& item) {
    if (item.kind == shell::TrayItemSpec::Kind::Separator) return "-";
    std::string line = item.id + "|" + item.text + (item.enabled ? "" : "|off");
    if (item.kind == shell::TrayItemSpec::Kind::Check) line += item.checked ? "|checked" : "|unchecked";
    return line;
}

std::vector<std::string> menu_lines(FakeTray& tray) {
    std::vector<std::string> out;
    for (const auto& item : tray.items()) out.push_back(item_line(item));
    return out;
}

// In order: service line, status line, no detail line, and the online icon.
TrayStatusLines running_lines() {
    return {"service: running", "status: connected to Riverside Showroom", std::nullopt, TrayIconState::online};
}

// ------------------------------------------------------------ menu and tooltip

TEST(TrayMenu, ItemsFollowTheSnapshot) {
    // Items expected after the optional lines; with no viewer installed, open_kelpo is disabled.
    const std::vector<std::string> tail = {"-", "open_kelpo|kelpo|off", "open|open quarvel", "restart|restart service"};
    struct Case {
        const char* name;
        TraySnapshot snapshot;
        bool viewer;
        std::vector<std::string> middle;  // after version, hostname, service and status
        const char* check;
    };
    // A snapshot with a detail line, which should add a disabled health item.
    TrayStatusLines health = {"service: running", "status: auth_error", "health: no token", TrayIconState::alert};
    const std::vector<Case> cases = {
        {"plain", {.lines = running_lines()}, false, {}, "unchecked"},
        {"detail line", {.lines = health}, false, {"health|health: no token|off"}, "unchecked"},
        {"kelpo line",
         {.lines = running_lines(), .kelpo_line = "kelpo: 2 viewers watching, 1 in control"},
         false,
         {"kelpo|kelpo: 2 viewers watching, 1 in control|off", "kelpo_kill|kill all kelpo sessions on this machine"},
         "unchecked"},
        {"start on login", {.lines = running_lines(), .start_on_login = true}, false, {}, "checked"},
        {"viewer installed", {.lines = running_lines()}, true, {}, "unchecked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        TrayApp app = env.app();
        // Each case chooses whether the viewer counts as installed.
        app.viewer_installed = [&] { return c.viewer; };
        auto handles = build_tray_menu(app, c.snapshot);
        ASSERT_TRUE(handles) << handles.error().text;
        // The fake tray reads items() from the menu it is given, so the built menu is handed to
        // it.
        env.tray->menu = handles->menu;
        std::vector<std::string> expected = {"version|quarvel v4.1.22|off", "hostname|hostname: LAB & CO|off",
                                             "service|" + c.snapshot.lines.service + "|off",
                                             "status|" + c.snapshot.lines.status + "|off"};
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        expected.insert(expected.end(), tail.begin(), tail.end());
        // The last three expected entries are open_kelpo, open and restart, so size - 3 is the
        // open_kelpo item, which is enabled once a viewer is installed.
        if (c.viewer) expected[expected.size() - 3] = "open_kelpo|kelpo";
        expected.push_back(std::string("start_on_login|start on login|") + c.check);
        expected.push_back("exit|exit");
        EXPECT_EQ(menu_lines(*env.tray), expected);
        // The health and kelpo handles exist exactly when their lines are in the snapshot, since
        // the monitor updates those items through them.
        EXPECT_EQ(bool(handles->health), bool(c.snapshot.lines.detail));
        EXPECT_EQ(bool(handles->kelpo), bool(c.snapshot.kelpo_line));
        ASSERT_TRUE(handles->start_on_login);
    }
}

TEST(TrayMenu, AFailingItemFailsTheBuild) {
    Env env;
    // The fake refuses to make the item with this id; the build should fail and name that item.
    env.tray->fail_item = "restart";
    auto handles = build_tray_menu(env.app(), {.lines = running_lines()});
    ASSERT_FALSE(handles);
    EXPECT_EQ(handles.error().text, "no item restart");
}

TEST(TrayTooltip, FourLinesAndTheKelpoLine) {
    Env env;
    TraySnapshot snapshot{.lines = running_lines()};
    EXPECT_EQ(tray_tooltip(env.app(), snapshot),
              "quarvel v4.1.22\nhostname: LAB & CO\nservice: running\nstatus: connected to Riverside Showroom");
    // The detail line is set but should not appear in the tooltip, while the kelpo line does.
    snapshot.kelpo_line = "kelpo: capture active";
    snapshot.lines.detail = "health: not shown";
    // With the VERSION file gone the tooltip shows 4.1.24 instead of the file's 4.1.22, so the
    // version is read again on each tooltip rather than kept from the first call.
    fs::remove(env.root / "agent" / "VERSION");
    EXPECT_EQ(tray_tooltip(env.app(), snapshot),
              "quarvel v4.1.24\nhostname: LAB & CO\nservice: running\nstatus: connected to Riverside Showroom\n"
              "kelpo: capture active");
}

TEST(TrayKelpo, LineTemplates) {
    struct Case {
        const char* kelpo;
        std::optional<std::string> line;
    };
    // A single viewer without controllers uses the singular and drops the control part; a
    // fractional count falls back to "capture active"; an active value that is a string yields no
    // kelpo info at all.
    const std::vector<Case> cases = {
        {R"({"active":true,"viewers":2,"controllers":1})", "kelpo: 2 viewers watching, 1 in control"},
        {R"({"active":true,"viewers":1,"controllers":0})", "kelpo: 1 viewer watching"},
        {R"({"active":true,"viewers":2.0,"controllers":1})", "kelpo: capture active"},
        {R"({"active":"true","viewers":2})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kelpo);
        // Each case is wrapped as the kelpo member of a status document, as kelpo_info receives
        // it.
        auto doc = nlohmann::ordered_json::parse(std::string(R"({"kelpo":)") + c.kelpo + "}");
        auto info = kelpo_info(doc);
        EXPECT_EQ(info ? std::optional(info->line) : std::nullopt, c.line);
    }
}

TEST(TrayAlert, NotificationPerCode) {
    using Notice = std::pair<std::string, std::string>;
    const Notice stopped{"quarvel — service stopped",
                         "the service is not running.\nclick 'restart service' to start it again."};
    struct Case {
        const char* line;
        bool running;
        Notice notice;
    };
    // The code is found with a doubled "status: " prefix and with no prefix. Matching is
    // case-sensitive: unmatched codes give the stopped notice when the service is not running, and
    // a running service gets a notice naming what it reports.
    const std::vector<Case> cases = {
        {"status: status: auth_error", true,
         {"quarvel — not registered", "no authentication token found. please run the installer again."}},
        {"connection_failure", false,
         {"quarvel — connection failed", "persistent connection failures. check service logs."}},
        {"status: fatal_error", true,
         {"quarvel — fatal error", "a fatal connection error occurred. check service logs."}},
        {"status: config_error", false,
         {"quarvel — config error", "config file missing or corrupted. please reinstall quarvel."}},
        {"status: network_error", true,
         {"quarvel — network unreachable", "network was not reachable at startup. check internet connection."}},
        {"status: Fatal_error", false, stopped},
        {"status: AUTH_ERROR", false, stopped},
        {"status: unknown", false, stopped},
        {"status: not responding", false, stopped},
        // A running service is not called stopped: the notice names what it reports.
        {"status: not responding", true,
         {"quarvel — service not responding",
          "the service is running but reports \"not responding\". check service logs."}},
        {"status: disabled", true,
         {"quarvel — not joined to a site",
          "the service is running but is not joined to a site, or its site is disabled. join a site in quarvel."}},
        {"status: degraded", true,
         {"quarvel — service degraded", "the service is running but reports \"degraded\". check service logs."}},
        {"status: ", true,
         {"quarvel — service error", "the service is running but reports an error. check service logs."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.running ? " running" : " not running"));
        EXPECT_EQ(alert_notification(c.line, c.running), c.notice);
    }
}

TEST(ViewerExe, AFileOrALinkToOneBesideTheProgram) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        bool found;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, false},
        {"regular file", [](const fs::path& at) { write_bytes(at, "#!/bin/sh\n"); }, true},
        {"link to a file",
         [](const fs::path& at) {
             write_bytes(at.parent_path() / "real-viewer", "x");
             // The link target is relative, so it resolves beside the link.
             fs::create_symlink("real-viewer", at);
         },
         true},
        {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }, false},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("quarvel-viewer");
        // viewer_exe looks for this file name in the given folder.
        c.plant(dir.path() / "quarvel-kelpo-viewer");
        EXPECT_EQ(viewer_exe(dir.path()).has_value(), c.found);
    }
}

// ------------------------------------------------------------ build_tray

TEST(BuildTray, StoppedServiceGivesARedIconAndItsLines) {
    Env env;
    env.status(kConnected);
    // A live tray whose service manager reports the service stopped, while the status file still
    // says connected.
    ASSERT_TRUE(build_tray(env.live_app(platform::kServiceStopped)));
    auto state = env.states.get<TrayState>();
    ASSERT_TRUE(state);
    // Ends the monitor thread; the Env destructor then joins it.
    state->stop->store(true);
    // The first image painted is already the red one, not a neutral placeholder.
    EXPECT_EQ(env.tray->first_image, "alert");
    // The fake's lock is taken because the monitor thread may still be touching the tray.
    std::lock_guard guard(env.tray->lock);
    auto* menu = dynamic_cast<FakeTray::Menu*>(state->menu.menu.get());
    ASSERT_TRUE(menu);
    // Index 2 is the service line, after version and hostname; it follows the service manager, not
    // the status file.
    EXPECT_EQ(static_cast<FakeTray::Item&>(*menu->items[2]).spec.text, "service: stopped");
    EXPECT_FALSE(env.tray->menu_on_left_click);
}

TEST(BuildTray, ASlowSeedReadGivesThePlaceholder) {
    // Declared before the Env, so it outlives the Env and still captures whatever is logged while
    // the Env's destructor joins threads.
    LogCapture logs;
    Env env;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    TrayApp app = env.live_app(platform::kServiceStopped);
    auto asked = std::make_shared<std::atomic<int>>(0);
    app.service_manager = [released, asked]() -> std::unique_ptr<platform::ServiceManager> {
        // Only the first factory call blocks; later ones answer at once, so the monitor does not
        // hang on later polls.
        if ((*asked)++ == 0) released.wait();  // the seed read hangs until the tray is built
        return std::make_unique<FakeServiceManager>();
    };
    ASSERT_TRUE(build_tray(app));
    EXPECT_EQ(env.tray->first_image, "dim");
    // The placeholder tooltip says "checking..." for both the service and status lines.
    EXPECT_EQ(env.tray->first_tooltip, "quarvel v4.1.22\nhostname: LAB & CO\nservice: checking...\nstatus: checking...");
    auto lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warning|quarvel_desktop_lib::tray|the tray seed read did not answer in 500 ms; building the "
                        "tray from a placeholder"),
              lines.end());
    env.states.get<TrayState>()->stop->store(true);
    // The promise must be set before the Env destructor joins threads, or the seed thread would
    // stay blocked until the 30 s deadline and end the test process.
    release->set_value();  // the late answer is dropped
}

TEST(BuildTray, StoppingEndsAMonitorThatWaitsForTheMainThread) {
    // The exit steps run on the main thread: a monitor paint waiting for it must
    // not outlast them and run on while the program is taken down.
    Env env;
    env.status(kConnected);
    // The fake holds each image change until it is released or closed, standing in for a paint
    // that waits for the main thread.
    env.tray->hold_images = true;
    ASSERT_TRUE(build_tray(env.live_app(platform::kServiceStopped)));
    auto state = env.states.get<TrayState>();
    ASSERT_TRUE(state);
    {
        // The red icon blinks: the monitor is soon inside an image change.
        std::unique_lock guard(env.tray->lock);
        // Waits until the monitor thread is actually stuck inside a held image change.
        env.tray->changed.wait(guard, [&] { return env.tray->held_calls > 0; });
    }
    // Stopping must return while that paint is held, and leave the monitor finished and the tray
    // closed.
    EXPECT_TRUE(stop_tray_monitor(*state));
    EXPECT_EQ(state->monitor_done.wait_for(seconds(0)), std::future_status::ready);
    EXPECT_TRUE(env.tray->closed);
    EXPECT_TRUE(stop_tray_monitor(*state));  // repeatable once ended
}

TEST(BuildTray, TheMonitorStopsWhenTheProgramsThreadsAreAskedTo) {
    Env env;
    env.status(kConnected);
    ASSERT_TRUE(build_tray(env.live_app(platform::kServiceRunning)));
    auto state = env.states.get<TrayState>();
    ASSERT_TRUE(state);
    // Joining the shared threads is expected to stop the monitor as well, with no thread left
    // behind.
    EXPECT_EQ(env.threads->join_all(steady_clock::now() + seconds(10)), std::vector<std::string>{});
    EXPECT_EQ(state->monitor_done.wait_for(seconds(0)), std::future_status::ready);
}

TEST(TrayThreads, ExitJoinsAnActionThatWaitsForTheMainThread) {
    // The action waits for the main thread, as a shown window does; the join
    // serves it while it waits.
    Env env;
    auto served = std::make_shared<std::promise<void>>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The action blocks until served, as a shown window does while waiting for the main thread.
    spawn_tray_action(env.app(), "open", [wait = served->get_future().share(), ended] {
        wait.wait();
        ended->store(true);
    });
    bool serving = false;
    // join_all calls the lambda while it waits; the exchange makes sure set_value is called only
    // once, since a second call on the promise would throw.
    EXPECT_EQ(env.threads->join_all(steady_clock::now() + seconds(30), [&] {
        if (!std::exchange(serving, true)) served->set_value();
    }), std::vector<std::string>{});
    EXPECT_TRUE(ended->load());
    EXPECT_EQ(env.threads->running(), 0u);  // none left
}

// ------------------------------------------------------------ monitor timelines

TEST(TrayMonitor, StoppedAtStartBlinksAndNotifiesOnce) {
    Env env;
    env.manager.state = platform::kServiceStopped;
    // No notice yet at 10 s, although the service has been stopped since the start.
    env.at(seconds(10), [&] { EXPECT_TRUE(env.tray->notifications.empty()); });
    env.monitor_for(seconds(30));
    EXPECT_EQ(env.tray->titles(), std::vector<std::string>{"quarvel — service stopped"});
    EXPECT_EQ(env.tray->notifications[0].second,
              "the service is not running.\nclick 'restart service' to start it again.");
    const auto images = env.log_of("image ");
    // 30 s of 800 ms phases is about 37 image changes; only the first ten are checked for the
    // order in which they alternate.
    ASSERT_GE(images.size(), 30u);  // 30 s of 800 ms phases
    // The blink starts on the red image and alternates with the online image.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(images[i], i % 2 ? "image online" : "image alert") << i;
}

TEST(TrayMonitor, BackOnlineOnlyAfterANotice) {
    struct Case {
        const char* name;
        nanoseconds stopped_for;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"down long enough to be told", seconds(20), {"quarvel — service stopped", "quarvel — back online"}},
        {"back before any notice", seconds(3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.status(kConnected);
        env.manager.state = platform::kServiceRunning;
        // The service stops at 12 s and comes back after the case's span, with the status file
        // rewritten as connected.
        env.at(seconds(12), [&] { env.manager.state = platform::kServiceStopped; });
        env.at(seconds(12) + c.stopped_for, [&] {
            env.manager.state = platform::kServiceRunning;
            env.status(kConnected);
        });
        env.monitor_for(seconds(40));
        // A 3 s stop comes back before any notice was given, so no "back online" notice follows
        // either.
        EXPECT_EQ(env.tray->titles(), c.titles);
    }
}

TEST(TrayMonitor, TornReadKeepsTheIconForAMinute) {
    Env env;
    env.status(kConnected);
    env.manager.state = platform::kServiceRunning;
    // A cut document makes the status file unreadable from 3 s onward.
    env.at(seconds(3), [&] { env.status(R"({"service":{"runn)"); });
    env.at(seconds(5), [&] {
        // Two seconds after the tear the icon is still online, while the tooltip's status line
        // reads "starting".
        EXPECT_EQ(env.tray->image, "online");
        EXPECT_NE(env.tray->tooltip.find("\nstatus: starting"), std::string::npos) << env.tray->tooltip;
    });
    env.at(seconds(50), [&] { EXPECT_EQ(env.tray->image, "online"); });
    env.monitor_for(seconds(70));
    // Still online at 50 s, that is 47 s after the tear, but no longer at 70 s.
    EXPECT_NE(env.tray->image, "online");  // the good document is no longer trusted
}

TEST(TrayMonitor, UpdateMarkerHoldsTheNoticeUntilItAges) {
    Env env;
    env.manager.state = platform::kServiceStopped;
    fs::create_directories(env.root / "logs");
    const fs::path marker = env.root / "logs" / "update_in_progress.json";
    // The marker's content does not matter here; only its modification time is used.
    write_bytes(marker, "{}");
    // 890 s old at the start: it ages past 900 s at 10 s, the 5 s count starts then.
    fs::last_write_time(marker, fs::file_time_type::clock::from_sys(env.wall0 - seconds(890)));
    // In StoppedAtStartBlinksAndNotifiesOnce the notice is due by 10 s; here none has come by 14
    // s, and one has come by 17 s.
    env.at(seconds(14), [&] { EXPECT_TRUE(env.tray->notifications.empty()); });
    env.monitor_for(seconds(17));
    EXPECT_EQ(env.tray->titles(), std::vector<std::string>{"quarvel — service stopped"});
}

TEST(TrayMonitor, AnUpdateMarkerDatedInTheFutureHoldsNothing) {
    struct Case {
        const char* name;
        nanoseconds modified;  // from the wall clock at the start
        std::vector<std::string> titles;
    };
    // A fresh marker holds the notice for the whole 30 s, while a marker dated an hour ahead holds
    // nothing.
    const std::vector<Case> cases = {
        {"a minute old", -seconds(60), {}},
        {"an hour ahead", hours(1), {"quarvel — service stopped"}},
        // Ahead until 20 s: the notice is due at 10 s and is not taken back.
        {"ahead of the notice only", seconds(20), {"quarvel — service stopped"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.manager.state = platform::kServiceStopped;
        fs::create_directories(env.root / "logs");
        const fs::path marker = env.root / "logs" / "update_in_progress.json";
        write_bytes(marker, "{}");
        fs::last_write_time(marker, fs::file_time_type::clock::from_sys(
                                        env.wall0 + duration_cast<system_clock::duration>(c.modified)));
        // The titles are checked both at 12 s and at the end, so a notice given and later taken
        // back would fail.
        env.at(seconds(12), [&] { EXPECT_EQ(env.tray->titles(), c.titles); });
        env.monitor_for(seconds(30));
        EXPECT_EQ(env.tray->titles(), c.titles);
    }
}

TEST(TrayMonitor, RefusedPaintsAreThrottledAndLoggedOncePerStreak) {
    LogCapture logs;
    Env env;
    env.status(kConnected);
    env.manager.state = platform::kServiceRunning;
    // The fake refuses each update until 5 s.
    env.tray->refuse_updates = true;
    int calls_at_5s = 0;
    env.at(seconds(5), [&] {
        calls_at_5s = env.tray->update_calls;
        env.tray->refuse_updates = false;
    });
    env.monitor_for(seconds(8));
    // Ten passes at the tick (two calls each), then one pass a second.
    EXPECT_GE(calls_at_5s, 2 * 10 + 2 * 2);
    EXPECT_LE(calls_at_5s, 2 * 10 + 2 * 4);
    int warns = 0, infos = 0;
    for (const auto& line : logs.lines()) {
        warns += line.starts_with("warning|quarvel_desktop_lib::tray|the notification area refused a tray update: ");
        infos += line == "info|quarvel_desktop_lib::tray|the notification area is taking tray updates again";
    }
    // One warning for the whole streak of refusals and one info line when updates are taken again.
    EXPECT_EQ(warns, 1);
    EXPECT_EQ(infos, 1);
    // Once updates are accepted again, the icon reaches its real state.
    EXPECT_EQ(env.tray->image, "online");
}

TEST(TrayMonitor, KelpoSessionAnnouncedOnlyWhenItStartsLater) {
    struct Case {
        const char* name;
        nanoseconds begins;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"running at start", seconds(0), {}},
        {"begun after 10 s", seconds(12), {"quarvel — kelpo session started"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.status(kConnected);
        env.manager.state = platform::kServiceRunning;
        // The event at 0 s would run only at the first clock step, after the monitor's first read,
        // so that case also writes the file before starting.
        env.at(c.begins, [&] { env.status(kKelpo); });
        if (c.begins == seconds(0)) env.status(kKelpo);
        env.monitor_for(seconds(20));
        // A session already running at the start is not announced; one that begins at 12 s is.
        EXPECT_EQ(env.tray->titles(), c.titles);
        // Whether announced or not, the tooltip carries the kelpo line.
        EXPECT_NE(env.tray->tooltip.find("\nkelpo: 2 viewers watching, 1 in control"), std::string::npos);
    }
}

TEST(TrayMonitor, ARefreshReadsStartOnLoginAtTheNextPoll) {
    Env env;
    env.status(kConnected);
    env.manager.state = platform::kServiceRunning;
    TrayApp app = env.app();
    auto state = std::make_shared<TrayState>();
    auto handles = build_tray_menu(app, {.lines = running_lines()});
    ASSERT_TRUE(handles);
    state->menu = *handles;
    // Registered in the state registry, which is where the monitor looks for the menu it updates.
    env.states.manage(state);
    auto& item = static_cast<FakeTray::Item&>(*state->menu.start_on_login);
    // Taken on a tick between two polls, long before the 30 s re-read.
    env.at(milliseconds(2100), [&] {
        // Creates the shortcut on disk behind the tray's back; the ASSERT only returns from this
        // lambda on failure.
        ASSERT_TRUE(create_shortcut(app.startup));
        env.refresh->store(true);
    });
    // One second after the refresh request, the check item already follows the disk.
    env.at(milliseconds(3100), [&] { EXPECT_TRUE(item.spec.checked); });
    env.monitor_for(seconds(4));
}

// A running service that is not connected and reports the code as its health error.
std::string health_error(std::string_view code) {
    return R"({"service":{"running":true},"health":{"status":"error","error_code":")" + std::string(code) +
           R"("},"firebase":{"connected":false,"enabled":true,"site_id":"s-1"}})";
}

const std::string kAuthError = health_error("auth_error");

TEST(TrayMonitor, TheNoticeFollowsTheReadTheIconFollows) {
    struct Case {
        const char* name;
        std::string status;
        // The tear lasts one second, from the given time.
        std::optional<nanoseconds> torn_at;  // one torn read at the notice's moment
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"auth error", kAuthError, std::nullopt, {"quarvel — not registered"}},
        {"auth error torn at the notice", kAuthError, milliseconds(10500), {"quarvel — not registered"}},
        {"running but not joined", R"({"service":{"running":true},"firebase":{"enabled":false}})", std::nullopt,
         {"quarvel — not joined to a site"}},
        {"running but not joined, torn at the notice", R"({"service":{"running":true},"firebase":{"enabled":false}})",
         milliseconds(10500), {"quarvel — not joined to a site"}},
        {"fatal error", health_error("fatal_error"), std::nullopt, {"quarvel — fatal error"}},
        {"config error", health_error("config_error"), std::nullopt, {"quarvel — config error"}},
        {"network error", health_error("network_error"), std::nullopt, {"quarvel — network unreachable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.status(c.status);
        env.manager.state = platform::kServiceRunning;
        if (c.torn_at) {
            env.at(*c.torn_at, [&] { env.status(R"({"service":{"runn)"); });
            env.at(*c.torn_at + seconds(1), [&] { env.status(c.status); });
        }
        env.monitor_for(seconds(20));
        EXPECT_EQ(env.tray->titles(), c.titles);
    }
}

TEST(TrayMonitor, AHungServiceManagerCountsAsStoppedAndTheIconKeepsBlinking) {
    Env env;
    env.status(kConnected);
    env.manager.state = platform::kServiceRunning;
    // The gate holds every connect from now on; the Env destructor abandons it to free the held
    // thread.
    env.gate->close();
    env.monitor_for(seconds(8));
    // Only the first query reached the manager; the later polls failed at once while it hung.
    EXPECT_EQ(env.gate->held, 1);
    const auto images = env.log_of("image ");
    ASSERT_GE(images.size(), 8u);  // 8 s of 800 ms phases
    // Every image change is checked, not only the first few: the blink runs for the whole 8 s
    // without stopping.
    for (std::size_t i = 0; i < images.size(); ++i) EXPECT_EQ(images[i], i % 2 ? "image online" : "image alert") << i;
    EXPECT_NE(env.tray->tooltip.find("service: stopped"), std::string::npos) << env.tray->tooltip;
}

TEST(TrayMonitor, TheServiceManagerIsKeptBetweenPollsAndMadeAgainAfterAFailure) {
    struct Case {
        const char* name;
        // Set at 2.9 s and cleared at 3.9 s.
        int connect_error;  // for one second from 3 s
        // How many times the manager factory is expected to be called over the 8 s.
        int made;
        bool blinked;
    };
    const std::vector<Case> cases = {
        {"answering all along", 0, 1, false},
        {"gone for a while", platform::kErrorServerUnavailable, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.status(kConnected);
        env.manager.state = platform::kServiceRunning;
        env.at(milliseconds(2900), [&] { env.manager.connect_error = c.connect_error; });
        env.at(milliseconds(3900), [&] { env.manager.connect_error = 0; });
        env.monitor_for(seconds(8));
        EXPECT_EQ(*env.managers_made, c.made);
        EXPECT_EQ(!env.log_of("image alert").empty(), c.blinked);
        // After the failure window the icon is back online in both cases.
        EXPECT_EQ(env.tray->image, "online");
    }
}

TEST(PatientCallTest, AnAnswerCountsOnlyWhenItCameWithinThePatienceOfItsStart) {
    Env env;
    // A real PatientCall on the Env's threads, so the patience here is measured on the real clock.
    PatientCall call("quarvel-tray-query", env.threads);
    EXPECT_FALSE(call.finish(seconds(1)));  // nothing started

    ASSERT_TRUE(call.start([] {}));
    EXPECT_TRUE(call.finish(seconds(5)));
    // An answer is handed out once per start.
    EXPECT_FALSE(call.finish(seconds(5)));  // answered once

    // Taken after it came, yet it came too late.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> ended;
    auto end = ended.get_future();
    ASSERT_TRUE(call.start([released, &ended] {
        released.wait();
        ended.set_value();
    }));
    // A second start is refused while the first query is still out.
    EXPECT_FALSE(call.start([] {}));  // the first has not come back
    release.set_value();
    // Waits until the query's function has run, so the answer is already in when finish is called.
    end.wait();
    // A 1 ns patience counted from the start has long passed by now, so even an answer that is
    // already in counts as not answered.
    EXPECT_FALSE(call.finish(nanoseconds(1)));
}

TEST(TrayActions, ExitEndsWithinItsPauseWhenTheServiceManagerHangs) {
    Env env;
    LogCapture log;
    // The stop's connect will be held at the gate, so the service manager never answers.
    env.gate->close();
    TrayApp app = env.app();
    // Only now uses the real clock; the runner's patience still moves the simulated clock through
    // advance.
    app.now = [] { return steady_clock::now(); };
    handle_tray_menu(app, "exit");
    // The stop used up the pause: nothing is slept on top of it.
    EXPECT_EQ(env.calls, (std::vector<std::string>{"begin exit", "hide", "exit 0"}));
    // A wait of 0s means the error line must already be logged when handle_tray_menu returns.
    EXPECT_TRUE(log.wait_for_line(
        "error|quarvel_desktop_lib::tray|could not stop the service on exit: the service manager did not answer within 2 s",
        0s));
}

TEST(TrayMonitor, ARebuildWaitsForTheOpenMenuToClose) {
    Env env;
    env.status(kAuthError);
    env.manager.state = platform::kServiceRunning;
    TrayApp app = env.app();
    auto state = std::make_shared<TrayState>();
    // The menu is built from the auth error document, which has a detail line, so it has a health
    // item.
    auto handles = build_tray_menu(app, {.lines = status_lines(read_status_file(env.root, app.wall), true)});
    ASSERT_TRUE(handles);
    ASSERT_TRUE(handles->health);
    state->menu = *handles;
    env.states.manage(state);
    env.tray->menu = handles->menu;
    // While the fake reports the menu as open, an item that must be removed cannot be rebuilt.
    env.tray->menu_is_open = true;
    // The connected document has no detail line, so the health item must go.
    env.status(kConnected);  // no detail line any more: the health item must go
    env.at(seconds(4), [&] {
        // No menu rebuild is logged while the menu is open.
        EXPECT_TRUE(env.log_of("menu").empty());
        // Meanwhile the items there are updated in place.
        EXPECT_EQ(static_cast<FakeTray::Item&>(*state->menu.status).spec.text,
                  "status: connected to Riverside Showroom");
        // Closed under the fake's lock, as it is read under that lock.
        std::lock_guard guard(env.tray->lock);
        env.tray->menu_is_open = false;
    });
    env.monitor_for(seconds(6));
    // Exactly one rebuild after closing, and it drops the health handle.
    EXPECT_EQ(env.log_of("menu").size(), 1u);
    EXPECT_FALSE(state->menu.health);
}

TEST(TrayTexts, ControlCharactersBecomeBlanksAndLongTextsAreCut) {
    EXPECT_EQ(shown_text("Show\nroom\tservice: stopped\r"), "Show room service: stopped ");
    // Each escaped character, whether one byte or several, becomes a single blank.
    EXPECT_EQ(shown_text("a\x7f" "b\xc2\x85" "c\xe2\x80\xa8" "d"), "a b c d");
    // The default limit gives 60 characters in all: 57 kept plus "...".
    EXPECT_EQ(shown_text(std::string(100, 'x')), std::string(57, 'x') + "...");
    // With a limit of 40 the two-byte character is kept whole and the control byte becomes a
    // blank.
    EXPECT_EQ(shown_text("é\x01", 40), "é ");

    Env env;
    env.status(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1",)"
               R"("site_name":"Show\nservice: stopped\tx"}})");
    write_bytes(env.root / "agent" / "VERSION", "4.1.22\nhostname: fake\n");
    TrayApp app = env.app();
    TraySnapshot snapshot{.lines = status_lines(read_status_file(env.root, app.wall), true)};
    const std::string tip = tray_tooltip(app, snapshot);
    // A newline inside the site name must not add a tooltip line: the tooltip still has exactly
    // four lines.
    EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n'), 3) << tip;
    // The second line of the VERSION file is kept and flattened into the version rather than cut
    // off.
    EXPECT_EQ(tip, "quarvel v4.1.22 hostname: fake\nhostname: LAB & CO\nservice: running\n"
                   "status: connected to Show service: stopped x");

    // A version file far larger than a version: the program's own.
    write_bytes(env.root / "agent" / "VERSION", std::string(200 * 1024, '7'));
    // A VERSION file of 200 KiB is not used at all; the program's own version is shown.
    EXPECT_EQ(read_agent_version(env.root), std::string(kProgramVersion));
    write_bytes(env.root / "agent" / "VERSION", std::string(50, '7'));
    // A 50-character version is cut to 37 characters plus "...", 40 in all.
    EXPECT_EQ(read_agent_version(env.root), std::string(37, '7') + "...");
}

TEST(TrayStatusFile, AFileLargerThanItsLimitIsATornRead) {
    Env env;
    const std::string head = R"({"service":{"running":true},"pad":")";
    // Builds a document of exactly size bytes: head, then filler, then the two closing characters.
    // Example: for a size of N the lengths add up to head.size() + (N - head.size() - 2) + 2 = N.
    const auto of_size = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
    env.status(of_size(core::kStatusFileLimit));
    // Exactly at the limit the document is read; one byte more makes the read unreadable.
    EXPECT_EQ(read_status_file(env.root).kind, StatusRead::Kind::Value);
    env.status(of_size(core::kStatusFileLimit + 1));
    EXPECT_EQ(read_status_file(env.root).kind, StatusRead::Kind::Unreadable);
}

// A read that cannot get its memory fails; the process goes on.
TEST(TrayStatusFile, AReadWithoutMemoryFailsAndTheProcessGoesOn) {
    Env env;
    // Written in pieces: no block of their size is left free in this process.
    const auto write_padded = [](const fs::path& path, std::size_t size) {
        std::ofstream out(path, std::ios::binary);
        const std::string piece(64 * 1024, 'x');
        out << R"({"pad":")";
        for (std::size_t at = 0; at < size; at += piece.size()) out << piece;
        out << "\"}";
    };
    // 900 KiB for the status file and 12 MiB for config.json, both built up from 64 KiB pieces.
    write_padded(env.root / "tmp" / "service_status.json", 900 * 1024);
    write_padded(env.root / "config.json", 12 * 1024 * 1024);
    // The memory limit is set in a forked child, so it cannot starve the test process itself.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for little more than what the process holds now, and every block
        // of 512 KiB or more taken, so that no read of 900 KiB finds memory.
        long pages = 0;
        // The first number in /proc/self/statm is the process's total size in pages.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // The address space limit is the current size plus 4 MiB.
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 4096 * 1024;
        const rlimit rl{limit, limit};
        // Exit code 10 marks a child that could not set up the limit.
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
        void* last = nullptr;
        while (void* block = std::malloc(512 * 1024)) last = block;
        std::free(last);  // room for the small things
        bool status_failed = false, config_failed = false;
        const fs::path config = env.root / "config.json";
        const fs::path root = env.root;
        try {
            // Reads the status file with the memory gone; it should come back as Unreadable rather
            // than throw.
            status_failed = read_status_file(root).kind == StatusRead::Kind::Unreadable;
            // The config read should also fail under the memory limit.
            config_failed = !platform::read_regular_file(config, core::kAgentJsonLimit);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit((status_failed ? 0 : 1) | (config_failed ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // 0 means both reads failed in the child and the child ended normally.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TrayImages, EveryImageHasTransparentCorners) {
    for (auto state : {TrayIconState::online, TrayIconState::dim, TrayIconState::alert}) {
        const shell::TrayImage image = tray_image(state);
        SCOPED_TRACE(image.name);
        QImage decoded;
        ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(image.png.data()),
                                         static_cast<int>(image.png.size()), "PNG"));
        ASSERT_EQ(decoded.size(), QSize(64, 64));
        // The four corners and two points 4 pixels in from opposite corners must be fully
        // transparent.
        for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {4, 4}, {59, 59}})
            EXPECT_EQ(qAlpha(decoded.pixel(x, y)), 0) << x << "," << y;
        // The center pixel of each image is opaque.
        EXPECT_EQ(qAlpha(decoded.pixel(32, 32)), 255);
    }
}

// ------------------------------------------------------------ actions

TEST(TrayActions, RestartWritesTheFlagWhileRunning) {
    Env env;
    // tmp is removed first, so the action must create the folder before writing the flag.
    fs::remove_all(env.root / "tmp");
    env.manager.state = platform::kServiceRunning;
    handle_tray_menu(env.app(), "restart");
    EXPECT_EQ(read_bytes(env.root / "tmp" / "restart.flag"), "restart_requested");
    EXPECT_EQ(env.tray->titles(), std::vector<std::string>{"quarvel — restarting"});
    // A running service is restarted through the flag, not through the service manager.
    EXPECT_FALSE(env.manager.called("start"));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(env.root / "tmp"), fs::directory_iterator()), 1);
}

TEST(TrayActions, FlagsReplaceAPlantedLinkWithoutWritingThroughIt) {
    struct Case {
        const char* id;
        const char* file;
        const char* bytes;
    };
    for (const Case c : {Case{"restart", "restart.flag", "restart_requested"},
                         Case{"kelpo_kill", "kelpo_kill.flag", "local_tray"}}) {
        SCOPED_TRACE(c.id);
        Env env;
        env.manager.state = platform::kServiceRunning;
        const fs::path outside = env.dir.path() / "outside";
        write_bytes(outside, "keep me");
        // A link to a file outside root is planted where the flag goes.
        fs::create_symlink(outside, env.root / "tmp" / c.file);
        handle_tray_menu(env.app(), c.id);
        EXPECT_EQ(read_bytes(outside), "keep me");
        // The link is replaced by a regular file holding the flag, and the file outside keeps its
        // bytes.
        EXPECT_FALSE(fs::is_symlink(env.root / "tmp" / c.file));
        EXPECT_EQ(read_bytes(env.root / "tmp" / c.file), c.bytes);
    }
}

TEST(TrayActions, AFlagThatCannotBeWrittenIsANoticeWithTheReason) {
    struct Case {
        const char* id;
        const char* file;
        const char* title;
    };
    for (const Case c : {Case{"restart", "restart.flag", "restart failed"},
                         Case{"kelpo_kill", "kelpo_kill.flag", "kelpo kill failed"}}) {
        SCOPED_TRACE(c.id);
        LogCapture log;
        Env env;
        env.manager.state = platform::kServiceRunning;
        // A folder that is not empty where the flag goes: no write can replace it.
        fs::create_directories(env.root / "tmp" / c.file);
        write_bytes(env.root / "tmp" / c.file / "keep", "keep me");
        handle_tray_menu(env.app(), c.id);
        ASSERT_EQ(env.tray->titles(), std::vector<std::string>{c.title});
        // The notice body carries the reason, which is also the end of the logged error line.
        EXPECT_FALSE(env.tray->notifications[0].second.empty());
        EXPECT_EQ(read_bytes(env.root / "tmp" / c.file / "keep"), "keep me");
        EXPECT_FALSE(env.manager.called("start"));
        const std::string logged = "error|quarvel_desktop_lib::tray|could not write " +
                                   core::path_text(env.root / "tmp" / c.file) + ": " +
                                   env.tray->notifications[0].second;
        EXPECT_TRUE(log.wait_for_line(logged, 0s)) << logged;
    }
}

TEST(TrayActions, RestartStartsAStoppedService) {
    struct Case {
        const char* name;
        bool access_denied;
        int elevation;
        std::vector<std::string> titles;
        bool elevated;
    };
    const std::vector<Case> cases = {
        {"with rights", false, platform::kElevationLaunched, {"quarvel — starting"}, false},
        {"elevated", true, platform::kElevationLaunched, {"quarvel — starting"}, true},
        {"elevation declined", true, platform::kElevationDeclined, {"restart failed"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        env.manager.state = platform::kServiceStopped;
        if (c.access_denied) env.manager.open_control_error = platform::kErrorAccessDenied;
        env.manager.elevation_code = c.elevation;
        handle_tray_menu(env.app(), "restart");
        // A stopped service is started, not flagged.
        EXPECT_FALSE(fs::exists(env.root / "tmp" / "restart.flag"));
        EXPECT_EQ(env.tray->titles(), c.titles);
        EXPECT_EQ(env.manager.called("elevated start QuarvelService"), c.elevated);
    }
}

TEST(TrayActions, StartOnLoginChecksWhatIsOnDisk) {
    struct Case {
        const char* name;
        bool present_before;
        bool folder_blocked;
        bool checked_after;
        std::vector<std::string> titles;
    };
    const std::vector<Case> cases = {
        {"creates", false, false, true, {}},
        {"removes", true, false, false, {}},
        {"create fails", false, true, false, {"quarvel — start on login"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        TrayApp app = env.app();
        // The braces keep the ASSERT inside the if.
        if (c.present_before) { ASSERT_TRUE(create_shortcut(app.startup)); }
        // A file where the autostart folder should be makes creating the shortcut fail.
        if (c.folder_blocked) write_bytes(env.config / "autostart", "a file where the folder goes");
        auto state = std::make_shared<TrayState>();
        // The menu starts with the opposite of the expected result; even in the failing case,
        // where it starts checked, the check afterwards matches what is on disk and is not a plain
        // toggle of the shown state.
        auto handles = build_tray_menu(app, {.lines = running_lines(), .start_on_login = !c.checked_after});
        ASSERT_TRUE(handles);
        state->menu = *handles;
        env.states.manage(state);
        handle_tray_menu(app, "start_on_login");
        EXPECT_EQ(static_cast<FakeTray::Item&>(*state->menu.start_on_login).spec.checked, c.checked_after);
        EXPECT_EQ(fs::is_regular_file(env.config / "autostart" / "Quarvel.desktop"), c.checked_after);
        // The action also asks the monitor to refresh.
        EXPECT_TRUE(state->refresh_now->load());
        EXPECT_EQ(env.tray->titles(), c.titles);
    }
}

TEST(TrayActions, ExitHidesStopsWaitsAndExitsWithZero) {
    struct Case {
        const char* name;
        bool installed;
        int stop_error;
    };
    // The stop errors with 31 in one case; the test takes the code as a plain stop failure.
    for (const Case c : {Case{"stops", true, 0}, Case{"stop fails", true, 31}, Case{"no service", false, 0}}) {
        SCOPED_TRACE(c.name);
        Env env;
        env.manager.state = platform::kServiceRunning;
        env.manager.installed = c.installed;
        env.manager.stop_error = c.stop_error;
        handle_tray_menu(env.app(), "exit");
        // The same steps follow whether the stop works, fails, or there is no service, and the
        // exit code is always 0.
        EXPECT_EQ(env.calls, (std::vector<std::string>{"begin exit", "hide", "sleep 2000 ms", "exit 0"}));
        // The stop is attempted only when the service is installed.
        EXPECT_EQ(env.manager.called("stop"), c.installed);
    }
}

TEST(TrayActions, UnknownIdOnlyLogs) {
    LogCapture logs;
    Env env;
    handle_tray_menu(env.app(), "nope");
    EXPECT_TRUE(env.calls.empty());
    // The only effect is one debug log line naming the id.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"debug|quarvel_desktop_lib::tray|unhandled tray menu id: nope"});
}

TEST(TrayActions, OnlyALeftReleaseOpensTheConsole) {
    using E = shell::TrayIconEvent;
    struct Case {
        const char* name;
        E event;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"left release", {.kind = E::Kind::Click, .button = E::Button::Left, .state = E::State::Up}, true},
        {"left press", {.kind = E::Kind::Click, .button = E::Button::Left, .state = E::State::Down}, false},
        {"right release", {.kind = E::Kind::Click, .button = E::Button::Right, .state = E::State::Up}, false},
        {"double click", {.kind = E::Kind::DoubleClick, .button = E::Button::Left, .state = E::State::Up}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        TrayApp app = env.app();
        auto opened = std::make_shared<std::promise<std::string>>();
        auto name = opened->get_future();
        app.show_main_window = [opened] {
            char thread_name[16] = {};
            // Linux keeps thread names to 16 bytes including the terminator, so the open thread's
            // name arrives cut to 15 characters.
            pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
            opened->set_value(thread_name);
        };
        // The main window is opened on a spawned thread, not on the listener's thread.
        on_tray_icon_event(app, c.event);
        if (c.opens) {
            ASSERT_EQ(name.wait_for(seconds(10)), std::future_status::ready);
            EXPECT_EQ(name.get(), "quarvel-tray-op");  // "quarvel-tray-open" cut to 15 bytes
        } else {
            // Nothing is spawned for it: the listener returns without a thread to wait for.
            EXPECT_EQ(name.wait_for(milliseconds(0)), std::future_status::timeout);
        }
    }
}

}  // namespace
}  // namespace quarvel::desktop
