/*
 * Tests the tray's reading of the service status file and the text made from it. read_status_file
 * classes a read as Missing, Value, Stale or Unreadable: age is checked against a 120-second limit
 * before the content is parsed, and a parse failure other than bad UTF-8 is logged as a torn read.
 * status_lines maps a read, plus whether the service runs, to a service line, a status line, an
 * optional detail line and an icon state. shown_text blanks characters that would break, hide or
 * turn a line, then truncate_chars cuts by code point and adds "...". Helpers read typed values
 * from the JSON and the agent's version file.
 */
#include "desktop/src/tray_status.h"

#include "desktop/src/freshness.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;
using testing::LogCapture;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// A data root whose status file has a modification time with a nanosecond
// fraction, and a clock set relative to it.
class StatusFile : public ::testing::Test {
protected:
    // The status file lives under tmp in the data root, so that folder is made before any write.
    void SetUp() override { fs::create_directories(root.path() / "tmp"); }

    fs::path status_path() const { return root.path() / "tmp" / "service_status.json"; }

    // Writes the file and returns its modification time as the file system keeps it.
    system_clock::time_point write_status(std::string_view bytes) {
        testing::write_bytes(status_path(), bytes);
        // A fixed time with a 123456789 ns fraction, so that the cases can test ages at the limit
        // to the nanosecond.
        const auto at = system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789));
        fs::last_write_time(status_path(), file_clock::from_sys(at));
        // The time is read back rather than returned as set, since the file system may keep it at
        // a coarser precision; ages are then measured from what it really kept.
        return time_point_cast<system_clock::duration>(file_clock::to_sys(fs::last_write_time(status_path())));
    }

    // Reads with a clock that always returns now, so the file's age is now minus its modification
    // time.
    StatusRead read_at(system_clock::time_point now) const {
        return read_status_file(root.path(), [now] { return now; });
    }

    TempDir root{"quarvel-tray-status"};
};

