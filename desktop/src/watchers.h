// Watches the three files the agent shares with the console (configuration,
// run states, service status) and tells the page which of them changed, once
// the changes have been quiet for a short while.
#pragma once

#include "platform/background_threads.h"
#include "platform/file_watch.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace quarvel::desktop {

// The watched files; the order is also the order of one flush's events.
enum class WatchedFile : std::uint8_t {
    Config,
    AppStates,
    ServiceStatus,
};

inline constexpr std::array<WatchedFile, 3> kWatchedFiles = {
    WatchedFile::Config, WatchedFile::AppStates, WatchedFile::ServiceStatus};

// "config", "app_states", "service_status".
std::string_view watched_file_text(WatchedFile file);
// "config/config.json", "tmp/app_states.json", "tmp/service_status.json".
std::string_view watched_file_relative_path(WatchedFile file);

// One watched file: its path under the data root and that path's key.
struct WatchEntry {
    std::filesystem::path path;
    std::string key;
    WatchedFile file = WatchedFile::Config;
};

// One entry per watched file, in enumeration order.
std::vector<WatchEntry> watch_list(const std::filesystem::path& root);

// The folders of the entries, each once, in ascending order.
std::vector<std::filesystem::path> watched_folders(const std::vector<WatchEntry>& list);

// Sends an event to the page, or says why it cannot.
using EventEmitter = std::function<Result<void>(const std::string& event, const nlohmann::ordered_json& payload)>;

// The clocks of the watch: `now` times the quiet period, `wall` stamps events.
struct WatchClock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<std::chrono::system_clock::time_point()> wall = std::chrono::system_clock::now;
};

using PendingSet = std::set<WatchedFile>;

inline constexpr std::chrono::milliseconds kQuietPeriod{120};
inline constexpr std::string_view kFileChangedEvent = "quarvel://file-changed";

// Sends one file-changed event per pending file, in enumeration order, all
// with the same `at`; leaves `pending` empty.
void emit_file_changes(PendingSet& pending, const std::vector<WatchEntry>& list, const EventEmitter& emit,
                       const WatchClock& clock);

// Collects changes of the watched files until the source has been quiet for
// kQuietPeriod, then sends them; returns once the source is closed, after
// sending what is still pending.
void watch_loop(platform::FileWatchSource& source, const std::vector<WatchEntry>& list, const EventEmitter& emit,
                const WatchClock& clock);

// Set once by the watch thread as it ends; waited for by the handle.
class WatchEnded {
public:
    // Called by the watch thread as it begins.
    void begin();
    void set();
    // Whether the thread ended within `patience`; false at once when asked on
    // the watch thread itself, which cannot wait for its own end.
    bool wait(std::chrono::milliseconds patience);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::thread::id runner_;
    bool ended_ = false;
};

// The running watch: the system's watcher and the end of the thread that reads it.
class WatcherHandle {
public:
    WatcherHandle(std::shared_ptr<platform::FileWatcher> watcher, std::shared_ptr<WatchEnded> ended);
    WatcherHandle(WatcherHandle&&) noexcept = default;
    WatcherHandle& operator=(WatcherHandle&& other) noexcept;
    WatcherHandle(const WatcherHandle&) = delete;
    WatcherHandle& operator=(const WatcherHandle&) = delete;
    ~WatcherHandle();

    // Releases the watcher, then waits up to `patience` for the thread, which
    // sends what is pending before it ends. Does nothing the second time.
    // Answers whether the thread ended in time.
    bool stop(std::chrono::milliseconds patience = std::chrono::milliseconds::max()) noexcept;

private:
    std::shared_ptr<platform::FileWatcher> watcher_;
    std::shared_ptr<WatchEnded> ended_;
};

// The watch, or why it could not start.
using WatchStart = Result<WatcherHandle>;

// What start_watchers depends on besides the program's threads; the defaults
// are the system's own.
struct WatcherEnv {
    WatchClock clock;
    std::function<platform::FileWatcherResult()> open_watcher = platform::open_file_watcher;
};

// Creates the watched folders when missing, watches them and starts the thread
// "quarvel-watchers" among the program's threads, which ends the watch when
// they are asked to stop. All or nothing: on an error nothing is left running.
WatchStart start_watchers(const std::filesystem::path& root, EventEmitter emit, platform::BackgroundThreads& threads,
                          WatcherEnv env = {});

// Stops a watch (see WatcherHandle::stop).
void stop_watchers(WatcherHandle handle);

// The application's watch, empty when it could not start or has been stopped.
struct WatcherState {
    std::mutex lock;
    std::optional<WatcherHandle> handle;
};

// At exit: takes the handle out of the state (leaving it empty) and stops it
// within `patience`, holding the state's lock throughout.
bool stop_watchers(WatcherState& state, std::chrono::milliseconds patience = std::chrono::milliseconds::max());

}  // namespace quarvel::desktop
