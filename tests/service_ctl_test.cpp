/*
 * Checks the service control layer: status_file_info, query_service, start_service and
 * stop_service, plus their JSON forms. Most tests drive a FakeServiceManager whose fields inject a
 * state, a start type or a failure code at one call. They then compare the returned value or error
 * text and which calls reached the fake. Every case also checks that open_handles is back to zero,
 * so each path closes whatever it opened. The last test runs the same functions against the
 * file-backed simulated manager and reads its journal.
 */
#include "desktop/src/service_ctl.h"

#include "tests/fakes/service_manager.h"
#include "tests/fakes/log_capture.h"
#include "platform/service_manager.h"
#include "tests/fakes/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace {

using quarvel::Result;
namespace qt = quarvel::testing;
using namespace std::chrono_literals;
using quarvel::desktop::service_ctl::ServiceAction;
using quarvel::testing::FakeServiceManager;
using ::testing::HasSubstr;
namespace sc = quarvel::desktop::service_ctl;
namespace pl = quarvel::platform;

// Each expected error text prefixes the failed step to the platform's error description, which
// every injected failure code in these tests renders as "IO error in winapi call".
constexpr const char* kConnect = "could not connect to the service manager: IO error in winapi call";
constexpr const char* kOpen = "could not open QuarvelService: IO error in winapi call";
constexpr const char* kQuery = "could not query QuarvelService: IO error in winapi call";
constexpr const char* kNotInstalled = "QuarvelService is not installed";
// Returned before any start request is sent.
constexpr const char* kDisabled = "QuarvelService start type is disabled — enable it before starting the service";
// Returned when access is denied and the caller did not allow elevation.
constexpr const char* kNeedsAdmin =
    "starting QuarvelService needs administrator rights — use the start button to authorize it";
// Shared by a prompt that was declined and one that could not be launched.
constexpr const char* kDeclined = "elevation was declined or could not be started";
constexpr const char* kStartFailed = "could not start QuarvelService: IO error in winapi call";
constexpr const char* kStopFailed = "could not stop QuarvelService: IO error in winapi call";

