// Child processes started without a shell and held by a process file
// descriptor, so that a wait or a kill can never reach a process that reused
// the pid.
#pragma once

#include "platform/result.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quarvel::platform {

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct SpawnRequest {
    std::filesystem::path program;        // an absolute path, run as it is
    std::vector<std::string> arguments;   // after the program; each one argv entry
    std::filesystem::path working_dir;
    // Descriptors of this process the child gets as 3, 4, … (this process
    // keeps its own).
    std::vector<int> inherited;
};

// How a process ended: its exit code, 1 when this side killed it, nothing
// when another signal ended it.
struct ChildExit {
    std::optional<int> code;
};

enum class KillOutcome {
    Killed,        // the signal was sent
    AlreadyEnded,  // the process had already ended and been collected
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Whether the process has ended, without waiting; collects it when it has.
    // Nothing while it runs.
    virtual Result<std::optional<ChildExit>> try_wait() = 0;
    // Ends the process and its process group at once (SIGKILL); its exit then
    // reads as code 1.
    virtual Result<KillOutcome> kill() = 0;
    // The process id, for logs only.
    virtual int id() const = 0;
};

struct SpawnedChild {
    std::unique_ptr<ChildProcess> process;
    UniqueFd stdout_pipe;  // read ends
    UniqueFd stderr_pipe;
};

// Starts processes, each in a process group of its own: standard input from
// the null device, standard output and standard error into pipes, only
// descriptors 0-2, those the request names and the environment inherited.
class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual Result<SpawnedChild> spawn(const SpawnRequest& request) = 0;
};

// The system's launcher (posix_spawn + pidfd).
ProcessLauncher& system_process_launcher();

// Collects a child of this process once it ends, or returns as soon as stop is
// asked for: the child then outlives the wait and is collected by whoever
// inherits it. Its status means nothing here.
void reap_child(int pid, std::stop_token stop);

}  // namespace quarvel::platform
