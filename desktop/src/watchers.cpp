/*
 * Turns file-system notifications for the watched folders into delayed "file changed" events for
 * the page. start_watchers builds the watch list, creates and watches each folder, then runs
 * watch_loop on a background thread. The loop gathers the affected files into a pending set and,
 * once no notification has come for kQuietPeriod, emit_file_changes sends one event per file. A
 * WatcherHandle releases the watcher, which closes the loop's source, and waits through the shared
 * WatchEnded for the thread to finish; the thread's stop callback releases the watcher as well, so
 * either side can end the loop.
 */
#include "desktop/src/watchers.h"

#include "core/files.h"
#include "core/log.h"

#include <algorithm>
#include <stop_token>
#include <system_error>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

auto logger() { return core::log::target("quarvel_desktop_lib::watchers"); }
// Emit failures are logged under the library's parent target rather than the watchers' own.
auto root_logger() { return core::log::target("quarvel_desktop_lib"); }

// Whole milliseconds since the UNIX epoch; 0 before it.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point at) {
    // A time before the epoch gives a negative count, which is clamped to 0 so the unsigned
    // conversion cannot wrap.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Matches on path_key, so a notified path must give the same key as the list's entry to count.
const WatchEntry* entry_for_key(const std::vector<WatchEntry>& list, const std::string& key) {
    for (const auto& entry : list)
        if (entry.key == key) return &entry;
    return nullptr;
}

const WatchEntry* entry_for_file(const std::vector<WatchEntry>& list, WatchedFile file) {
    for (const auto& entry : list)
        if (entry.file == file) return &entry;
    return nullptr;
}

// Marks every watched file directly in `folder` as changed.
void mark_folder(PendingSet& pending, const std::vector<WatchEntry>& list, const fs::path& folder) {
    // Compares parent folders by key: a lost or restored tmp folder marks app_states and
    // service_status, but not config.
    const std::string key = core::path_key(folder);
    for (const auto& entry : list)
        if (core::path_key(entry.path.parent_path()) == key) pending.insert(entry.file);
}

}  // namespace

std::string_view watched_file_text(WatchedFile file) {
    switch (file) {
    case WatchedFile::Config: return "config";
    case WatchedFile::AppStates: return "app_states";
    case WatchedFile::ServiceStatus: return "service_status";
    }
    // Reached only by a value outside the three enumerators; it gives empty text.
    return "";
}

std::string_view watched_file_relative_path(WatchedFile file) {
    switch (file) {
    case WatchedFile::Config: return "config/config.json";
    case WatchedFile::AppStates: return "tmp/app_states.json";
    case WatchedFile::ServiceStatus: return "tmp/service_status.json";
    }
    return "";
}

std::vector<WatchEntry> watch_list(const fs::path& root) {
    std::vector<WatchEntry> list;
    for (WatchedFile file : kWatchedFiles) {
        fs::path path = root / watched_file_relative_path(file);
        std::string key = core::path_key(path);
        list.push_back({std::move(path), std::move(key), file});
    }
    return list;
}

