/*
 * Tests for the desktop file watchers, from the pure parts to the real threads and the platform
 * watcher. The pure parts are the watch list built from a data root, the sending of pending files
 * through emit_file_changes, and the debounce in watch_loop. The watch_loop tests drive the loop
 * with a ScriptedSource that advances a FakeTime, so deadlines, timeouts and send times can be
 * asserted to the millisecond. Recorder sits in place of the real emitter and stamps each event
 * with an injectable clock. Later tests run start_watchers and stop_watchers against temporary
 * folders and exercise the inotify-backed platform watcher directly.
 */
#include "desktop/src/watchers.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include "core/files.h"
#include "platform/file_watch.h"
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Upper bound on every wait for a real thread, log line or notification in these tests; a wait
// that reaches it counts as a failure rather than a skip.
constexpr auto kPatience = std::chrono::seconds(10);

// ---- fixtures ----

using TempDir = quarvel::testing::TempDir;

using quarvel::testing::write_bytes;

using quarvel::testing::LogCapture;

// One emitted event as the Recorder saw it; `when` comes from the Recorder's clock, so under the
// WatchLoop fixture it is fake time measured from the start of the script.
struct Sent {
    std::string event;
    ordered_json payload;
    steady_clock::time_point when;
};

// An emitter that records what it is asked to send.
class Recorder {
public:
    // The clock is injectable so loop tests stamp events with FakeTime instead of the real steady
    // clock.
    explicit Recorder(std::function<steady_clock::time_point()> now = steady_clock::now) : now_(std::move(now)) {}

    // The returned emitter captures this Recorder by pointer, so the Recorder must outlive every
    // thread that may still call it. Each call appends under the lock, wakes wait_for and always
    // reports success.
    EventEmitter emitter() {
        return [this](const std::string& event, const ordered_json& payload) -> Result<void> {
            std::lock_guard guard(lock_);
            sent_.push_back({event, payload, now_()});
            changed_.notify_all();
            return {};
        };
    }

    // Returns a copy taken under the lock, so callers can read it while a watch thread keeps
    // appending.
    std::vector<Sent> sent() {
        std::lock_guard guard(lock_);
        return sent_;
    }

    // Every payload is expected to carry a string "file"; a payload without one makes get throw.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& s : sent()) out.push_back(s.payload["file"].get<std::string>());
        return out;
    }

    // Waits until at least `count` events were sent.
    bool wait_for(std::size_t count) {
        // The predicate form rechecks the count after every wakeup, so a notify that came before
        // the wait began is not missed; returns false once kPatience passes without enough events.
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kPatience, [&] { return sent_.size() >= count; });
    }

private:
    std::function<steady_clock::time_point()> now_;
    // Guards sent_ and is the mutex changed_ waits on.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Sent> sent_;
};

// ---- the watch list ----

TEST(WatchList, EntriesAndFoldersInOrder) {
    // The root is given with and without a trailing slash, and both spellings must yield the same
    // three paths.
    for (const fs::path& root : {fs::path("/data/Quarvel"), fs::path("/data/Quarvel/")}) {
        const auto list = watch_list(root);
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[0].file, WatchedFile::Config);
        EXPECT_EQ(list[0].path, "/data/Quarvel/config/config.json");
        EXPECT_EQ(list[1].file, WatchedFile::AppStates);
        EXPECT_EQ(list[1].path, "/data/Quarvel/tmp/app_states.json");
        EXPECT_EQ(list[2].file, WatchedFile::ServiceStatus);
        EXPECT_EQ(list[2].path, "/data/Quarvel/tmp/service_status.json");
        // The key stored with each entry must be exactly what core::path_key gives for its path.
        for (const auto& entry : list) EXPECT_EQ(entry.key, core::path_key(entry.path));
        // Two folders for three files: the two files under tmp share one folder, which is listed
        // once, after config.
        EXPECT_THAT(watched_folders(list), ElementsAre(fs::path("/data/Quarvel/config"), fs::path("/data/Quarvel/tmp")));
    }
}

TEST(EmitFileChanges, ThePageLearnsEachFileByItsNameAndPath) {
    Recorder recorder;
    // Every watched file starts pending, so one event per file is expected, in watch-list order.
    PendingSet pending(kWatchedFiles.begin(), kWatchedFiles.end());
    emit_file_changes(pending, watch_list("/data/Quarvel"), recorder.emitter(), {});
    using Told = std::pair<std::string, std::string>;
    std::vector<Told> told;
    for (const auto& sent : recorder.sent())
        told.emplace_back(sent.payload["file"].get<std::string>(), sent.payload["path"].get<std::string>());
    // Each payload names the file by a short name and gives its full path under the root.
    EXPECT_THAT(told, ElementsAre(Told("config", "/data/Quarvel/config/config.json"),
                                  Told("app_states", "/data/Quarvel/tmp/app_states.json"),
                                  Told("service_status", "/data/Quarvel/tmp/service_status.json")));
}

// ---- the loop, on a scripted source and a fake clock ----

struct FakeTime {
    // Starts at the steady clock's epoch, so `when - time_point{}` in the tests reads directly as
    // milliseconds since the script began.
    steady_clock::time_point now{};
    // The wall time lies 900 µs past a whole millisecond; payloads are expected to carry only the
    // whole milliseconds, 1700000000123.
    std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'123) +
                                               std::chrono::microseconds(900)};

    // Both lambdas capture this FakeTime by pointer, so it must outlive the loop that uses the
    // clock. The steady time comes first and the wall time second.
    WatchClock clock() {
        return {[this] { return now; }, [this] { return wall; }};
    }
};