// Each case sets the clock to the file's modification time plus age. Exactly 120 s is still Value
// and 1 ns more is Stale, and a stale file is not parsed at all. A future modification time counts
// as fresh. Unreadable files are expected to log one debug line saying "torn read of" the path,
// except for invalid UTF-8, which logs nothing.
TEST_F(StatusFile, ClassifiesEachRead) {
    struct Case {
        std::string name;
        std::optional<std::string> bytes;  // none: no file
        nanoseconds age;
        StatusRead::Kind kind;
        bool torn_read_logged;
    };
    // 100000 opening brackets and no closing one: deep nesting must end as Unreadable rather than
    // fail the read.
    const std::string deep = repeat("[", 100'000);
    const std::vector<Case> cases = {
        {"missing", std::nullopt, 0s, StatusRead::Kind::Missing, false},
        {"object", R"({"service":{"running":true}})", 1s, StatusRead::Kind::Value, false},
        {"white space around", " \r\n\t[] \n", 0s, StatusRead::Kind::Value, false},
        {"exactly 120 s old", "{}", 120s, StatusRead::Kind::Value, false},
        {"120 s and 1 ns old", "{}", 120s + 1ns, StatusRead::Kind::Stale, false},
        {"stale content is never read", "not json", 3600s, StatusRead::Kind::Stale, false},
        {"modified in the future", "{}", -3600s, StatusRead::Kind::Value, false},
        {"empty file", "", 0s, StatusRead::Kind::Unreadable, true},
        {"byte-order mark", "\xEF\xBB\xBF{}", 0s, StatusRead::Kind::Unreadable, true},
        {"torn write", R"({"service":{"runn)", 0s, StatusRead::Kind::Unreadable, true},
        {"trailing content", "{} {}", 0s, StatusRead::Kind::Unreadable, true},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", 0s, StatusRead::Kind::Unreadable, false},
        {"nested without end", deep, 0s, StatusRead::Kind::Unreadable, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's file. A missing-file case takes now as its time, since there
        // is nothing to stat.
        fs::remove(status_path());
        const auto modified = c.bytes ? write_status(*c.bytes) : system_clock::now();
        // Capture starts after the write, so only lines logged by the read itself are counted.
        LogCapture log;
        const StatusRead read = read_at(modified + duration_cast<system_clock::duration>(c.age));
        EXPECT_EQ(read.kind, c.kind);
        if (c.torn_read_logged) {
            const std::string prefix = "debug|quarvel_desktop_lib::tray|torn read of " + status_path().string() + ": ";
            EXPECT_THAT(log.lines(), ElementsAre(StartsWith(prefix)));
        } else {
            EXPECT_THAT(log.lines(), IsEmpty());
        }
    }
}

// ordered_json keeps the keys in file order and 2.0 as a float, so dumping gives back the exact
// bytes.
TEST_F(StatusFile, KeepsTheDocumentInItsOrder) {
    const auto modified = write_status(R"({"z":1,"a":{"viewers":2.0}})");
    const StatusRead read = read_at(modified);
    ASSERT_EQ(read.kind, StatusRead::Kind::Value);
    EXPECT_EQ(read.value.dump(), R"({"z":1,"a":{"viewers":2.0}})");
}

// A folder where the file should be is Unreadable, not Missing. This call also uses the overload
// without a clock.
TEST_F(StatusFile, AFolderInPlaceOfTheFileIsUnreadable) {
    fs::create_directory(status_path());
    EXPECT_EQ(read_status_file(root.path()).kind, StatusRead::Kind::Unreadable);
}

// age_at gives now minus the modification time, with a future time clamped to 0. is_stale is true
// only above 120 s, so 120 s is fresh and 120.2 s is stale.
TEST(Freshness, AgesAndStalenessAreExactToTheNanosecond) {
    const auto now = system_clock::time_point(seconds(1'800'000'000));
    const auto modified_at = [&](nanoseconds before) { return file_clock::from_sys(now - before); };
    struct Case {
        nanoseconds before;
        nanoseconds age;
        bool stale;
    };
    for (const Case& c : {Case{120s, 120s, false}, Case{120s + 1ns, 120s + 1ns, true},
                          Case{120'200ms, 120'200ms, true}, Case{-5s, 0ns, false}, Case{0s, 0ns, false}}) {
        SCOPED_TRACE(c.before.count());
        const nanoseconds age = age_at(modified_at(c.before), now);
        EXPECT_EQ(age, c.age);
        EXPECT_EQ(is_stale(age), c.stale);
    }
}

// A missing file reports no age and counts as stale. age_secs drops the fraction: 119.999 s gives
// 119 and 120.2 s gives 120, which is stale although an age of exactly 120 s is not.
TEST(Freshness, ReportsWholeSecondsAndAMissingFileAsStale) {
    TempDir dir("quarvel-freshness");
    const fs::path file = dir.path() / "status.json";
    EXPECT_EQ(file_freshness(file).exists, false);
    EXPECT_EQ(file_freshness(file).age_secs(), std::nullopt);
    EXPECT_EQ(file_freshness(file).stale, true);

    testing::write_bytes(file, "{}");
    const auto modified = file_clock::to_sys(fs::last_write_time(file));
    const auto at = [&](nanoseconds later) {
        return file_freshness(file, [&] { return time_point_cast<system_clock::duration>(modified + later); });
    };
    EXPECT_EQ(at(119'999ms).age_secs(), 119u);
    EXPECT_EQ(at(120'200ms).age_secs(), 120u);
    EXPECT_TRUE(at(120'200ms).stale);
    EXPECT_FALSE(at(120s).stale);
    EXPECT_EQ(at(-10s).age_secs(), 0u);
}

// Parses the JSON and wraps it as a Value read, as if it came from a fresh file.
StatusRead value(std::string_view json) { return StatusRead::of(ordered_json::parse(json)); }

TEST(StatusLines, FollowTheFirstMatchingRule) {
    constexpr auto online = TrayIconState::online;
    constexpr auto dim = TrayIconState::dim;
    constexpr auto alert = TrayIconState::alert;
    // Used both with and without a running service, to show that a stopped service wins over a
    // good file.
    const std::string connected =
        R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"Riverside Showroom"}})";
    struct Case {
        std::string name;
        StatusRead read;
        bool running;
        TrayStatusLines lines;
    };
    // The service line says "running" only when service.running is JSON true, and "stopped" always
    // brings alert. Missing or torn reads mean "starting", dim; stale means "not responding",
    // alert. A site with enabled false or an empty site_id is "disabled". A health status other
    // than lower-case "ok" or "unknown" gives "service: error" and a detail line of two spaces
    // plus the message (cut to 60) or the code, unless the site is connected.
    const std::vector<Case> cases = {
        {"service down, file missing", StatusRead::missing(), false, {"service: stopped", "status: unknown", {}, alert}},
        {"service down, file fine", value(connected), false, {"service: stopped", "status: unknown", {}, alert}},
        {"missing", StatusRead::missing(), true, {"service: running", "status: starting", {}, dim}},
        {"torn", StatusRead::unreadable(), true, {"service: running", "status: starting", {}, dim}},
        {"stale", StatusRead::stale(), true, {"service: running", "status: not responding", {}, alert}},
        {"connected", value(connected), true,
         {"service: running", "status: connected to Riverside Showroom", {}, online}},
        {"disconnected",
         value(R"({"service":{"running":true},"firebase":{"connected":false,"enabled":true,"site_id":"s-1","site_name":"Lab"}})"),
         true, {"service: running", "status: disconnected from Lab", {}, dim}},
        {"not an object", value("[]"), true, {"service: stopped", "status: disabled", {}, alert}},
        {"levels that are not objects", value(R"({"service":true,"firebase":"on","health":["bad"]})"), true,
         {"service: stopped", "status: disabled", {}, alert}},
        {"no service key",
         value(R"({"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"Lab"}})"), true,
         {"service: stopped", "status: connected to Lab", {}, alert}},
        {"flags as strings",
         value(R"({"service":{"running":"true"},"firebase":{"connected":"true","enabled":true,"site_id":"s-1"}})"),
         true, {"service: stopped", "status: disconnected from s-1", {}, alert}},
        {"empty site name shows the id",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":""}})"),
         true, {"service: running", "status: connected to s-1", {}, online}},
        {"empty site id is disabled",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"","site_name":"Lab"}})"),
         true, {"service: running", "status: disabled", {}, alert}},
        {"site disabled",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":false,"site_id":"s-1"}})"),
         true, {"service: running", "status: disabled", {}, alert}},
        {"upper-case OK is an error", value(R"({"health":{"status":"OK"}})"), true,
         {"service: error", "status: OK", "  OK", alert}},
        {"code without message", value(R"({"health":{"status":"degraded","error_code":"auth_error"}})"), true,
         {"service: error", "status: auth_error", "  auth_error", alert}},
        {"format characters in code and message",
         value(R"({"health":{"status":"error","error_code":"\u202edegraded","error_message":"do not \u202echeck\u200b"}})"),
         true, {"service: error", "status:  degraded", "  do not  check ", alert}},
        {"format characters in the site name",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s","site_name":"\u2067Lab\u2069"}})"),
         true, {"service: running", "status: connected to  Lab ", {}, online}},
        {"code and long message",
         value(R"({"health":{"status":"error","error_code":"E1","error_message":")" + repeat("m", 61) + R"("}})"),
         true, {"service: error", "status: E1", "  " + repeat("m", 57) + "...", alert}},
        {"health error while connected is not shown",
         value(R"({"service":{"running":true},"health":{"status":"error","error_code":"E1"},"firebase":{"connected":true,"enabled":true,"site_id":"s-1"}})"),
         true, {"service: running", "status: connected to s-1", {}, online}},
        {"ok and unknown are healthy",
         value(R"({"service":{"running":true},"health":{"status":"unknown"},"firebase":{"enabled":true,"site_id":"s-1"}})"),
         true, {"service: running", "status: disconnected from s-1", {}, dim}},
        {"invisible site name shows the id",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"\u3164\u115f\u1160\uffa0\ufe0f\u034f\u200b \u180e"}})"),
         true, {"service: running", "status: connected to s-1", {}, online}},
        {"blank site name shows the id",
         value(R"({"service":{"running":false},"firebase":{"connected":false,"enabled":true,"site_id":"s-1","site_name":" \u3000\t"}})"),
         true, {"service: stopped", "status: disconnected from s-1", {}, alert}},
        {"invisible site name longer than the cut shows the id",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":")" +
               repeat("\\u3164", 50) + R"("}})"),
         true, {"service: running", "status: connected to s-1", {}, online}},
        {"fillers around a visible name keep the name",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s-1","site_name":"\u3164Lab\u17b4"}})"),
         true, {"service: running", "status: connected to  Lab ", {}, online}},
        {"site name of 41 characters",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s","site_name":")" +
               repeat("é", 41) + R"("}})"),
         true, {"service: running", "status: connected to " + repeat("é", 37) + "...", {}, online}},
        {"site name of 40 characters",
         value(R"({"service":{"running":true},"firebase":{"connected":true,"enabled":true,"site_id":"s","site_name":")" +
               repeat("é", 40) + R"("}})"),
         true, {"service: running", "status: connected to " + repeat("é", 40), {}, online}},
    };
    // Site names are cut to 40 characters. An empty name, or one that is all blank or
    // default-ignorable, shows the site id instead; such a name counts even beyond the cut. Format
    // characters inside a name become spaces.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_lines(c.read, c.running), c.lines);
    }
}

