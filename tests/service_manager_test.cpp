/*
 * Tests the platform's service manager backends. The systemd part checks the pure mappings from
 * unit ActiveState, UnitFileState and D-Bus error names onto the Windows-style states, start types
 * and error codes the rest of the code uses. It also checks how elevation runs pkexec through an
 * injectable spawner and reads its wait status, and the failure when no system bus is reachable.
 * The simulated part drives a manager backed by a JSON file: calls read the file, may write a new
 * state back and append lines to a journal, while a lock file serializes read-modify-write cycles
 * across threads and processes.
 */
#include "platform/linux/simulated_service_manager.h"
#include "platform/linux/systemd_service.h"
#include "platform/service_manager.h"

#include "tests/fakes/test_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarvel::Result;
namespace qt = quarvel::testing;
using nlohmann::ordered_json;
namespace pl = quarvel::platform;
namespace sd = quarvel::platform::systemd;

// --- systemd ------------------------------------------------------------------------------

TEST(SystemdMapping, ActiveStateToServiceState) {
    // Both active and reloading map to running; failed, maintenance and the empty string all map
    // to stopped.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"active", pl::kServiceRunning},         {"reloading", pl::kServiceRunning},
        {"activating", pl::kServiceStartPending}, {"deactivating", pl::kServiceStopPending},
        {"inactive", pl::kServiceStopped},       {"failed", pl::kServiceStopped},
        {"maintenance", pl::kServiceStopped},     {"", pl::kServiceStopped},
    };
    for (const auto& [text, state] : cases) EXPECT_EQ(sd::state_from_active_state(text), state) << text;
}

TEST(SystemdMapping, UnitFileStateToStartType) {
    // Only the enabled forms give auto start and only the masked forms give disabled; a disabled
    // unit, which can still be started by hand, maps to demand start like static, linked and the
    // empty string.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"enabled", pl::kServiceAutoStart},   {"enabled-runtime", pl::kServiceAutoStart},
        {"masked", pl::kServiceDisabled},     {"masked-runtime", pl::kServiceDisabled},
        {"disabled", pl::kServiceDemandStart}, {"static", pl::kServiceDemandStart},
        {"linked", pl::kServiceDemandStart},  {"", pl::kServiceDemandStart},
    };
    for (const auto& [text, type] : cases) EXPECT_EQ(sd::start_type_from_unit_file_state(text), type) << text;
}