// Plays a script: each step either delivers an event after some time or lets
// the requested timeout run out. Past the script's end the source is closed.
class ScriptedSource : public platform::FileWatchSource {
public:
    struct Step {
        // A step with an event answers after `after`; a step without one answers Timeout after the
        // full timeout.
        std::optional<platform::FileWatchEvent> event;  // nothing: the wait times out
        milliseconds after{0};
    };

    // The steps are copied into a deque so each call to next can take the front one cheaply.
    ScriptedSource(FakeTime& time, std::vector<Step> steps) : time_(time), steps_(steps.begin(), steps.end()) {}

    platform::FileWatchNext next(std::optional<std::chrono::nanoseconds> timeout) override {
        // Each wait's timeout is recorded before the step is taken, truncated to milliseconds, so
        // `timeouts` also lists the final wait that finds the script over.
        timeouts.push_back(timeout ? std::optional(std::chrono::duration_cast<milliseconds>(*timeout)) : std::nullopt);
        // An empty script answers Closed, which ends watch_loop; run() relies on this to return.
        if (steps_.empty()) return platform::FileWatchClosed{};
        Step step = std::move(steps_.front());
        steps_.pop_front();
        if (!step.event) {
            // A quiet step given no deadline means the loop would wait forever while idle, so the
            // script itself is wrong; throwing fails the test instead of hanging it.
            if (!timeout) throw std::logic_error("a wait without a deadline cannot time out");
            // Advancing by the whole timeout puts the fake clock exactly on the loop's deadline,
            // so the flush that follows happens at a known time.
            time_.now += *timeout;
            return platform::FileWatchTimeout{};
        }
        // An event step advances time by its own delay, whatever timeout was asked for.
        time_.now += step.after;
        return std::move(*step.event);
    }

    std::vector<std::optional<milliseconds>> timeouts;  // what each wait was given

private:
    // Held by reference, so the FakeTime must outlive the source.
    FakeTime& time_;
    std::deque<Step> steps_;
};

const fs::path kRoot = "/data/Quarvel";

// A Changed notification with one path under kRoot, arriving `after` the previous step.
ScriptedSource::Step change(const fs::path& relative, milliseconds after = milliseconds(0)) {
    return {platform::FileWatchEvent{platform::FileWatchEvent::Kind::Changed, {kRoot / relative}, {}}, after};
}
// A step that lets the requested timeout run out.
ScriptedSource::Step quiet() { return {std::nullopt, milliseconds(0)}; }

class WatchLoop : public ::testing::Test {
protected:
    // Runs the loop on this thread to its end: it returns once the script is exhausted and the
    // source answers Closed. The source stays in the fixture so tests can read its timeouts
    // afterwards.
    void run(std::vector<ScriptedSource::Step> steps) {
        source = std::make_unique<ScriptedSource>(time, std::move(steps));
        watch_loop(*source, watch_list(kRoot), recorder.emitter(), time.clock());
    }

    FakeTime time;
    // Events are stamped with fake time. `time` is declared before `recorder`, so it is built
    // before the recorder's clock can read it.
    Recorder recorder{[this] { return time.now; }};
    std::unique_ptr<ScriptedSource> source;
};

TEST_F(WatchLoop, SendsOnceTheQuietPeriodEnds) {
    // Trace: the idle wait has no deadline. The change at 0 ms sets the deadline to 120 ms. The
    // change at 30 ms moves it to 150 ms, so the next wait is again given 150 − 30 = 120 ms. The
    // quiet step lands on 150 ms, where the one event goes out. The last wait is idle again, has
    // no deadline and finds the script closed.
    run({change("tmp/app_states.json"), change("tmp/app_states.json", milliseconds(30)), quiet()});

    const auto sent = recorder.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "quarvel://file-changed");
    // The field order is file, path, at, and at is the fake wall time in whole milliseconds.
    EXPECT_EQ(sent[0].payload.dump(),
              R"({"file":"app_states","path":"/data/Quarvel/tmp/app_states.json","at":1700000000123})");
    EXPECT_EQ(sent[0].when - steady_clock::time_point{}, milliseconds(150));
    EXPECT_THAT(source->timeouts,
                ElementsAre(std::nullopt, milliseconds(120), milliseconds(120), std::nullopt));
}

TEST_F(WatchLoop, OtherFilesProlongOnlyAPendingChange) {
    // Idle: another file in a watched folder sets no deadline.
    // Pending: the same change moves the deadline.
    run({change("tmp/other.json"), change("tmp/service_status.json", milliseconds(10)),
         change("tmp/other.json", milliseconds(100)), quiet()});

    // Trace: other.json at 0 ms while idle leaves the next wait unbounded. service_status at 10 ms
    // sets the deadline to 130 ms, a wait of 120. other.json at 110 ms moves it to 230 ms, again a
    // wait of 120. The quiet step lands on 230 ms, where the single event is stamped.
    ASSERT_EQ(recorder.sent().size(), 1u);
    EXPECT_EQ(recorder.sent()[0].when - steady_clock::time_point{}, milliseconds(230));
    EXPECT_THAT(source->timeouts,
                ElementsAre(std::nullopt, std::nullopt, milliseconds(120), milliseconds(120), std::nullopt));
}

