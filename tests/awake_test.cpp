/*
 * Tests the keep-awake holder. Each pass reads tmp/service_status.json under a root, decides
 * whether the screens should be kept awake, sets the execution state and the screensaver flag
 * through the power interface, and writes ipc/keep_awake.json as a report. Timelines drive a
 * Holder over FakePower and FakeTime one pass at a time, checking the changes made, the flag, the
 * report and the info log lines after every pass. Further tests cover the report writer against
 * planted links and failing writes, stopping the threaded holder, the file-backed simulated power
 * with its journal, and the session power over a private D-Bus with inhibitor services served by
 * the test.
 */
#include "desktop/src/awake.h"
#include "platform/background_threads.h"

#include "tests/fakes/event_loop.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/power.h"
#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_files.h"
#include "platform/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QProcess>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::desktop::awake {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using quarvel::testing::FakePower;
using quarvel::testing::LogCapture;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;

// A fixed start time makes every report's "at" predictable: kStart plus the whole seconds advanced
// so far.
constexpr std::int64_t kStart = 1'800'000'000;  // wall-clock seconds at the first pass

// Injected wall and steady clocks that move only when told.
struct FakeTime {
    // Both clocks move only through advance, which adds the same amount to each, so a step's
    // advance shows up equally in wall and steady time.
    system_clock::time_point wall{seconds(kStart)};
    steady_clock::time_point steady{};

    void advance(nanoseconds d) {
        wall += duration_cast<system_clock::duration>(d);
        steady += duration_cast<steady_clock::duration>(d);
    }
    // The lambdas capture this, so the FakeTime must outlive any Holder given these clocks; every
    // test here declares it before the holder.
    Clocks clocks() {
        Clocks c;
        c.wall = [this] { return wall; };
        c.steady = [this] { return steady; };
        return c;
    }
};

// Builds the exact report text. Held gives how "execution_state" and a null reason; not held gives
// a null how and the reason text, which must then be non-null. For example, report(true, kStart +
// 60) ends with "at":1800000060}.
std::string report(bool held, std::int64_t at, const char* reason = nullptr) {
    if (held) return R"({"held":true,"how":"execution_state","reason":null,"at":)" + std::to_string(at) + "}";
    return std::string(R"({"held":false,"how":null,"reason":")") + reason + R"(","at":)" + std::to_string(at) + "}";
}

// kWanted also carries service.running. In kWantedAsText, wanted is the string "true", which the
// timelines treat as not wanted. kTorn is cut off mid-key, as a half-written file would be.
constexpr const char* kWanted = R"({"service":{"running":true},"keep_awake":{"wanted":true}})";
constexpr const char* kNotWanted = R"({"keep_awake":{"wanted":false}})";
constexpr const char* kWantedAsText = R"({"keep_awake":{"wanted":"true"}})";
constexpr const char* kTorn = R"({"keep_awake":{"wan)";

// A screensaver program plus ScreenSaveActive "1"; with these settings the timelines expect the
// hold to turn the flag off.
const std::map<std::string, std::string> kConfigured = {{"SCRNSAVE.EXE", "C:\\Windows\\scrnsave.scr"},
                                                        {"ScreenSaveActive", "1"}};

// One pass of a timeline: the clock moves, the agent may rewrite its status
// file (at the new time), the holder passes.
struct Step {
    // Time added to both clocks before the pass; zero for the first pass.
    nanoseconds advance{0};
    const char* status = nullptr;               // new content of the status file, or untouched
    std::vector<std::string> changes;           // power calls that changed something, in order
    std::optional<bool> flag;                   // the screensaver flag afterwards
    std::optional<std::string> report;          // the report afterwards; none: unchanged
    std::vector<std::string> info;              // lines logged by the holder
    std::function<void(FakePower&)> before{};   // a change on the power side first
};

struct Timeline {
    std::string name;
    std::map<std::string, std::string> settings;
    std::optional<bool> flag;  // the flag before the first pass
    std::vector<Step> steps;
};