TEST(SystemdMapping, ErrorsToWindowsCodes) {
    // Several D-Bus names share a code: both access errors give 5, and all three bus-unreachable
    // errors give 1722.
    const std::pair<const char*, int> cases[] = {
        {"org.freedesktop.systemd1.NoSuchUnit", 1060},
        {"org.freedesktop.DBus.Error.AccessDenied", 5},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", 5},
        {"org.freedesktop.systemd1.UnitMasked", 1058},
        {"org.freedesktop.DBus.Error.ServiceUnknown", 1722},
        {"org.freedesktop.DBus.Error.NoServer", 1722},
        {"org.freedesktop.DBus.Error.Disconnected", 1722},
        {"org.freedesktop.systemd1.JobFailed", 31},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(sd::windows_code_from_dbus_error(name), code) << name;
    // Only "not-found" counts as missing; a masked unit is still present.
    EXPECT_TRUE(sd::unit_missing("not-found"));
    EXPECT_FALSE(sd::unit_missing("loaded"));
    EXPECT_FALSE(sd::unit_missing("masked"));
}

TEST(SystemdElevation, RunsPkexecWithFixedArguments) {
    std::vector<std::vector<std::string>> spawned;
    std::optional<int> answer = 0;
    // The spawner is injected so no real pkexec runs; it records each argv and returns a wait
    // status of 0, which counts as launched.
    auto manager = sd::make_systemd_service_manager("QuarvelService", "QuarvelService.service",
                                                    [&](const std::vector<std::string>& argv) {
                                                        spawned.push_back(argv);
                                                        return answer;
                                                    });
    EXPECT_EQ(manager->run_elevated(pl::ElevatedControl::Start, "QuarvelService"), pl::kElevationLaunched);
    EXPECT_EQ(manager->run_elevated(pl::ElevatedControl::Stop, "QuarvelService"), pl::kElevationLaunched);
    // A service the backend does not play is never handed to pkexec.
    EXPECT_LE(manager->run_elevated(pl::ElevatedControl::Start, "other; rm -rf /"), 32);
    using V = std::vector<std::string>;
    // Only two argv lists were recorded, so the mismatched service name never reached the spawner.
    // Both use absolute program paths and the fixed unit name, and --no-block makes systemctl
    // queue the job and return without waiting for it.
    const std::string unit = "QuarvelService.service";
    EXPECT_THAT(spawned,
                ::testing::ElementsAre(V{"/usr/bin/pkexec", "/usr/bin/systemctl", "--no-block", "start", unit},
                                       V{"/usr/bin/pkexec", "/usr/bin/systemctl", "--no-block", "stop", unit}));
}

TEST(SystemdElevation, OutcomeOfThePrompt) {
    // Statuses are raw wait statuses, so an exit code sits shifted left by 8: 1 << 8 is exit code
    // 1. Results above 32 mean launched. A failing systemctl still counts as launched once
    // authorized, while pkexec's exit codes 126 and 127, a kill by signal and a failed spawn
    // (nullopt) all count as not launched.
    struct Case {
        const char* name;
        std::optional<int> status;
        bool launched;
    } cases[] = {
        {"could not start", std::nullopt, false},
        {"systemctl ran", 0, true},
        {"systemctl failed after authorisation", 1 << 8, true},
        {"not authorised or dismissed", 126 << 8, false},
        {"authentication failed", 127 << 8, false},
        {"killed", SIGKILL, false},
    };
    for (const auto& c : cases) EXPECT_EQ(sd::elevation_result(c.status) > 32, c.launched) << c.name;
}

TEST(SystemdElevation, SpawnTakesTheProgramAtItsPathOnly) {
    // A bare name is never searched for on PATH.
    EXPECT_EQ(sd::spawn_and_wait({"sh", "-c", "exit 0"}), std::nullopt);
    // An absolute path that does not exist also yields nullopt rather than a status.
    EXPECT_EQ(sd::spawn_and_wait({"/nonexistent/pkexec"}), std::nullopt);
    // A real exit 126 comes back as a wait status that decodes to exit code 126, and
    // elevation_result classes it as declined.
    const auto status = sd::spawn_and_wait({"/bin/sh", "-c", "exit 126"});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 126);
    EXPECT_EQ(sd::elevation_result(status), pl::kElevationDeclined);
}

TEST(SystemdBackend, NoSystemBusIsAConnectFailure) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quarvel-test-bus", 1);
    // The bus address set above names a socket that does not exist, so connect fails and its error
    // maps to kErrorServerUnavailable.
    auto manager = sd::make_systemd_service_manager("QuarvelService", "QuarvelService.service");
    auto connected = manager->connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(pl::windows_code(connected.error()), pl::kErrorServerUnavailable);
}

// --- simulated ----------------------------------------------------------------------------

class SimulatedManager : public ::testing::Test {
protected:
    void write(const std::string& json) { qt::write_bytes(file_, json); }
    ordered_json document() const { return ordered_json::parse(qt::read_bytes(file_)); }
    // The journal holds one JSON object per line.
    std::vector<ordered_json> journal() const {
        std::vector<ordered_json> lines;
        std::istringstream in(qt::read_bytes(pl::simulated_journal_path(file_)));
        for (std::string line; std::getline(in, line);) lines.push_back(ordered_json::parse(line));
        return lines;
    }
    // Connects and opens QuarvelService with the given access. An open failure stores its code in
    // last_open_error_ and returns nullptr, while a connect failure fails the test.
    std::unique_ptr<pl::ServiceHandle> open(pl::ServiceManager& m, std::uint32_t access) {
        auto c = m.connect();
        EXPECT_TRUE(c.ok());
        if (!c) return nullptr;
        auto h = (*c)->open_service("QuarvelService", access);
        if (!h) {
            last_open_error_ = pl::windows_code(h.error());
            return nullptr;
        }
        return std::move(*h);
    }

    qt::TempDir dir_;
    std::filesystem::path file_ = dir_.path() / "service-manager.json";
    // Success leaves this untouched, so a test resets it before each open whose error it checks.
    int last_open_error_ = 0;
};

