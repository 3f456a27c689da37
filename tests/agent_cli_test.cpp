/*
 * Tests the agent runs that start_agent_run launches, cancel_agent_run ends and kill_agent_runs
 * clears. Each fixture builds a data root holding python/python.exe, a shell script that runs
 * python3, and the fixture helper copied in as agent/src/configure_site.py; the helper's behaviour
 * comes from the file named behaviour, so it must be written before a run starts. AgentHost sends
 * every event through the EventRecorder, and tests block on it until a run's exit event arrives.
 * TearDown joins the shared background threads so readers and reapers finish before the recorder
 * goes. The last two tests feed AgentLineBuffer directly to check how it splits, validates and
 * cuts lines.
 */
#include "desktop/src/agent_cli.h"
#include "desktop/src/feedback.h"
#include "fakes/log_capture.h"
#include "fakes/test_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Every event sent to the pages, in the order sent.
class EventRecorder {
public:
    // A page slow to take each event.
    std::chrono::microseconds pace{0};

    // Records each event under one mutex and wakes every waiter. It always returns success, so the
    // host never sees a delivery fail.
    Result<void> emit(const std::string& event, const ordered_json& payload) {
        // The sleep comes before the lock, so a slow page delays the sender without blocking tests
        // that are reading the record.
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        std::lock_guard lock(mutex_);
        events_.push_back({{"event", event}, {"payload", payload}});
        // The run id of each exit event is kept in a set, so until_exit can wake on it without
        // rescanning every event.
        if (payload["stream"] == "exit") exited_.insert(payload["run"].get<std::string>());
        changed_.notify_all();
        return {};
    }

    // The payloads of one run, once its exit has been sent.
    std::vector<ordered_json> until_exit(const std::string& run) {
        std::unique_lock lock(mutex_);
        // Gives a run 60 s to exit. A run that never exits fails the test, but its events so far
        // are still returned.
        const bool ended = changed_.wait_for(lock, 60s, [&] { return exited_.contains(run); });
        EXPECT_TRUE(ended) << run << " sent no exit";
        return of_run_locked(run);
    }

    bool wait_for_line(const std::string& run, const std::string& line) {
        std::unique_lock lock(mutex_);
        // The predicate rescans all events on each wake-up. The result is false if the line has
        // not appeared after 30 s.
        return changed_.wait_for(lock, 30s, [&] {
            for (const auto& e : events_)
                if (e["payload"]["run"] == run && e["payload"]["line"] == line) return true;
            return false;
        });
    }

    // A snapshot of the run's payloads that does not wait for anything, used to prove that nothing
    // was sent.
    std::vector<ordered_json> of_run(const std::string& run) {
        std::lock_guard lock(mutex_);
        return of_run_locked(run);
    }

private:
    std::vector<ordered_json> of_run_locked(const std::string& run) {
        std::vector<ordered_json> out;
        for (const auto& e : events_) {
            EXPECT_EQ(e["event"], "quarvel://agent-cli");
            if (e["payload"]["run"] == run) out.push_back(e["payload"]);
        }
        return out;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ordered_json> events_;
    std::set<std::string> exited_;
};

// Exit events have stream "exit" and a null line, so asking for "stdout" or "stderr" never
// includes them.
std::vector<std::string> lines_of(const std::vector<ordered_json>& events, const std::string& stream) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e["stream"] == stream) out.push_back(e["line"].get<std::string>());
    return out;
}

// The python.exe shell script must be executable for the launcher to run it. The chmod result is
// not checked.
void make_executable(const fs::path& path) { ::chmod(path.c_str(), 0755); }

// The /proc folders of the processes whose ids the helpers left as ROOT/<prefix><pid>.
std::vector<fs::path> procs_named(const fs::path& root, const std::string& prefix) {
    // For example, a marker named child-4242 under root maps to /proc/4242.
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with(prefix))
            out.push_back(fs::path("/proc") / entry.path().filename().string().substr(prefix.size()));
    return out;
}