std::vector<fs::path> watched_folders(const std::vector<WatchEntry>& list) {
    std::vector<fs::path> folders;
    // The tmp folder appears twice in the three entries; sorting and unique leave two folders,
    // config and tmp.
    for (const auto& entry : list) folders.push_back(entry.path.parent_path());
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

void emit_file_changes(PendingSet& pending, const std::vector<WatchEntry>& list, const EventEmitter& emit,
                       const WatchClock& clock) {
    // The time is read once, so every event of this flush carries the same at.
    const std::uint64_t at = epoch_millis(clock.wall());
    // Taking the set out first leaves pending empty even if an emit fails or throws; changes
    // noticed later start a fresh set.
    PendingSet changed;
    changed.swap(pending);
    // Walking kWatchedFiles rather than the set fixes the event order to Config, AppStates,
    // ServiceStatus.
    for (WatchedFile file : kWatchedFiles) {
        if (!changed.contains(file)) continue;
        const WatchEntry* entry = entry_for_file(list, file);
        if (!entry) continue;
        ordered_json payload;
        payload["file"] = watched_file_text(file);
        payload["path"] = core::path_text(entry->path);
        payload["at"] = at;
        std::optional<std::string> error;
        // A failing or throwing emitter is logged and the remaining files are still sent; no
        // exception reaches the loop.
        try {
            if (auto sent = emit(std::string(kFileChangedEvent), payload); !sent) error = sent.error().text;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (error) root_logger()->warn("could not emit a file-changed event: {}", *error);
    }
}

void watch_loop(platform::FileWatchSource& source, const std::vector<WatchEntry>& list, const EventEmitter& emit,
                const WatchClock& clock) {
    using platform::FileWatchEvent;
    PendingSet pending;
    bool collecting = false;  // a quiet period runs until `deadline`
    std::chrono::steady_clock::time_point deadline{};
    for (;;) {
        // With nothing pending the wait has no timeout and blocks until the next notification;
        // while collecting, the remaining time is clamped at zero so an overdue deadline polls at
        // once.
        std::optional<std::chrono::nanoseconds> timeout;
        if (collecting)
            timeout = std::max(std::chrono::nanoseconds::zero(),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.now()));
        auto next = source.next(timeout);
        // A released watcher closes the source; the flush after the loop still sends what is
        // pending.
        if (std::holds_alternative<platform::FileWatchClosed>(next)) break;
        if (std::holds_alternative<platform::FileWatchTimeout>(next)) {
            // The clock is checked again, so a timeout that arrives before the deadline leaves the
            // quiet period running.
            if (collecting && clock.now() >= deadline) {
                emit_file_changes(pending, list, emit, clock);
                collecting = false;
            }
            continue;
        }
        const auto& event = std::get<FileWatchEvent>(next);
        switch (event.kind) {
        // continue skips the deadline update below, so an error report neither starts nor prolongs
        // a quiet period.
        case FileWatchEvent::Kind::Error:
            logger()->warn("quarvel file watcher error: {}", event.error);
            continue;
        case FileWatchEvent::Kind::Overflow:
            // Notifications were dropped: any of the files may have changed.
            for (const auto& entry : list) pending.insert(entry.file);
            break;
        case FileWatchEvent::Kind::Changed:
            for (const auto& path : event.paths)
                if (const WatchEntry* entry = entry_for_key(list, core::path_key(path))) pending.insert(entry->file);
            break;
        case FileWatchEvent::Kind::Lost:
            // Its files are gone from their paths with it.
            for (const auto& folder : event.paths) {
                logger()->error("stopped watching {}: {}", core::path_text(folder), event.error);
                mark_folder(pending, list, folder);
            }
            break;
        case FileWatchEvent::Kind::Restored:
            // Its files may have been written before the watch came back.
            for (const auto& folder : event.paths) {
                logger()->info("watching {} again", core::path_text(folder));
                mark_folder(pending, list, folder);
            }
            break;
        }
        // Any activity in the watched folders prolongs a running quiet period.
        if (!pending.empty()) {
            collecting = true;
            deadline = clock.now() + kQuietPeriod;
        }
    }
    // Sends what was gathered even though the quiet period had not run out; with nothing pending
    // it sends nothing.
    emit_file_changes(pending, list, emit, clock);
}

void WatchEnded::begin() {
    std::lock_guard guard(lock_);
    // The thread's id lets wait recognise a call from the watch thread itself, which must not
    // block on its own end.
    runner_ = std::this_thread::get_id();
}

void WatchEnded::set() {
    {
        std::lock_guard guard(lock_);
        // ended_ is set under the lock and the notification follows its release, so a waiter's
        // predicate always sees the new value.
        ended_ = true;
    }
    changed_.notify_all();
}

bool WatchEnded::wait(std::chrono::milliseconds patience) {
    std::unique_lock guard(lock_);
    if (runner_ == std::this_thread::get_id()) return ended_;
    // milliseconds::max() means no limit and is waited for without a deadline instead of being
    // passed to wait_for.
    if (patience == std::chrono::milliseconds::max()) {
        changed_.wait(guard, [&] { return ended_; });
        return true;
    }
    return changed_.wait_for(guard, patience, [&] { return ended_; });
}

WatcherHandle::WatcherHandle(std::shared_ptr<platform::FileWatcher> watcher, std::shared_ptr<WatchEnded> ended)
    : watcher_(std::move(watcher)), ended_(std::move(ended)) {}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
    // The current watch is stopped before the other's is taken over, so its thread is not left
    // running unowned.
    if (this != &other) {
        stop();
        watcher_ = std::move(other.watcher_);
        ended_ = std::move(other.ended_);
    }
    return *this;
}