// The capture's format is level|logger|text, and only info lines are compared.
const std::string kHeldLine = "info|quarvel_desktop_lib::awake|keep screens awake: held by execution_state";
const std::string kReleasedLine = "info|quarvel_desktop_lib::awake|keep screens awake: not held (not_wanted)";
const std::string kRefusedLine =
    "info|quarvel_desktop_lib::awake|keep screens awake: not held (windows refused the execution state)";

// A hold sets execution state 0x80000003 and turns the flag off only when a screensaver program is
// set and ScreenSaveActive is not " 0 ". The report is rewritten on a change and otherwise every
// 60 s: the first case reports at kStart, +60 and +120, and its release one nanosecond past 120 s
// still reports kStart + 120. A torn file keeps the last decision. A refused state is retried each
// pass with the report left alone. A flag turned back on is caught only at the 60 s refresh.
std::vector<Timeline> timelines() {
    return {
        {"wanted_holds_until_the_file_is_stale",
         kConfigured,
         true,
         {
             {0s, kWanted, {"es 0x80000003", "saver off"}, false, report(true, kStart), {kHeldLine}},
             {59s, nullptr, {}, false, std::nullopt, {}},
             {1s, nullptr, {}, false, report(true, kStart + 60), {}},
             // 120 s exactly is still fresh; a nanosecond later the hold goes.
             {60s, nullptr, {}, false, report(true, kStart + 120), {}},
             {1ns, nullptr, {"es 0x80000000", "saver on"}, true, report(false, kStart + 120, "not_wanted"),
              {kReleasedLine}},
             {5s, nullptr, {}, true, std::nullopt, {}},
         }},
        {"torn_file_keeps_the_hold_and_the_report",
         kConfigured,
         true,
         {
             {0s, kWanted, {"es 0x80000003", "saver off"}, false, report(true, kStart), {kHeldLine}},
             {5s, kTorn, {}, false, std::nullopt, {}},
             {55s, nullptr, {}, false, report(true, kStart + 60), {}},
             {5s, kNotWanted, {"es 0x80000000", "saver on"}, true, report(false, kStart + 65, "not_wanted"),
              {kReleasedLine}},
         }},
        {"wanted_as_text_is_not_wanted_and_a_left_off_flag_is_put_back",
         kConfigured,
         false,
         {
             {0s, kWantedAsText, {"saver on"}, true, report(false, kStart, "not_wanted"), {}},
             {5s, nullptr, {}, true, std::nullopt, {}},
         }},
        {"without_a_screensaver_program_the_flag_is_never_turned_off",
         {{"ScreenSaveActive", "1"}},
         true,
         {
             {0s, kWanted, {"es 0x80000003"}, true, report(true, kStart), {kHeldLine}},
             {60s, nullptr, {}, true, report(true, kStart + 60), {}},
             {5s, kNotWanted, {"es 0x80000000", "saver off"}, false, report(false, kStart + 65, "not_wanted"),
              {kReleasedLine}},
         }},
        {"screensaveactive_zero_with_blanks_is_not_configured",
         {{"SCRNSAVE.EXE", "scrnsave.scr"}, {"ScreenSaveActive", " 0 "}},
         true,
         {
             {0s, kWanted, {"es 0x80000003"}, true, report(true, kStart), {kHeldLine}},
         }},
        {"a_refused_execution_state_is_retried_while_wanted",
         kConfigured,
         true,
         {
             {0s, kWanted, {"es 0x80000003"}, true,
              report(false, kStart, "windows refused the execution state"), {kRefusedLine},
              [](FakePower& p) { p.refuse(true); }},
             {5s, nullptr, {"es 0x80000003"}, true, std::nullopt, {}},
             {5s, nullptr, {"es 0x80000003", "saver off"}, false, report(true, kStart + 10), {kHeldLine},
              [](FakePower& p) { p.refuse(false); }},
         }},
        {"a_flag_turned_back_on_during_the_hold_is_turned_off_within_60_s",
         kConfigured,
         true,
         {
             {0s, kWanted, {"es 0x80000003", "saver off"}, false, report(true, kStart), {kHeldLine}},
             {5s, kWanted, {}, true, std::nullopt, {}, [](FakePower& p) { p.set_flag(true); }},
             {55s, kWanted, {"saver off"}, false, report(true, kStart + 60), {}},
         }},
        {"an_unknown_first_pass_reports_and_the_first_known_one_restores",
         kConfigured,
         std::nullopt,
         {
             {0s, kTorn, {}, std::nullopt, report(false, kStart, "not_wanted"), {}},
             {5s, kNotWanted, {"saver on"}, true, std::nullopt, {}},
         }},
    };
}

