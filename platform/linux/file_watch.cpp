// The file watcher on inotify. A second descriptor (an eventfd) is polled with
// the inotify one so that release() can wake a blocked wait.
//
// A watched folder that goes away is followed through its nearest existing
// ancestor: that folder is watched for new subfolders until the lost one can
// be watched again.
#include "platform/file_watch.h"
#include "platform/result.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quarvel::platform {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Tries per lost folder and pass to close the gap between a failed watch and
// the ancestor's watch (the folder may appear in between).
constexpr int kRewatchTries = 8;

// Reads done after release() to pick up what the kernel had already queued.
constexpr int kDrainReads = 16;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string error_text(const std::error_code& error) { return Error::os(error.value()).text; }

FileWatchEvent error_event(std::string text) {
    return {FileWatchEvent::Kind::Error, {}, std::move(text)};
}

class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    ~InotifyWatcher() override {
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    Result<void> watch_folder(const std::filesystem::path& folder) override {
        std::lock_guard guard(folders_lock_);
        const int wd = add_watch(folder);
        if (wd < 0) return Error::os(errno, folder);
        targets_.push_back({folder, wd});
        return {};
    }

    void release() override {
        if (released_.exchange(true)) return;
        const std::uint64_t one = 1;
        // The eventfd counter cannot overflow from one write; nothing to handle.
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }

    FileWatchNext next(std::optional<std::chrono::nanoseconds> timeout) override {
        if (auto event = pop()) return std::move(*event);
        if (closed_) return FileWatchClosed{};

        using Clock = std::chrono::steady_clock;
        const std::optional<Clock::time_point> deadline =
            timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
        for (;;) {
            if (released_.load()) {
                for (int i = 0; i < kDrainReads && read_events() > 0; ++i) {
                }
                closed_ = true;
                if (auto event = pop()) return std::move(*event);
                return FileWatchClosed{};
            }

            timespec wait{};
            timespec* wait_ptr = nullptr;
            if (deadline) {
                const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                wait_ptr = &wait;
            }
            pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int rc = ::ppoll(fds, 2, wait_ptr, nullptr);
            if (rc < 0) {
                if (errno == EINTR) continue;
                return error_event("could not wait for file changes: " + error_text(last_error()));
            }
            if (rc == 0) return FileWatchTimeout{};
            if (fds[0].revents != 0) {
                read_events();
                if (auto event = pop()) return std::move(*event);
            }
            // A wake-up from release() is seen at the top of the loop.
        }
    }

private:
    std::optional<FileWatchEvent> pop() {
        if (queue_.empty()) return std::nullopt;
        FileWatchEvent event = std::move(queue_.front());
        queue_.pop_front();
        return event;
    }

    // One read of the inotify queue, parsed into queue_. Returns the bytes read
    // (0 when nothing was waiting or the read failed).
    ssize_t read_events() {
        const ssize_t size = ::read(inotify_fd_, buffer_.data(), buffer_.size());
        if (size < 0) {
            if (errno != EAGAIN && errno != EINTR)
                queue_.push_back(error_event("could not read file changes: " + error_text(last_error())));
            return 0;
        }
        std::lock_guard guard(folders_lock_);
        bool look_again = false;  // a lost folder may be back
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer_.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            if (raw->mask & IN_Q_OVERFLOW) {
                queue_.push_back({FileWatchEvent::Kind::Overflow, {}, {}});
                look_again = true;
                continue;
            }
            const auto watched = watches_.find(raw->wd);
            if (watched == watches_.end()) continue;
            if (raw->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                lose(raw->wd, raw->mask);
                look_again = true;
                continue;
            }
            if ((raw->mask & IN_ISDIR) && (raw->mask & (IN_CREATE | IN_MOVED_TO))) look_again = true;
            if (raw->len == 0 || !is_target(raw->wd)) continue;  // the folder itself, or an ancestor's file
            const std::string name(raw->name, ::strnlen(raw->name, raw->len));
            queue_.push_back({FileWatchEvent::Kind::Changed, {watched->second / name}, {}});
        }
        if (look_again) rewatch_lost();
        return size;
    }

    // Adds (or renews) a watch and remembers its path; -1 with errno on failure.
    int add_watch(const std::filesystem::path& folder) {
        const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask);
        if (wd >= 0) watches_[wd] = folder;
        return wd;
    }

    bool is_target(int wd) const {
        return std::any_of(targets_.begin(), targets_.end(), [&](const Target& t) { return t.wd == wd; });
    }

    // The watch `wd` ended (its folder was removed, moved away or unmounted).
    void lose(int wd, std::uint32_t mask) {
        // A moved folder keeps its watch on the new place; drop it.
        if (!(mask & IN_IGNORED)) ::inotify_rm_watch(inotify_fd_, wd);
        watches_.erase(wd);
        const char* how = (mask & IN_MOVE_SELF) ? "the folder was moved away"
                          : (mask & IN_DELETE_SELF) ? "the folder was removed"
                                                    : "the folder's watch was removed by the system";
        for (auto& target : targets_) {
            if (target.wd != wd) continue;
            target.wd = -1;
            queue_.push_back({FileWatchEvent::Kind::Lost, {target.folder}, how});
        }
    }

    // Watches every lost folder that exists again; for the others watches the
    // nearest existing ancestor, which tells when the way back appears. Ancestor
    // watches that no lost folder needs any more are removed.
    void rewatch_lost() {
        std::unordered_map<int, bool> needed;
        for (auto& target : targets_) {
            if (target.wd >= 0) continue;
            for (int attempt = 0; attempt < kRewatchTries; ++attempt) {
                target.wd = add_watch(target.folder);
                if (target.wd >= 0) {
                    queue_.push_back({FileWatchEvent::Kind::Restored, {target.folder}, {}});
                    break;
                }
                std::filesystem::path ancestor = target.folder.parent_path();
                int wd = -1;
                while ((wd = add_watch(ancestor)) < 0 && ancestor.has_relative_path())
                    ancestor = ancestor.parent_path();
                if (wd < 0) break;
                needed[wd] = true;
                // The next folder on the way may have appeared before the watch.
                const auto rest = target.folder.lexically_relative(ancestor);
                std::error_code error;
                if (rest.empty() || !std::filesystem::exists(ancestor / *rest.begin(), error)) break;
            }
        }
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (needed.contains(it->first) || is_target(it->first)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(inotify_fd_, it->first);
            it = watches_.erase(it);
        }
    }

    // A folder asked for by watch_folder; wd is -1 while it is lost.
    struct Target {
        std::filesystem::path folder;
        int wd = -1;
    };

    const int inotify_fd_;
    const int wake_fd_;
    std::atomic<bool> released_{false};
    bool closed_ = false;  // consumer thread only
    std::deque<FileWatchEvent> queue_;  // consumer thread only
    std::mutex folders_lock_;  // guards targets_ and watches_
    std::vector<Target> targets_;
    std::unordered_map<int, std::filesystem::path> watches_;  // every watch: targets and ancestors
    alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
};

}  // namespace

FileWatcherResult open_file_watcher() {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return Error::os(errno);
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const Error error = Error::os(errno);
        ::close(inotify_fd);
        return error;
    }
    return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(inotify_fd, wake_fd));
}

}  // namespace quarvel::platform