// A fixed point in time, with a status file modified exactly then.
const auto kModified = std::chrono::system_clock::time_point(1'700'000'000s + 250ms);

// Sets both access and modification time to when, at nanosecond precision: kModified is
// 1'700'000'000'250'000'000 ns, split into tv_sec 1'700'000'000 and tv_nsec 250'000'000.
void set_mtime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// --- query --------------------------------------------------------------------------------

TEST(StatusFileInfo, AgeAndStalenessToTheNanosecond) {
    qt::TempDir dir;
    const auto file = dir.path() / "service_status.json";
    qt::write_bytes(file, "{}");
    set_mtime(file, kModified);
    // Age is the elapsed time truncated to whole seconds and clamped at zero when the file is
    // newer than now. A file becomes stale only past 120 s: exactly 120 s is fresh, 120 s + 1 ns
    // is stale with age still 120, and 121.999 s gives age 121.
    struct Case {
        std::chrono::nanoseconds after;
        std::uint64_t age;
        bool stale;
    } cases[] = {
        {30s, 30, false},
        {-5s, 0, false},  // modified in the future
        {0s, 0, false},
        {120s, 120, false},
        {120s + 1ns, 120, true},
        {120s + 200ms, 120, true},
        {121s + 999ms, 121, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after.count());
        const auto info = sc::status_file_info(file, kModified + c.after);
        EXPECT_TRUE(info.exists);
        EXPECT_EQ(info.age_secs, c.age);
        EXPECT_EQ(info.stale, c.stale);
    }
    // A missing file serializes with a null age and counts as stale, with its keys in the order
    // exists, ageSecs, stale.
    const auto missing = sc::status_file_info(dir.path() / "missing.json", kModified);
    EXPECT_EQ(sc::to_json(missing).dump(), R"({"exists":false,"ageSecs":null,"stale":true})");
}

// A case fills json when the query should succeed and error when it should fail.
struct QueryCase {
    const char* name;
    std::function<void(FakeServiceManager&)> setup;
    const char* json;   // the status, or nullptr
    const char* error;  // the message, or nullptr
};

TEST(QueryService, BranchesAndMessages) {
    qt::TempDir dir;
    const auto file = dir.path() / "service_status.json";
    qt::write_bytes(file, "{}");
    set_mtime(file, kModified);
    // Only the running state itself reports running: true, so start pending reports false, and the
    // fake's default start type renders as on_demand. A service that is not installed still
    // reports the status file. An unreadable configuration is not fatal and gives startType
    // unknown. A failure to connect, open or query status ends the query with an error.
    const QueryCase cases[] = {
        {"running, automatic", [](auto& m) { m.state = pl::kServiceRunning; m.start_type = pl::kServiceAutoStart; },
         R"({"installed":true,"running":true,"state":"running","startType":"auto_start",)"
         R"("statusFile":{"exists":true,"ageSecs":30,"stale":false}})",
         nullptr},
        {"start pending is not running", [](auto& m) { m.state = pl::kServiceStartPending; },
         R"({"installed":true,"running":false,"state":"start_pending","startType":"on_demand",)"
         R"("statusFile":{"exists":true,"ageSecs":30,"stale":false}})",
         nullptr},
        {"paused, disabled", [](auto& m) { m.state = pl::kServicePaused; m.start_type = pl::kServiceDisabled; },
         R"({"installed":true,"running":false,"state":"paused","startType":"disabled",)"
         R"("statusFile":{"exists":true,"ageSecs":30,"stale":false}})",
         nullptr},
        {"not installed keeps the file's info", [](auto& m) { m.installed = false; },
         R"({"installed":false,"running":false,"state":"unknown","startType":"unknown",)"
         R"("statusFile":{"exists":true,"ageSecs":30,"stale":false}})",
         nullptr},
        {"unreadable configuration", [](auto& m) { m.state = pl::kServiceStopped; m.query_config_error = 5; },
         R"({"installed":true,"running":false,"state":"stopped","startType":"unknown",)"
         R"("statusFile":{"exists":true,"ageSecs":30,"stale":false}})",
         nullptr},
        {"no manager", [](auto& m) { m.connect_error = pl::kErrorServerUnavailable; }, nullptr, kConnect},
        {"open refused", [](auto& m) { m.open_query_error = pl::kErrorAccessDenied; }, nullptr, kOpen},
        {"status refused", [](auto& m) { m.query_status_error = 6; }, nullptr, kQuery},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceManager manager;
        c.setup(manager);
        // The query time is 30 s after the file's mtime, so every successful case shows ageSecs 30
        // and not stale.
        auto status = sc::query_service(manager, file, kModified + 30s);
        if (c.json) {
            ASSERT_TRUE(status.ok()) << status.error().text;
            EXPECT_EQ(sc::to_json(*status).dump(), c.json);
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().text, c.error);
        }
        // A query never starts or stops the service, and it must close every handle it opened,
        // whether it succeeds or fails.
        EXPECT_EQ(manager.open_handles, 0);
        EXPECT_FALSE(manager.called("start"));
        EXPECT_FALSE(manager.called("stop"));
    }
}

// Only the unreadable configuration produces a log line, at debug level; a second query of a
// service that is not installed adds none. The status file path need not exist.
TEST(QueryService, UnreadableConfigurationIsTheOnlyLogLine) {
    qt::LogCapture log;
    FakeServiceManager manager;
    manager.query_config_error = pl::kErrorAccessDenied;
    ASSERT_TRUE(sc::query_service(manager, "/nonexistent/status.json").ok());
    manager.query_config_error = 0;
    manager.installed = false;
    ASSERT_TRUE(sc::query_service(manager, "/nonexistent/status.json").ok());
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("debug|quarvel_desktop_lib::service_ctl|could not read "
                                                    "QuarvelService config: IO error in winapi call"));
}

// --- start and stop -------------------------------------------------------------------------

struct ActionCase {
    const char* name;
    std::function<void(FakeServiceManager&)> setup;
    const char* method;        // nullptr when it fails
    const char* state_before;  // or the message
    bool sends_request;        // start or stop reached the manager
    bool elevates;
};