// Lets gtest show a failing parameter by its name rather than its bytes.
void PrintTo(const Timeline& t, std::ostream* os) { *os << t.name; }

class KeepAwakeTimeline : public ::testing::TestWithParam<Timeline> {};

// Each step advances the clocks, applies the power-side change, writes the status with its mtime
// set to the new wall time, runs one pass, and then compares. A step with no expected report
// compares against the previous pass's text, so the file must be unchanged.
TEST_P(KeepAwakeTimeline, FollowsTheStatusFile) {
    const Timeline& timeline = GetParam();
    TempDir root;
    fs::create_directories(root.path() / "tmp");
    const fs::path status = root.path() / "tmp" / "service_status.json";
    // ipc is not created here, so the holder itself must make the folder before writing the
    // report.
    const fs::path report_path = root.path() / "ipc" / "keep_awake.json";

    FakePower power;
    power.set_settings(timeline.settings);
    // The flag may start unknown (nullopt), as the last timeline requires.
    power.set_flag(timeline.flag);
    FakeTime time;
    // Holder takes the power object by reference; power and time are declared before it and so
    // outlive it.
    Holder holder(root.path(), power, time.clocks());

    std::string last_report;
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
        const Step& step = timeline.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        time.advance(step.advance);
        if (step.before) step.before(power);
        if (step.status) {
            write_bytes(status, step.status);
            // Staleness is measured from this mtime against the fake wall clock, as the first
            // timeline's 120 s edge shows, so the real time of the write must not leak in.
            fs::last_write_time(status, fs::file_time_type::clock::from_sys(time.wall));
        }
        // A fresh capture for each pass keeps earlier passes' lines out of this comparison.
        LogCapture log(spdlog::level::info);
        holder.pass();

        // Compared as a list, so both the order and the count of the power calls matter.
        EXPECT_EQ(power.take_changes(), step.changes);
        EXPECT_EQ(power.flag(), step.flag);
        const std::string now_report = read_bytes(report_path);
        EXPECT_EQ(now_report, step.report.value_or(last_report));
        last_report = now_report;
        std::vector<std::string> info;
        for (const auto& line : log.lines())
            if (line.starts_with("info|")) info.push_back(line);
        EXPECT_EQ(info, step.info);
    }
}

INSTANTIATE_TEST_SUITE_P(Timelines, KeepAwakeTimeline, ::testing::ValuesIn(timelines()),
                         [](const auto& info) { return info.param.name; });

// ---- the report ----

class KeepAwakeReport : public ::testing::Test {
protected:
    // Every report test starts from a wanted status stamped at kStart with a configured
    // screensaver, so the first pass holds and reports held at kStart.
    void SetUp() override {
        fs::create_directories(root.path() / "tmp");
        write_bytes(root.path() / "tmp" / "service_status.json", kWanted);
        fs::last_write_time(root.path() / "tmp" / "service_status.json",
                            fs::file_time_type::clock::from_sys(time.wall));
        power.set_settings(kConfigured);
    }

    TempDir root;
    // outside is a separate temporary folder, not under root, so anything the holder wrote there
    // would be a write outside its own folder.
    TempDir outside{"quarvel-outside"};
    FakePower power;
    FakeTime time;
};

// The temporary name is built from getpid, matching the holder's own temporary name. The link
// planted there is removed rather than followed, and the report still lands.
TEST_F(KeepAwakeReport, PlantedLinksAreNotFollowed) {
    const fs::path victim = outside.path() / "victim.json";
    write_bytes(victim, "precious");
    fs::create_directories(root.path() / "ipc");
    const fs::path temp = root.path() / "ipc" / ("keep_awake.json." + std::to_string(::getpid()) + ".tmp");
    fs::create_symlink(victim, temp);

    Holder holder(root.path(), power, time.clocks());
    holder.pass();

    EXPECT_EQ(read_bytes(victim), "precious");
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(true, kStart));
}

