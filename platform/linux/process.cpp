/*
 * Provides Linux process lookup built on pidfds and /proc files. system_process_table hands out
 * one shared SystemProcessTable; its open turns a numeric id into a PidfdProcess, whose end
 * polling and SIGKILL go through the pidfd tied to the process it was opened for. Parent, identity
 * and path queries read /proc directly. An id of zero, one above INT_MAX or one with no process
 * yields an empty result rather than an error, while other failures carry the system's code.
 */
#include "platform/child_process.h"
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace quarvel::platform {
namespace {

// The kernel appends this to the /proc/<pid>/exe target when the executable's file was unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

Error os_error(int code) { return Error::os(code); }

// The whole of a small file of /proc; errors carry the system's code.
Result<std::string> read_proc(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    UniqueFd owned(fd);
    std::string text;
    char buffer[1024];
    // Reads until end of file, because /proc files report no usable size; the buffer only sets the
    // chunk size.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The id of this boot, the same for every process until the machine starts again.
Result<std::string> boot_id() {
    // Computed once per process, and a failure is cached as well, so every later call returns that
    // same error.
    static const Result<std::string> id = []() -> Result<std::string> {
        auto text = read_proc("/proc/sys/kernel/random/boot_id");
        if (!text) return text.error();
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
        if (text->empty()) return Error::reason("the system gives no boot id");
        return text;
    }();
    return id;
}

class PidfdProcess final : public ProcessHandle {
public:
    PidfdProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    Result<std::string> image_path() override {
        const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
        std::vector<char> buffer(4096);
        for (;;) {
            // readlink neither adds a terminating zero nor reports truncation; a result filling
            // the buffer may be cut, so the buffer doubles (4096, 8192, …) and the call repeats.
            const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
            if (n < 0) return os_error(errno);
            if (static_cast<std::size_t>(n) < buffer.size()) {
                std::string path(buffer.data(), static_cast<std::size_t>(n));
                // The link of a program whose file was removed or replaced.
                if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
                return path;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    bool has_ended() override {
        // A poll error counts as not ended.
        auto ended = poll_once(0);
        return ended.ok() && *ended;
    }

    Result<bool> wait_for_exit(std::chrono::milliseconds timeout) override {
        using Clock = std::chrono::steady_clock;
        // A negative timeout is treated as zero, giving one non-blocking poll.
        const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        for (;;) {
            // Rounding up turns a remaining 0.4 ms into a 1 ms wait rather than a zero-length poll
            // that would spin.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // poll takes an int: a longer period is waited in steps.
            const int step = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
            auto ended = poll_once(step);
            if (!ended) return ended.error();
            if (*ended) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    Result<SignalOutcome> kill() override {
        // ESRCH from the pidfd means the process has already ended, which is reported as an
        // outcome, not an error.
        if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0) return SignalOutcome::Sent;
        if (errno == ESRCH) return SignalOutcome::AlreadyEnded;
        return os_error(errno);
    }

private:
    // The pidfd turns readable when the process has ended (a zombie included).
    Result<bool> poll_once(int timeout_ms) {
        pollfd fd{pidfd_.get(), POLLIN, 0};
        for (;;) {
            const int rc = ::poll(&fd, 1, timeout_ms);
            if (rc > 0) return (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (rc == 0) return false;
            if (errno != EINTR) return os_error(errno);
        }
    }

    pid_t pid_;
    UniqueFd pidfd_;
};

class SystemProcessTable final : public ProcessTable {
public:
    Result<std::unique_ptr<ProcessHandle>> open(std::uint32_t pid) override {
        // Such ids cannot be a pid_t; an empty pointer means no such process.
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::unique_ptr<ProcessHandle>();
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
        if (!pidfd.valid()) {
            // No process, or an id that is no process's (a thread's).
            if (errno == ESRCH || errno == EINVAL) return std::unique_ptr<ProcessHandle>();
            return os_error(errno);
        }
        return std::unique_ptr<ProcessHandle>(std::make_unique<PidfdProcess>(static_cast<pid_t>(pid), std::move(pidfd)));
    }

    std::uint32_t own_id() override { return static_cast<std::uint32_t>(::getpid()); }

    Result<std::optional<std::uint32_t>> parent_of(std::uint32_t pid) override {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::optional<std::uint32_t>();
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // Every process's stat is readable by all: none means no process.
        if (!stat) return std::optional<std::uint32_t>();
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid …", the name may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) return std::optional<std::uint32_t>();
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long long parent = 0;
        // A parent of zero, as the kernel reports for the first process, counts as no parent.
        if (!(rest >> state >> parent) || parent <= 0) return std::optional<std::uint32_t>();
        return std::optional<std::uint32_t>(static_cast<std::uint32_t>(parent));
    }

    Result<std::optional<ProcessIdentity>> identity(std::uint32_t pid) override {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::optional<ProcessIdentity>();
        // The boot id is read first so that its failure stops the call before /proc is touched.
        auto boot = boot_id();
        if (!boot) return boot.error();
        auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) {
            // No process has the id (ESRCH: it ended while its file was read).
            if (stat.error().code == std::errc::no_such_file_or_directory ||
                stat.error().code == std::errc::no_such_process)
                return std::optional<ProcessIdentity>();
            return stat.error();
        }
        // "pid (name) state ppid … starttime …": the start is field 22, the
        // 20th after the name, which may hold blanks and parentheses.
        const auto close = stat->rfind(')');
        if (close == std::string::npos) return Error::reason("unreadable /proc/" + std::to_string(pid) + "/stat");
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        rest >> state;
        std::string field;
        // After the state (field 3) this skips fields 4 to 21, so the next number read is field
        // 22, the start time in clock ticks after boot.
        for (int i = 0; i < 18 && rest >> field; ++i) {
        }
        unsigned long long started = 0;
        if (state.empty() || !(rest >> started))
            return Error::reason("unreadable /proc/" + std::to_string(pid) + "/stat");
        // A zombie or dead process is treated as gone, so it gets no identity.
        if (state == "Z" || state == "X") return std::optional<ProcessIdentity>();
        // Start time and boot id together tell a reused id apart from the process first seen with
        // it.
        return std::optional<ProcessIdentity>(ProcessIdentity{pid, started, *boot});
    }

    bool case_sensitive_names() override { return true; }

    Result<std::string> canonical_path(std::string_view path) override {
        const std::string text(path);
        // With a null buffer realpath allocates the result with malloc, hence the free below.
        char* resolved = ::realpath(text.c_str(), nullptr);
        if (!resolved) return os_error(errno);
        std::string out(resolved);
        std::free(resolved);
        return out;
    }

    Result<std::string> find_program(std::string_view name) override {
        // A name holding a slash is not searched for and fails as not found.
        if (name.empty() || name.find('/') != std::string_view::npos) return os_error(ENOENT);
        const char* search = std::getenv("PATH");
        std::string_view folders = search ? search : "/usr/local/bin:/usr/bin:/bin";
        while (true) {
            const auto cut = folders.find(':');
            std::string folder(folders.substr(0, cut));
            // An empty PATH entry, as in "::" or a leading ':', means the current folder.
            if (folder.empty()) folder = ".";
            const std::string candidate = folder + "/" + std::string(name);
            // The first executable candidate in PATH order wins, returned with symlinks resolved.
            if (::access(candidate.c_str(), X_OK) == 0) return canonical_path(candidate);
            if (cut == std::string_view::npos) break;
            folders.remove_prefix(cut + 1);
        }
        return os_error(ENOENT);
    }
};

}  // namespace

// The base table's answer for platforms that cannot tell processes apart by start time.
Result<std::optional<ProcessIdentity>> ProcessTable::identity(std::uint32_t) {
    return Error::reason("this process table cannot tell processes apart");
}

ProcessTable& system_process_table() {
    // Built on first call and shared by every caller after that.
    static SystemProcessTable table;
    return table;
}

}  // namespace quarvel::platform