// The numeric values of TrayIconState are pinned too, so reordering the enum fails here.
TEST(StatusLines, PlaceholderIsCheckingAndDim) {
    EXPECT_EQ(placeholder_status_lines(),
              (TrayStatusLines{"service: checking...", "status: checking...", std::nullopt, TrayIconState::dim}));
    EXPECT_EQ(static_cast<int>(TrayIconState::online), 0);
    EXPECT_EQ(static_cast<int>(TrayIconState::dim), 1);
    EXPECT_EQ(static_cast<int>(TrayIconState::alert), 2);
}

// Length is counted in code points, not bytes, so 41 "é" (82 bytes) cut to 40 keep 37 plus "...".
// Text no longer than n is unchanged. When n is below 3, only n dots remain, so "abcd" with 2
// gives "..".
TEST(TruncateChars, CountsUnicodeScalars) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {repeat("é", 40), 40, repeat("é", 40)},
        {repeat("é", 41), 40, repeat("é", 37) + "..."},
        {repeat("🙂", 41), 40, repeat("🙂", 37) + "..."},
        {repeat("界", 60), 60, repeat("界", 60)},
        {repeat("a", 61), 60, repeat("a", 57) + "..."},
        {"", 0, ""},
        {"abcd", 3, "..."},
        {"abcd", 2, ".."},
        {"abcd", 1, "."},
        {"abcd", 0, ""},
        {"ab", 2, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
        EXPECT_EQ(truncate_chars(c.text, c.n), c.expected);
    }
}

