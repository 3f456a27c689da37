// Two processes writing one JSON file under the cross-process mutex, killed at
// random moments: the file always holds one whole document.
#include "core/json_io.h"
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace quarvel::core;

// Each document holds 400 entries and a "big" value that a double cannot hold exactly, so the
// reader's checks catch a truncated file and a number that passed through floating point.
ordered_json document(const std::string& writer, int entries) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < entries; ++i)
        list.push_back({{"id", i}, {"writer", writer}, {"name", "process " + std::to_string(i)}, {"delay", 10.0}});
    return {{"writer", writer}, {"processes", list}, {"big", 9007199254740993ULL}};
}

// Writes its document over and over until killed.
pid_t start_writer(const fs::path& file, const std::string& mutex_name, const std::string& writer) {
    // The parent gets the child's pid and returns at once; the child goes on into the loop below
    // and never returns.
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The child opens the named mutex itself after the fork, and uses its own temporary-name
    // counter and the real sleep_for.
    JsonFileMutex mutex([&] {
        return quarvel::platform::open_named_mutex(mutex_name);
    });
    std::atomic<std::uint64_t> counter{0};
    JsonFileEnv env{.mutex = &mutex, .sleep = sleep_for, .temp_counter = &counter};
    const ordered_json doc = document(writer, 400);
    // A failed write leaves the last document, which the reader checks.
    for (;;) static_cast<void>(write_json_file(file, doc, env));
}

TEST(JsonFileContention, KilledWritersNeverLeaveAHalfWrittenFile) {
    // The process id in the folder and mutex names keeps concurrent runs of this test apart.
    const fs::path dir = fs::temp_directory_path() / ("quarvel-contention-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "config.json";
    const std::string mutex_name = "Global\\QuarvelContention" + std::to_string(getpid());
    JsonFileMutex mutex([&] {
        return quarvel::platform::open_named_mutex(mutex_name);
    });
    JsonFileEnv env{.mutex = &mutex};
    // Seeds a whole document so the file exists before the first kill.
    ASSERT_TRUE(write_json_file(file, document("start", 400), env).ok());

    // A fixed seed repeats the same kill delays on every run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 25; ++round) {
        pid_t a = start_writer(file, mutex_name, "a");
        pid_t b = start_writer(file, mutex_name, "b");
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        pid_t order[2] = {a, b};
        // Odd rounds kill b first, so each writer is killed both first and second over the rounds.
        if (round % 2) std::swap(order[0], order[1]);
        for (pid_t victim : order) {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
            kill(victim, SIGKILL);
            waitpid(victim, nullptr, 0);
            // The read goes through the same mutex while the other writer may still be running.
            auto read = read_json_file(file, env);
            ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error().text;
            const auto& doc = *read;
            ASSERT_TRUE(doc.contains("writer")) << "round " << round;
            // A count of exactly 400 entries shows the document was not cut short.
            ASSERT_EQ(doc["processes"].size(), 400u) << "round " << round;
            ASSERT_EQ(doc["big"].get<std::uint64_t>(), 9007199254740993ULL);
        }
    }
    // Killed writers may leave their own temporary files behind, never a torn target.
    fs::remove_all(dir);
    (void)quarvel::platform::unlink_named_mutex(mutex_name);
}

}  // namespace