// Whether the process has ended (gone, or a zombie nobody has collected yet).
bool ended(const fs::path& proc) {
    // A missing /proc entry means the process has been reaped. An empty stat read means it
    // vanished while being read. A state field of Z after the parenthesised name means a zombie.
    if (!fs::exists(proc)) return true;
    const std::string stat = testing::read_bytes(proc / "stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

bool all_end_within(const std::vector<fs::path>& procs, std::chrono::seconds limit) {
    // Polls every 10 ms until every process has ended or the limit passes.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::all_of(procs.begin(), procs.end(), ended)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// A data root with the interpreter and a helper script whose behaviour the
// test chooses.
class AgentCliTest : public ::testing::Test {
protected:
    // Builds the data root fresh for each test inside its own temporary folder, then makes the
    // host and the run table over it.
    void SetUp() override {
        root = dir.path() / "data root";  // a space: arguments never pass through a shell
        fs::create_directories(root / "python");
        fs::create_directories(root / "agent" / "src");
        // The script passes every argument on to python3 unchanged, so the helper runs under the
        // system interpreter from the path the host expects for the bundled one.
        testing::write_bytes(root / "python" / "python.exe", "#!/bin/sh\nexec python3 \"$@\"\n");
        make_executable(root / "python" / "python.exe");
        fs::copy_file(fs::path(QUARVEL_SOURCE_DIR) / "tests/fixtures/agent_helper.py",
                      root / "agent" / "src" / "configure_site.py");
        // Tests that never call behave get "echo". Going by the tests' expectations, that helper
        // reports its argv, cwd, stdin and extra descriptors as one JSON line and exits with code
        // 3.
        behave("echo");
        // The host gets the recorder's emit as its event sink, the real process launcher, the data
        // root, and the shared thread set that its readers and reapers run on.
        host = std::make_shared<AgentHost>(
            [this](const std::string& event, const ordered_json& payload) { return events.emit(event, payload); },
            platform::system_process_launcher(), [this] { return root; }, threads);
        runs = std::make_shared<AgentRuns>(host);
    }

    // The helper reads this file when it starts, so a change affects only runs started afterwards.
    void behave(const std::string& what) { testing::write_bytes(root / "behaviour", what); }

    // On failure the test is marked failed and an empty run id is returned, so later waits fail
    // instead of crashing.
    std::string start(const std::string& mode, std::optional<ordered_json> payload = std::nullopt,
                      std::optional<std::string> server = std::nullopt) {
        auto run = start_agent_run(runs, mode, payload, server);
        EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().text);
        return run.ok() ? *run : std::string();
    }

    testing::TempDir dir{"quarvel-agent-cli"};
    fs::path root;
    // Allows 10 s from now and expects join_all to return an empty list.
    void TearDown() override {
        // The readers and reapers end before what they send to goes.
        EXPECT_EQ(threads->join_all(std::chrono::steady_clock::now() + 10s), std::vector<std::string>{});
    }

    // Declared before host and runs, so it is destroyed after them and outlives the emit lambda
    // that the host holds.
    EventRecorder events;
    std::shared_ptr<platform::BackgroundThreads> threads = platform::BackgroundThreads::create({});
    std::shared_ptr<AgentHost> host;
    std::shared_ptr<AgentRuns> runs;
};

// Checks that a mode name which is not known is refused before a run number is taken. Refusals for
// a wrong server or payload come later and use up a number.
TEST_F(AgentCliTest, RefusedStartsGiveTheirTextAndOnlyLateChecksUseARunNumber) {
    struct Case {
        std::string mode;
        std::optional<ordered_json> payload;
        std::optional<std::string> server;
        std::string text;
        bool takes_number;
    };
    // Mode and server names are matched exactly: "Join" and "Prod" are refused, and so is any text
    // carrying shell syntax or an option.
    const std::vector<Case> cases = {
        {"Join", {}, {}, "unknown agent mode: Join", false},
        {"join; rm -rf /", {}, {}, "unknown agent mode: join; rm -rf /", false},
        {"", {}, {}, "unknown agent mode: ", false},
        {"leave", {}, "prod", "the leave mode takes no server", true},
        {"report-issue", {}, {}, "a feedback report needs a payload", true},
        {"join", ordered_json::object(), {}, "the join mode takes no payload", true},
        {"reboot-now", ordered_json(1), {}, "the reboot-now mode takes no payload", true},
        {"join", {}, "staging", "unknown server: staging", true},
        {"join", {}, "--server=evil", "unknown server: --server=evil", true},
        {"join", {}, "Prod", "unknown server: Prod", true},
        {"dismiss-reboot", {}, "dev", "the dismiss-reboot mode takes no server", true},
    };
    // Counts the refusals that took a number. Here eight cases do, so numbers ends at 8.
    int numbers = 0;
    for (const auto& c : cases) {
        auto run = start_agent_run(runs, c.mode, c.payload, c.server);
        ASSERT_FALSE(run.ok()) << c.mode;
        EXPECT_EQ(run.error().text, c.text);
        numbers += c.takes_number;
    }
    // With eight numbers used, the first accepted run is named "leave-8".
    EXPECT_EQ(start("leave"), "leave-" + std::to_string(numbers));
}

TEST_F(AgentCliTest, AMissingInterpreterOrScriptIsNamed) {
    // Two parent_path steps give back the data root as text, the prefix that both messages quote.
    const std::string prefix = (root / "python" / "python.exe").parent_path().parent_path().string();
    fs::remove(root / "agent" / "src" / "configure_site.py");
    // A folder under the script's name must still be reported as missing scripts.
    fs::create_directory(root / "agent" / "src" / "configure_site.py");  // a folder does not count
    auto run = start_agent_run(runs, "join", std::nullopt, std::nullopt);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text, "the agent scripts are missing (" + prefix +
                                    "/agent/src/configure_site.py) — reinstall the quarvel agent");

    // The script is still a folder here, yet the interpreter message is the one returned, so the
    // interpreter is checked first.
    fs::remove(root / "python" / "python.exe");
    run = start_agent_run(runs, "join", std::nullopt, std::nullopt);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().text,
              "the bundled python interpreter is missing (" + prefix + "/python/python.exe) — reinstall the quarvel agent");
    // Neither missing-file refusal takes a run number.
    EXPECT_EQ(runs->next_run.load(), 0u);
}

