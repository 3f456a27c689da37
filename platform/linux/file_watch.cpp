// The file watcher on inotify. A second descriptor (an eventfd) is polled with
// the inotify one so that release() can wake a blocked wait.
#include "platform/file_watch.h"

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

namespace quarvel::platform {
namespace {

constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// Reads done after release() to pick up what the kernel had already queued.
constexpr int kDrainReads = 16;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string error_text(const std::error_code& error) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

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

    std::error_code watch_folder(const std::filesystem::path& folder) override {
        std::lock_guard guard(folders_lock_);
        const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask);
        if (wd < 0) return last_error();
        folders_[wd] = folder;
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
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= size;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer_.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            if (raw->mask & IN_Q_OVERFLOW) {
                queue_.push_back({FileWatchEvent::Kind::Overflow, {}, {}});
                continue;
            }
            const auto folder = folders_.find(raw->wd);
            if (folder == folders_.end()) continue;
            if (raw->mask & IN_IGNORED) {
                // The folder was removed or its file system unmounted.
                queue_.push_back(error_event(folder->second.string() + " is no longer watched"));
                folders_.erase(folder);
                continue;
            }
            if (raw->len == 0) continue;  // an event on the folder itself
            const std::string name(raw->name, ::strnlen(raw->name, raw->len));
            queue_.push_back({FileWatchEvent::Kind::Changed, {folder->second / name}, {}});
        }
        return size;
    }

    const int inotify_fd_;
    const int wake_fd_;
    std::atomic<bool> released_{false};
    bool closed_ = false;  // consumer thread only
    std::deque<FileWatchEvent> queue_;  // consumer thread only
    std::mutex folders_lock_;
    std::unordered_map<int, std::filesystem::path> folders_;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
};

}  // namespace

FileWatcherResult open_file_watcher() {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return last_error();
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const auto error = last_error();
        ::close(inotify_fd);
        return error;
    }
    return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(inotify_fd, wake_fd));
}

}  // namespace quarvel::platform