// With ipc linked to outside, the pass must write nothing there and must log the warning instead.
TEST_F(KeepAwakeReport, LinkedReportFolderIsAFailureNotAWriteElsewhere) {
    fs::create_directory_symlink(outside.path(), root.path() / "ipc");
    LogCapture log;
    Holder holder(root.path(), power, time.clocks());
    holder.pass();

    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(log.wait_for_line("warning|quarvel_desktop_lib::awake|could not write the keep-awake report: ", 0s));
}

// A regular file where ipc belongs makes the report unwritable. Two failing passes 5 s apart warn
// only once. Once the file is removed, the next pass writes the report at kStart + 10, so retries
// are not held back for 60 s. A later failure starts a new streak and warns again.
TEST_F(KeepAwakeReport, FailuresWarnOncePerStreakAndAreRetriedEveryPass) {
    write_bytes(root.path() / "ipc", "a file where the folder belongs");
    LogCapture log;
    Holder holder(root.path(), power, time.clocks());
    const auto warnings = [&] {
        int n = 0;
        for (const auto& line : log.lines())
            if (line.starts_with("warning|quarvel_desktop_lib::awake|could not write the keep-awake report: ")) ++n;
        return n;
    };

    holder.pass();
    time.advance(5s);
    holder.pass();
    EXPECT_EQ(warnings(), 1);

    // Retried on the next pass, not only after 60 s.
    fs::remove(root.path() / "ipc");
    time.advance(5s);
    holder.pass();
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(true, kStart + 10));

    // A new streak warns again.
    fs::remove_all(root.path() / "ipc");
    write_bytes(root.path() / "ipc", "again");
    // Sixty seconds make the periodic rewrite due, so this pass tries to write again and meets the
    // file.
    time.advance(60s);
    holder.pass();
    EXPECT_EQ(warnings(), 2);
}

// A release happens while the report cannot be written. The next pass must still write the
// not-held report although nothing changed in between, so a failed write stays pending. Its "at"
// is that later pass's time, kStart + 10, not kStart + 5.
TEST_F(KeepAwakeReport, AFailedWriteAfterAGoodOneIsRetriedOnTheNextPass) {
    const fs::path status = root.path() / "tmp" / "service_status.json";
    Holder holder(root.path(), power, time.clocks());
    holder.pass();
    ASSERT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(true, kStart));

    // The hold is let go while the report cannot be written.
    fs::remove_all(root.path() / "ipc");
    write_bytes(root.path() / "ipc", "a file where the folder belongs");
    time.advance(5s);
    write_bytes(status, kNotWanted);
    fs::last_write_time(status, fs::file_time_type::clock::from_sys(time.wall));
    holder.pass();

    // The next pass writes it, well within 60 s of the last good report.
    fs::remove(root.path() / "ipc");
    time.advance(5s);
    holder.pass();
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(false, kStart + 10, "not_wanted"));
}

// ---- the thread, and stopping it ----

