/*
 * Tests the JSON file layer: encoding into a fixed pretty CRLF form, reading with retries for
 * blank or bad content, writes through temporary files that are then renamed onto the target, and
 * the cross-process mutex that guards both. A Harness gives each test a mutex source whose wait
 * answer is fixed, a sleeper that records requested delays instead of sleeping, and a
 * temporary-name counter, while MutexCounts lets tests check opens, waits and releases. LogCapture
 * records log lines as level|logger|text so warnings and errors can be matched exactly. The
 * ConfinedFiles tests pass ConfinedPath targets and swap folders for links through SwappingBeneath
 * to check that reads and writes never reach outside the data root.
 */
#include "core/json_io.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include "platform/named_mutex.h"
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- fixtures ----

using TempDir = quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using quarvel::testing::read_bytes;

// Lists only the names ending in .tmp directly inside the folder, without descending, so tests can
// show no temporary file was left beside the target.
std::vector<std::string> temp_files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
}

using quarvel::testing::LogCapture;

// Shared through a shared_ptr between a Harness and every FakeMutex it hands out, so counts made
// inside the mutex are visible to the test.
struct MutexCounts {
    int opens = 0;
    int waits = 0;
    int releases = 0;
};

// wait ignores the timeout and answers the fixed result at once, so even Timeout cases run without
// delay.
class FakeMutex : public platform::NamedMutex {
public:
    FakeMutex(platform::WaitResult result, std::shared_ptr<MutexCounts> counts)
        : result_(result), counts_(std::move(counts)) {}
    platform::WaitResult wait(milliseconds) override {
        ++counts_->waits;
        return result_;
    }
    // Counted whatever the wait answered; tests expect a release only after Acquired or Abandoned.
    void release() override { ++counts_->releases; }

private:
    platform::WaitResult result_;
    std::shared_ptr<MutexCounts> counts_;
};

// A private mutex source, sleeper and temporary-name counter for one test.
struct Harness {
    // nullopt: the mutex can be neither created nor opened.
    explicit Harness(std::optional<platform::WaitResult> result = platform::WaitResult::Acquired)
        : mutex([this, result]() -> Result<std::unique_ptr<platform::NamedMutex>> {
              // Counted on every call of the source, so tests can show the mutex is opened once,
              // or not at all when a write fails before the lock.
              ++counts->opens;
              if (!result) {
                  // With no result the source fails, and its text must appear unchanged inside the
                  // logged error.
                  return Error::reason(
                      "create: Access is denied. (os error 13); open: No such file or directory (os error 2)");
              }
              return std::unique_ptr<platform::NamedMutex>(std::make_unique<FakeMutex>(*result, counts));
          }) {}

    JsonFileEnv env() {
        // Fields in order: the mutex, a sleeper that only records each delay in milliseconds, and
        // the counter for temporary names.
        return {&mutex, [this](milliseconds d) { slept.push_back(d.count()); }, &counter};
    }

    std::shared_ptr<MutexCounts> counts = std::make_shared<MutexCounts>();
    JsonFileMutex mutex;
    std::vector<long> slept;
    std::atomic<std::uint64_t> counter{0};
};

// Records a failure when given a success and returns an empty Error, so the test goes on without
// reading error() from a success.
template <class T>
Error error_of(const Result<T>& result) {
    EXPECT_FALSE(result.ok()) << "expected an error";
    return result.ok() ? Error{} : result.error();
}

// Returns an empty report on failure after recording it, so later expectations still run.
WriteReport report_of(const JsonWriteResult& result) {
    EXPECT_TRUE(result.ok()) << "expected success, got: " << (result.ok() ? "" : result.error().text);
    return result.ok() ? *result : WriteReport{};
}

ordered_json value_of(const JsonReadResult& result) {
    EXPECT_TRUE(result.ok()) << "expected a value, got: " << (result.ok() ? "" : result.error().text);
    return result.ok() ? *result : ordered_json{};
}

// ---- encoding ----

