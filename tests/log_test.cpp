// The program's log file: its line format and its rotation.
#include "core/log.h"
#include "core/redact.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>

namespace quarvel::core::log {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::size_t kLimit = 4'194'304;

std::tm utc(system_clock::time_point at) {
    const std::time_t t = system_clock::to_time_t(at);
    std::tm out{};
    ::gmtime_r(&t, &out);
    return out;
}

// 2024-03-05 07:08:09 UTC.
const system_clock::time_point kStart = system_clock::from_time_t(1'709'622'489);

// A clock the test moves by hand, read in UTC so names do not depend on the
// machine's time zone.
struct FakeClock {
    system_clock::time_point now = kStart;
    LogClock clock() {
        return {[this] { return now; }, utc};
    }
};

spdlog::details::log_msg record(std::string_view payload, spdlog::level::level_enum level = spdlog::level::info,
                                std::string_view target = "quarvel_desktop_lib",
                                system_clock::time_point at = kStart) {
    return spdlog::details::log_msg(at, spdlog::source_loc{}, target, level, payload);
}

std::string line(std::string_view payload, std::string_view level = "INFO",
                 std::string_view target = "quarvel_desktop_lib") {
    return fmt::format("[2024-03-05][07:08:09][{}][{}] {}\n", level, target, payload);
}

// A payload whose whole line takes exactly `bytes` bytes.
std::string payload_for(std::size_t bytes) {
    const std::size_t frame = line("").size();
    if (bytes < frame) throw std::logic_error("a line cannot be that short");
    return std::string(bytes - frame, 'x');
}

class RotatingLog : public ::testing::Test {
protected:
    std::shared_ptr<RotatingFileSink> open(std::size_t max_bytes) {
        return std::make_shared<RotatingFileSink>(
            FileSettings{.folder = dir.path() / "logs", .base_name = "quarvel-desktop", .max_bytes = max_bytes},
            time.clock());
    }

    fs::path logs() const { return dir.path() / "logs"; }
    fs::path current() const { return logs() / "quarvel-desktop.log"; }

    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(logs())) out.insert(entry.path().filename().string());
        return out;
    }

    TempDir dir;
    FakeClock time;
};

// ---- lines ----

