// Guarded read and write of a machine configuration with 100 processes.
#include "core/json_io.h"
#include "platform/named_mutex.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Builds a configuration of `processes` entries, each with one weekday schedule; colorIndex cycles
// through 0 to 5, and the id suffix for entry 7 is 100000000007.
ordered_json config_with(int processes) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < processes; ++i) {
        list.push_back({{"id", "7f0c1d2e-0000-4000-8000-" + std::to_string(100000000000 + i)},
                        {"name", "process " + std::to_string(i)},
                        {"exe_path", "C:\\Programs\\App" + std::to_string(i) + "\\app.exe"},
                        {"file_path", ""},
                        {"cwd", "C:\\Programs\\App" + std::to_string(i)},
                        {"launch_mode", "always"},
                        {"autolaunch", true},
                        {"priority", "normal"},
                        {"visibility", "normal"},
                        {"delay", 10.0},
                        {"schedules", {{{"days", {1, 2, 3, 4, 5}},
                                        {"ranges", {{{"start", "08:00"}, {"stop", "18:00"}}}},
                                        {"colorIndex", i % 6}}}}});
    }
    return {{"processes", list},
            {"firebase", {{"api_base", "https://app.quarvel.example"}, {"site_id", 9007199254740993ULL}}},
            {"environment", "production"}};
}

// Gives each benchmark its own folder and named mutex, both named with the process id. Members
// initialise in declaration order, so mutex_name exists before the mutex's opener can read it, and
// env points at a mutex that is already built.
struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("quarvel-bench-" + std::to_string(getpid()));
    fs::path file = dir / "config.json";
    std::string mutex_name = "Global\\QuarvelBench" + std::to_string(getpid());
    // The opener runs on the first lock request, not during construction.
    quarvel::core::JsonFileMutex mutex{[this] {
        return quarvel::platform::open_named_mutex(mutex_name);
    }};
    quarvel::core::JsonFileEnv env{.mutex = &mutex};

    // Writes the 100-entry document once so the read benchmark finds a file; if the write fails,
    // the constructor throws and the benchmark does not run.
    Fixture() {
        fs::create_directories(dir);
        auto written = quarvel::core::write_json_file(file, config_with(100), env);
        if (!written) throw std::runtime_error(written.error().text);
    }
    ~Fixture() {
        fs::remove_all(dir);
        (void)quarvel::platform::unlink_named_mutex(mutex_name);
    }
};

void BM_GuardedRead100(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::core::read_json_file(f.file, f.env));
    // Throughput is iterations times the file's size: 1000 iterations of a 60000-byte file count
    // 60000000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(f.file)));
}
BENCHMARK(BM_GuardedRead100)->Unit(benchmark::kMicrosecond);

void BM_GuardedWrite100(benchmark::State& state) {
    Fixture f;
    const ordered_json doc = config_with(100);
    // Each iteration encodes the document and runs a full locked write through a temporary file
    // and a rename.
    for (auto _ : state) benchmark::DoNotOptimize(quarvel::core::write_json_file(f.file, doc, f.env));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(f.file)));
}
BENCHMARK(BM_GuardedWrite100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