TEST(EncodeJson, WritesPrettyCrLfWithoutFinalLineBreak) {
    // Four-space indents and CRLF line ends with no line break after the last bracket; empty
    // containers stay on one line as [] and {}.
    EXPECT_EQ(encode_json_document(ordered_json::parse(R"({"a":1,"b":[]})")),
              "{\r\n    \"a\": 1,\r\n    \"b\": []\r\n}");
    EXPECT_EQ(encode_json_document(ordered_json::parse(R"([{}, [], {"x": {"y": null}}])")),
              "[\r\n    {},\r\n    [],\r\n    {\r\n        \"x\": {\r\n            \"y\": null\r\n"
              "        }\r\n    }\r\n]");
    // A float that holds a whole number keeps its ".0", so it reads back as a float.
    EXPECT_EQ(encode_json_document(ordered_json::parse("10.0")), "10.0");
}

TEST(EncodeJson, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    const ordered_json value = std::string("\x01\x1f\b\f\n\r\t\"\\/\x7f é ✓ \xF0\x9F\x98\x80");
    EXPECT_EQ(encode_json_document(value),
              "\"\\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f é ✓ \xF0\x9F\x98\x80\"");
}

TEST(EncodeJson, KeepsIntegersExact) {
    // The largest unsigned and the smallest signed 64-bit values must survive parsing and encoding
    // digit for digit.
    const auto text = "[18446744073709551615, 9007199254740993, -9223372036854775808, -1, 0]";
    const auto value = ordered_json::parse(text);
    EXPECT_EQ(value[0].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(value[1].get<std::int64_t>(), 9007199254740993LL);
    EXPECT_EQ(encode_json_document(value),
              "[\r\n    18446744073709551615,\r\n    9007199254740993,\r\n    -9223372036854775808,\r\n"
              "    -1,\r\n    0\r\n]");
}

// ---- reading and writing files ----

class JsonFiles : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture logs;
};

