// Ending a process by id: the identity check, the close request, the grace
// period and the kill, against a scripted process and window list and a clock
// that moves only when the process is waited for; then once against real
// children.
#include "desktop/src/terminate.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ------------------------------------------------------------ comparison form

struct NormalizeCase {
    std::string input;
    std::string expected;
};

class NormalizeExePath : public ::testing::TestWithParam<NormalizeCase> {};

// Each case runs with the second argument false, which folds case; every case also trims
// surrounding white space, strips quotes and turns forward slashes into backslashes.
TEST_P(NormalizeExePath, GivesTheComparisonForm) {
    EXPECT_EQ(normalize_exe_path(GetParam().input, false), GetParam().expected);
}

// With true the letters keep their case, but trimming, quote removal and the slash-to-backslash
// turn still happen: " \"/USR/Bin/Sleep\" " gives "\USR\Bin\Sleep".
TEST(NormalizeExePath, KeepsTheCaseWhereNamesDifferByCase) {
    EXPECT_EQ(normalize_exe_path(" \"/USR/Bin/Sleep\" ", true), "\\USR\\Bin\\Sleep");
}

// The cases pin these rules. Unicode white space (no-break, em and ideographic spaces) trims like
// ASCII. Every leading and trailing quote goes, so "\"\"player.exe\"" gives player.exe. Space
// inside quotes survives because trimming comes first. A trailing separator stays, and quotes
// alone give "". Non-ASCII letters fold too: Ü to ü, Σ to σ, fullwidth Ａ to ａ, and İ to i followed
// by a combining dot (U+0307).
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeExePath,
    ::testing::Values(NormalizeCase{"C:/Apps/Player.exe", "c:\\apps\\player.exe"},
                      NormalizeCase{"  \"C:\\Apps\\Player.exe\"  ", "c:\\apps\\player.exe"},
                      NormalizeCase{"\"\"player.exe\"", "player.exe"},
                      NormalizeCase{"\u00a0\u2003player.exe\u3000", "player.exe"},
                      // quotes go before white space is looked at again
                      NormalizeCase{"\" player.exe \"", " player.exe "},
                      NormalizeCase{"C:\\Apps\\", "c:\\apps\\"},
                      NormalizeCase{"\"\"", ""},
                      NormalizeCase{"C:/SPIELE/ÜBUNG/ΣΠΙΤΙ.EXE", "c:\\spiele\\übung\\σπιτι.exe"},
                      NormalizeCase{"C:/Ａpps/İSTANBUL.EXE", "c:\\ａpps\\i\u0307stanbul.exe"},
                      NormalizeCase{"/opt/Player/player", "\\opt\\player\\player"}));

// A system whose files, links, search path and process tree are a table.
struct NamingTable : platform::ProcessTable {
    // Always a null handle, so a test that only exercises naming never reaches a process.
    Result<std::unique_ptr<platform::ProcessHandle>> open(std::uint32_t) override {
        return std::unique_ptr<platform::ProcessHandle>();
    }
    // The id that is_own_process climbs towards; reaching it makes a process this program's own.
    std::uint32_t own_id() override { return self; }
    // unreadable_parent yields an EACCES error. A pid missing from parents yields an empty
    // optional, which ends the parent chain.
    Result<std::optional<std::uint32_t>> parent_of(std::uint32_t pid) override {
        if (pid == unreadable_parent) return Error::os(EACCES);
        const auto it = parents.find(pid);
        if (it == parents.end()) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(it->second);
    }
    bool case_sensitive_names() override { return case_sensitive; }
    // Only paths listed in files exist; any other path fails with ENOENT. That lets a test model a
    // removed file, or a system where no name resolves.
    Result<std::string> canonical_path(std::string_view path) override {
        const auto it = files.find(std::string(path));
        if (it == files.end()) return Error::os(ENOENT);
        return it->second;
    }
    // A bare name is looked up in search_path and the found path is then resolved through files.
    // So "python3" becomes /usr/bin/python3 and then its link target /usr/bin/python3.11.
    Result<std::string> find_program(std::string_view name) override {
        const auto it = search_path.find(std::string(name));
        if (it == search_path.end()) return Error::os(ENOENT);
        return canonical_path(it->second);
    }