TEST_F(SimulatedManager, StartAndStopMoveToPendingStatesAndAreJournaled) {
    // The extra key with 2.0 checks that writing the state back keeps unknown keys and their
    // number formatting.
    write(R"({"installed": true, "state": "stopped", "start_type": "auto_start", "extra": [1, 2.0]})");
    auto manager = pl::make_simulated_service_manager(file_);
    auto handle = open(*manager, pl::kServiceQueryStatus | pl::kServiceStart | pl::kServiceStop);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->query_status().value(), pl::kServiceStopped);
    EXPECT_EQ(handle->query_start_type().value(), pl::kServiceAutoStart);
    // Stopping a stopped service fails as not active and changes nothing.
    EXPECT_EQ(pl::windows_code(handle->stop().error()), pl::kErrorServiceNotActive);
    ASSERT_TRUE(handle->start().ok());
    // Start writes start_pending into the file, and a second start then fails as already running,
    // so a pending start counts as running.
    EXPECT_EQ(document()["state"], "start_pending");
    EXPECT_EQ(pl::windows_code(handle->start().error()), pl::kErrorServiceAlreadyRunning);
    ASSERT_TRUE(handle->stop().ok());
    EXPECT_EQ(document()["state"], "stop_pending");
    // Keys the manager does not know are kept as they were.
    EXPECT_EQ(document()["extra"].dump(), "[1,2.0]");

    // Every journal line carries this process's id. The calls appear in order, and failed calls
    // journal only their error code, with no state.
    std::vector<std::string> calls;
    for (const auto& line : journal()) {
        EXPECT_EQ(line["pid"], ::getpid());
        calls.push_back(line["call"].get<std::string>() + " " + line["answer"].dump());
    }
    EXPECT_THAT(calls, ::testing::ElementsAre(
                           R"(connect {"ok":true})", R"(open {"ok":true})", R"(query_status {"state":"stopped"})",
                           R"(query_config {"start_type":"auto_start"})", R"(stop {"error":1062})",
                           R"(start {"ok":true,"state":"start_pending"})", R"(start {"error":1056})",
                           R"(stop {"ok":true,"state":"stop_pending"})"));
}

TEST_F(SimulatedManager, FieldsShapeTheAnswers) {
    struct Case {
        const char* file;
        std::uint32_t access;
        int open_error;
    } cases[] = {
        {R"({"installed": false})", pl::kServiceQueryStatus, pl::kErrorServiceDoesNotExist},
        {R"({"name": "OtherService"})", pl::kServiceQueryStatus, pl::kErrorServiceDoesNotExist},
        {R"({"access_denied": true})", pl::kServiceQueryStatus, 0},
        {R"({"access_denied": true})", pl::kServiceStart, pl::kErrorAccessDenied},
        {R"({"access_denied": true})", pl::kServiceStop, pl::kErrorAccessDenied},
        {R"({"fail": {"open": 1072}})", pl::kServiceQueryStatus, 1072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        last_open_error_ = 0;
        auto manager = pl::make_simulated_service_manager(file_);
        auto handle = open(*manager, c.access);
        EXPECT_EQ(last_open_error_, c.open_error);
        EXPECT_EQ(handle != nullptr, c.open_error == 0);
    }

    // fail entries target single calls. After connect fails with 1722, the file is rewritten
    // without that entry and the same manager object connects, so calls read the file afresh. The
    // failing stop leaves the state running.
    write(R"({"state": "running", "fail": {"connect": 1722, "query_config": 5, "stop": 1051}})");
    auto manager = pl::make_simulated_service_manager(file_);
    EXPECT_EQ(pl::windows_code(manager->connect().error()), 1722);
    write(R"({"state": "running", "fail": {"query_config": 5, "stop": 1051}})");
    auto handle = open(*manager, pl::kServiceQueryStatus | pl::kServiceStop);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->query_status().value(), pl::kServiceRunning);
    EXPECT_EQ(pl::windows_code(handle->query_start_type().error()), 5);
    EXPECT_EQ(pl::windows_code(handle->stop().error()), 1051);
    EXPECT_EQ(document()["state"], "running");
    // A handle opened for query only cannot start.
    auto query_only = open(*manager, pl::kServiceQueryStatus);
    EXPECT_EQ(pl::windows_code(query_only->start().error()), pl::kErrorAccessDenied);
}