// Whatever a library says about a URL, its query and fragment stay out of the line.
TEST(LogLine, UrlsKeepNeitherQueryNorFragment) {
    struct Case {
        std::string_view message;
        std::string_view logged;
    } cases[] = {
        {"opening https://app.example/kelpo/a/b", "opening https://app.example/kelpo/a/b"},
        {"opening https://app.example/kelpo/a/b (home)", "opening https://app.example/kelpo/a/b (home)"},
        {"at https://app.example/k#token=s.", "at https://app.example/k#…"},
        {"<https://a/b?c>", "<https://a/b?…>"},
        // Unquoted, a query or fragment runs to the end of the line: a tolerant reader keeps
        // spaces, quotes and brackets in it.
        {"opening https://host/p?a=1 &token=SECRET", "opening https://host/p?…"},
        {"opening https://app.example/k?x=a|b&token=s#f (home)", "opening https://app.example/k?…"},
        {"https://host/p?a=1\t&token=s", "https://host/p?…"},
        {"https://host/p?a=1   token=s end", "https://host/p?…"},
        {R"(https://h/p?a="x" &token=s)", "https://h/p?…"},
        {"https://h/p?a='x' &token=s", "https://h/p?…"},
        {"(https://h/p?a=(1) &token=s) then", "(https://h/p?…"},
        {"[https://h/p?a] &token=s", "[https://h/p?…"},
        {"https://h/p#part &token=s", "https://h/p#…"},
        {"https://h/p?a=<b> &token=s", "https://h/p?…"},
        {"HTTPS://APP.example?x=1 and wss://h/p#y", "HTTPS://APP.example?…"},
        // ... to the line's end, and the next line is read on its own.
        {"https://host/p?a=1 &token=s\nthen https://h/q and https://h/r?token=t",
         "https://host/p?…\nthen https://h/q and https://h/r?…"},
        {"https://host/p?a=1 &token=s\r\nnext", "https://host/p?…\r\nnext"},
        // Opened by "<", to the ">" (never part of a URL); unclosed, to the line's end.
        {"<https://h/p?a=1 &token=s> then https://h/q", "<https://h/p?…> then https://h/q"},
        {"<https://h/p?a=1 &token=s then", "<https://h/p?…"},
        {"<https://h/p#f &token=s>>", "<https://h/p#…>>"},
        // QUrl's error text: the quoted source runs to its last quote, spaces and quotes inside.
        {R"(Invalid query (character '|' not permitted); source was "https://a/b?x=a|b&token=s"; scheme = "https", )"
         R"(host = "a", path = "/b", query = "x=a|b&token=s", fragment = "f|g")",
         R"(Invalid query (character '|' not permitted); source was "https://a/b?…")"},
        {R"(source was "https://a/b c?x=a" b&token=s" then)", R"(source was "https://a/b c?…" then)"},
        {"source was 'https://a/b?x=' & token'", "source was 'https://a/b?…'"},
        {R"(source was "https://a/b?token=s)", R"(source was "https://a/b?…)"},
        {R"(scheme = "https", query = "token=s")", R"(scheme = "https", query = "…")"},
        // A quote closes a quoted URL without a query; what follows is read on its own.
        {R"("https://a/b" then https://c/d?e)", R"("https://a/b" then https://c/d?…)"},
        // Before its query, an unquoted URL ends at white space.
        {"https://a/b c?d", "https://a/b c?d"},
        // Not a URL.
        {"remove it? yes", "remove it? yes"},
        {"://?x", "://?…"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(without_url_secrets(c.message), c.logged) << c.message;

    // At the log boundary.
    LineFormatter formatter(utc);
    spdlog::memory_buf_t out;
    formatter.format(record("could not open https://a/b?token=s &token=t"), out);
    EXPECT_EQ(std::string(out.data(), out.size()), line("could not open https://a/b?…"));
}

// A line of many URLs: each branch of the reading, over and over (URLs with and without a
// query, quoted, bracketed, to the line's end, "?" and "://" outside a URL), then one that
// runs to the text's end (a quoted query, an unclosed quote, an error field).
struct LongLine {
    std::string text;
    std::string logged;
};

LongLine long_line(std::size_t units, int ending) {
    static constexpr std::string_view kUnit =
        "x+y.z-1://h/p a?b \"q://h/p\" 'r://h/p' <s://h/p?token=A> t://h/p#token=B &token=C \"D\" 'E' <F>\n"
        "?? ://?token=G\r\n";
    static constexpr std::string_view kUnitLogged =
        "x+y.z-1://h/p a?b \"q://h/p\" 'r://h/p' <s://h/p?…> t://h/p#…\n"
        "?? ://?…\r\n";
    static constexpr std::string_view kEndings[][2] = {
        {"see \"u://h/p?token=H\" \"I\" end", "see \"u://h/p?…\" end"},
        {"see 'u://h/p?token=H \"I\" end", "see 'u://h/p?…"},
        {"scheme = \"u\", query = \"token=H\", fragment = \"I\"", "scheme = \"u\", query = \"…\""},
    };
    LongLine line;
    line.text.reserve(units * kUnit.size() + 64);
    for (std::size_t i = 0; i < units; ++i) {
        line.text += kUnit;
        line.logged += kUnitLogged;
    }
    line.text += kEndings[ending][0];
    line.logged += kEndings[ending][1];
    return line;
}

// The least time of a few runs of the reading of `text`, `times` times over.
std::chrono::nanoseconds least_time(const std::string& text, int times) {
    auto least = std::chrono::nanoseconds::max();
    volatile std::size_t sink = 0;
    for (int run = 0; run < 7; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < times; ++i) sink = sink + without_url_secrets(text).size();
        least = std::min(least, std::chrono::nanoseconds(std::chrono::steady_clock::now() - start));
    }
    return least;
}

TEST(LogLine, ALongLineOfUrlsIsReadInLinearTime) {
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending);
        const LongLine line = long_line(2'000, ending);
        const std::string logged = without_url_secrets(line.text);
        EXPECT_EQ(logged.find("token"), std::string::npos);
        EXPECT_TRUE(logged == line.logged);
    }
    // Sixty-four times the text takes about sixty-four times as long: a reading that goes back
    // over what it has read takes at least sixty-four times more again. Both sides time the same
    // amount of text, the least of a few runs, so a busy machine moves both alike; the bound
    // leaves a factor of four each way for the caches and the allocator, which favour the
    // small texts.
    constexpr int kTimes = 64;
    const LongLine small = long_line(250, 0);
    const LongLine large = long_line(250 * kTimes, 0);
    const auto small_time = least_time(small.text, kTimes);
    const auto large_time = least_time(large.text, 1);
    EXPECT_LT(large_time, 16 * small_time) << "64 texts of 250 URL lines: " << small_time.count()
                                           << " ns; one of 16,000: " << large_time.count() << " ns";
}

TEST(LogLine, DateTimeLevelInCapitalsTargetMessage) {
    struct Case {
        spdlog::level::level_enum level;
        const char* name;
    } cases[] = {{spdlog::level::err, "ERROR"},   {spdlog::level::warn, "WARN"},  {spdlog::level::info, "INFO"},
                 {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "TRACE"}, {spdlog::level::critical, "ERROR"}};
    LineFormatter formatter(utc);
    for (const auto& c : cases) {
        spdlog::memory_buf_t out;
        formatter.format(record("wrote /data/tmp/tray.pid", c.level, "quarvel_desktop_lib::tray"), out);
        EXPECT_EQ(std::string(out.data(), out.size()),
                  line("wrote /data/tmp/tray.pid", c.name, "quarvel_desktop_lib::tray"));
    }
    // Every number is zero-padded.
    spdlog::memory_buf_t out;
    formatter.format(record("m", spdlog::level::info, "t", system_clock::from_time_t(946'688'461)), out);
    EXPECT_EQ(std::string(out.data(), out.size()), "[2000-01-01][01:01:01][INFO][t] m\n");
}

TEST_F(RotatingLog, TheProgramsLoggersWriteLinesAtItsLevelAppendingToEarlierRuns) {
    fs::create_directories(logs());
    write_bytes(current(), "an earlier run\n");
    configure_file({.folder = logs(), .base_name = "quarvel-desktop"}, time.clock());
    target("quarvel_desktop_lib")->info("started with {} — staying in the notification area", "--tray");
    target("quarvel_desktop_lib::commands")->warn("[ui] {}", "careful");
    target("quarvel_desktop_lib::commands")->debug("not at the info level");
    flush();
    set_sinks({});

    const std::string text = read_bytes(current());
    const std::regex expected(
        "an earlier run\n"
        "\\[\\d{4}-\\d{2}-\\d{2}\\]\\[\\d{2}:\\d{2}:\\d{2}\\]\\[INFO\\]\\[quarvel_desktop_lib\\] started with --tray — "
        "staying in the notification area\n"
        "\\[\\d{4}-\\d{2}-\\d{2}\\]\\[\\d{2}:\\d{2}:\\d{2}\\]\\[WARN\\]\\[quarvel_desktop_lib::commands\\] \\[ui\\] "
        "careful\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// ---- rotation ----

TEST_F(RotatingLog, RotatesOnlyWhenARecordWouldPassTheLimit) {
    struct Case {
        const char* what;
        std::size_t earlier;  // bytes already in the current file
        std::size_t next;     // bytes of the next line
        bool rotates;
    } cases[] = {
        {"reaching the limit exactly", kLimit - 100, 100, false},
        {"one byte past the limit", kLimit - 100, 101, true},
        {"a full file and any line", kLimit, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs());
        fs::create_directories(logs());
        write_bytes(current(), std::string(c.earlier - 1, 'e') + "\n");
        auto sink = open(kLimit);
        const std::string next = payload_for(c.next);
        sink->log(record(next));
        sink->flush();

        const fs::path rotated = logs() / "quarvel-desktop_2024-03-05_07-08-09.log";
        if (c.rotates) {
            EXPECT_THAT(names(), UnorderedElementsAre("quarvel-desktop.log", "quarvel-desktop_2024-03-05_07-08-09.log"));
            EXPECT_EQ(fs::file_size(rotated), c.earlier);
            EXPECT_EQ(read_bytes(current()), line(next));
        } else {
            EXPECT_THAT(names(), ElementsAre("quarvel-desktop.log"));
            EXPECT_EQ(fs::file_size(current()), c.earlier + c.next);
        }
    }
}

TEST_F(RotatingLog, ARecordLargerThanTheLimitGoesWholeIntoAnEmptyFile) {
    auto sink = open(200);
    const std::string big = payload_for(500);
    sink->log(record(big));  // the file is empty: no rotation
    sink->flush();
    EXPECT_THAT(names(), ElementsAre("quarvel-desktop.log"));
    EXPECT_EQ(read_bytes(current()), line(big));

    time.now += seconds(1);
    sink->log(record("small"));
    time.now += seconds(1);
    sink->log(record(big));  // after a rotation, again whole into the empty file
    sink->flush();
    EXPECT_EQ(read_bytes(logs() / "quarvel-desktop_2024-03-05_07-08-10.log"), line(big));
    EXPECT_EQ(read_bytes(logs() / "quarvel-desktop_2024-03-05_07-08-11.log"), line("small"));
    EXPECT_EQ(read_bytes(current()), line(big));
}

TEST_F(RotatingLog, ARotationInTheSameSecondMovesTheEarlierFileToBak) {
    auto sink = open(100);
    const std::string first = payload_for(80);
    sink->log(record(first + "1"));
    sink->log(record(first + "2"));  // rotation 1
    sink->log(record(first + "3"));  // rotation 2, same second
    sink->flush();

    EXPECT_THAT(names(), UnorderedElementsAre("quarvel-desktop.log", "quarvel-desktop_2024-03-05_07-08-09.log",
                                              "quarvel-desktop_2024-03-05_07-08-09.log.bak"));
    EXPECT_EQ(read_bytes(logs() / "quarvel-desktop_2024-03-05_07-08-09.log.bak"), line(first + "1"));
    EXPECT_EQ(read_bytes(logs() / "quarvel-desktop_2024-03-05_07-08-09.log"), line(first + "2"));
    EXPECT_EQ(read_bytes(current()), line(first + "3"));
}

TEST_F(RotatingLog, AtMostThreeRotatedFilesStayAfterManyRotations) {
    struct Case {
        const char* what;
        int seconds_per_rotation_pair[2];  // the clock's step before each of two rotations in turn
        std::set<std::string> expected;
    } cases[] = {
        {"a new second each time",
         {1, 1},
         {"quarvel-desktop.log", "quarvel-desktop_2024-03-05_07-08-37.log", "quarvel-desktop_2024-03-05_07-08-38.log",
          "quarvel-desktop_2024-03-05_07-08-39.log"}},
        {"two rotations in each second",
         {1, 0},
         {"quarvel-desktop.log", "quarvel-desktop_2024-03-05_07-08-23.log",
          "quarvel-desktop_2024-03-05_07-08-24.log", "quarvel-desktop_2024-03-05_07-08-24.log.bak"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs());
        fs::create_directories(logs());
        // Files that are not this log's rotated files stay.
        for (const char* other : {"quarvel-desktop.log.1", "quarvel-kelpo-viewer_2020-01-01_00-00-00.log", "notes.txt"})
            write_bytes(logs() / other, "other\n");
        time.now = kStart;
        auto sink = open(100);
        sink->log(record(payload_for(80)));
        for (int i = 0; i < 30; ++i) {
            time.now += seconds(c.seconds_per_rotation_pair[i % 2]);
            sink->log(record(payload_for(80)));
        }
        sink->flush();
        auto expected = c.expected;
        expected.insert({"quarvel-desktop.log.1", "quarvel-kelpo-viewer_2020-01-01_00-00-00.log", "notes.txt"});
        EXPECT_EQ(names(), expected);
    }
}

TEST_F(RotatingLog, AFolderThatCannotBeMadeFailsTheOpen) {
    write_bytes(dir.path() / "logs", "a file where the folder should be");
    EXPECT_ANY_THROW(open(kLimit));
}

}  // namespace
}  // namespace quarvel::core::log