    // Default id of this program; chains through parents that reach it count as own processes.
    std::uint32_t self = 1000;
    // A pid whose parent lookup fails; the default is a value the naming tests never query.
    std::uint32_t unreadable_parent = 0;
    std::map<std::uint32_t, std::uint32_t> parents;
    // False makes names compare case-folded, as on Windows.
    bool case_sensitive = false;
    // Each existing path and the file it names with links resolved.
    std::map<std::string, std::string> files;
    // Bare names and the path the search path finds them at.
    std::map<std::string, std::string> search_path;
};

struct MatchCase {
    // The image path the system reports for the running process.
    std::string image;
    // The name or path the caller expects the process to be running, as configured.
    std::string expected;
    bool match;
};

class ExeMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ExeMatches, FollowsTheIdentityRules) {
    const auto& c = GetParam();
    // With files empty, canonical_path fails for every name, so each comparison falls back to the
    // text forms.
    NamingTable windows_like;  // no file is known: names compare as text, case folded
    EXPECT_EQ(exe_matches(c.image, c.expected, windows_like), c.match) << c.image << " vs " << c.expected;
}

// A Linux-like system: names differ by case, links lead to the real file.
struct LinuxCase {
    std::string name;
    std::string image;
    std::string expected;
    bool match;
};

// Gives gtest a readable name for each parameter instead of a byte dump.
std::ostream& operator<<(std::ostream& os, const LinuxCase& c) { return os << c.name; }

class ExeMatchesFiles : public ::testing::TestWithParam<LinuxCase> {};

TEST_P(ExeMatchesFiles, ComparesTheFilesNamed) {
    const auto& c = GetParam();
    NamingTable system;
    system.case_sensitive = true;
    // /usr/bin/python3 and /opt/link/player are links to other files; every other entry names
    // itself.
    system.files = {{"/usr/bin/python3", "/usr/bin/python3.11"},
                    {"/usr/bin/python3.11", "/usr/bin/python3.11"},
                    {"/usr/bin/sleep", "/usr/bin/sleep"},
                    {"/opt/a/player", "/opt/a/player"},
                    {"/opt/b/player", "/opt/b/player"},
                    {"/opt/link/player", "/opt/a/player"}};
    // Bare names the search path can find; SLEEP and player are absent, so lookups of them fail.
    system.search_path = {{"python3", "/usr/bin/python3"}, {"sleep", "/usr/bin/sleep"}};
    EXPECT_EQ(exe_matches(c.image, c.expected, system), c.match) << c.image << " vs " << c.expected;
}

// Same-name files in different folders differ; links on either side resolve to the file they lead
// to. Bare names go through the search path and must name the same file. Case matters because
// case_sensitive is true. /opt/gone/player is in no table, so only an identical path text matches
// it. Quotes and spaces are stripped before any lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExeMatchesFiles,
    ::testing::Values(LinuxCase{"SamePath", "/opt/a/player", "/opt/a/player", true},
                      LinuxCase{"SameNameOtherFolder", "/opt/b/player", "/opt/a/player", false},
                      LinuxCase{"StartedThroughALink", "/usr/bin/python3.11", "/usr/bin/python3", true},
                      LinuxCase{"ConfiguredThroughALink", "/opt/a/player", "/opt/link/player", true},
                      LinuxCase{"LinkToAnotherCopy", "/opt/b/player", "/opt/link/player", false},
                      LinuxCase{"OtherCase", "/usr/bin/sleep", "/USR/BIN/SLEEP", false},
                      LinuxCase{"OtherCaseBareName", "/usr/bin/sleep", "SLEEP", false},
                      LinuxCase{"BareName", "/usr/bin/sleep", "sleep", true},
                      LinuxCase{"BareNameThroughTheSearchPath", "/usr/bin/python3.11", "python3", true},
                      LinuxCase{"BareNameOfAnotherProgram", "/usr/bin/python3.11", "sleep", false},
                      // A removed file is known by the path it had.
                      LinuxCase{"RemovedFile", "/opt/gone/player", "/opt/gone/player", true},
                      LinuxCase{"RemovedFileOtherCase", "/opt/gone/player", "/opt/Gone/player", false},
                      LinuxCase{"Quoted", "/opt/a/player", " \"/opt/a/player\" ", true}),
    [](const auto& info) { return info.param.name; });