TEST_F(WatchLoop, FlushesEveryPendingFileInTableOrderWithOneTimestamp) {
    // Three changes at 0 ms arrive in reverse list order yet are flushed in list order. The second
    // app_states change comes after the first flush and starts a new pending round of its own.
    run({change("tmp/service_status.json"), change("tmp/app_states.json"), change("config/config.json"), quiet(),
         change("tmp/app_states.json"), quiet()});

    const auto sent = recorder.sent();
    EXPECT_THAT(recorder.files(), ElementsAre("config", "app_states", "service_status", "app_states"));
    // The fake wall clock never moves, so every payload carries 1700000000123 with the 900 µs
    // fraction dropped.
    for (const auto& s : sent) EXPECT_EQ(s.payload["at"], 1700000000123u);
}

TEST(WatchLoopMatching, MatchesPathsExactly) {
    struct Case {
        fs::path relative;
        std::vector<std::string> files;
    };
    // Only an exact match of folder and file name counts. A suffix, a different case in either
    // part, or a deeper subfolder sends nothing.
    const Case cases[] = {
        {"config/config.json", {"config"}},
        {"config/config.json.tmp", {}},
        {"config/Config.json", {}},  // paths compare case-sensitively here
        {"TMP/app_states.json", {}},
        {"tmp/sub/app_states.json", {}},
        {"tmp/service_status.json", {"service_status"}},
    };
    for (const auto& c : cases) {
        Recorder seen;
        FakeTime fresh;
        // The one-step script closes right after the change, and closing flushes what is pending,
        // so a match shows up without any quiet step.
        ScriptedSource script(fresh, {change(c.relative)});
        watch_loop(script, watch_list(kRoot), seen.emitter(), fresh.clock());
        EXPECT_EQ(seen.files(), c.files) << c.relative;
    }
}

TEST_F(WatchLoop, OverflowMarksEveryFileChanged) {
    // An Overflow event carries no paths and marks every watched file pending. One 120 ms deadline
    // then flushes all three in list order.
    run({{platform::FileWatchEvent{platform::FileWatchEvent::Kind::Overflow, {}, {}}, milliseconds(0)}, quiet()});

    EXPECT_THAT(recorder.files(), ElementsAre("config", "app_states", "service_status"));
    EXPECT_THAT(source->timeouts, ElementsAre(std::nullopt, milliseconds(120), std::nullopt));
}

TEST_F(WatchLoop, WatcherErrorIsLoggedAndKeepsWhatIsPending) {
    LogCapture logs;
    // Trace: the config change at 0 ms sets the deadline to 120 ms. The error at 100 ms is logged
    // as a warning but neither drops config nor moves the deadline, so the next wait gets the
    // remaining 20 ms. The quiet step then flushes at 120 ms.
    run({change("config/config.json"),
         {platform::FileWatchEvent{platform::FileWatchEvent::Kind::Error, {}, "queue gone"}, milliseconds(100)},
         quiet()});

    EXPECT_THAT(logs.lines(), ElementsAre("warning|quarvel_desktop_lib::watchers|quarvel file watcher error: queue gone"));
    EXPECT_THAT(recorder.files(), ElementsAre("config"));
    // The error does not move the deadline.
    EXPECT_THAT(source->timeouts, ElementsAre(std::nullopt, milliseconds(120), milliseconds(20), std::nullopt));
}

TEST_F(WatchLoop, ALostFolderIsLoggedAsAnErrorAndItsFilesAreSentWhenItIsBack) {
    using Kind = platform::FileWatchEvent::Kind;
    LogCapture logs;
    // Trace: losing tmp logs an error and marks both files in tmp pending, flushed at the first
    // quiet step. The restore 500 ms later marks them again. The plain change then sends only
    // app_states. config is never sent because it lives in the other folder.
    run({{platform::FileWatchEvent{Kind::Lost, {kRoot / "tmp"}, "the folder was removed"}, milliseconds(0)}, quiet(),
         {platform::FileWatchEvent{Kind::Restored, {kRoot / "tmp"}, {}}, milliseconds(500)}, quiet(),
         change("tmp/app_states.json", milliseconds(500)), quiet()});

    EXPECT_THAT(logs.lines(),
                ElementsAre("error|quarvel_desktop_lib::watchers|stopped watching /data/Quarvel/tmp: the folder was removed",
                            "info|quarvel_desktop_lib::watchers|watching /data/Quarvel/tmp again"));
    EXPECT_THAT(recorder.files(),
                ElementsAre("app_states", "service_status", "app_states", "service_status", "app_states"));
}

TEST_F(WatchLoop, ClosingSendsWhatIsPending) {
    // The script ends on a change with no quiet step; the Closed answer still flushes it.
    run({change("tmp/app_states.json")});
    EXPECT_THAT(recorder.files(), ElementsAre("app_states"));
}

// ---- sending ----

TEST(EmitFileChanges, AFailedSendIsLoggedAndTheOthersGoOut) {
    LogCapture logs;
    std::vector<std::string> sent;
    // config fails with a returned error and app_states with a thrown exception; only
    // service_status succeeds. Both failures are logged as warnings, and neither stops the sends
    // after it.
    EventEmitter emit = [&](const std::string&, const ordered_json& payload) -> Result<void> {
        const auto file = payload["file"].get<std::string>();
        if (file == "config") return Error::reason("no page");
        if (file == "app_states") throw std::runtime_error("bridge gone");
        sent.push_back(file);
        return {};
    };
    FakeTime time;
    // Inserted in reverse, yet the log lines show config is tried before app_states, in watch-list
    // order.
    PendingSet pending = {WatchedFile::ServiceStatus, WatchedFile::AppStates, WatchedFile::Config};
    emit_file_changes(pending, watch_list(kRoot), emit, time.clock());

    // Every file leaves the pending set, failed sends included, so a failure is not retried at a
    // later flush.
    EXPECT_THAT(pending, IsEmpty());
    EXPECT_THAT(sent, ElementsAre("service_status"));
    EXPECT_THAT(logs.lines(), ElementsAre("warning|quarvel_desktop_lib|could not emit a file-changed event: no page",
                                          "warning|quarvel_desktop_lib|could not emit a file-changed event: bridge gone"));
}