TEST_F(AgentCliTest, TheHelperGetsItsArgumentsFolderAndOnlyTheStandardDescriptors) {
    const std::string script = (root / "agent" / "src" / "configure_site.py").string();
    struct Case {
        std::string mode;
        std::optional<std::string> server;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"join", {}, {"--json-progress"}},
        {"join", "prod", {"--json-progress", "--server", "prod"}},
        {"join", "dev", {"--json-progress", "--server", "dev"}},
        {"leave", {}, {"--leave"}},
        {"reboot-now", {}, {"--reboot-now"}},
        {"dismiss-reboot", {}, {"--dismiss-reboot"}},
    };
    // Each run must produce exactly two events: the helper's report line, then its exit with code
    // 3.
    for (const auto& c : cases) {
        const std::string run = start(c.mode, std::nullopt, c.server);
        auto got = events.until_exit(run);
        ASSERT_EQ(got.size(), 2u) << run;
        const auto report = ordered_json::parse(got[0]["line"].get<std::string>());
        std::vector<std::string> argv = {script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // argv as the helper sees it starts with the script path, followed by the mode's flags
        // and, for join, --server and its name.
        EXPECT_EQ(report["argv"], argv);
        EXPECT_EQ(report["cwd"], (root / "agent" / "src").string());
        // Standard input is /dev/null, and no descriptor beyond the standard three is inherited.
        EXPECT_EQ(report["stdin"], "/dev/null");
        EXPECT_EQ(report["fds"], ordered_json::array());
        EXPECT_EQ(got[1], (ordered_json{{"run", run}, {"stream", "exit"}, {"line", nullptr}, {"code", 3}}));
    }
}

// The payload is written to root/tmp/quarvel-feedback-<run>.json, and that path is passed after
// --report-issue.
TEST_F(AgentCliTest, AnIssueReportIsWrittenCompactInThePagesKeyOrderAndStays) {
    const auto payload = ordered_json::parse(R"({"z": 1, "a": [1, 2.5, "é \"q\""], "m": {"b": null, "a": true}})");
    const std::string run = start("report-issue", payload);
    EXPECT_EQ(run, "report-issue-0");
    const fs::path file = root / "tmp" / "quarvel-feedback-report-issue-0.json";
    auto got = events.until_exit(run);
    const auto report = ordered_json::parse(got[0]["line"].get<std::string>());
    EXPECT_EQ(report["argv"][1], "--report-issue");
    EXPECT_EQ(report["argv"][2], file.string());
    EXPECT_EQ(report["fds"], ordered_json::array()) << "a report that names no attachment holds none";
    // The file is compact JSON in the page's key order (z, a, m), with é kept as UTF-8 and the
    // inner quotes escaped.
    EXPECT_EQ(testing::read_bytes(file), R"({"z":1,"a":[1,2.5,"é \"q\""],"m":{"b":null,"a":true}})");

    // Refused for its server only after the file is written; both files stay.
    auto refused = start_agent_run(runs, "report-issue", ordered_json::array({1}), std::string("prod"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "the report-issue mode takes no server");
    EXPECT_EQ(testing::read_bytes(root / "tmp" / "quarvel-feedback-report-issue-1.json"), "[1]");
    EXPECT_TRUE(fs::exists(file));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "tmp")) names.push_back(entry.path().filename().string());
    // Exactly the two payload files are in tmp, and no temporary file from writing them remains.
    EXPECT_EQ(names.size(), 2u) << "no temporary file is left";
}