// 1002 reaches 1000 through 1001 and counts as own, while 2001 ends at 1 and does not. 4242 has no
// entry, so its chain ends at once. The 3000/3001 cycle must end as not own rather than loop
// forever.
TEST(IsOwnProcess, FollowsTheParentsUpToThisProgram) {
    NamingTable system;
    system.parents = {{1000, 1}, {1001, 1000}, {1002, 1001}, {2000, 1}, {2001, 2000}, {3000, 3001}, {3001, 3000}};
    // This program itself counts as its own process.
    EXPECT_TRUE(is_own_process(system, 1000).value());
    EXPECT_TRUE(is_own_process(system, 1001).value());
    EXPECT_TRUE(is_own_process(system, 1002).value());
    EXPECT_FALSE(is_own_process(system, 2001).value());
    EXPECT_FALSE(is_own_process(system, 4242).value());  // no such process
    EXPECT_FALSE(is_own_process(system, 3000).value());  // a loop of reused ids
    system.unreadable_parent = 2000;
    // An unreadable parent in the chain surfaces as an error, not as a guess of false.
    EXPECT_FALSE(is_own_process(system, 2001).ok());
}

// A bare name must equal the image's whole last component, so "layer.exe" fails, and a partial
// path such as "apps\player.exe" fails too. A name ending in .app matches an image under that
// bundle's Contents/MacOS, with or without a trailing slash, by full path or bundle name,
// case-folded. Images under Contents/Resources, in another bundle or in a same-named bundle
// elsewhere do not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExeMatches,
    ::testing::Values(
        MatchCase{"C:\\Apps\\player.exe", "C:/Apps/Player.exe", true},
        MatchCase{"C:\\Apps\\player.exe", "player.exe", true},
        MatchCase{"C:\\Apps\\player.exe", "\"player.exe\"", true},
        MatchCase{"C:\\Apps\\player.exe", "  \"PLAYER.EXE\" ", true},
        MatchCase{"C:\\Apps\\player.exe", "apps\\player.exe", false},
        MatchCase{"C:\\Apps\\player.exe", "other.exe", false},
        MatchCase{"C:\\Apps\\player.exe", "\"\"", false},
        MatchCase{"C:\\Apps\\player.exe", "layer.exe", false},
        MatchCase{"/opt/apps/player", "/opt/apps/player", true},
        MatchCase{"/opt/apps/player", "player", true},
        MatchCase{"C:\\SPIELE\\ÜBUNG.EXE", "c:/spiele/übung.exe", true},
        // application bundles
        MatchCase{"/Applications/Player.app/Contents/MacOS/Player", "/Applications/Player.app", true},
        MatchCase{"/Applications/Player.app/Contents/MacOS/Player", "/Applications/Player.app/", true},
        MatchCase{"/Applications/Player.app/Contents/MacOS/Player", "Player.app", true},
        MatchCase{"/Applications/Player.app/Contents/MacOS/Player", "\"player.app\"", true},
        MatchCase{"/Users/a/Applications/Player.app/Contents/MacOS/Player", "/Applications/Player.app", false},
        MatchCase{"/Applications/Player.app/Contents/Resources/helper", "Player.app", false},
        MatchCase{"/Applications/MyPlayer.app/Contents/MacOS/Player", "Player.app", false},
        MatchCase{"/x/.app/Contents/MacOS/a", ".app", true}));

// ------------------------------------------------------------ scripted world

// A process whose end is scripted on the fake clock. Every step that reaches
// it is journalled.
struct FakeProcess final : platform::ProcessHandle {
    // Holds references to the test's clock and journal, so its time is the time the context reads
    // and its steps interleave with those of the table and the windows.
    FakeProcess(Clock::time_point& now, std::vector<std::string>& journal) : now(now), journal(journal) {}

    // Errors come before anything else. With ends_on_read the process counts as ended from the
    // moment the read returns.
    Result<std::string> image_path() override {
        journal.push_back("image");
        if (image_errno) return Error::os(image_errno);
        if (ends_on_read) ended_at = now;
        return image;
    }
    // A scripted end still in the future counts as running; an empty ended_at means the process
    // never ends on its own.
    bool has_ended() override { return ended_at && *ended_at <= now; }
    // The only place the clock moves. If the end falls within the timeout, time jumps to the end
    // (never backwards) and true is returned; otherwise the full timeout passes. Example: now 0,
    // end at 1200ms, wait 5000 gives now 1200 and true, hence waited_ms 1200.
    Result<bool> wait_for_exit(std::chrono::milliseconds timeout) override {
        journal.push_back("wait " + std::to_string(timeout.count()));
        if (wait_errno) return Error::os(wait_errno);
        if (ended_at && *ended_at <= now + timeout) {
            now = std::max(now, *ended_at);
            return true;
        }
        now += timeout;
        // The end lands exactly where the wait gave up, so the wait reports false while has_ended
        // is already true right after.
        if (ends_as_the_wait_runs_out) ended_at = now;
        return false;
    }
    // gone_at_kill is checked before kill_errno, so a process already gone wins over a refused
    // kill. dies_on_kill schedules the end 15ms out, which the next wait picks up: the 15 in
    // several expected waited_ms.
    Result<platform::SignalOutcome> kill() override {
        journal.push_back("kill");
        if (gone_at_kill) {
            ended_at = now;
            return platform::SignalOutcome::AlreadyEnded;
        }
        if (kill_errno) return Error::os(kill_errno);
        if (dies_on_kill) ended_at = now + 15ms;
        return platform::SignalOutcome::Sent;
    }