// Shared assertions for start and stop. They check either the action's method and prior state or
// the error text, then whether the fake saw the request and the elevation call under the names the
// caller passes, and finally that no handle is left open.
void check(const ActionCase& c, const Result<ServiceAction>& action, const FakeServiceManager& manager,
           const char* request, const char* elevation) {
    if (c.method) {
        ASSERT_TRUE(action.ok()) << action.error().text;
        EXPECT_EQ(action->method, c.method);
        EXPECT_EQ(action->state_before, c.state_before);
    } else {
        ASSERT_FALSE(action.ok());
        EXPECT_EQ(action.error().text, c.state_before);
    }
    EXPECT_EQ(manager.called(request), c.sends_request);
    EXPECT_EQ(manager.called(elevation), c.elevates);
    EXPECT_EQ(manager.open_handles, 0);
}

TEST(StartService, BranchesAndMessages) {
    // The fake starts out stopped, as the unreadable-configuration case shows. Start is a noop
    // only for running and start pending; a stop-pending service is still asked to start. A
    // disabled start type fails before any request. An already-running answer to the start call
    // counts as a noop although the request was sent. Opening for control with 1060 gives the
    // not-installed message, other codes the open message. All cases pass allow true, yet none of
    // them elevates.
    const auto stopped = [](FakeServiceManager& m) { m.state = pl::kServiceStopped; };
    const ActionCase cases[] = {
        {"stopped: the manager starts it", stopped, "scm", "stopped", true, false},
        {"running: nothing to do", [](auto& m) { m.state = pl::kServiceRunning; }, "noop", "running", false, false},
        {"start pending: nothing to do", [](auto& m) { m.state = pl::kServiceStartPending; }, "noop",
         "start_pending", false, false},
        {"stop pending is started", [](auto& m) { m.state = pl::kServiceStopPending; }, "scm", "stop_pending", true,
         false},
        {"disabled: no request", [](auto& m) { m.start_type = pl::kServiceDisabled; }, nullptr, kDisabled, false,
         false},
        {"configuration unreadable: goes on", [](auto& m) { m.query_config_error = 5; }, "scm", "stopped", true,
         false},
        {"already running when asked", [](auto& m) { m.start_error = pl::kErrorServiceAlreadyRunning; }, "noop",
         "stopped", true, false},
        {"start refused", [](auto& m) { m.start_error = 1053; }, nullptr, kStartFailed, true, false},
        {"not installed", [](auto& m) { m.installed = false; }, nullptr, kNotInstalled, false, false},
        {"no manager", [](auto& m) { m.connect_error = 1722; }, nullptr, kConnect, false, false},
        {"open refused", [](auto& m) { m.open_query_error = 5; }, nullptr, kOpen, false, false},
        {"status refused", [](auto& m) { m.query_status_error = 6; }, nullptr, kQuery, false, false},
        {"open to start fails", [](auto& m) { m.open_control_error = 1060; }, nullptr, kNotInstalled, false, false},
        {"open to start fails otherwise", [](auto& m) { m.open_control_error = 1; }, nullptr, kOpen, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceManager manager;
        c.setup(manager);
        check(c, sc::start_service(manager, true), manager, "start", "elevated start QuarvelService");
    }
}

// Access is denied either when opening for control or at the start call. Without allow, the call
// fails with kNeedsAdmin and no prompt runs. With allow, the code from run_elevated decides: 42
// and 33, being above 32, succeed as elevated with the prior state, while 5 and 32 give kDeclined.
TEST(StartService, AccessDeniedElevatesOnlyWhenAllowed) {
    struct Case {
        const char* name;
        bool denied_at_open;
        bool allow;
        int elevation;
        const char* method;
        const char* text;
    } cases[] = {
        {"open denied, not allowed", true, false, 42, nullptr, kNeedsAdmin},
        {"start denied, not allowed", false, false, 42, nullptr, kNeedsAdmin},
        {"open denied, prompt accepted", true, true, 42, "elevated", "stopped"},
        {"start denied, prompt accepted", false, true, 33, "elevated", "stopped"},
        {"prompt declined", true, true, 5, nullptr, kDeclined},
        {"prompt could not start", false, true, 32, nullptr, kDeclined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The conditional picks which fake field is denied. A start request is only sent when the
        // denial comes at start, not at open, and elevation happens exactly when allow is set.
        FakeServiceManager manager;
        (c.denied_at_open ? manager.open_control_error : manager.start_error) = pl::kErrorAccessDenied;
        manager.elevation_code = c.elevation;
        ActionCase expected{c.name, {}, c.method, c.text, !c.denied_at_open, c.allow};
        check(expected, sc::start_service(manager, c.allow), manager, "start", "elevated start QuarvelService");
    }
}

// Stop is a noop for stopped and stop pending, and a not-active answer to the stop call is a noop
// too. Unlike start, access denied at open or at stop always elevates, since stop_service takes no
// allow argument; a declined prompt gives kDeclined. Opening for control with 1060 reads as not
// installed, other codes as the open error.
TEST(StopService, BranchesAndMessages) {
    const auto running = [](FakeServiceManager& m) { m.state = pl::kServiceRunning; };
    const ActionCase cases[] = {
        {"running: the manager stops it", running, "scm", "running", true, false},
        {"stopped: nothing to do", [](auto& m) { m.state = pl::kServiceStopped; }, "noop", "stopped", false, false},
        {"stop pending: nothing to do", [](auto& m) { m.state = pl::kServiceStopPending; }, "noop", "stop_pending",
         false, false},
        {"not active when asked",
         [](auto& m) { m.state = pl::kServiceStartPending; m.stop_error = pl::kErrorServiceNotActive; }, "noop",
         "start_pending", true, false},
        {"stop refused", [](auto& m) { m.state = pl::kServiceRunning; m.stop_error = 1051; }, nullptr, kStopFailed,
         true, false},
        {"open to stop denied: always elevates",
         [](auto& m) { m.state = pl::kServiceRunning; m.open_control_error = 5; }, "elevated", "running", false,
         true},
        {"stop denied: always elevates", [](auto& m) { m.state = pl::kServiceRunning; m.stop_error = 5; },
         "elevated", "running", true, true},
        {"prompt declined",
         [](auto& m) { m.state = pl::kServiceRunning; m.stop_error = 5; m.elevation_code = 5; }, nullptr, kDeclined,
         true, true},
        {"not installed", [](auto& m) { m.installed = false; }, nullptr, kNotInstalled, false, false},
        {"no manager", [](auto& m) { m.connect_error = 1722; }, nullptr, kConnect, false, false},
        {"open refused", [](auto& m) { m.open_query_error = 5; }, nullptr, kOpen, false, false},
        {"status refused", [](auto& m) { m.query_status_error = 6; }, nullptr, kQuery, false, false},
        {"open to stop fails",
         [](auto& m) { m.state = pl::kServiceRunning; m.open_control_error = 1060; }, nullptr, kNotInstalled, false,
         false},
        {"open to stop fails otherwise",
         [](auto& m) { m.state = pl::kServiceRunning; m.open_control_error = 31; }, nullptr, kOpen, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceManager manager;
        c.setup(manager);
        check(c, sc::stop_service(manager), manager, "stop", "elevated stop QuarvelService");
    }
}

// Keys serialize in declaration order, with method first.
TEST(ServiceAction, KeysInOrder) {
    EXPECT_EQ(sc::to_json(ServiceAction{"elevated", "stopped"}).dump(),
              R"({"method":"elevated","stateBefore":"stopped"})");
}

// --- against the simulated manager ----------------------------------------------------------

TEST(ServiceControlOnSimulatedManager, ElevatedStartWithoutRightsIsJournaled) {
    qt::TempDir dir;
    const auto file = dir.path() / "service-manager.json";
    // The service is stopped, control access is denied and the prompt is accepted.
    qt::write_bytes(file, R"({"state": "stopped", "access_denied": true, "elevation": "accept"})");
    auto manager = pl::make_simulated_service_manager(file);

    auto refused = sc::start_service(*manager, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, kNeedsAdmin);

    // With allow, the start elevates; the following query sees start_pending written back by the
    // simulated manager, and the journal records the run_elevated call answered with code 42.
    auto started = sc::start_service(*manager, true);
    ASSERT_TRUE(started.ok()) << started.error().text;
    EXPECT_EQ(sc::to_json(*started).dump(), R"({"method":"elevated","stateBefore":"stopped"})");

    // A missing status file does not make the query fail.
    auto status = sc::query_service(*manager, dir.path() / "missing.json");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->state, "start_pending");
    EXPECT_THAT(qt::read_bytes(pl::simulated_journal_path(file)),
                HasSubstr(R"("call":"run_elevated","action":"start","service":"QuarvelService",)"
                          R"("answer":{"code":42,"elevation":"accepted"}})"));
}

}  // namespace