TEST(EmitFileChanges, AtIsWholeMillisecondsAndZeroBefore1970) {
    struct Case {
        std::chrono::system_clock::time_point wall;
        std::uint64_t at;
    };
    using std::chrono::system_clock;
    // Cases: 1999 µs after the epoch truncates to 1 ms; the epoch itself gives 0; an hour before
    // the epoch would be negative and is reported as 0.
    const Case cases[] = {
        {system_clock::time_point{} + std::chrono::microseconds(1'999), 1},
        {system_clock::time_point{}, 0},
        {system_clock::time_point{} - std::chrono::hours(1), 0},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        PendingSet pending = {WatchedFile::Config};
        // The steady clock is real here; only the wall clock feeds at.
        emit_file_changes(pending, watch_list(kRoot), recorder.emitter(),
                          {steady_clock::now, [&] { return c.wall; }});
        ASSERT_EQ(recorder.sent().size(), 1u);
        EXPECT_EQ(recorder.sent()[0].payload["at"], c.at);
    }
}

// ---- the real watch ----

class Watchers : public ::testing::Test {
protected:
    void SetUp() override {
        // Both watched folders exist before the watch starts; MissingFoldersAreCreatedAndWatched
        // covers a root where they do not.
        fs::create_directories(root() / "config");
        fs::create_directories(root() / "tmp");
    }
    void TearDown() override {
        // Runs even when the test has already stopped the watch or never started one; a repeated
        // stop finds nothing to do. join_all must report nothing left within kPatience.
        stop_watchers(state);
        EXPECT_THAT(threads->join_all(steady_clock::now() + kPatience), IsEmpty());
    }

    const fs::path& root() const { return dir.path(); }

    void start() {
        // The watch runs on the fixture's thread registry. A failed start shows its error text
        // before the assertion ends the test.
        auto started = start_watchers(root(), recorder.emitter(), *threads);
        ASSERT_TRUE(started.ok()) << started.error().text;
        // The handle moves into state so that stop() and TearDown can end it.
        state.handle.emplace(std::move(started).value());
    }

    // Stops the watch; everything pending has been sent when it returns.
    std::vector<Sent> stop() {
        // Blocks until the watch thread has flushed and ended, so the copy taken next is final.
        stop_watchers(state);
        return recorder.sent();
    }

    TempDir dir;
    Recorder recorder;
    WatcherState state;
    std::shared_ptr<platform::BackgroundThreads> threads = platform::BackgroundThreads::create({});
};

TEST_F(Watchers, OneWriteGivesOneEventAfterTheQuietPeriod) {
    start();
    const auto before = steady_clock::now();
    const auto wall_before = std::chrono::system_clock::now();
    // Written only after the watch starts, so this write's notification is the only one.
    write_bytes(root() / "tmp/app_states.json", R"({"a":1})");

    ASSERT_TRUE(recorder.wait_for(1));
    const auto sent = stop();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "quarvel://file-changed");
    const auto& payload = sent[0].payload;
    // The payload is compared with its exact field order. at is copied from the payload itself
    // because it depends on the real clock, and it is checked separately below.
    EXPECT_EQ(payload.dump(), ordered_json({{"file", "app_states"},
                                            {"path", (root() / "tmp/app_states.json").string()},
                                            {"at", payload["at"]}})
                                  .dump());
    ASSERT_TRUE(payload["at"].is_number_unsigned());
    EXPECT_GE(payload["at"].get<std::uint64_t>(),
              std::chrono::duration_cast<milliseconds>(wall_before.time_since_epoch()).count());
    // The event is held back for at least the quiet period after the write began.
    EXPECT_GE(sent[0].when - before, kQuietPeriod);
}

TEST_F(Watchers, TwoFilesWithinTheQuietPeriodShareOneFlush) {
    // A busy machine may not make both writes within one quiet period: such a round proves
    // nothing and is made again on a fresh watch, a few times.
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        Recorder round_recorder;
        WatcherState round_state;
        auto started = start_watchers(root(), round_recorder.emitter(), *threads);
        ASSERT_TRUE(started.ok()) << started.error().text;
        round_state.handle.emplace(std::move(started).value());

        const auto first = steady_clock::now();
        write_bytes(root() / "tmp/service_status.json", "{}");
        write_bytes(root() / "config/config.json", "{}");
        // The gap spans both writes; under 100 ms they fall well inside one 120 ms quiet period.
        const auto gap = steady_clock::now() - first;

        const bool arrived = round_recorder.wait_for(2);
        // Stopped before the assertion, so a failed round leaves no thread running for TearDown.
        stop_watchers(round_state);  // everything pending has been sent
        ASSERT_TRUE(arrived);
        const auto sent = round_recorder.sent();
        // A slow round proves nothing about sharing a flush and is discarded.
        if (gap >= milliseconds(100)) continue;
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].payload["file"], "config");
        EXPECT_EQ(sent[1].payload["file"], "service_status");
        // One flush gives both files the same at, and config comes before service_status by list
        // order, not by write order.
        EXPECT_EQ(sent[0].payload["at"], sent[1].payload["at"]);
        return;
    }
    FAIL() << "the two writes were never within one quiet period in " << kRounds << " rounds";
}