// The helper uploads the files an issue report names: anything but attachment
// ids there is refused before a payload file is written or a helper runs.
TEST_F(AgentCliTest, AnIssueReportNamesOnlyStagedAttachments) {
    // A staged id is 32 lowercase hex digits followed by .png or .mp4.
    const std::string png = "0123456789abcdef0123456789abcdef.png";
    const std::string mp4 = std::string(32, 'f') + ".mp4";
    const auto report = [](ordered_json screenshots, ordered_json videos) {
        return ordered_json{{"category", "bug"},      {"description", "it broke"}, {"attachLogs", false},
                            {"screenshots", screenshots}, {"videos", videos}};
    };
    struct Case {
        const char* what;
        ordered_json payload;
        std::string refusal;
    };
    // Refused entries are quoted in the message as JSON text, a string without its quotes, so the
    // number shows as 7 and null as null.
    const std::vector<Case> cases = {
        {"a path", report(ordered_json::array({"../../config/config.json"}), ordered_json::array()),
         "not a staged attachment: ../../config/config.json"},
        {"an absolute path", report(ordered_json::array(), ordered_json::array({mp4, "/etc/shadow"})), "not a staged attachment: /etc/shadow"},
        {"upper case", report(ordered_json::array({std::string(32, 'A') + ".png"}), ordered_json::array()),
         "not a staged attachment: " + std::string(32, 'A') + ".png"},
        {"jpeg extension", report(ordered_json::array({std::string(32, 'a') + ".jpeg"}), ordered_json::array()),
         "not a staged attachment: " + std::string(32, 'a') + ".jpeg"},
        {"a number", report(ordered_json::array({png, 7}), ordered_json::array()), "not a staged attachment: 7"},
        {"not a list", report(png, ordered_json::array()), "not a staged attachment: " + png},
        {"null", report(ordered_json::array(), nullptr), "not a staged attachment: null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = start_agent_run(runs, "report-issue", c.payload, std::nullopt);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text, c.refusal);
    }
    // Attachment checks run before tmp is even created.
    EXPECT_FALSE(fs::exists(root / "tmp")) << "no payload file is written";
    // None of the refused starts sent an event under any of the run ids they could have used.
    for (std::size_t n = 0; n < cases.size(); ++n)
        EXPECT_TRUE(events.of_run("report-issue-" + std::to_string(n)).empty()) << "no helper ran";

    // A report naming only well-formed ids is written back unchanged and passed to a helper.
    const std::string run = start("report-issue", report(ordered_json::array({png}), ordered_json::array({mp4})));
    auto got = events.until_exit(run);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(ordered_json::parse(testing::read_bytes(root / "tmp" / ("quarvel-feedback-" + run + ".json"))),
              report(ordered_json::array({png}), ordered_json::array({mp4})));
}

// Each failure to make tmp or the payload file is reported with the path, the system's error text
// and its errno.
TEST_F(AgentCliTest, AReportWhoseFolderOrFileCannotBeMadeSaysWhich) {
    const auto report = ordered_json{{"category", "bug"}, {"description", "it broke"}};
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string refusal;
    };
    const fs::path tmp = root / "tmp";
    const fs::path file = tmp / "quarvel-feedback-report-issue-0.json";
    const std::vector<Case> cases = {
        {"tmp is a file", [&] { testing::write_bytes(tmp, "x"); },
         "could not create " + tmp.string() + ": Not a directory (os error 20)"},
        {"tmp is a link", [&] { fs::create_directory_symlink(dir.path(), tmp); },
         "could not create " + tmp.string() + ": Too many levels of symbolic links (os error 40)"},
        {"the payload's name is a folder",
         [&] {
             // A non-empty folder under the payload's name cannot be replaced, so the write fails
             // with "Is a directory".
             fs::create_directories(file);
             testing::write_bytes(file / "inside", "x");
         },
         "could not write " + file.string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        auto refused = start_agent_run(runs, "report-issue", report, std::nullopt);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text, c.refusal);
        // Restores the state between cases: tmp is removed and next_run is reset to 0, so each
        // case again expects report-issue-0.
        fs::remove_all(tmp);
        runs->next_run = 0;
    }
}