struct StopCase {
    std::string name;
    std::map<std::string, std::string> settings;
    std::vector<std::string> changes;  // every change, from start to stop
    // The screensaver flag expected once stop has returned.
    bool flag_after;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class KeepAwakeStop : public ::testing::TestWithParam<StopCase> {};

// Waits up to 10 s for the thread's first report to show a hold. stop must then return within 2 s,
// though the thread sleeps 5 s between passes. Every power call, the release included, must come
// from the thread named quarvel-awake. A second stop adds no calls, and join_all must return an
// empty list.
TEST_P(KeepAwakeStop, StoppingDuringAHoldLetsGoOnTheHoldersThread) {
    const StopCase& c = GetParam();
    TempDir root;
    fs::create_directories(root.path() / "tmp");
    write_bytes(root.path() / "tmp" / "service_status.json", kWanted);
    // start_keep_awake is handed a shared pointer, unlike Holder, which takes a reference; the
    // test keeps its own copy to inspect the calls after stopping.
    auto power = std::make_shared<FakePower>();
    power->set_settings(c.settings);
    power->set_flag(true);

    auto threads = platform::BackgroundThreads::create({});
    auto holder = start_keep_awake(root.path(), power, *threads);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(threads->running(), 1u);  // one of the program's threads
    // The first pass runs on the holder's thread at its own time, so this polls every 10 ms for
    // the report, for at most 10 s.
    const auto until = steady_clock::now() + 10s;
    while (!fs::exists(root.path() / "ipc" / "keep_awake.json") && steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // Only the prefix is checked, because "at" comes from the real clock here.
    ASSERT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json").substr(0, 12), R"({"held":true)");

    // The holder sleeps 5 s between passes; stop wakes it at once.
    EXPECT_TRUE(holder->stop(2s));

    std::vector<std::string> changes;
    for (const auto& call : power->calls()) {
        changes.push_back(call.what);
        EXPECT_EQ(call.thread, "quarvel-awake") << call.what;
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(power->flag(), c.flag_after);
    EXPECT_TRUE(holder->stop(0ms));  // again: nothing more happens
    EXPECT_EQ(power->calls().size(), c.changes.size());
    EXPECT_EQ(threads->join_all(steady_clock::now() + 30s), std::vector<std::string>{});
}

// When configured, the flag the hold turned off is put back on stop; when not configured, only the
// execution state changes and the flag stays true.
INSTANTIATE_TEST_SUITE_P(
    Stops, KeepAwakeStop,
    ::testing::Values(StopCase{"turned_off_by_the_holder_is_put_back",
                               kConfigured,
                               {"es 0x80000003", "saver off", "es 0x80000000", "saver on"},
                               true},
                      StopCase{"not_configured_is_left_alone", {}, {"es 0x80000003", "es 0x80000000"}, true}),
    [](const auto& info) { return info.param.name; });

// ---- the recording stand-in ----

std::vector<nlohmann::json> journal(const fs::path& folder) {
    // Each journal line is one JSON object; time and pid are dropped so that entries compare
    // exactly.
    std::vector<nlohmann::json> lines;
    std::istringstream in(read_bytes(platform::simulated_power_journal_path(folder)));
    for (std::string line; std::getline(in, line);) {
        auto entry = nlohmann::json::parse(line);
        entry.erase("time");
        entry.erase("pid");
        lines.push_back(entry);
    }
    return lines;
}

// The simulated power reads desktop values from desktop.json and the flag from screensaver_active,
// where " 1\n" counts as on and "yes" is an error; setting the flag writes "0". A non-string value
// answers kErrorUnsupportedType and a missing one kErrorFileNotFound. While refuse_execution_state
// exists, setting the state answers 0; otherwise it answers the previous state.
TEST(SimulatedPower, JournalsEveryCallAndHonoursTheRefuseSwitch) {
    TempDir folder;
    write_bytes(folder.path() / "desktop.json", R"({"SCRNSAVE.EXE":"scrnsave.scr","ScreenSaveActive":1})");
    write_bytes(folder.path() / "screensaver_active", " 1\n");
    auto power = platform::simulated_power_from_setting("sim:" + folder.path().string());
    ASSERT_NE(power, nullptr);
    // A setting needs the sim: prefix followed by a non-empty folder; without either, no power
    // object is made.
    EXPECT_EQ(platform::simulated_power_from_setting("sim:"), nullptr);
    EXPECT_EQ(platform::simulated_power_from_setting(folder.path().string()), nullptr);

    EXPECT_EQ(power->set_thread_execution_state(platform::kEsHoldAwake), 0x80000000u);
    EXPECT_EQ(*power->screensaver_active(), true);
    EXPECT_TRUE(power->set_screensaver_active(false).ok());
    EXPECT_EQ(read_bytes(folder.path() / "screensaver_active"), "0");
    EXPECT_EQ(*power->read_desktop_value("SCRNSAVE.EXE"), "scrnsave.scr");
    EXPECT_EQ(platform::windows_code(power->read_desktop_value("ScreenSaveActive").error()),
              platform::kErrorUnsupportedType);
    EXPECT_EQ(platform::windows_code(power->read_desktop_value("Wallpaper").error()), platform::kErrorFileNotFound);
    write_bytes(folder.path() / "refuse_execution_state", "");
    EXPECT_EQ(power->set_thread_execution_state(platform::kEsRelease), 0u);
    fs::remove(folder.path() / "refuse_execution_state");
    // The refused call changed nothing, so the previous state is still the hold, 0x80000003.
    EXPECT_EQ(power->set_thread_execution_state(platform::kEsRelease), 0x80000003u);
    write_bytes(folder.path() / "screensaver_active", "yes");
    EXPECT_FALSE(power->screensaver_active().ok());

    const auto lines = journal(folder.path());
    // Nine entries in call order: failed calls and the refused state change are journalled too,
    // and entries 4 and 5 are the two failing desktop reads.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], nlohmann::json::parse(
                            R"({"call":"set_thread_execution_state","flags":"0x80000003","answer":"0x80000000"})"));
    EXPECT_EQ(lines[1], nlohmann::json::parse(R"({"call":"screensaver_active","answer":true})"));
    EXPECT_EQ(lines[2],
              nlohmann::json::parse(R"({"call":"set_screensaver_active","active":false,"answer":{"ok":true}})"));
    EXPECT_EQ(lines[3],
              nlohmann::json::parse(R"({"call":"read_desktop_value","name":"SCRNSAVE.EXE","answer":"scrnsave.scr"})"));
    EXPECT_EQ(lines[4]["answer"]["error"], 1630);
    EXPECT_EQ(lines[5]["answer"]["error"], 2);
    EXPECT_EQ(lines[6], nlohmann::json::parse(
                            R"({"call":"set_thread_execution_state","flags":"0x80000000","answer":"0x00000000"})"));
    EXPECT_EQ(lines[7], nlohmann::json::parse(
                            R"({"call":"set_thread_execution_state","flags":"0x80000000","answer":"0x80000003"})"));
    EXPECT_EQ(lines[8]["call"], "screensaver_active");
    EXPECT_TRUE(lines[8]["answer"].contains("error"));
}

// The holder over the stand-in, as the program runs it with QUARVEL_POWER.
TEST(SimulatedPower, HoldAndReleaseThroughTheHolder) {
    TempDir root;
    TempDir folder;
    write_bytes(folder.path() / "desktop.json", R"({"SCRNSAVE.EXE":"scrnsave.scr"})");
    write_bytes(folder.path() / "screensaver_active", "1");
    write_bytes(folder.path() / "refuse_execution_state", "");
    fs::create_directories(root.path() / "tmp");
    const fs::path status = root.path() / "tmp" / "service_status.json";
    // The switch starts present, so the first pass reports the refusal and leaves
    // screensaver_active at "1". After removing it, the next pass holds and writes "0". 121 s
    // later the status is stale, and the release writes "1" back. The journal shows the refused
    // attempt, the accepted one and the release.
    auto power = platform::make_simulated_power(folder.path());
    FakeTime time;
    Holder holder(root.path(), *power, time.clocks());
    const auto write_status = [&](const char* text) {
        write_bytes(status, text);
        fs::last_write_time(status, fs::file_time_type::clock::from_sys(time.wall));
    };

    write_status(kWanted);
    holder.pass();
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"),
              report(false, kStart, "windows refused the execution state"));
    EXPECT_EQ(read_bytes(folder.path() / "screensaver_active"), "1");

    fs::remove(folder.path() / "refuse_execution_state");
    time.advance(5s);
    holder.pass();
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(true, kStart + 5));
    EXPECT_EQ(read_bytes(folder.path() / "screensaver_active"), "0");