    Clock::time_point& now;
    std::vector<std::string>& journal;
    // Same as the Script default, which the default expected name matches case-folded.
    std::string image = "C:\\Apps\\Player\\player.exe";
    int image_errno = 0;
    int wait_errno = 0;
    int kill_errno = 0;
    bool ends_on_read = false;  // its id is free again by the time the image has been read
    bool dies_on_kill = true;
    bool gone_at_kill = false;  // ends just before the kill reaches it
    bool ends_as_the_wait_runs_out = false;
    // Set by the constructor's owner, by the close hook, or by the fake itself.
    std::optional<Clock::time_point> ended_at;
};

// One scenario: the inputs first, then what terminate_process must return and the exact journal of
// steps it must produce.
struct Script {
    std::string name;
    // A bare name that matches the default image under case folding.
    std::string expected = "player.exe";
    std::uint64_t grace_ms = 5000;
    std::uint32_t pid = 42;
    // The process that started it (this program is 1000).
    std::uint32_t parent = 1;
    // The process: none when the id names no process.
    bool exists = true;
    // Errno that open fails with; 0 lets it succeed.
    int open_errno = 0;
    std::string image = "C:\\Apps\\Player\\player.exe";
    int image_errno = 0;
    bool ends_on_read = false;
    // Its shown windows; the list also holds hidden ones and another program's.
    int windows = 0;
    // Makes the list fail at its second entry, after only the other program's window has been
    // visited.
    bool listing_fails_after_first = false;
    // When it ends after its windows were asked to close; none: it ignores them.
    std::optional<std::chrono::milliseconds> closes_after;
    // When it ends by itself, counted from the close request.
    std::optional<std::chrono::milliseconds> ends_after;
    int kill_errno = 0;
    bool dies_on_kill = true;
    bool gone_at_kill = false;
    // The process ends exactly as the grace wait gives up.
    bool ends_as_the_grace_runs_out = false;

    // What comes of it.
    std::optional<std::string> error;
    // The refusal's stable name; empty for a failure that is not a refusal.
    std::string refusal;
    // Expected result method: not_found, terminated or wm_close.
    std::string method;
    std::uint64_t waited_ms = 0;
    // Every journal entry, in order; empty when the call is refused before opening anything.
    std::vector<std::string> steps;
};

std::ostream& operator<<(std::ostream& os, const Script& s) { return os << s.name; }

struct FakeTable final : NamingTable {
    explicit FakeTable(std::vector<std::string>& journal) : journal(journal) {}
    // Hands the process over by moving it out, so a second open yields a null handle. When the
    // scripted process does not exist the handle is null from the start, which terminate_process
    // reports as not_found.
    Result<std::unique_ptr<platform::ProcessHandle>> open(std::uint32_t) override {
        journal.push_back("open");
        if (open_errno) return Error::os(open_errno);
        return std::move(process);
    }
    std::vector<std::string>& journal;
    int open_errno = 0;
    std::unique_ptr<platform::ProcessHandle> process;
};

struct FakeWindows final : platform::TopWindows {
    explicit FakeWindows(std::vector<std::string>& journal) : journal(journal) {}
    // Visits entries until visit returns false. With fail_after_first the first entry is visited
    // and the list then fails, and terminate_process must keep what it had found.
    Result<void> enumerate(const std::function<bool(const platform::TopLevelWindow&)>& visit) override {
        journal.push_back("list");
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (fail_after_first && i == 1) return Error::reason("the window list went away");
            if (!visit(list[i])) break;
        }
        return {};
    }
    // on_close runs on every request. Window 7 always fails, and the scripts expect
    // terminate_process to go on to the next window and still count it.
    Result<void> request_close(platform::WindowId window) override {
        journal.push_back("close " + std::to_string(window));
        if (on_close) on_close();
        return window == 7 ? Result<void>(Error::reason("BadWindow")) : Result<void>();
    }
    std::vector<std::string>& journal;
    std::vector<platform::TopLevelWindow> list;
    bool fail_after_first = false;
    std::function<void()> on_close;
};