// The helper holds the attachments it sends while it runs: a start of the
// program meanwhile keeps them whatever became of the lock file's name or of
// theirs, and removes only what no report sends. The record of the names
// goes with the helper's end.
TEST_F(AgentCliTest, AReportHelperHoldsItsAttachmentsUntilItEndsWhateverBecomesOfTheLocksName) {
    // "sleep" keeps the helper running until it is cancelled, so attachments are cleared while it
    // still holds them.
    behave("sleep");
    auto folder = core::confine(root, kAttachmentsFolder);
    ASSERT_TRUE(folder.ok());
    // The shared lock file under ipc. Some of the changes below delete it or replace it by rename.
    const fs::path lock = root / "ipc" / "issue-attachments.lock";
    // Lists the issue-report-* files in ipc, the record a running report helper keeps of the names
    // it holds.
    const auto records = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "ipc"))
            if (entry.path().filename().string().starts_with("issue-report-")) names.push_back(entry.path().filename());
        return names;
    };
    // The four changes are: nothing, removing the lock, renaming a fresh file over the lock, and
    // renaming a copy over the sent attachment so the name points to a new file.
    const std::function<void(const fs::path& sent)> changes[] = {
        [](const fs::path&) {},
        [&](const fs::path&) { fs::remove(lock); },
        [&](const fs::path&) {
            testing::write_bytes(root / "ipc" / "restored", "");
            fs::rename(root / "ipc" / "restored", lock);
        },
        // What a backup or sync tool does: a copy moved over the name.
        [](const fs::path& sent) {
            fs::copy_file(sent, sent.string() + ".copy");
            fs::rename(sent.string() + ".copy", sent);
        },
    };
    for (const auto& change : changes) {
        // The same bytes are staged twice, giving two separate ids: one named by the report and
        // one left unnamed.
        const auto png = std::string("\x89PNG\r\n\x1a\n", 8) + "p";
        auto sent = stage_screenshot_bytes(*folder, png);
        auto unsent = stage_screenshot_bytes(*folder, png);
        ASSERT_TRUE(sent.ok() && unsent.ok());
        const std::string run = start("report-issue", ordered_json{{"screenshots", {sent->id}}});
        // The "started" line shows the helper is running and its hold is taken.
        ASSERT_TRUE(events.wait_for_line(run, "started"));
        EXPECT_EQ(records().size(), 1u);
        change(root / "ipc" / "issue-attachments" / sent->id);

        // A cleanup while the helper runs removes only the unnamed attachment and keeps the one it
        // sends, whatever happened to the lock or file names.
        auto left = clear_attachments(*folder);
        ASSERT_TRUE(left.ok()) << left.error().text;
        EXPECT_EQ(left->removed, 1u);
        EXPECT_EQ(left->kept, std::vector<std::string>{sent->id});
        EXPECT_TRUE(fs::exists(root / "ipc" / "issue-attachments" / sent->id));

        // After the helper ends, its record is gone, and clear_kept_attachments can remove the
        // kept file.
        ASSERT_TRUE(cancel_agent_run(*runs, run).ok());
        events.until_exit(run);
        EXPECT_EQ(records(), std::vector<std::string>{});
        auto cleared = clear_kept_attachments(*folder, left->kept);
        ASSERT_TRUE(cleared.ok()) << cleared.error().text;
        EXPECT_EQ(cleared->removed, 1u);
        EXPECT_EQ(cleared->kept, std::vector<std::string>{});
    }
}

// The helper gets one held file for each staged attachment its report names,
// and a report may name no more than a helper is given.
TEST_F(AgentCliTest, AReportHelperGetsOneHeldFileForEachStagedAttachment) {
    auto folder = core::confine(root, kAttachmentsFolder);
    ASSERT_TRUE(folder.ok());
    const auto png = std::string("\x89PNG\r\n\x1a\n", 8) + "p";
    auto shot = stage_screenshot_bytes(*folder, png);
    auto other = stage_screenshot_bytes(*folder, png);
    ASSERT_TRUE(shot.ok() && other.ok());
    // Starts with shot, other and shot again, three entries. The loop adds never-staged ids for i
    // from 3 to 64, making 65 entries, one over the limit of 64.
    ordered_json shots = ordered_json::array({shot->id, other->id, shot->id});
    for (std::size_t i = shots.size(); i <= kMaxReportAttachments; ++i) shots.push_back(fmt::format("{:032x}.png", i));
    auto refused = start_agent_run(runs, "report-issue", ordered_json{{"screenshots", shots}}, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "an issue report names at most 64 attachments");
    EXPECT_FALSE(fs::exists(root / "tmp")) << "no payload file is written";

    // Named twice and beside ids never staged: held once.
    shots.erase(shots.end() - 1);
    const std::string run = start("report-issue", ordered_json{{"screenshots", shots}});
    const auto got = events.until_exit(run);
    ASSERT_FALSE(got.empty());
    // The duplicate is held once and never-staged ids get nothing, so the helper sees exactly
    // descriptors 3 and 4.
    EXPECT_EQ(ordered_json::parse(got[0]["line"].get<std::string>())["fds"], ordered_json::array({3, 4}));
}

