/*
 * Runs named background threads that share one stop token, keeping an entry per thread in entries_
 * under lock_. Each thread marks its own entry ended under the lock and notifies changed_. Later
 * start and join_all calls reap ended entries by joining and erasing them. join_all refuses
 * further starts and requests stop, then waits in short slices. It returns once only the caller's
 * own entry is left, or at the deadline detaches the unfinished threads and returns their names.
 * Failures thrown by a body go to the report callback instead of escaping the thread.
 */
#include "platform/background_threads.h"

#include "platform/thread.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace quarvel::platform {

using namespace std::chrono;

// start calls shared_from_this(), which needs the object to be held by a shared_ptr from the
// start; this builds it that way.
std::shared_ptr<BackgroundThreads> BackgroundThreads::create(Report report) {
    return std::shared_ptr<BackgroundThreads>(new BackgroundThreads(std::move(report)));
}

BackgroundThreads::~BackgroundThreads() {
    // The last holder may be one of the threads, or a thread left behind may still
    // run: neither is waited for here.
    for (auto& entry : entries_)
        if (entry.thread.joinable()) entry.thread.detach();
}

// Called with lock_ held. The calling thread's own entry is skipped, since a thread cannot join
// itself. Joining an ended entry only waits for its last few steps after the flag is set.
void BackgroundThreads::reap() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->ended || it->thread.get_id() == std::this_thread::get_id()) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        it = entries_.erase(it);
    }
}

Result<void> BackgroundThreads::start(std::string name, Body body) {
    std::lock_guard guard(lock_);
    if (joined_) return Error::reason("the program is ending: " + name + " was not started");
    // Reaping on each start keeps finished entries from piling up.
    reap();
    // The thread refers to this entry for its whole run, through the reference captured below.
    auto& entry = entries_.emplace_back();
    entry.name = name;
    try {
        // self keeps this object alive as long as any thread runs, and every thread gets a token
        // from the same stop_.
        entry.thread = std::thread([self = shared_from_this(), &entry, token = stop_.get_token(),
                                    body = std::move(body)]() mutable {
            set_current_thread_name(entry.name);
            // A failing body ends its thread, never the program.
            try {
                body(token);
            } catch (const std::exception& e) {
                if (self->report_) self->report_(entry.name, e.what());
            } catch (...) {
                if (self->report_) self->report_(entry.name, "unknown failure");
            }
            // What the body holds goes before the thread counts as ended.
            body = nullptr;
            // Setting ended under the lock makes running() and the join_all loop see it
            // consistently, and the notify wakes a waiting join_all.
            std::lock_guard done(self->lock_);
            entry.ended = true;
            self->changed_.notify_all();
        });
        return {};
    } catch (const std::system_error& e) {
        // The lock is still held and no thread refers to the entry, so dropping the just-added
        // entry is enough.
        entries_.pop_back();
        return Error::reason(e.what(), e.code());
    }
}

Result<void> BackgroundThreads::start(std::string name, std::function<void()> body) {
    // Adapts a body that takes no token; it cannot see stop requests.
    return start(std::move(name), Body([body = std::move(body)](std::stop_token) { body(); }));
}

std::vector<std::string> BackgroundThreads::join_all(steady_clock::time_point deadline,
                                                     const std::function<void()>& between) {
    std::unique_lock guard(lock_);
    joined_ = true;
    stop_.request_stop();
    changed_.notify_all();
    for (;;) {
        reap();
        // join_all may run on one of its own threads, whose entry can never be joined; that alone
        // counts as done.
        const bool mine_only = std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) {
            return e.thread.get_id() == std::this_thread::get_id();
        });
        if (mine_only) return {};
        if (steady_clock::now() >= deadline) {
            std::vector<std::string> left;
            for (auto& entry : entries_) {
                if (entry.ended || entry.thread.get_id() == std::this_thread::get_id()) continue;
                left.push_back(entry.name);
                // Detached entries stay listed, and the destructor skips them because they are no
                // longer joinable.
                entry.thread.detach();
            }
            return left;
        }
        if (between) {
            // between runs unlocked so it can call running() or start() without deadlock.
            guard.unlock();
            between();
            guard.lock();
        }
        // Waits at most 20 ms, so between runs and the deadline is checked often. For a deadline
        // 50 ms away, the waits are 20, 20 and 10 ms.
        changed_.wait_until(guard, std::min(deadline, steady_clock::now() + milliseconds(20)));
    }
}

std::size_t BackgroundThreads::running() {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ended; }));
}

}  // namespace quarvel::platform
