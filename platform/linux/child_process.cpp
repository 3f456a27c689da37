/*
 * Starts helper programs with posix_spawn and follows each through a pidfd. SystemLauncher sends
 * stdin to /dev/null and stdout and stderr to new pipes. It places the requested inherited
 * descriptors at 3 onward and puts the child in its own process group with default signal
 * handling. It returns a PidfdChild together with the read ends of both pipes. PidfdChild runs
 * wait and kill under one mutex and stores the exit once collected, so later kills are not sent to
 * a reaped pid. reap_child waits for a pid until it ends or a stop is requested.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

// The child gets this process's environment.
extern char** environ;

#ifndef P_PIDFD
// Defined for system headers that do not provide it.
#define P_PIDFD 3
#endif

namespace quarvel::platform {

// The descriptor held so far is closed before taking the other's.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// Both are called as raw system calls.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

class PidfdChild final : public ChildProcess {
public:
    PidfdChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    // Never blocks. A child that exited normally gets its status. One ended by SIGKILL after
    // kill() gets code 1. Any other signal leaves ChildExit's default code. The first result is
    // stored, because waitid reaps the child and a second wait would fail.
    Result<std::optional<ChildExit>> try_wait() override {
        std::lock_guard lock(mutex_);
        if (collected_) return std::optional<ChildExit>(*collected_);
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) return Error::os(errno);
        // info was zeroed, so si_pid 0 means the child has not ended yet and the answer is empty.
        if (info.si_pid == 0) return std::optional<ChildExit>();
        ChildExit exit;
        if (info.si_code == CLD_EXITED)
            exit.code = info.si_status;
        else if (killed_ && info.si_status == SIGKILL)
            exit.code = 1;
        collected_ = exit;
        return std::optional<ChildExit>(exit);
    }

    Result<KillOutcome> kill() override {
        std::lock_guard lock(mutex_);
        // After collection the pid may belong to another process, so no signal is sent.
        if (collected_) return KillOutcome::AlreadyEnded;
        // Until the child is collected its id names its process group, which
        // ends with it: what it started goes too.
        const bool group = ::kill(-pid_, SIGKILL) == 0;
        // Success of either signal counts. ESRCH from the pidfd, with the group signal also
        // failed, means the child had already gone.
        if (pidfd_send_signal(pidfd_.get(), SIGKILL) != 0 && !group) {
            if (errno == ESRCH) return KillOutcome::AlreadyEnded;
            return Error::os(errno);
        }
        // Lets try_wait report this SIGKILL as code 1.
        killed_ = true;
        return KillOutcome::Killed;
    }

    int id() const override { return pid_; }

private:
    std::mutex mutex_;
    pid_t pid_;
    UniqueFd pidfd_;
    bool killed_ = false;
    std::optional<ChildExit> collected_;
};

// Destroys the file actions only when init succeeded.
class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    posix_spawn_file_actions_t* get() { return &actions_; }
    bool ok() const { return ok_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class SystemLauncher final : public ProcessLauncher {
public:
    Result<SpawnedChild> spawn(const SpawnRequest& request) override {
        int out[2], err[2];
        // Pipe ends are close-on-exec so they do not leak into other children; dup2 in the child
        // gives the copies at 1 and 2 without that flag.
        if (::pipe2(out, O_CLOEXEC) != 0) return Error::os(errno);
        UniqueFd out_read(out[0]), out_write(out[1]);
        if (::pipe2(err, O_CLOEXEC) != 0) return Error::os(errno);
        UniqueFd err_read(err[0]), err_write(err[1]);

        SpawnActions actions;
        if (!actions.ok()) return Error::os(ENOMEM);
        int rc = 0;
        // Keeps the first failure; later steps still run but do not overwrite it, and rc is
        // checked once at the end.
        auto add = [&rc](int result) {
            if (rc == 0) rc = result;
        };
        add(::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
        add(::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1));
        add(::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2));
        // Copies above every number they go to, so that no copy is closed or
        // overwritten before it is placed.
        std::vector<UniqueFd> handed;
        const int first = 3;
        const int after = first + static_cast<int>(request.inherited.size());
        for (std::size_t i = 0; i < request.inherited.size(); ++i) {
            // For 2 inherited descriptors, after is 5, so the copies land at 10 or above and are
            // then placed at 3 and 4. Because the actions run in order, closefrom(5) afterwards
            // closes the high copies in the child.
            const int copy = ::fcntl(request.inherited[i], F_DUPFD_CLOEXEC, std::max(after, 10));
            if (copy < 0) return Error::os(errno);
            // handed holds the copies open until spawn returns, then closes them in this process.
            handed.emplace_back(copy);
            add(::posix_spawn_file_actions_adddup2(actions.get(), copy, first + static_cast<int>(i)));
        }
        // Nothing else reaches the helper, also descriptors opened without
        // close-on-exec by libraries of this process.
        add(::posix_spawn_file_actions_addclosefrom_np(actions.get(), after));
        const std::string cwd = request.working_dir.string();
        add(::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str()));
        if (rc != 0) return Error::os(rc);

        posix_spawnattr_t attr;
        if ((rc = ::posix_spawnattr_init(&attr)) != 0) return Error::os(rc);
        // The child starts with default signal handling, whatever this process set.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        ::posix_spawnattr_setsigdefault(&attr, &all);
        ::posix_spawnattr_setsigmask(&attr, &none);
        // A process group of its own, so that its end takes what it started along.
        ::posix_spawnattr_setpgroup(&attr, 0);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        const std::string program = request.program.string();
        std::vector<std::string> args;
        // argv[0] is the program path as given.
        args.push_back(program);
        args.insert(args.end(), request.arguments.begin(), request.arguments.end());
        std::vector<char*> argv;
        // data() gives writable pointers into args, which outlive the spawn call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        rc = ::posix_spawn(&pid, program.c_str(), actions.get(), &attr, argv.data(), environ);
        ::posix_spawnattr_destroy(&attr);
        if (rc != 0) return Error::os(rc);

        // Nobody else collects this child, so the pid names it until it is waited for.
        UniqueFd pidfd(pidfd_open(pid));
        // Without a pidfd the child cannot be followed, so it is killed and collected here to
        // leave no zombie, and the pidfd error is returned.
        if (!pidfd.valid()) {
            const int why = errno;
            ::kill(pid, SIGKILL);  // not yet collected: the pid is still this child's
            int status;
            ::waitpid(pid, &status, 0);
            return Error::os(why);
        }
        SpawnedChild child;
        child.process = std::make_unique<PidfdChild>(pid, std::move(pidfd));
        child.stdout_pipe = std::move(out_read);
        child.stderr_pipe = std::move(err_read);
        return child;
    }
};

}  // namespace

// One launcher shared by every caller.
ProcessLauncher& system_process_launcher() {
    static SystemLauncher launcher;
    return launcher;
}

// Collects pid once it ends, unless stop is requested first; then it returns without collecting. A
// pidfd and an eventfd are polled together, and the stop callback writes the eventfd. If either
// descriptor cannot be made, a blocking waitpid is used, and the stop token cannot interrupt it.
// The status is discarded.
void reap_child(int pid, std::stop_token stop) {
    int status = 0;
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (process >= 0 && wake >= 0) {
        // If stop was already requested, the callback runs at construction, so poll returns at
        // once.
        std::stop_callback ring(stop, [wake] {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
        });
        std::array<pollfd, 2> fds{{{process, POLLIN, 0}, {wake, POLLIN, 0}}};
        while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        // A readable pidfd means the process ended, so WNOHANG collects it without waiting.
        if (fds[0].revents != 0)
            while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
            }
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (process >= 0) ::close(process);
    if (wake >= 0) ::close(wake);
}

}  // namespace quarvel::platform