TEST_F(AgentCliTest, CancelEndsTheRunWithCodeOneAndALaterCancelFindsNothing) {
    // "sleep" also starts a child of the helper, which leaves a child-<pid> marker in root.
    behave("sleep");
    const std::string run = start("join");
    ASSERT_TRUE(events.wait_for_line(run, "started"));
    auto cancelled = cancel_agent_run(*runs, run);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(*cancelled);
    auto got = events.until_exit(run);
    // A cancelled run's exit carries code 1.
    EXPECT_EQ(got.back(), (ordered_json{{"run", run}, {"stream", "exit"}, {"line", nullptr}, {"code", 1}}));
    // The helper's own child went with it.
    const auto children = procs_named(root, "child-");
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(all_end_within(children, 10s));

    // After the run's exit, cancelling it again, or cancelling an id never started, answers false
    // without an error.
    auto late = cancel_agent_run(*runs, run);
    ASSERT_TRUE(late.ok());
    EXPECT_FALSE(*late);
    auto unknown = cancel_agent_run(*runs, "join-99");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(*unknown);
}

TEST_F(AgentCliTest, ACancelAfterTheHelperEndedButBeforeItsReapAnswersTrueAndKeepsItsCode) {
    behave("quick");
    // A long reap interval keeps the ended helper a zombie long enough for the cancel to find it
    // unreaped.
    host->reap_interval = 5s;  // the helper ends between two looks of the reaper
    const std::string run = start("dismiss-reboot");
    fs::path stat;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s for the helper's pid- marker and for its stat to show state Z.
    for (bool ended = false; !ended && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().starts_with("pid-"))
                stat = fs::path("/proc") / entry.path().filename().string().substr(4) / "stat";
        const std::string text = stat.empty() ? "" : testing::read_bytes(stat);
        ended = text.find(") Z ") != std::string::npos;
    }
    ASSERT_FALSE(stat.empty());
    // No event yet means the reaper has not collected the helper.
    ASSERT_TRUE(events.of_run(run).empty()) << "the reaper looked again too early";
    auto cancelled = cancel_agent_run(*runs, run);
    ASSERT_TRUE(cancelled.ok());
    // The run is still listed, so cancel answers true. The exit keeps the helper's own code 3, not
    // the 1 of a cancel.
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(events.until_exit(run).back()["code"], 3);
}

TEST_F(AgentCliTest, AHelperEndedByAnotherSignalHasNoCode) {
    behave("signal");
    auto got = events.until_exit(start("leave"));
    // A helper ended by a signal sends only its exit event, and its code is null.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]["code"].is_null());
}

TEST_F(AgentCliTest, KillingAllRunsAtExitLeavesNoHelper) {
    behave("sleep");
    const std::string first = start("join"), second = start("leave");
    ASSERT_TRUE(events.wait_for_line(first, "started"));
    ASSERT_TRUE(events.wait_for_line(second, "started"));
    std::vector<fs::path> procs;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("pid-"))
            procs.push_back(fs::path("/proc") / entry.path().filename().string().substr(4));
    ASSERT_EQ(procs.size(), 2u);

    kill_agent_runs(*runs);
    // The run table is emptied at once, before the helpers are reaped.
    EXPECT_TRUE(runs->runs.empty());
    // The reapers collect the killed helpers; their ends reach no page.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Polls for up to 30 s until both /proc entries are gone, which shows the reapers collected
    // the helpers.
    while ((fs::exists(procs[0]) || fs::exists(procs[1])) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(procs[0]));
    EXPECT_FALSE(fs::exists(procs[1]));
    // A killed run is no longer known, so cancelling it answers false.
    auto cancelled = cancel_agent_run(*runs, first);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_FALSE(*cancelled);
    const auto children = procs_named(root, "child-");
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(all_end_within(children, 10s));
}