TEST_F(Watchers, WritesEvery50msHoldTheEventBack) {
    // A busy machine may stall between two writes for longer than the quiet period, which
    // rightly lets an event out: such a round proves nothing and is made again on a fresh
    // watch; a machine that stalls in every round fails the test.
    constexpr int kRounds = 5;
    const auto path = root() / "tmp/service_status.json";
    for (int round = 1; round <= kRounds; ++round) {
        Recorder round_recorder;
        WatcherState round_state;
        auto started_watch = start_watchers(root(), round_recorder.emitter(), *threads);
        ASSERT_TRUE(started_watch.ok()) << started_watch.error().text;
        round_state.handle.emplace(std::move(started_watch).value());

        auto last_start = steady_clock::now();
        milliseconds longest_gap{0};
        // Ten writes 50 ms apart keep restarting the quiet period, so no event should go out until
        // the last write is followed by a full quiet period.
        for (int i = 0; i < 10; ++i) {
            const auto started = steady_clock::now();
            write_bytes(path, fmt::format(R"({{"n":{}}})", i));
            // Each gap runs from the start of the previous write to the end of this one, so it
            // covers the 50 ms sleep plus both writes' time.
            if (i > 0)
                longest_gap = std::max(longest_gap,
                                       std::chrono::duration_cast<milliseconds>(steady_clock::now() - last_start));
            last_start = started;
            std::this_thread::sleep_for(milliseconds(50));
        }
        // Events already sent while writing; a held-back event leaves this at 0.
        const auto during = round_recorder.sent().size();

        const bool arrived = round_recorder.wait_for(1);
        stop_watchers(round_state);  // everything pending has been sent
        ASSERT_TRUE(arrived);
        const auto sent = round_recorder.sent();
        // A gap of 110 ms or more comes close to the 120 ms quiet period and could rightly have
        // let an event out.
        if (longest_gap >= milliseconds(110)) continue;
        EXPECT_EQ(during, 0u);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload["file"], "service_status");
        // last_start holds the start of the final write, so the event must come a quiet period
        // after it.
        EXPECT_GE(sent[0].when - last_start, kQuietPeriod);
        return;
    }
    FAIL() << "the writes stalled for longer than the quiet period in all " << kRounds << " rounds";
}

TEST_F(Watchers, OtherFilesAndSubfoldersChangeNothing) {
    // The subfolder exists before the start, so a write under it lands in a folder that is not
    // watched.
    fs::create_directories(root() / "tmp/sub");
    start();
    write_bytes(root() / "tmp/other.json", "{}");
    write_bytes(root() / "tmp/sub/app_states.json", "{}");
    // Named like a watched file but placed directly under the root rather than under config.
    write_bytes(root() / "config.json", "{}");
    fs::rename(root() / "tmp/other.json", root() / "tmp/renamed.json");
    fs::remove(root() / "tmp/renamed.json");
    // The marker: a watched file written after them, whose event comes after theirs.
    write_bytes(root() / "tmp/service_status.json", "{}");

    // Exactly one event, for the marker, means none of the five earlier changes counted.
    ASSERT_TRUE(recorder.wait_for(1));
    const auto sent = stop();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["file"], "service_status");
}

TEST_F(Watchers, AFileReplacedByRenameIsSeen) {
    // The file exists beforehand, so the change is a rename onto an existing name. The temporary
    // name itself matches nothing.
    write_bytes(root() / "config/config.json", "{}");
    start();
    write_bytes(root() / "config/config.json.tmp", R"({"site":"x"})");
    fs::rename(root() / "config/config.json.tmp", root() / "config/config.json");

    ASSERT_TRUE(recorder.wait_for(1));
    const auto sent = stop();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["file"], "config");
}

TEST_F(Watchers, RemovalAndMovingAwayCount) {
    write_bytes(root() / "tmp/app_states.json", "{}");
    write_bytes(root() / "tmp/service_status.json", "{}");
    start();
    // Deleting one watched file and renaming the other away both count as changes to the watched
    // names.
    fs::remove(root() / "tmp/app_states.json");
    fs::rename(root() / "tmp/service_status.json", root() / "tmp/service_status.old");

    ASSERT_TRUE(recorder.wait_for(2));
    stop();
    EXPECT_THAT(recorder.files(), ElementsAre("app_states", "service_status"));
}

TEST_F(Watchers, MissingFoldersAreCreatedAndWatched) {
    // Two levels that do not exist yet.
    const fs::path fresh = root() / "fresh" / "Quarvel";
    auto started = start_watchers(fresh, recorder.emitter(), *threads);
    ASSERT_TRUE(started.ok()) << started.error().text;
    state.handle.emplace(std::move(started).value());
    // start_watchers creates the missing folders before watching them.
    EXPECT_TRUE(fs::is_directory(fresh / "config"));
    EXPECT_TRUE(fs::is_directory(fresh / "tmp"));

    write_bytes(fresh / "config/config.json", "{}");
    ASSERT_TRUE(recorder.wait_for(1));
    const auto sent = stop();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["path"], (fresh / "config/config.json").string());
}