TEST_F(JsonFiles, WritesTheDocumentByteForByteAndReportsIt) {
    Harness harness;
    const fs::path target = dir.path() / "doc.json";
    const auto result = write_json_file(target, ordered_json::parse(R"({"a":1,"b":[]})"), harness.env());
    const auto report = report_of(result);
    EXPECT_EQ(read_bytes(target), "{\r\n    \"a\": 1,\r\n    \"b\": []\r\n}");
    // 30 is the encoded length: "{" 1, CRLF 2, "    \"a\": 1," 14, CRLF 2, "    \"b\": []" 11,
    // CRLF 2 and "}" 1.
    EXPECT_EQ(report.bytes, 30u);
    EXPECT_EQ(report.attempts, 1u);
    EXPECT_EQ(report.lock, LockOutcome::Acquired);
    // The report serialises as lock, waitedMs, attempts and bytes in that order, with the lock as
    // a lowercase name.
    EXPECT_EQ(ordered_json(report).dump(),
              R"({"lock":"acquired","waitedMs":)" + std::to_string(report.waited_ms) +
                  R"(,"attempts":1,"bytes":30})");
    // One wait and one release per write: the lock is held once around all attempts.
    EXPECT_EQ(harness.counts->waits, 1);
    EXPECT_EQ(harness.counts->releases, 1);
    EXPECT_THAT(temp_files_in(dir.path()), IsEmpty());
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(JsonFiles, AFileLargerThanTheLimitFailsNamingItWithoutBeingRead) {
    fs::create_directories(dir.path() / "config");
    const fs::path path = dir.path() / "config" / "config.json";
    {
        std::ofstream out(path, std::ios::binary);
        out << "{}";
    }
    Harness harness;
    // The size is checked before the content is read, so a file one byte over the limit fails with
    // the path in the message.
    fs::resize_file(path, kAgentJsonLimit + 1);
    const Error error = error_of(read_quarvel_json(dir.path(), "config/config.json", harness.env()));
    EXPECT_EQ(error.text, path_text(path) + ": file is larger than the 16 MiB limit");

    // Shrinking back to two bytes keeps only "{}", which then reads as an empty object.
    fs::resize_file(path, 2);
    EXPECT_EQ(value_of(read_quarvel_json(dir.path(), "config/config.json", harness.env())), ordered_json::object());
}

TEST_F(JsonFiles, ReadAndWriteKeepADocumentUnchanged) {
    // Keys out of sorted order, a numeric key, floats such as 10.0 and 1e+300, 64-bit extremes and
    // an escaped control character must all come back byte for byte after a read and a write.
    const std::string document =
        "{\r\n"
        "    \"zeta\": \"Grüße, 東京 ✓ \\u0007 \\\"q\\\" \\\\ \\n\",\r\n"
        "    \"alpha\": {\r\n"
        "        \"unknownKey\": [\r\n"
        "            0.1,\r\n"
        "            10.0,\r\n"
        "            -2.5,\r\n"
        "            3.141592653589793,\r\n"
        "            1e+300\r\n"
        "        ],\r\n"
        "        \"big\": 18446744073709551615,\r\n"
        "        \"beyondDouble\": 9007199254740993,\r\n"
        "        \"negative\": -9223372036854775808,\r\n"
        "        \"empty\": {},\r\n"
        "        \"none\": [],\r\n"
        "        \"flags\": [\r\n"
        "            true,\r\n"
        "            false,\r\n"
        "            null\r\n"
        "        ]\r\n"
        "    },\r\n"
        "    \"12\": {\r\n"
        "        \"b\": 1,\r\n"
        "        \"a\": 2\r\n"
        "    }\r\n"
        "}";
    Harness harness;
    const fs::path source = dir.path() / "source.json";
    const fs::path copy = dir.path() / "copy.json";
    write_bytes(source, document);

    const auto value = value_of(read_json_file(source, harness.env()));
    EXPECT_EQ(value["alpha"]["big"].get<std::uint64_t>(), UINT64_MAX);
    // 10.0 stays a float rather than becoming the integer 10, which is why it is encoded back as
    // 10.0.
    EXPECT_TRUE(value["alpha"]["unknownKey"][1].is_number_float());
    const auto report = report_of(write_json_file(copy, value, harness.env()));
    EXPECT_EQ(read_bytes(copy), document);
    EXPECT_EQ(report.bytes, document.size());
}

TEST_F(JsonFiles, MissingFileReadsAsEmptyObjectAtOnce) {
    // Even a missing file goes through the lock; the Timeout answer is logged as a warning, yet
    // the empty object comes back with no retry.
    Harness harness(platform::WaitResult::Timeout);
    const fs::path path = dir.path() / "missing.json";
    EXPECT_EQ(value_of(read_json_file(path, harness.env())), ordered_json::object());
    EXPECT_THAT(harness.slept, IsEmpty());
    EXPECT_THAT(logs.lines(), ElementsAre(StartsWith("warning|quarvel_desktop_lib::json_io|quarvel json read on " +
                                                     path.string() +
                                                     " proceeding without the cross-process lock (Timeout after ")));
}

TEST_F(JsonFiles, ReadsAnyValueAsStored) {
    Harness harness;
    const fs::path path = dir.path() / "list.json";
    // Whitespace around the value is allowed, and a value other than an object is returned as
    // stored.
    write_bytes(path, " [1,2]\n");
    EXPECT_EQ(value_of(read_json_file(path, harness.env())), ordered_json::parse("[1,2]"));
    EXPECT_THAT(harness.slept, IsEmpty());
}

TEST_F(JsonFiles, BlankFileIsRetriedBeforeItCountsAsEmpty) {
    Harness harness;
    const fs::path path = dir.path() / "blank.json";
    // Whitespace alone, including a non-ASCII sequence, counts as blank: it is read again after
    // 100 ms and after 200 ms, three reads in all, before it is taken as an empty object.
    write_bytes(path, "\r\n\n \xC2\xA0");
    EXPECT_EQ(value_of(read_json_file(path, harness.env())), ordered_json::object());
    EXPECT_THAT(harness.slept, ElementsAre(100, 200));
}

TEST_F(JsonFiles, BlankFileThatGetsWrittenMeanwhileGivesTheDocument) {
    Harness harness;
    const fs::path path = dir.path() / "growing.json";
    write_bytes(path, "");
    auto env = harness.env();
    // The sleeper writes the document, so the read after the first sleep finds it and no second
    // sleep is asked for.
    env.sleep = [&](milliseconds d) {
        harness.slept.push_back(d.count());
        write_bytes(path, R"({"written": true})");
    };
    EXPECT_EQ(value_of(read_json_file(path, env)), ordered_json::parse(R"({"written": true})"));
    EXPECT_THAT(harness.slept, ElementsAre(100));
}

TEST_F(JsonFiles, BadContentFailsAfterThreeAttempts) {
    struct Case {
        std::string content;
        std::string expected_prefix;  // after the path
        std::error_code kind;         // what a caller can tell apart
    };
    // Only a bad UTF-8 byte gets its own error code; every other bad content shares InvalidJson.
    const std::error_code invalid = make_error_code(JsonFileErrc::InvalidJson);
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{}", " contains invalid JSON: ", invalid},
        {"{\"a\": [1, 2", " contains invalid JSON: ", invalid},
        {"{} {}", " contains invalid JSON: ", invalid},
        {"{\"a\": \"\xff\"}", ": stream did not contain valid UTF-8",
         std::make_error_code(std::errc::illegal_byte_sequence)},
        {std::string(100000, '['), " contains invalid JSON: nesting deeper than 128 levels", invalid},
    };
    for (const auto& c : cases) {
        Harness harness;
        const fs::path path = dir.path() / "bad.json";
        write_bytes(path, c.content);
        const auto result = read_json_file(path, harness.env());
        EXPECT_THAT(error_of(result).text, StartsWith(path.string() + c.expected_prefix));
        EXPECT_EQ(error_of(result).code, c.kind);
        EXPECT_EQ(error_of(result).path, path);
        // Bad content follows the same schedule as a blank file, three reads within one hold of
        // the lock, before the error is returned.
        EXPECT_THAT(harness.slept, ElementsAre(100, 200));
        EXPECT_EQ(harness.counts->waits, 1);
        EXPECT_EQ(harness.counts->releases, 1);
    }
}