class TerminateScript : public ::testing::TestWithParam<Script> {};

TEST_P(TerminateScript, EndsTheProcessAsItBehaves) {
    const Script& s = GetParam();
    // The clock starts at its epoch; every expected time is relative to it.
    Clock::time_point now{};
    std::vector<std::string> journal;

    auto process = std::make_unique<FakeProcess>(now, journal);
    // A raw reference is kept because ownership moves into the table below.
    FakeProcess& p = *process;
    p.image = s.image;
    p.image_errno = s.image_errno;
    p.ends_on_read = s.ends_on_read;
    p.kill_errno = s.kill_errno;
    p.dies_on_kill = s.dies_on_kill;
    p.gone_at_kill = s.gone_at_kill;
    p.ends_as_the_wait_runs_out = s.ends_as_the_grace_runs_out;

    FakeTable table(journal);
    table.open_errno = s.open_errno;
    // Giving 1000 the parent 1 ends the chain, so the process is own only when s.parent is 1000.
    table.parents = {{s.pid, s.parent}, {1000, 1}};
    if (s.exists) table.process = std::move(process);

    FakeWindows windows(journal);
    windows.fail_after_first = s.listing_fails_after_first;
    // These three entries must all be skipped: another program's window, a hidden one and one
    // whose owner is unknown. They keep windows_closed equal to s.windows.
    windows.list.push_back({100, 9999, true});        // another program's
    windows.list.push_back({101, s.pid, false});      // hidden
    windows.list.push_back({102, std::nullopt, true}); // owner unknown
    // Shown windows of the process get ids 1..n, so a seven-window script reaches the failing id
    // 7.
    for (int i = 0; i < s.windows; ++i) windows.list.push_back({static_cast<platform::WindowId>(i + 1), s.pid, true});
    bool asked = false;
    // Only the first close request starts the countdown; later requests must not push the end
    // further out.
    windows.on_close = [&] {
        if (asked) return;
        asked = true;
        if (s.closes_after) p.ended_at = now + *s.closes_after;
    };
    // Nothing moves the clock before the first wait, so an end at now is also counted from the
    // close request.
    if (s.ends_after) p.ended_at = now + *s.ends_after;

    // The clock is read through this lambda, so the fake's waits are the only source of elapsed
    // time.
    TerminateContext context{table, windows, [&] { return now; }};
    auto result = terminate_process(context, s.pid, s.expected, s.grace_ms);

    // The journal is checked before anything else, so a refusal must also stop at exactly the
    // scripted step.
    EXPECT_THAT(journal, ElementsAreArray(s.steps));
    if (s.error) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, *s.error);
        // refusal_name maps the error code to its stable name, which is empty for failures that
        // are not refusals.
        EXPECT_EQ(refusal_name(result.error().code), s.refusal);
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result->method, s.method);
    EXPECT_EQ(result->waited_ms, s.waited_ms);
    // With no process found there is no image, and the JSON carries camelCase keys with imagePath
    // as null.
    if (s.method == "not_found") {
        EXPECT_EQ(result->windows_closed, 0u);
        EXPECT_EQ(result->image_path, std::nullopt);
        EXPECT_EQ(to_json(*result).dump(), R"({"method":"not_found","waitedMs":0,"windowsClosed":0,"imagePath":null})");
    } else {
        // Every request counts, failed ones included. A list that failed after the first entry
        // found no window of the process, so the count is 0.
        EXPECT_EQ(result->windows_closed, static_cast<std::uint64_t>(s.listing_fails_after_first ? 0 : s.windows));
        EXPECT_EQ(result->image_path, s.image);
    }
}

// Starts from the defaults so each case states only what differs from them.
Script script(std::string name, std::function<void(Script&)> edit) {
    Script s;
    s.name = std::move(name);
    edit(s);
    return s;
}

const std::string kImage = "C:\\Apps\\Player\\player.exe";