// Each blanked character becomes exactly one space rather than vanishing, and the space counts
// toward the cut. So 41 zero-width spaces cut to 40 give 37 spaces plus "...", while an override
// plus 59 letters is exactly 60 and stays whole. Combining marks, ideographic space and the
// braille blank are kept as they are.
TEST(ShownText, BlanksWhatWouldBreakHideOrTurnTheLineAndCutsIt) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"line breaks and tabs", "Show\nroom\tservice\r", 60, "Show room service "},
        {"DEL, C1 and the separators", "a\x7f" "b\u0085c\u2028d\u2029", 60, "a b c d "},
        {"right-to-left override", "do not \u202echeck service logs", 60, "do not  check service logs"},
        {"embeddings and overrides", "\u202aa\u202bb\u202cc\u202dd\u202ee", 60, " a b c d e"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069", 60, " a b c "},
        {"marks", "\u200eleft\u200fright\u061c", 60, " left right "},
        {"zero-width characters", "a\u200bb\u200cc\u200dd\u2060e\ufeff", 60, "a b c d e "},
        {"soft hyphen and tags", "a\u00adb\U000E0041", 60, "a b "},
        {"Hangul fillers", "service degraded\u3164\u115f\u1160\uffa0", 60, "service degraded    "},
        {"variation selectors and joiners", "a\ufe00b\ufe0fc\U000E0100d\u034fe\u180bf\u180eg\u17b4h\u17b5", 60,
         "a b c d e f g h "},
        {"other default-ignorable code points", "a\u2065b\U0001D173c\U0001BCA0d\U000E0FFF", 60, "a b c d "},
        {"visible text kept", "Caf\u00e9 e\u0301 \u6771\u4eac \u0639\u0631\u0628\u064a \u2764 \u3000\u2800",
         60, "Caf\u00e9 e\u0301 \u6771\u4eac \u0639\u0631\u0628\u064a \u2764 \u3000\u2800"},
        {"a blank counts as a character of the cut", "\u202e" + repeat("x", 59), 60, " " + repeat("x", 59)},
        {"cut after blanking", repeat("\u200b", 41), 40, repeat(" ", 37) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_text(c.text, c.n), c.expected);
    }
}