// Going by the expected lines, empty lines are skipped, a whitespace-only line is kept, longer
// lines are cut to 65536 bytes, and an invalid UTF-8 line is dropped and logged at debug level.
TEST_F(AgentCliTest, LinesArriveCutOnACharacterBoundaryAndUnreadableOnesAreDropped) {
    testing::LogCapture log;
    behave("lines");
    const std::string run = start("join");
    auto got = events.until_exit(run);
    const std::vector<std::string> expected = {
        "a", "   ", std::string(65536, 'x'), std::string(65535, 'y'), "after", std::string(65536, 'z'), "tail",
    };
    EXPECT_EQ(lines_of(got, "stdout"), expected);
    EXPECT_EQ(got.back()["stream"], "exit");
    EXPECT_EQ(got.back()["code"], 0);
    EXPECT_TRUE(log.wait_for_line("debug|quarvel_desktop_lib::agent_cli|unreadable stdout line from agent run " + run +
                                  ": stream did not contain valid UTF-8"));
}

TEST_F(AgentCliTest, FloodedStreamsLoseNothingAndTheExitComesLast) {
    behave("flood");
    // Slow enough that full pipes still hold lines when the helper has ended.
    events.pace = 200us;
    const std::string run = start("join");
    auto got = events.until_exit(run);
    std::vector<std::string> out, err;
    const std::string pad(90, '.');
    // Each of the 3000 lines per stream is its prefix, its index and 90 dots. stdout ends with one
    // JSON line, and the exit comes after every line.
    for (int i = 0; i < 3000; ++i) {
        out.push_back("out " + std::to_string(i) + " " + pad);
        err.push_back("err " + std::to_string(i) + " " + pad);
    }
    out.push_back(R"({"event": "done", "value": {}})");
    EXPECT_EQ(lines_of(got, "stdout"), out);
    EXPECT_EQ(lines_of(got, "stderr"), err);
    EXPECT_EQ(got.back(), (ordered_json{{"run", run}, {"stream", "exit"}, {"line", nullptr}, {"code", 0}}));
}

TEST_F(AgentCliTest, AFloodIsReadOnlyAsFastAsThePagesTakeItsLines) {
    std::mutex mutex;
    std::condition_variable queued;
    std::vector<std::function<void()>> undelivered;
    // Holds back each delivery's completion callback, which is how the pages refusing to take
    // lines is produced here.
    host->after_delivery = [&](std::function<void()> delivered) {
        std::lock_guard lock(mutex);
        undelivered.push_back(std::move(delivered));
        queued.notify_all();
    };
    behave("flood");
    const std::string run = start("join");
    {
        std::unique_lock lock(mutex);
        // Waits until the host has exactly kMaxUndelivered deliveries outstanding.
        ASSERT_TRUE(queued.wait_for(lock, 30s, [&] { return undelivered.size() == AgentHost::kMaxUndelivered; }));
    }
    // The pages take nothing: no further line is read until they do. A line
    // sent would queue its delivery; its absence is seen after the last
    // delivery is let go, which sends exactly one more.
    std::function<void()> first;
    {
        std::lock_guard lock(mutex);
        // Exactly as many events were sent as are outstanding, so the reader stopped reading at
        // the limit.
        EXPECT_EQ(events.of_run(run).size(), static_cast<std::size_t>(AgentHost::kMaxUndelivered));
        first = std::move(undelivered.front());
        undelivered.erase(undelivered.begin());
    }
    // Releasing one delivery lets exactly one more line be sent, and the count returns to the
    // limit.
    first();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(queued.wait_for(lock, 30s, [&] { return undelivered.size() == AgentHost::kMaxUndelivered; }));
        EXPECT_EQ(events.of_run(run).size(), static_cast<std::size_t>(AgentHost::kMaxUndelivered) + 1);
    }
    // Then the pages take everything, and nothing was lost.
    host->after_delivery = nullptr;
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex);
        held.swap(undelivered);
    }
    for (auto& delivered : held) delivered();
    auto got = events.until_exit(run);
    // All 3001 stdout lines and 3000 stderr lines arrive despite the stall.
    EXPECT_EQ(lines_of(got, "stdout").size(), 3001u);
    EXPECT_EQ(lines_of(got, "stderr").size(), 3000u);
}