TEST_F(Watchers, AChangePendingAtExitIsStillSent) {
    start();
    write_bytes(root() / "tmp/app_states.json", "{}");
    // Stopped right after the write, before any quiet period can have passed, so only the flush at
    // exit can have sent it.
    const auto sent = stop();

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["file"], "app_states");
    // stop_watchers leaves the handle empty.
    EXPECT_FALSE(state.handle.has_value());
    stop_watchers(state);  // a second exit step finds nothing to do
    EXPECT_EQ(recorder.sent().size(), 1u);
}

TEST_F(Watchers, ARemovedFolderIsLoggedAsAnError) {
    LogCapture logs;
    start();
    fs::remove_all(root() / "config");
    // The error is logged on the watch thread, so the test waits for the line instead of reading
    // the log at once.
    EXPECT_TRUE(logs.wait_for_line("error|quarvel_desktop_lib::watchers|stopped watching " +
                                   (root() / "config").string() + ": the folder was removed"));
}

// Waits until an event for `file` has been sent at or after `since`.
bool wait_for_event(Recorder& recorder, std::string_view file, steady_clock::time_point since) {
    // Polls every 10 ms up to kPatience. Only events stamped at or after `since` count, so events
    // from before the folder came back cannot satisfy it.
    const auto until = steady_clock::now() + kPatience;
    while (steady_clock::now() < until) {
        for (const auto& s : recorder.sent())
            if (s.when >= since && s.payload["file"] == file) return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

TEST_F(Watchers, AFolderThatComesBackIsWatchedAgainAndItsFileSent) {
    struct Case {
        const char* what;
        fs::path folder;       // relative to the data root
        fs::path file;         // relative to the data root
        const char* sent;      // the file's event
        std::function<void(const fs::path& root)> take_away;
    } cases[] = {
        {"removed", "tmp", "tmp/app_states.json", "app_states",
         [](const fs::path& r) { fs::remove_all(r / "tmp"); }},
        {"moved away", "config", "config/config.json", "config",
         [](const fs::path& r) { fs::rename(r / "config", r / "config.old"); }},
        {"the whole data root removed", "tmp", "tmp/service_status.json", "service_status",
         [](const fs::path& r) { fs::remove_all(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own data root under root(), so the third case's remove_all takes away
        // only its own folders.
        const fs::path data = root() / "case" / c.what;
        fs::create_directories(data / "config");
        fs::create_directories(data / "tmp");
        LogCapture logs;
        Recorder seen;
        auto started = start_watchers(data, seen.emitter(), *threads);
        ASSERT_TRUE(started.ok()) << started.error().text;
        // Kept local and stopped at the end of each case, apart from the fixture's state.
        WatcherHandle handle = std::move(started).value();

        c.take_away(data);
        // Only the part up to ": " is matched, because the reason differs between removing and
        // moving away.
        ASSERT_TRUE(logs.wait_for_line("error|quarvel_desktop_lib::watchers|stopped watching " +
                                       (data / c.folder).string() + ": "));

        // Taken before the folder is recreated, so the event for the restored file counts.
        const auto back = steady_clock::now();
        fs::create_directories(data / c.folder);
        write_bytes(data / c.file, R"({"back":true})");
        ASSERT_TRUE(logs.wait_for_line("info|quarvel_desktop_lib::watchers|watching " + (data / c.folder).string() +
                                       " again"));
        EXPECT_TRUE(wait_for_event(seen, c.sent, back));

        // The folder is watched again: a later write is seen too. The events
        // of the return are out once the watch has been quiet for a while.
        std::size_t count = seen.sent().size();
        // Waits until a sleep of three quiet periods sees no new events, so the return's events
        // are out and the later write cannot be merged into them. kPatience caps the wait.
        for (auto deadline = steady_clock::now() + kPatience; steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(kQuietPeriod * 3);
            if (seen.sent().size() == count) break;
            count = seen.sent().size();
        }
        const auto later = steady_clock::now();
        write_bytes(data / c.file, R"({"later":true})");
        EXPECT_TRUE(wait_for_event(seen, c.sent, later));
        handle.stop();
    }
}

TEST_F(Watchers, AFailedWatchThreadIsLoggedAsAnError) {
    // A watcher whose notifications cannot be read.
    class Broken final : public platform::FileWatcher {
    public:
        Result<void> watch_folder(const fs::path&) override { return {}; }
        void release() override {}
        // Every wait throws, so the watch thread ends on its first call.
        platform::FileWatchNext next(std::optional<std::chrono::nanoseconds>) override {
            throw std::runtime_error("the notification queue is gone");
        }
    };
    LogCapture logs;
    WatcherEnv env;
    // open_watcher replaces the platform watcher for this start only.
    env.open_watcher = [] { return platform::FileWatcherResult(std::make_unique<Broken>()); };
    auto started = start_watchers(root(), recorder.emitter(), *threads, env);
    ASSERT_TRUE(started.ok()) << started.error().text;
    state.handle.emplace(std::move(started).value());

    EXPECT_TRUE(logs.wait_for_line(
        "error|quarvel_desktop_lib::watchers|the file watch stopped: the notification queue is gone"));
    // The thread ended by the exception is still registered and must be joined.
    stop_watchers(state);  // the ended thread is joined as usual
}

TEST_F(Watchers, AFolderThatCannotBeWatchedFailsTheStart) {
    LogCapture logs;
    fs::remove(root() / "tmp");
    // tmp becomes a regular file, so making it a folder fails with not_a_directory.
    write_bytes(root() / "tmp", "not a folder");

    auto started = start_watchers(root(), recorder.emitter(), *threads);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text,
              (root() / "tmp").string() + ": " + core::io_error_text(std::make_error_code(std::errc::not_a_directory)));
    // The failure is also logged as a warning naming the path.
    EXPECT_THAT(logs.lines(), ElementsAre(StartsWith("warning|quarvel_desktop_lib::watchers|could not create " +
                                                     (root() / "tmp").string() + " for watching: ")));
}

TEST_F(Watchers, AWatcherThatCannotBeOpenedFailsTheStartBeforeAnyFolderIsMade) {
    WatcherEnv env;
    // Opening fails as if the process had run out of file descriptors.
    env.open_watcher = [] { return platform::FileWatcherResult(Error::os(EMFILE)); };
    const fs::path fresh = root() / "fresh";

    auto started = start_watchers(fresh, recorder.emitter(), *threads, env);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text, core::io_error_text(std::make_error_code(std::errc::too_many_files_open)));
    // The watcher is opened before any folder is made, so a failed open leaves no folder behind.
    EXPECT_FALSE(fs::exists(fresh));
}

// The names of this process's threads, as the system keeps them.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    // Linux keeps one entry per thread here, with its name in comm; getline drops the trailing
    // newline.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names.push_back(name);
    }
    return names;
}

// The watch is one of the program's threads: it runs among them under its
// name, a stop waits for it only as long as asked, the threads asked to stop
// end it, and threads that take no more fail the start.
TEST_F(Watchers, TheWatchIsOneOfTheProgramsThreads) {
    // A watcher whose wait goes on, released or not, until the test lets it go.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        // Guarded by lock; changed wakes the stuck wait once it turns true.
        bool open = false;
    };
    class Stuck final : public platform::FileWatcher {
    public:
        explicit Stuck(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        Result<void> watch_folder(const fs::path&) override { return {}; }
        void release() override {}
        // Blocks until the gate opens, ignoring both the timeout and release, then answers Closed.
        platform::FileWatchNext next(std::optional<std::chrono::nanoseconds>) override {
            std::unique_lock guard(gate_->lock);
            gate_->changed.wait(guard, [&] { return gate_->open; });
            return platform::FileWatchClosed{};
        }

    private:
        std::shared_ptr<Gate> gate_;
    };
    auto gate = std::make_shared<Gate>();
    WatcherEnv env;
    env.open_watcher = [gate] { return platform::FileWatcherResult(std::make_unique<Stuck>(gate)); };
    auto stuck = start_watchers(root(), recorder.emitter(), *threads, env);
    ASSERT_TRUE(stuck.ok()) << stuck.error().text;
    // The watch is counted among the registry's running threads as soon as the start returns.
    EXPECT_EQ(threads->running(), 1u);
    // The system keeps 15 bytes of the name, which the thread sets as it begins.
    const auto named = [] {
        const auto names = thread_names();
        return std::find(names.begin(), names.end(), "quarvel-watcher") != names.end();
    };
    // Polled every 10 ms up to kPatience. "quarvel-watcher" is exactly 15 characters, so it fits
    // whole.
    for (const auto until = steady_clock::now() + kPatience; !named() && steady_clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(named());
    WatcherHandle handle = std::move(stuck).value();
    // With a 50 ms limit the stop gives up on the stuck thread and returns false.
    EXPECT_FALSE(handle.stop(milliseconds(50)));
    {
        std::lock_guard guard(gate->lock);
        // Opening the gate lets the stuck thread answer Closed and end; TearDown's join_all then
        // joins it.
        gate->open = true;
    }
    gate->changed.notify_all();

    // The program's threads asked to stop end a running watch, after what is pending has been sent.
    auto program = platform::BackgroundThreads::create({});
    // A second registry stands in for the program's threads as they are being asked to stop.
    auto running = start_watchers(root(), recorder.emitter(), *program);
    ASSERT_TRUE(running.ok()) << running.error().text;
    WatcherHandle watch = std::move(running).value();
    write_bytes(root() / "tmp/app_states.json", "{}");
    // join_all asks the threads to stop and waits; the watch flushes the pending app_states write
    // before it ends, so nothing is left unjoined.
    EXPECT_THAT(program->join_all(steady_clock::now() + kPatience), IsEmpty());
    // The thread has already ended, so even a zero limit reports a completed stop.
    EXPECT_TRUE(watch.stop(milliseconds(0)));
    ASSERT_EQ(recorder.sent().size(), 1u);
    EXPECT_EQ(recorder.sent()[0].payload["file"], "app_states");

    // Threads that take no more fail the start, and no watch is left.
    auto refused = start_watchers(root(), recorder.emitter(), *program);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "the program is ending: quarvel-watchers was not started");
    EXPECT_EQ(program->running(), 0u);
}

// ---- the platform watcher ----

TEST(FileWatcher, AFullQueueIsReportedAsOverflow) {
    std::size_t limit = 0;
    // A value that cannot be read leaves limit at 0, and the assertion below then fails.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // The test fills the queue: a limit it cannot read or fill fails it, never skips it.
    ASSERT_TRUE(limit > 0 && limit <= 100'000)
        << "the inotify queue limit (/proc/sys/fs/inotify/max_queued_events) is " << limit
        << "; this test needs one between 1 and 100000";

    TempDir dir;
    auto opened = platform::open_file_watcher();
    ASSERT_TRUE(opened.ok());
    auto& watcher = **opened;
    ASSERT_TRUE(watcher.watch_folder(dir.path()).ok());
    // Each creation queues at least one notification; nothing reads them yet.
    for (std::size_t i = 0; i <= limit; ++i) write_bytes(dir.path() / std::to_string(i), "");

    // limit + 1 files, each queuing at least one notification, exceed the queue by at least one.
    // The queue is drained with a zero timeout, and the loop ends at the first answer that is not
    // an event.
    bool overflow = false;
    for (;;) {
        auto next = watcher.next(std::chrono::nanoseconds(0));
        auto* event = std::get_if<platform::FileWatchEvent>(&next);
        if (!event) break;
        if (event->kind == platform::FileWatchEvent::Kind::Overflow) overflow = true;
    }
    EXPECT_TRUE(overflow);
}

TEST(FileWatcher, ReleaseWakesABlockedWaitAfterHandingOutWhatWasNoticed) {
    TempDir dir;
    auto opened = platform::open_file_watcher();
    ASSERT_TRUE(opened.ok());
    auto& watcher = **opened;
    ASSERT_TRUE(watcher.watch_folder(dir.path()).ok());

    // A wait without a limit returns once released.
    std::thread releaser([&] {
        // The sleep gives the main thread time to block in next before the write and the release.
        std::this_thread::sleep_for(milliseconds(50));
        write_bytes(dir.path() / "a.json", "");
        // Released after the write, so the write's notification is handed out before Closed.
        watcher.release();
    });
    std::vector<fs::path> paths;
    for (;;) {
        auto next = watcher.next(std::nullopt);
        // Closed ends the loop; any other non-event answer fails the assertion below.
        if (std::holds_alternative<platform::FileWatchClosed>(next)) break;
        auto* event = std::get_if<platform::FileWatchEvent>(&next);
        ASSERT_NE(event, nullptr);
        for (const auto& p : event->paths) paths.push_back(p);
    }
    releaser.join();
    ASSERT_FALSE(paths.empty());
    // Every reported path must be the one written file.
    for (const auto& p : paths) EXPECT_EQ(p, dir.path() / "a.json");
    // Once closed, a later wait returns Closed again instead of blocking.
    EXPECT_TRUE(std::holds_alternative<platform::FileWatchClosed>(watcher.next(std::nullopt)));
}

TEST(FileWatcher, AFolderThatGoesAwayIsReportedAndWatchedAgainWhenItIsBack) {
    using Kind = platform::FileWatchEvent::Kind;
    struct Case {
        const char* what;
        fs::path watched;  // relative to the temporary folder
        std::function<void(const fs::path& base)> take_away;
        const char* how;
    } cases[] = {
        {"removed", "a/b", [](const fs::path& base) { fs::remove(base / "a/b"); }, "the folder was removed"},
        {"moved away", "a/b", [](const fs::path& base) { fs::rename(base / "a/b", base / "a/c"); },
         "the folder was moved away"},
        {"its parent removed too", "a/b", [](const fs::path& base) { fs::remove_all(base / "a"); },
         "the folder was removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Two levels deep, so one case can remove the parent as well.
        const fs::path folder = dir.path() / c.watched;
        fs::create_directories(folder);
        auto opened = platform::open_file_watcher();
        ASSERT_TRUE(opened.ok());
        auto& watcher = **opened;
        ASSERT_TRUE(watcher.watch_folder(folder).ok());

        // The next notification of a kind; the others are kept in `skipped`.
        std::vector<platform::FileWatchEvent> skipped;
        // Each wait is given kPatience, and the whole search is capped at kPatience. Events of
        // other kinds are kept in `skipped`, while timeouts and other answers just loop.
        const auto next_of = [&](Kind kind) -> std::optional<platform::FileWatchEvent> {
            const auto until = steady_clock::now() + kPatience;
            while (steady_clock::now() < until) {
                auto next = watcher.next(kPatience);
                auto* event = std::get_if<platform::FileWatchEvent>(&next);
                if (event && event->kind == kind) return *event;
                if (event) skipped.push_back(*event);
            }
            return std::nullopt;
        };

        // Removes or moves the folder while the watcher is waiting.
        c.take_away(dir.path());
        auto lost = next_of(Kind::Lost);
        ASSERT_TRUE(lost);
        // The Lost event names the watched folder and gives the reason as its error text.
        EXPECT_THAT(lost->paths, ElementsAre(folder));
        EXPECT_EQ(lost->error, c.how);
        // What happens at the old place is not reported.
        if (fs::exists(dir.path() / "a/c")) write_bytes(dir.path() / "a/c/stray.json", "");

        // Recreating the folder at its watched path is what brings Restored.
        fs::create_directories(folder);
        auto restored = next_of(Kind::Restored);
        ASSERT_TRUE(restored);
        EXPECT_THAT(restored->paths, ElementsAre(folder));

        // A write in the recreated folder must come back as Changed with its full path, showing
        // the watch was set up again.
        write_bytes(folder / "app_states.json", "{}");
        auto changed = next_of(Kind::Changed);
        ASSERT_TRUE(changed);
        EXPECT_THAT(changed->paths, ElementsAre(folder / "app_states.json"));
        // stray.json in the moved-away folder must never appear, even among events of other kinds.
        for (const auto& event : skipped)
            for (const auto& path : event.paths) EXPECT_NE(path.filename(), "stray.json");
        // Each case releases its watcher before the next case opens a new one.
        watcher.release();
    }
}

}  // namespace
}  // namespace quarvel::desktop