// Unicode white space is trimmed from both ends before format characters are blanked, so a
// trailing isolate becomes a kept trailing space. An empty, blank-only, non-UTF-8 or missing file
// gives the fallback 4.1.24, and no case logs anything.
TEST(AgentVersion, IsTheTrimmedFileOrTheProgramsOwn) {
    TempDir root("quarvel-agent-version");
    fs::create_directories(root.path() / "agent");
    const fs::path file = root.path() / "agent" / "VERSION";
    struct Case {
        std::string name;
        std::optional<std::string> bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"blanks and CRLF", "  4.1.22 \r\n", "4.1.22"},
        {"Unicode white space", "\u3000\u00a04.1.22\u2003\n", "4.1.22"},
        {"inner blank kept", "4.1.22 beta\n", "4.1.22 beta"},
        {"marks and overrides blanked", "4.1.22\u200e-rc\u202e1\u2069\n", "4.1.22 -rc 1 "},
        {"only white space", " \t\r\n", "4.1.24"},
        {"empty", "", "4.1.24"},
        {"not UTF-8", "4.1.\xFF", "4.1.24"},
        {"missing", std::nullopt, "4.1.24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case so that the missing case really has no file.
        fs::remove(file);
        if (c.bytes) testing::write_bytes(file, *c.bytes);
        LogCapture log;
        EXPECT_EQ(read_agent_version(root.path()), c.expected);
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

// Only a JSON unsigned integer counts. 2.0, -1 and "2" give 0, as do a missing path and a
// non-object level, so 0 stands for both zero and no usable value. The largest 64-bit value is
// kept; one more no longer parses as an integer and gives 0.
TEST(StatusKeys, CountsAreNonNegativeIntegersOnly) {
    struct Case {
        std::string json;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {R"({"kelpo":{"viewers":2}})", 2},
        {R"({"kelpo":{"viewers":2.0}})", 0},
        {R"({"kelpo":{"viewers":-1}})", 0},
        {R"({"kelpo":{"viewers":"2"}})", 0},
        {R"({"kelpo":{"viewers":18446744073709551615}})", 18446744073709551615u},
        {R"({"kelpo":{"viewers":18446744073709551616}})", 0},
        {R"({"kelpo":[2]})", 0},
        {R"({})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(status_count(ordered_json::parse(c.json), {"kelpo", "viewers"}), c.expected);
    }
}

// status_flag is true only for a JSON true at the path; "true", 1, false and a non-object level
// all give false. status_text returns only JSON strings, so a number gives no text.
TEST(StatusKeys, OnlyJsonTrueIsAFlag) {
    for (const std::string json : {R"({"keep_awake":{"wanted":"true"}})", R"({"keep_awake":{"wanted":1}})",
                                   R"({"keep_awake":true})", R"({"keep_awake":{"wanted":false}})"}) {
        SCOPED_TRACE(json);
        EXPECT_FALSE(status_flag(ordered_json::parse(json), {"keep_awake", "wanted"}));
    }
    EXPECT_TRUE(status_flag(ordered_json::parse(R"({"keep_awake":{"wanted":true}})"), {"keep_awake", "wanted"}));
    EXPECT_EQ(status_text(ordered_json::parse(R"({"kelpo":{"indicator":"tray"}})"), {"kelpo", "indicator"}), "tray");
    EXPECT_EQ(status_text(ordered_json::parse(R"({"kelpo":{"indicator":1}})"), {"kelpo", "indicator"}), std::nullopt);
}

}  // namespace
}  // namespace quarvel::desktop