INSTANTIATE_TEST_SUITE_P(
    Refusals, TerminateScript,
    ::testing::Values(
        script("PidZero", [](Script& s) {
            // Refused before anything is opened: steps stay empty.
            s.pid = 0;
            s.error = "pid 0 is not a terminable process";
        }),
        script("BlankExpected", [](Script& s) {
            // A tab and a no-break space count as blank too; refused before any open.
            s.expected = " \t\u00a0";
            s.error = "an expected executable is required to terminate a process";
        }),
        script("AnotherProgram", [](Script& s) {
            // The identity check comes before the window list, so the window scripted here is
            // never touched.
            s.image = "C:\\Windows\\notepad.exe";
            s.expected = "C:/Apps/Player/player.exe";
            s.windows = 1;
            s.error = "pid 42 is running C:\\Windows\\notepad.exe, not C:/Apps/Player/player.exe — refusing to terminate it";
            s.refusal = "other_program";
            s.steps = {"open", "image"};
        }),
        script("OnlyQuotes", [](Script& s) {
            // Quotes alone are not blank, so this passes the blank check and is refused only when
            // matching the image.
            s.expected = "\"\"";
            s.error = "pid 42 is running " + kImage + ", not \"\" — refusing to terminate it";
            s.refusal = "other_program";
            s.steps = {"open", "image"};
        }),
        script("ThisProgram", [](Script& s) {
            // The id is this program's own: refused after open but before the image is read.
            s.pid = 1000;
            s.error = "pid 1000 is this program itself — refusing to terminate it";
            s.refusal = "own_process";
            s.steps = {"open"};
        }),
        script("StartedByThisProgram", [](Script& s) {
            s.parent = 1000;
            s.windows = 1;
            s.error = "pid 42 was started by this program — refusing to terminate it";
            s.refusal = "own_process";
            s.steps = {"open"};
        }),
        script("CannotOpen", [](Script& s) {
            s.open_errno = EACCES;
            // The errno text is followed by the code in eight hex digits: EACCES is 13, which
            // shows as 0x0000000D.
            s.error = "could not open process 42: Permission denied (0x0000000D)";
            s.refusal = "unidentified";
            s.steps = {"open"};
        }),
        script("CannotReadImage", [](Script& s) {
            s.image_errno = EACCES;
            s.error = "could not read the image path of process 42: Permission denied (0x0000000D)";
            s.refusal = "unidentified";
            s.steps = {"open", "image"};
        })),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TerminateScript,
    ::testing::Values(
        script("NoSuchProcess", [](Script& s) {
            // open succeeds with a null handle, which ends the call with nothing else done.
            s.exists = false;
            s.method = "not_found";
            s.steps = {"open"};
        }),
        // A zombie has no image to read.
        script("ZombieIsNotFound", [](Script& s) {
            // The image read fails, but the process has already ended, so the result is not_found
            // rather than an unidentified refusal.
            s.image_errno = ENOENT;
            s.ends_after = 0ms;
            s.method = "not_found";
            s.steps = {"open", "image"};
        }),
        // The read may have seen the program that took the id over.
        script("EndedDuringTheReadIsNotFound", [](Script& s) {
            // The process had ended by the time the read returned, so the other image is not
            // trusted and no refusal is made.
            s.ends_on_read = true;
            s.image = "C:\\Windows\\notepad.exe";
            s.method = "not_found";
            s.steps = {"open", "image"};
        }),
        script("NoWindowsIsKilledAtOnce", [](Script& s) {
            // With no window to close it is killed at once. The 3000ms exit wait ends 15ms in,
            // when the kill takes effect.
            s.method = "terminated";
            s.waited_ms = 15;
            s.steps = {"open", "image", "list", "kill", "wait 3000"};
        }),
        script("ClosesWithinTheGrace", [](Script& s) {
            // Both windows are asked before one wait of the full grace, which ends early at
            // 1200ms.
            s.windows = 2;
            s.closes_after = 1200ms;
            s.method = "wm_close";
            s.waited_ms = 1200;
            s.steps = {"open", "image", "list", "close 1", "close 2", "wait 5000"};
        }),
        script("AFailedCloseRequestIsPassedOver", [](Script& s) {
            // Window 7's request fails, yet the wait follows as usual and all seven count as
            // closed.
            s.windows = 7;
            s.closes_after = 10ms;
            s.method = "wm_close";
            s.waited_ms = 10;
            s.steps = {"open", "image", "list", "close 1", "close 2", "close 3", "close 4",
                       "close 5", "close 6", "close 7", "wait 5000"};
        }),
        script("IgnoresTheRequest", [](Script& s) {
            // The 2000ms grace runs out, the kill follows and the process ends 15ms later: 2000 +
            // 15.
            s.windows = 1;
            s.grace_ms = 2000;
            s.method = "terminated";
            s.waited_ms = 2015;
            s.steps = {"open", "image", "list", "close 1", "wait 2000", "kill", "wait 3000"};
        }),
        script("AFailingWindowListKeepsWhatItFound", [](Script& s) {
            // The list failed before any window of the process was seen, so it is killed without a
            // close request.
            s.windows = 1;
            s.listing_fails_after_first = true;  // only the other program's window was seen
            s.method = "terminated";
            s.waited_ms = 15;
            s.steps = {"open", "image", "list", "kill", "wait 3000"};
        }),
        // Gone between the grace period and the kill.
        script("EndsBeforeTheKillAfterAClose", [](Script& s) {
            // The grace wait reports false, but the process has ended by then, so no kill is sent
            // and the close is credited.
            s.windows = 1;
            s.ends_as_the_grace_runs_out = true;
            s.grace_ms = 4999;
            s.method = "wm_close";
            s.waited_ms = 4999;
            s.steps = {"open", "image", "list", "close 1", "wait 4999"};
        }),
        script("KillFindsItGoneWithoutWindows", [](Script& s) {
            // The kill reports the process already ended: no exit wait follows and waited_ms stays
            // 0.
            s.gone_at_kill = true;
            s.method = "terminated";
            s.steps = {"open", "image", "list", "kill"};
        }),
        script("KillFindsItGoneAfterAClose", [](Script& s) {
            // The close request is credited because the kill found the process gone after the
            // grace.
            s.windows = 1;
            s.grace_ms = 300;
            s.gone_at_kill = true;
            s.method = "wm_close";
            s.waited_ms = 300;
            s.steps = {"open", "image", "list", "close 1", "wait 300", "kill"};
        }),
        script("KillRefused", [](Script& s) {
            // A failed kill is an error with no refusal name.
            s.kill_errno = EPERM;
            s.error = "could not terminate process 42: Operation not permitted (0x00000001)";
            s.steps = {"open", "image", "list", "kill"};
        }),
        script("OutlivesTheKill", [](Script& s) {
            // Nothing ends the process, so the 3000ms exit wait fails; the message gives that wait
            // in seconds.
            s.dies_on_kill = false;
            s.error = "process 42 did not exit within 3s of being terminated";
            s.steps = {"open", "image", "list", "kill", "wait 3000"};
        }),
        // A grace past the ceiling is waited for the ceiling only.
        script("TheLargestGraceIsClamped", [](Script& s) {
            // The largest value must not overflow: the wait is 30000ms, and the end at exactly
            // 30000 still falls within it.
            s.windows = 1;
            s.grace_ms = std::numeric_limits<std::uint64_t>::max();
            s.closes_after = 30'000ms;
            s.method = "wm_close";
            s.waited_ms = 30'000;
            s.steps = {"open", "image", "list", "close 1", "wait 30000"};
        }),
        script("AGraceJustPastTheLimitIsClampedToo", [](Script& s) {
            s.windows = 1;
            // 30001 is clamped to 30000; the process ignores the request, so it is killed 15ms
            // short of 30015.
            s.grace_ms = 30'001;
            s.method = "terminated";
            s.waited_ms = 30'000 + 15;
            s.steps = {"open", "image", "list", "close 1", "wait 30000", "kill", "wait 3000"};
        })),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ real children

struct NoWindows final : platform::TopWindows {
    // No windows at all, so real processes are always killed without a close request.
    Result<void> enumerate(const std::function<bool(const platform::TopLevelWindow&)>&) override { return {}; }
    Result<void> request_close(platform::WindowId) override { return {}; }
};

// The system's processes, seen from a program other than this test, so that
// the test's own children can be ended.
struct SystemBesideThisTest final : platform::ProcessTable {
    // Every call goes to the real process table except own_id.
    platform::ProcessTable& system = platform::system_process_table();
    Result<std::unique_ptr<platform::ProcessHandle>> open(std::uint32_t pid) override { return system.open(pid); }
    // Reports an id other than the test's, so the test's children no longer count as this
    // program's own processes and can be ended.
    std::uint32_t own_id() override { return 0; }
    Result<std::optional<std::uint32_t>> parent_of(std::uint32_t pid) override { return system.parent_of(pid); }
    bool case_sensitive_names() override { return system.case_sensitive_names(); }
    Result<std::string> canonical_path(std::string_view path) override { return system.canonical_path(path); }
    Result<std::string> find_program(std::string_view name) override { return system.find_program(name); }
};

// In the child, exec replaces the test with the program, run as sleep with 600 seconds. If exec
// fails, _exit(127) keeps the child from running test code. The parent gets the child's pid, or -1
// if fork failed.
pid_t start(const fs::path& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = program.string();
        ::execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

TEST(TerminateRealProcess, ReadsTheImageKillsThroughThePidfdAndFindsTheEndedOneGone) {
    testing::TempDir dir("quarvel-terminate");
    // A copied file with a space and capitals in its name, so quoting, case and removal can be
    // checked on a unique image.
    const fs::path program = dir.path() / "Player Copy";
    // The copy is executable only by its owner; that is enough for this test.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);

    const pid_t pid = start(program);
    ASSERT_GT(pid, 0);
    // This handle stays open across every call below, including after the child is reaped.
    auto handle = platform::system_process_table().open(static_cast<std::uint32_t>(pid));
    ASSERT_TRUE(handle.ok() && *handle);
    // The image reads as the program even once its file is gone.
    for (;;) {  // until the child has replaced itself with the program
        // Until exec completes, the child's image is still the test binary.
        auto image = (*handle)->image_path();
        ASSERT_TRUE(image.ok()) << image.error().text;
        if (*image == program.string()) break;
        // A 1ms pause between reads, which also asserts that the child has not exited.
        ASSERT_FALSE((*handle)->wait_for_exit(1ms).value());
    }
    // Removing the file must not change the image the process reports.
    fs::remove(program);
    EXPECT_EQ((*handle)->image_path().value(), program.string());

    NoWindows windows;
    // The child is this test's own: refused as long as the test counts as the program.
    TerminateContext own{platform::system_process_table(), windows};
    auto mine = terminate_process(own, static_cast<std::uint32_t>(pid), "Player Copy", 0);
    ASSERT_FALSE(mine.ok());
    EXPECT_EQ(mine.error().text, "pid " + std::to_string(pid) + " was started by this program — refusing to terminate it");
    const auto self = static_cast<std::uint32_t>(::getpid());
    // The test's own pid is refused as itself before its image matters.
    auto itself = terminate_process(own, self, "/proc/self/exe", 0);
    ASSERT_FALSE(itself.ok());
    EXPECT_EQ(itself.error().text, "pid " + std::to_string(self) + " is this program itself — refusing to terminate it");

    SystemBesideThisTest system;
    TerminateContext context{system, windows};
    // "sleep" resolves through the search path to the system's sleep, a different file from the
    // copy, so this is refused.
    auto refused = terminate_process(context, static_cast<std::uint32_t>(pid), "sleep", 0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "pid " + std::to_string(pid) + " is running " + program.string() +
                                        ", not sleep — refusing to terminate it");

    // Names differ by case.
    EXPECT_FALSE(terminate_process(context, static_cast<std::uint32_t>(pid), "player copy", 0).ok());
    // The exact name matches; with no windows it is killed and reported as terminated.
    auto killed = terminate_process(context, static_cast<std::uint32_t>(pid), "Player Copy", 5000);
    ASSERT_TRUE(killed.ok()) << killed.error().text;
    EXPECT_EQ(killed->method, "terminated");
    EXPECT_EQ(killed->windows_closed, 0u);
    EXPECT_EQ(killed->image_path, program.string());

    // Not yet collected: a zombie, which is gone as far as anyone can end it.
    auto zombie = terminate_process(context, static_cast<std::uint32_t>(pid), "Player Copy", 5000);
    ASSERT_TRUE(zombie.ok()) << zombie.error().text;
    EXPECT_EQ(zombie->method, "not_found");

    int status = 0;
    // Reaping confirms the child ended by SIGKILL rather than by exiting.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // After waitpid the id is free; a kill through the old handle must not report Sent.
    EXPECT_FALSE((*handle)->kill().value() == platform::SignalOutcome::Sent);  // the handle never reaches a successor
}

TEST(TerminateRealProcess, AnIdNoProcessHasIsNotFound) {
    NoWindows windows;
    TerminateContext context{platform::system_process_table(), windows};
    // Each id is expected to name no process, so the call reports not_found without an error.
    for (std::uint32_t pid : {0x7fffffffu, 0xfffffffeu}) {
        auto outcome = terminate_process(context, pid, "player.exe", 5000);
        ASSERT_TRUE(outcome.ok()) << outcome.error().text;
        EXPECT_EQ(outcome->method, "not_found");
    }
}

}  // namespace
}  // namespace quarvel::desktop