WatcherHandle::~WatcherHandle() { stop(); }

bool WatcherHandle::stop(std::chrono::milliseconds patience) noexcept {
    // Releasing the watcher closes the loop's source; moving ended_ out makes a second stop find
    // nothing and answer true at once.
    if (watcher_) watcher_->release();
    watcher_.reset();
    auto ended = std::move(ended_);
    return !ended || ended->wait(patience);
}

WatchStart start_watchers(const fs::path& root, EventEmitter emit, platform::BackgroundThreads& threads,
                          WatcherEnv env) {
    std::vector<WatchEntry> list = watch_list(root);
    const std::vector<fs::path> folders = watched_folders(list);

    // A failure to open returns before any folder is created or watched.
    auto opened = env.open_watcher();
    if (!opened) return opened.error();
    std::shared_ptr<platform::FileWatcher> watcher = std::move(opened).value();

    for (const auto& folder : folders) {
        std::error_code created;
        // A folder that cannot be created is only warned about; watch_folder then reports whether
        // it can be watched.
        fs::create_directories(folder, created);
        if (created)
            logger()->warn("could not create {} for watching: {}", core::path_text(folder), core::io_error_text(created));
        // The first folder that cannot be watched ends the start, with that folder's path in the
        // error; no thread has been started yet.
        if (auto watched = watcher->watch_folder(folder); !watched)
            return Error{fmt::format("{}: {}", core::path_text(folder), watched.error().text), watched.error().code, folder};
    }

    // Shared by the thread and the handle, so it stays valid for whichever of them lasts longer.
    auto ended = std::make_shared<WatchEnded>();
    // The lambda holds its own share of the watcher, keeping it alive for the loop even after the
    // handle is gone.
    auto body = [watcher, ended, list = std::move(list), emit = std::move(emit),
                 clock = std::move(env.clock)](std::stop_token stop) {
        ended->begin();
        // Asked to stop with the program's other threads: the released watcher ends the loop.
        const std::stop_callback release(stop, [&watcher] { watcher->release(); });
        // A failed watch thread is accepted when it is stopped; its reason is logged.
        try {
            watch_loop(*watcher, list, emit, clock);
        } catch (const std::exception& e) {
            logger()->error("the file watch stopped: {}", e.what());
        } catch (...) {
            logger()->error("the file watch stopped: {}", "unknown failure");
        }
        // Reached after a normal end and after either catch, so a waiting handle is always woken.
        ended->set();
    };
    if (auto started = threads.start("quarvel-watchers", platform::BackgroundThreads::Body(std::move(body)));
        !started) {
        // The thread never ran, so the watcher is released here to leave nothing watching.
        watcher->release();
        return started.error();
    }
    return WatcherHandle(std::move(watcher), std::move(ended));
}

// Taken by value: stop runs here, and the handle's destructor then finds nothing more to stop.
void stop_watchers(WatcherHandle handle) { handle.stop(); }

bool stop_watchers(WatcherState& state, std::chrono::milliseconds patience) {
    // Holding the lock throughout means a second caller waits and then finds the state empty,
    // answering true; reset is needed because a moved-from optional still holds a value.
    std::lock_guard guard(state.lock);
    std::optional<WatcherHandle> handle = std::move(state.handle);
    state.handle.reset();
    return !handle || handle->stop(patience);
}

}  // namespace quarvel::desktop