TEST_F(SimulatedManager, ElevationAnswers) {
    struct Case {
        const char* file;
        pl::ElevatedControl control;
        bool launched;
        const char* state_after;
    } cases[] = {
        {R"({"state": "stopped"})", pl::ElevatedControl::Start, true, "start_pending"},
        {R"({"state": "stopped", "elevation": "decline"})", pl::ElevatedControl::Start, false, "stopped"},
        {R"({"state": "running", "elevation": "accept"})", pl::ElevatedControl::Stop, true, "stop_pending"},
        {R"({"state": "running", "elevation": "decline"})", pl::ElevatedControl::Stop, false, "running"},
        {R"({"state": "running"})", pl::ElevatedControl::Start, true, "running"},
        {R"({"state": "stopped", "start_type": "disabled"})", pl::ElevatedControl::Start, true, "stopped"},
        {R"({"state": "stopped", "fail": {"run_elevated": 2}})", pl::ElevatedControl::Start, false, "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        auto manager = pl::make_simulated_service_manager(file_);
        EXPECT_EQ(manager->run_elevated(c.control, "QuarvelService") > 32, c.launched);
        EXPECT_EQ(document().value("state", "stopped"), c.state_after);
        const auto last = journal().back();
        EXPECT_EQ(last["call"], "run_elevated");
        EXPECT_EQ(last["answer"]["elevation"], c.launched ? "accepted" : "declined");
    }
}

TEST_F(SimulatedManager, BadFileIsReportedAndLeftAlone) {
    // Each file is malformed in a different way: not JSON, not an object, an unknown state, a
    // non-boolean installed, an unknown elevation answer, and fail given as an array. For each
    // one, connect reports an error that names the file, elevation is not launched, and the bytes
    // on disk stay unchanged.
    const char* files[] = {"{not json", "[1, 2]", R"({"state": "sleeping"})", R"({"installed": "yes"})",
                           R"({"elevation": "maybe"})", R"({"fail": ["start"]})"};
    for (const char* bytes : files) {
        SCOPED_TRACE(bytes);
        write(bytes);
        auto manager = pl::make_simulated_service_manager(file_);
        auto connected = manager->connect();
        ASSERT_FALSE(connected.ok());
        EXPECT_THAT(connected.error().text, ::testing::HasSubstr(file_.string()));
        EXPECT_LE(manager->run_elevated(pl::ElevatedControl::Start, "QuarvelService"), 32);
        EXPECT_EQ(qt::read_bytes(file_), bytes);
    }
}

TEST_F(SimulatedManager, MissingFileIsAStoppedServiceAndSettingSelectsIt) {
    // A setting needs the sim: prefix followed by a path; an empty path or any other setting
    // yields nullptr.
    EXPECT_EQ(pl::simulated_service_manager_from_setting("sim:"), nullptr);
    EXPECT_EQ(pl::simulated_service_manager_from_setting("systemd"), nullptr);
    auto manager = pl::simulated_service_manager_from_setting("sim:" + file_.string());
    ASSERT_TRUE(manager);
    auto handle = open(*manager, pl::kServiceQueryStatus | pl::kServiceStart);
    ASSERT_TRUE(handle);
    // A missing file reads as an installed, stopped, demand-start service, and starting it creates
    // the file holding start_pending.
    EXPECT_EQ(handle->query_status().value(), pl::kServiceStopped);
    EXPECT_EQ(handle->query_start_type().value(), pl::kServiceDemandStart);
    ASSERT_TRUE(handle->start().ok());
    EXPECT_EQ(document()["state"], "start_pending");
}

TEST_F(SimulatedManager, EnvironmentSelectsTheBackend) {
    // A sim: value in QUARVEL_SERVICE_MANAGER selects the simulated backend; the variable is unset
    // right after so later tests see the default. The three journal lines come from connect, open
    // and query_status.
    write(R"({"state": "running"})");
    ::setenv("QUARVEL_SERVICE_MANAGER", ("sim:" + file_.string()).c_str(), 1);
    auto manager = pl::service_manager_from_environment();
    ::unsetenv("QUARVEL_SERVICE_MANAGER");
    auto handle = open(*manager, pl::kServiceQueryStatus);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->query_status().value(), pl::kServiceRunning);
    EXPECT_EQ(journal().size(), 3u);
}

// Each writer adds to its own counter; a lost read-modify-write shows as a
// counter short of its count.
void bump(const std::filesystem::path& file, const std::string& key, int times) {
    for (int i = 0; i < times; ++i) {
        // Each call is one read-modify-write of the whole document. If two writers read the same
        // count, one increment would be lost.
        auto done = pl::update_simulated_manager_file(file, [&](ordered_json& doc) {
            doc[key] = doc.value(key, 0) + 1;
            return true;
        });
        ASSERT_TRUE(done.ok()) << done.error().text;
    }
}