TEST_F(JsonFiles, NestingUpToTheLimitReads) {
    Harness harness;
    const fs::path path = dir.path() / "deep.json";
    // Exactly 128 levels are accepted, so the limit is inclusive and the 100000-level case above
    // fails at the 129th.
    write_bytes(path, std::string(128, '[') + std::string(128, ']'));
    EXPECT_TRUE(value_of(read_json_file(path, harness.env())).is_array());
}

TEST_F(JsonFiles, WriteChecksItsFolderBeforeTakingTheLock) {
    write_bytes(dir.path() / "file", "x");
    struct Case {
        fs::path target;
        std::string text;
    };
    // Relative text with no folder and the bare root both lack a parent; a missing folder and a
    // file in its place are both reported as a folder that does not exist.
    const std::vector<Case> cases = {
        {"doc.json", "doc.json: path has no parent directory"},
        {"/", "/: path has no parent directory"},
        {dir.path() / "tmp" / "restart.flag", (dir.path() / "tmp").string() + ": directory does not exist"},
        {dir.path() / "file" / "doc.json", (dir.path() / "file").string() + ": directory does not exist"},
    };
    Harness harness;
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(write_json_file(c.target, ordered_json::object(), harness.env())).text, c.text);
    }
    // No opens and no waits show that the folder is checked before the mutex is even created.
    EXPECT_EQ(harness.counts->opens, 0);
    EXPECT_EQ(harness.counts->waits, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
    EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(JsonFiles, UnencodableValueFailsBeforeAnythingElse) {
    Harness harness;
    // A string that is not valid UTF-8 cannot be encoded, so the write fails before the mutex is
    // opened or any file is made.
    const auto result = write_json_file(dir.path() / "x.json", ordered_json(std::string("\xff")), harness.env());
    EXPECT_THAT(error_of(result).text, StartsWith("could not encode JSON: invalid UTF-8 byte"));
    EXPECT_EQ(error_of(result).code, JsonFileErrc::Encode);
    EXPECT_EQ(harness.counts->opens, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
}

TEST_F(JsonFiles, RenameThatAlwaysFailsLeavesNoTemporaryFile) {
    Harness harness;
    const fs::path target = dir.path() / "busy.json";
    // A folder in the target's place makes each of the three renames fail, with sleeps of 100 and
    // 200 ms between them; each temporary file is removed and the folder is left as it was.
    fs::create_directories(target / "inside");
    const auto result = write_json_file(target, ordered_json::object(), harness.env());
    EXPECT_EQ(error_of(result).text, target.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(error_of(result).code, std::errc::is_a_directory);
    EXPECT_THAT(harness.slept, ElementsAre(100, 200));
    EXPECT_THAT(temp_files_in(dir.path()), IsEmpty());
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(harness.counts->waits, 1);
    EXPECT_EQ(harness.counts->releases, 1);
}

TEST_F(JsonFiles, NeverWritesThroughWhatLiesAtTheTemporaryName) {
    Harness harness;
    const fs::path target = dir.path() / "config.json";
    const fs::path victim = dir.path() / "victim.txt";
    write_bytes(victim, "precious");
    const std::string pid = std::to_string(::getpid());
    // Temporary names have the form target.pid.counter.tmp, so these take the names for counters 0
    // and 1; the write passes over both without touching them and succeeds at its third attempt.
    const fs::path planted = dir.path() / ("config.json." + pid + ".0.tmp");
    const fs::path leftover = dir.path() / ("config.json." + pid + ".1.tmp");
    fs::create_symlink(victim, planted);
    write_bytes(leftover, "old");

    const auto report = report_of(write_json_file(target, ordered_json::parse(R"({"k":"v"})"), harness.env()));
    EXPECT_EQ(report.attempts, 3u);
    EXPECT_EQ(read_bytes(victim), "precious");
    EXPECT_EQ(read_bytes(leftover), "old");
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_EQ(read_bytes(target), "{\r\n    \"k\": \"v\"\r\n}");
    EXPECT_THAT(harness.slept, ElementsAre(100, 200));
}

TEST_F(JsonFiles, ConcurrentWritersNeverShareATemporaryName) {
    // Unlocked, so that the writers really overlap; a shared name would fail an attempt.
    Harness harness(std::nullopt);
    const fs::path target = dir.path() / "shared.json";
    auto env = harness.env();
    // Both threads draw from the one process-wide counter, so every attempt gets its own number;
    // no retried attempt shows no name was ever shared.
    env.temp_counter = &process_temp_counter();
    std::atomic<int> retried{0};
    std::atomic<int> failed{0};
    auto writer = [&](int id) {
        for (int i = 0; i < 200; ++i) {
            const auto result = write_json_file(target, ordered_json{{"writer", id}, {"i", i}}, env);
            if (result) {
                if (result->attempts != 1) ++retried;
            } else {
                ++failed;
            }
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(retried.load(), 0);
    // Each thread's last write has i at 199, so whichever thread wrote last, the file holds 199.
    EXPECT_EQ(value_of(read_json_file(target, env))["i"], 199);
    EXPECT_THAT(temp_files_in(dir.path()), IsEmpty());
}

TEST_F(JsonFiles, LockOutcomesAreReportedAndHeldLocksReleased) {
    struct Case {
        platform::WaitResult wait;
        LockOutcome outcome;
        std::string name;
        int releases;
        bool warns;
    };
    // Abandoned counts as holding the lock and is released without a warning; Timeout holds
    // nothing, so nothing is released and the write is logged as going on unlocked.
    const std::vector<Case> cases = {
        {platform::WaitResult::Acquired, LockOutcome::Acquired, "acquired", 1, false},
        {platform::WaitResult::Abandoned, LockOutcome::Abandoned, "abandoned", 1, false},
        {platform::WaitResult::Timeout, LockOutcome::Timeout, "timeout", 0, true},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        Harness harness(c.wait);
        const fs::path target = dir.path() / "locked.json";
        const auto report = report_of(write_json_file(target, ordered_json::object(), harness.env()));
        EXPECT_EQ(report.lock, c.outcome);
        EXPECT_EQ(ordered_json(report)["lock"], c.name);
        EXPECT_EQ(harness.counts->releases, c.releases);
        if (c.warns) {
            EXPECT_THAT(capture.lines(),
                        ElementsAre(StartsWith("warning|quarvel_desktop_lib::json_io|quarvel json write on " +
                                               target.string() +
                                               " proceeding without the cross-process lock (Timeout after ")));
        } else {
            EXPECT_THAT(capture.lines(), IsEmpty());
        }
    }
}

TEST_F(JsonFiles, MissingMutexIsLoggedOnceAndEveryOperationGoesOnUnlocked) {
    Harness harness(std::nullopt);
    const fs::path target = dir.path() / "unlocked.json";
    const auto report = report_of(write_json_file(target, ordered_json::object(), harness.env()));
    EXPECT_EQ(report.lock, LockOutcome::Unavailable);
    EXPECT_EQ(value_of(read_json_file(target, harness.env())), ordered_json::object());
    // One open across a write and a read shows that the failure to get the mutex is kept: it is
    // logged as an error once, and then each operation only warns that it is going on unlocked.
    EXPECT_EQ(harness.counts->opens, 1);
    EXPECT_THAT(logs.lines(),
                ElementsAre("error|quarvel_desktop_lib::json_io|could not obtain the quarvel json mutex "
                            "(create: Access is denied. (os error 13); open: No such file or directory (os error 2))"
                            " — json access will proceed unlocked",
                            StartsWith("warning|quarvel_desktop_lib::json_io|quarvel json write on " +
                                       target.string() +
                                       " proceeding without the cross-process lock (Unavailable after "),
                            StartsWith("warning|quarvel_desktop_lib::json_io|quarvel json read on " +
                                       target.string() +
                                       " proceeding without the cross-process lock (Unavailable after ")));
}

// With the real named mutex: a holder on another thread makes a write wait
// out the full 2000 ms and go on without the lock.
TEST_F(JsonFiles, RealMutexHeldElsewhereTimesOut) {
    const std::string name = "Global\\QuarvelJsonIoTest." + std::to_string(::getpid());
    JsonFileMutex mutex([&] { return platform::open_named_mutex(name); });
    // The sleeper does nothing, but the real mutex wait still takes its full time.
    JsonFileEnv env{&mutex, [](milliseconds) {}, &process_temp_counter()};
    const fs::path target = dir.path() / "contended.json";

    // The first write finds the mutex free, which shows it was released after use and before the
    // holder takes it.
    EXPECT_EQ(report_of(write_json_file(target, ordered_json::object(), env)).lock, LockOutcome::Acquired);

    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    // The holder takes the mutex on its own handle, signals held, then keeps it until done is set.
    std::thread holder([&] {
        auto other = platform::open_named_mutex(name);
        EXPECT_TRUE(other.ok()) << (other ? "" : other.error().text);
        if (other) {
            EXPECT_EQ((*other)->wait(milliseconds(1000)), platform::WaitResult::Acquired);
        }
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
        if (other) (*other)->release();
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    // This write finds the mutex taken, waits it out, then writes anyway, so the file ends up
    // holding "[]".
    const auto report = report_of(write_json_file(target, ordered_json::array(), env));
    EXPECT_EQ(report.lock, LockOutcome::Timeout);
    // 1990 leaves a little room for timer slack below the full wait.
    EXPECT_GE(report.waited_ms, 1990u);
    EXPECT_EQ(read_bytes(target), "[]");
    {
        // done is set under the lock so the holder's wait predicate cannot miss it.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    (void)platform::unlink_named_mutex(name);
}


// ---- confined paths at the moment of use ----

// A data root with a victim folder outside it.
class ConfinedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "Quarvel";
        outside = dir.path() / "outside";
        fs::create_directories(root / "tmp");
        fs::create_directories(outside);
        write_bytes(outside / "victim.json", R"({"secret": true})");
    }

    // On refusal the test is marked failed and an empty ConfinedPath comes back, so the calling
    // test still runs to its end.
    ConfinedPath confined(std::string_view text) {
        auto result = confine(root, text);
        EXPECT_TRUE(result.ok()) << text << ": " << (result ? "" : result.error().text);
        return result ? *result : ConfinedPath{};
    }

    std::vector<std::string> outside_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename());
        return names;
    }

    TempDir dir;
    LogCapture logs;
    fs::path root, outside;
};

TEST_F(ConfinedFiles, PlantedLinksAreNeverFollowed) {
    const std::string pid = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string error;  // empty: the write succeeds, without following
    };
    // A link at the first temporary name is passed over, and a link at the target is replaced by
    // the rename rather than written through; only a link in place of the folder itself is
    // refused, before the lock is taken.
    const std::vector<Case> cases = {
        {"link at the first temporary name",
         [&] { fs::create_symlink(outside / "victim.json", root / "tmp" / ("state.json." + pid + ".0.tmp")); }, ""},
        {"link at the target", [&] { fs::create_symlink(outside / "victim.json", root / "tmp" / "state.json"); },
         ""},
        {"link at the target's folder",
         [&] {
             fs::remove_all(root / "tmp");
             fs::create_directory_symlink(outside, root / "tmp");
         },
         (root / "tmp").string() + ": Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "tmp");
        fs::create_directories(root / "tmp");
        // Confined before the link is planted, so the path passes the confinement check and only
        // the write itself can refuse it.
        const ConfinedPath target = confined("tmp/state.json");
        c.plant();
        Harness harness;
        const auto result = write_json_file(target, ordered_json{{"k", 1}}, harness.env());
        EXPECT_THAT(outside_names(), ElementsAre("victim.json"));
        EXPECT_EQ(read_bytes(outside / "victim.json"), R"({"secret": true})");
        if (c.error.empty()) {
            report_of(result);
            EXPECT_FALSE(fs::is_symlink(root / "tmp" / "state.json"));
            EXPECT_EQ(read_bytes(root / "tmp" / "state.json"), "{\r\n    \"k\": 1\r\n}");
        } else {
            EXPECT_EQ(error_of(result).text, c.error);
            EXPECT_EQ(harness.counts->waits, 0);
        }
    }
}

// Swaps a folder for a link to the outside when the operation opens it: just
// before the open, or just after it.
class SwappingBeneath : public platform::Beneath {
public:
    SwappingBeneath(const platform::Beneath& real, fs::path folder, fs::path outside, bool after)
        : real_(real), folder_(std::move(folder)), outside_(std::move(outside)), after_(after) {}

    Result<platform::Fd> open(const platform::Folder& base, const fs::path& relative, int flags) const override {
        // Swapping before the open makes the open meet the link; swapping after it leaves the
        // operation holding the original folder while its name now leads outside.
        if (!after_) swap();
        auto fd = real_.open(base, relative, flags);
        if (after_) swap();
        return fd;
    }

private:
    void swap() const {
        // Only the first open swaps; swapped_ is mutable because open is const.
        if (swapped_) return;
        swapped_ = true;
        // The original folder moves to tmp.moved and the link takes its name.
        fs::rename(folder_, fs::path(folder_.string() + ".moved"));
        fs::create_directory_symlink(outside_, folder_);
    }

    const platform::Beneath& real_;
    fs::path folder_, outside_;
    bool after_;
    mutable bool swapped_ = false;
};

TEST_F(ConfinedFiles, AFolderSwappedForALinkNeverLeadsOutside) {
    struct Case {
        const char* name;
        const platform::Beneath* real;
        bool after;
    };
    const std::vector<Case> cases = {
        {"kernel, swapped before the open", &platform::beneath(), false},
        {"walk, swapped before the open", &platform::walking_beneath(), false},
        {"kernel, swapped after the open", &platform::beneath(), true},
        {"walk, swapped after the open", &platform::walking_beneath(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::create_directories(root / "tmp");
        write_bytes(root / "tmp" / "state.json", R"({"old": true})");
        const ConfinedPath target = confined("tmp/state.json");

        SwappingBeneath swapping(*c.real, root / "tmp", outside, c.after);
        Harness harness;
        auto env = harness.env();
        env.beneath = &swapping;
        const auto result = write_json_file(target, ordered_json{{"new", true}}, env);

        EXPECT_THAT(outside_names(), ElementsAre("victim.json"));
        EXPECT_EQ(read_bytes(outside / "victim.json"), R"({"secret": true})");
        if (c.after) {
            // The write stays in the folder it opened, wherever that now is.
            report_of(result);
            // After the swap the write lands in the folder moved to tmp.moved, and its temporary
            // file is gone from there too.
            EXPECT_EQ(read_bytes(root / "tmp.moved" / "state.json"), "{\r\n    \"new\": true\r\n}");
            EXPECT_THAT(temp_files_in(root / "tmp.moved"), IsEmpty());
        } else {
            // Swapped before the open, the write is refused and the old document stays untouched
            // in the moved folder.
            EXPECT_EQ(error_of(result).text,
                      (root / "tmp").string() + ": Too many levels of symbolic links (os error 40)");
            EXPECT_EQ(read_bytes(root / "tmp.moved" / "state.json"), R"({"old": true})");
        }
    }
}

TEST_F(ConfinedFiles, AReadNeverFollowsALinkSwappedIn) {
    write_bytes(root / "tmp" / "victim.json", R"({"inside": true})");
    const ConfinedPath target = confined("tmp/victim.json");
    // Swapped before the open, as in the write case, so the read meets the link where its folder
    // was.
    SwappingBeneath swapping(platform::beneath(), root / "tmp", outside, false);
    Harness harness;
    auto env = harness.env();
    env.beneath = &swapping;
    const auto result = read_json_file(target, env);
    EXPECT_EQ(error_of(result).text,
              target.full.string() + ": Too many levels of symbolic links (os error 40)");
}

// With the real named mutex: a FIFO where a document should be answers an
// error instead of blocking the worker that holds the mutex.
TEST_F(ConfinedFiles, AFifoAnswersAnErrorAndLeavesTheMutexFree) {
    // A FIFO at the document's name would block a plain open for reading until some writer
    // appears, and the read holds the mutex at that point.
    ASSERT_EQ(::mkfifo((root / "tmp" / "app_states.json").c_str(), 0600), 0);
    const std::string name = "Global\\QuarvelJsonIoFifoTest." + std::to_string(::getpid());
    JsonFileMutex mutex([&] { return platform::open_named_mutex(name); });
    JsonFileEnv env{&mutex, [](milliseconds) {}, &process_temp_counter()};
    const ConfinedPath target = confined("tmp/app_states.json");

    // Run on its own thread so a blocked read shows up as a timeout instead of hanging the test.
    auto answer = std::async(std::launch::async, [&] { return read_json_file(target, env); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the read blocked on the FIFO";
        // Opening the write end gives a blocked reader its writer, so get() below can return.
        const int writer = ::open(target.full.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(error_of(answer.get()).text, target.full.string() + ": not a regular file");

    // Another thread (mutex ownership is per thread) gets the mutex at once.
    std::thread other([&] {
        // A wait of zero that still acquires shows the failed read released the mutex.
        auto second = platform::open_named_mutex(name);
        ASSERT_TRUE(second.ok()) << second.error().text;
        EXPECT_EQ((*second)->wait(milliseconds(0)), platform::WaitResult::Acquired);
        (*second)->release();
    });
    other.join();
    (void)platform::unlink_named_mutex(name);
}

TEST_F(ConfinedFiles, MissingFoldersAndTheRootItselfFailBeforeTheLock) {
    Harness harness;
    struct Case {
        std::string text;
        std::string error;
    };
    write_bytes(root / "file", "x");
    // Cases: a missing folder, a file standing where a folder should be, and "." naming the root
    // itself, which is reported as a directory; each fails before any wait, and no folder is
    // created.
    const std::vector<Case> cases = {
        {"logs/x.json", (root / "logs").string() + ": directory does not exist"},
        {"file/x.json", (root / "file").string() + ": directory does not exist"},
        {".", root.string() + ": Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(write_json_file(confined(c.text), ordered_json::object(), harness.env())).text, c.error);
    }
    EXPECT_EQ(harness.counts->waits, 0);
    EXPECT_FALSE(fs::exists(root / "logs"));
}

}  // namespace
}  // namespace quarvel::core