    time.advance(121s);
    holder.pass();
    EXPECT_EQ(read_bytes(root.path() / "ipc" / "keep_awake.json"), report(false, kStart + 126, "not_wanted"));
    EXPECT_EQ(read_bytes(folder.path() / "screensaver_active"), "1");

    std::vector<std::string> states;
    for (const auto& line : journal(folder.path()))
        if (line["call"] == "set_thread_execution_state") states.push_back(line["flags"]);
    EXPECT_THAT(states, ElementsAre("0x80000003", "0x80000003", "0x80000000"));
}

// ---- the session's inhibitors ----

// The screensaver service and the login manager on a private bus: Inhibit
// answers a cookie, and an inhibitor descriptor whose other end the test keeps.
class FakeInhibitors : public QDBusVirtualObject {
public:
    // Closes the read ends kept here; each write end was closed right after its copy went into a
    // reply.
    ~FakeInhibitors() override {
        for (int fd : read_ends_) ::close(fd);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Whether every inhibitor handed out has been let go (its last copy closed).
    bool inhibitors_closed() const {
        // A zero-timeout poll; the read end reports POLLHUP only once every copy of the write end
        // is closed, so each inhibitor must have been let go.
        std::lock_guard lock(mutex_);
        for (int fd : read_ends_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLHUP)) return false;
        }
        return true;
    }
    std::size_t inhibitors() const {
        std::lock_guard lock(mutex_);
        return read_ends_.size();
    }

    QString introspect(const QString&) const override { return {}; }
    // Records each call as interface.member(args) before answering. ScreenSaver Inhibit replies
    // with cookie 42, UnInhibit with an empty reply, and login1 Inhibit with a pipe's write end;
    // anything else returns false and is not handled here. calls() is read from other threads,
    // hence the mutex.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex_);
        QStringList args;
        for (const auto& a : message.arguments()) args << a.toString();
        calls_.push_back((message.interface() + "." + message.member() + "(" + args.join(",") + ")").toStdString());
        if (message.interface() == "org.freedesktop.ScreenSaver" && message.member() == "Inhibit") {
            connection.send(message.createReply(QVariant::fromValue(quint32(42))));
        } else if (message.interface() == "org.freedesktop.ScreenSaver" && message.member() == "UnInhibit") {
            connection.send(message.createReply());
        } else if (message.interface() == "org.freedesktop.login1.Manager" && message.member() == "Inhibit") {
            int ends[2];
            if (::pipe(ends) != 0) return false;
            read_ends_.push_back(ends[0]);
            // QDBusUnixFileDescriptor holds its own duplicate, so closing ends[1] leaves that copy
            // as the only write end; once the receiver closes it, the read end sees the hang-up.
            const QDBusUnixFileDescriptor handed(ends[1]);  // a copy
            ::close(ends[1]);
            connection.send(message.createReply(QVariant::fromValue(handed)));
        } else {
            return false;
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<int> read_ends_;
};