TEST_F(AgentCliTest, AProcessLeftHoldingTheOutputDelaysTheExitOnlyBrieflyAndNothingFollowsIt) {
    // "grandchild" leaves a process that keeps the output open after the helper exits and prints
    // late.
    behave("grandchild");
    const std::string run = start("join");
    auto got = events.until_exit(run);
    // Only the helper's "last" line and its exit are sent. The exit is not held up waiting for the
    // late writer.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["line"], "last");
    EXPECT_EQ(got[1]["code"], 0);

    const auto until = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s for the late-printed marker.
    while (!fs::exists(root / "late-printed") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    // The marker comes once the reader has taken the late line and let go of the output.
    ASSERT_TRUE(fs::exists(root / "late-printed"));
    // The late line was read but never sent after the exit.
    EXPECT_EQ(events.of_run(run).size(), 2u);
}

// ------------------------------------------------------------ line buffer

std::vector<std::string> split(const std::vector<std::string>& chunks, bool finish = true) {
    // Feeds the chunks in order and finishes unless told not to. Each invalid line is recorded as
    // "<invalid>", and the sink returns true for every line.
    AgentLineBuffer buffer;
    std::vector<std::string> out;
    const AgentLineBuffer::Sink sink = [&](Result<std::string> line) {
        out.push_back(line.ok() ? *line : "<invalid>");
        return true;
    };
    for (const auto& c : chunks) buffer.feed(c, sink);
    if (finish) buffer.finish(sink);
    return out;
}

// The cut is at 65536 bytes. 65534 'a' plus the 3-byte euro sign is 65537 bytes, so the whole euro
// sign is dropped. 65533 plus 3 is exactly 65536, so it stays. A CR before the line feed is
// removed after the cut.
TEST(AgentLineBuffer, SplitsChecksAndCutsLines) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"one\r", "\ntwo\n"}, {"one", "two"}},                 // CR LF split across reads
        {{"x\ry\n"}, {"x\ry"}},                                 // a lone CR stays
        {{"end\r"}, {"end\r"}},                                 // only a CR before a line feed goes
        {{"\n\r\n"}, {"", ""}},                                 // empty lines (skipped by the reader)
        {{"\xC3", "\xA9\n"}, {"\xC3\xA9"}},                     // a character split across reads
        {{"\xC3\n", "ok\n"}, {"<invalid>", "ok"}},              // cut short by the line feed
        {{"\xED\xA0\x80\n"}, {"<invalid>"}},                    // a surrogate
        {{"\xC0\xAF\n"}, {"<invalid>"}},                        // overlong
        {{"\xF4\x90\x80\x80\n"}, {"<invalid>"}},                // beyond U+10FFFF
        {{"\xE2\x82"}, {"<invalid>"}},                          // incomplete at the end
        {{std::string(65534, 'a') + euro + "\n"}, {std::string(65534, 'a')}},
        {{std::string(65533, 'a') + euro + "\n"}, {std::string(65533, 'a') + euro}},
        {{std::string(65536, 'a') + "\r\n"}, {std::string(65536, 'a')}},
        {{std::string(70000, 'a') + "\xFF\n"}, {"<invalid>"}},  // checked beyond the cut
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << ::testing::PrintToString(c.chunks).substr(0, 80);
}

// Feeds 1280 chunks of 8192 bytes, which is 10 MiB with no line feed. The buffer must never hold
// more than kMaxLine plus 3 bytes, and 3 bytes is enough to finish a split character.
TEST(AgentLineBuffer, HoldsABoundedPrefixOfAnEndlessLine) {
    AgentLineBuffer buffer;
    std::vector<std::string> out;
    const AgentLineBuffer::Sink sink = [&](Result<std::string> line) {
        out.push_back(line.ok() ? *line : "<invalid>");
        return true;
    };
    const std::string chunk(8192, 'q');
    std::size_t most = 0;
    for (int i = 0; i < 10 * 128; ++i) {  // 10 MiB
        buffer.feed(chunk, sink);
        most = std::max(most, buffer.held());
    }
    buffer.feed("\n", sink);
    EXPECT_LE(most, AgentLineBuffer::kMaxLine + 3);
    EXPECT_EQ(buffer.held(), 0u);
    ASSERT_EQ(out.size(), 1u);
    // The line feed releases one line cut to 65536 bytes and leaves the buffer empty.
    EXPECT_EQ(out[0], std::string(65536, 'q'));
}

}  // namespace
}  // namespace quarvel::desktop