TEST_F(SimulatedManager, ConcurrentWritersLoseNoChange) {
    // 150 rounds each for a forked process, two threads and the main thread.
    constexpr int kTimes = 150;
    write(R"({"state": "stopped"})");
    // The child is a separate process, so only the file lock can keep its updates from clobbering
    // the others. It leaves with _exit to skip the atexit handlers inherited from the parent, and
    // it reports failure through exit status 1.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < kTimes; ++i) {
            if (!pl::update_simulated_manager_file(file_, [](ordered_json& doc) {
                     doc["other_process"] = doc.value("other_process", 0) + 1;
                     return true;
                 }).ok())
                ::_exit(1);
        }
        ::_exit(0);
    }
    std::thread thread_a([&] { bump(file_, "thread_a", kTimes); });
    // Calls of the manager itself interleave with the writers.
    std::thread thread_b([&] {
        auto manager = pl::make_simulated_service_manager(file_);
        for (int i = 0; i < kTimes; ++i) {
            manager->run_elevated(pl::ElevatedControl::Start, "QuarvelService");
            manager->run_elevated(pl::ElevatedControl::Stop, "QuarvelService");
        }
    });
    // The main thread bumps its own counter while the others run.
    bump(file_, "main", kTimes);
    thread_a.join();
    thread_b.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Each counter reaching 150 shows no update was lost. update_simulated_manager_file adds no
    // journal lines, so the 300 lines all come from thread_b's elevation calls. Its last call is a
    // stop, which leaves stop_pending.
    const auto doc = document();
    EXPECT_EQ(doc["thread_a"], kTimes);
    EXPECT_EQ(doc["main"], kTimes);
    EXPECT_EQ(doc["other_process"], kTimes);
    EXPECT_EQ(journal().size(), 2u * kTimes);
    EXPECT_EQ(doc["state"], "stop_pending");
}

}  // namespace

TEST_F(SimulatedManager, ADeepFileIsRefusedNotFollowed) {
    // Deep enough to exhaust the stack of a recursive reader or writer.
    constexpr int kDepth = 100'000;
    // 100,000 '[' followed by as many ']' form a valid JSON array nested 100,000 deep.
    write(std::string(kDepth, '[') + std::string(kDepth, ']'));
    auto manager = pl::make_simulated_service_manager(file_);
    auto connected = manager->connect();
    ASSERT_FALSE(connected.ok());
    EXPECT_THAT(connected.error().text, ::testing::HasSubstr("nesting deeper than"));
    // Elevation on an unreadable file reports kElevationNotStarted rather than declined.
    EXPECT_EQ(manager->run_elevated(pl::ElevatedControl::Start, "QuarvelService"), pl::kElevationNotStarted);
    // A document of a few levels inside the limit still works.
    write(R"({"state": "stopped", "extra": [[[[{"a": [1]}]]]]})");
    // The same manager object reads the rewritten file.
    EXPECT_TRUE(manager->connect().ok());
}

TEST_F(SimulatedManager, AHeldLockIsGivenUpOnWithAClearError) {
    write(R"({"state": "running"})");
    // Another holder of the lock: flock locks belong to the open file, so a
    // second open in this process contends like another process would.
    const int held = ::open(pl::simulated_lock_path(file_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto manager = pl::make_simulated_service_manager(file_);
    // connect runs on another thread so that a call blocking for good is detected within 10 s. The
    // descriptor is closed before the assertion because a future from std::async blocks in its
    // destructor until the task ends, so a stuck call would otherwise hang the test instead of
    // failing it.
    auto attempt = std::async(std::launch::async, [&] { return manager->connect(); });
    const bool answered = attempt.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(held);  // lets a call that waits for good go on
    ASSERT_TRUE(answered) << "the call still waits for the lock";
    auto connected = attempt.get();
    ASSERT_FALSE(connected.ok());
    // The error names the lock holder and maps to kErrorServiceDatabaseLocked.
    EXPECT_THAT(connected.error().text, ::testing::HasSubstr("lock is held by another process"));
    EXPECT_EQ(pl::windows_code(connected.error()), pl::kErrorServiceDatabaseLocked);
    // Released, the next call goes through.
    EXPECT_TRUE(manager->connect().ok());
}