struct InhibitCase {
    std::string name;
    bool screensaver;  // the session's screensaver service is there
    bool login;        // the login manager is there
    // The calls the bus should have seen after the first hold, in order.
    std::vector<std::string> hold_calls;
    std::vector<std::string> release_calls;
};

void PrintTo(const InhibitCase& c, std::ostream* os) { *os << c.name; }

class SessionPowerTest : public ::testing::TestWithParam<InhibitCase> {
protected:
    // Starts a private dbus-daemon in dir_, connects to it as "inhibitors" and serves both object
    // paths from fake_. Each service name is claimed only when the case has that service, so an
    // absent service is simply left unowned on the bus.
    void SetUp() override {
        ASSERT_TRUE(quarvel::testing::PrivateBusDaemon::available())
            << "these tests need /usr/bin/dbus-daemon (Debian package dbus)";
        const QString address = daemon_.start(dir_.path());
        ASSERT_FALSE(address.isEmpty());
        address_ = address.toStdString();
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(address_),
                                                                               "inhibitors"));
        ASSERT_TRUE(bus_->isConnected());
        ASSERT_TRUE(bus_->registerVirtualObject("/org/freedesktop/ScreenSaver", &fake_));
        ASSERT_TRUE(bus_->registerVirtualObject("/org/freedesktop/login1", &fake_));
        if (GetParam().screensaver) { ASSERT_TRUE(bus_->registerService("org.freedesktop.ScreenSaver")); }
        if (GetParam().login) { ASSERT_TRUE(bus_->registerService("org.freedesktop.login1")); }
    }
    // Drops the connection and its named registration before stopping the daemon underneath them.
    void TearDown() override {
        bus_.reset();
        QDBusConnection::disconnectFromBus("inhibitors");
        daemon_.stop();
    }

    // Runs fn on a worker while this thread serves the fake services.
    template <class Fn>
    auto on_worker(Fn fn) {
        // The power object's calls wait for replies that fake_ can only send from this thread's
        // event loop. So fn runs on a worker while run_events_until keeps the events moving until
        // done is set; result is read only after join.
        decltype(fn()) result{};
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = fn();
            done = true;
        });
        EXPECT_TRUE(quarvel::testing::run_events_until([&] { return done.load(); }));
        worker.join();
        return result;
    }

    TempDir dir_{"quarvel-bus"};
    quarvel::testing::PrivateBusDaemon daemon_;
    std::string address_;
    std::unique_ptr<QDBusConnection> bus_;
    FakeInhibitors fake_;
};

// Both addresses point to the one private daemon. A hold succeeds if either service is there, and
// a repeated hold asks for nothing new. Release sends UnInhibit with the cookie only where the
// screensaver took part, and closes the login descriptor. The screensaver flag always reads false,
// setting it changes nothing, and desktop values are not found.
TEST_P(SessionPowerTest, HoldsThroughTheInhibitorsAndLetsGo) {
    const InhibitCase& c = GetParam();
    auto power = platform::make_session_power({address_, address_});

    const std::uint32_t held = on_worker([&] { return power->set_thread_execution_state(platform::kEsHoldAwake); });
    EXPECT_EQ(held != 0, c.screensaver || c.login);
    EXPECT_EQ(fake_.calls(), c.hold_calls);
    // Held again: nothing new is asked for.
    (void)on_worker([&] { return power->set_thread_execution_state(platform::kEsHoldAwake); });
    EXPECT_EQ(fake_.calls(), c.hold_calls);
    if (c.login) { EXPECT_FALSE(fake_.inhibitors_closed()) << "the inhibitor must stay open while held"; }

    (void)on_worker([&] { return power->set_thread_execution_state(platform::kEsRelease); });
    std::vector<std::string> all = c.hold_calls;
    all.insert(all.end(), c.release_calls.begin(), c.release_calls.end());
    // The release calls need not have reached the fake when the release returns, so events are
    // processed until the expected count arrives.
    EXPECT_TRUE(quarvel::testing::run_events_until([&] { return fake_.calls().size() >= all.size(); }));
    EXPECT_EQ(fake_.calls(), all);
    EXPECT_TRUE(quarvel::testing::run_events_until([&] { return fake_.inhibitors_closed(); }));

    // The user's settings are neither read nor changed.
    EXPECT_EQ(*power->screensaver_active(), false);
    EXPECT_TRUE(power->set_screensaver_active(true).ok());
    EXPECT_EQ(*power->screensaver_active(), false);
    EXPECT_EQ(platform::windows_code(power->read_desktop_value("SCRNSAVE.EXE").error()),
              platform::kErrorFileNotFound);
}

// The exact texts recorded for the two Inhibit calls; the login manager is asked for idle:sleep in
// block mode.
const std::string kSaverInhibit =
    "org.freedesktop.ScreenSaver.Inhibit(quarvel,the monitoring agent keeps the screens awake)";
const std::string kLoginInhibit =
    "org.freedesktop.login1.Manager.Inhibit(idle:sleep,quarvel,the monitoring agent keeps the screens awake,block)";

// With neither service, the hold answers 0. With only the login manager, release needs no call at
// all, because closing the descriptor lets go.
INSTANTIATE_TEST_SUITE_P(
    Buses, SessionPowerTest,
    ::testing::Values(
        InhibitCase{"both", true, true, {kSaverInhibit, kLoginInhibit}, {"org.freedesktop.ScreenSaver.UnInhibit(42)"}},
        InhibitCase{"login_manager_only", false, true, {kLoginInhibit}, {}},
        InhibitCase{"screensaver_only", true, false, {kSaverInhibit}, {"org.freedesktop.ScreenSaver.UnInhibit(42)"}},
        InhibitCase{"neither_refuses", false, false, {}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarvel::desktop::awake
