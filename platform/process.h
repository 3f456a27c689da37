// Running processes looked up by id and held by a handle that stays with the
// process it was opened on, so that nothing done through it can reach a
// program that reused the id afterwards.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::platform {

// The largest id the system gives a process (Linux's PID_MAX_LIMIT).
inline constexpr std::uint32_t kMaxProcessId = 4'194'304;

enum class SignalOutcome {
    Sent,          // the process was told to end
    AlreadyEnded,  // the process had ended before the signal
};

class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    // The path of the process's executable as the system reports it. Errors
    // carry the system's code.
    virtual Result<std::string> image_path() = 0;
    // Whether the process has ended, without waiting.
    virtual bool has_ended() = 0;
    // Waits up to `timeout` for the process to end; true once it has.
    virtual Result<bool> wait_for_exit(std::chrono::milliseconds timeout) = 0;
    // Ends the process at once.
    virtual Result<SignalOutcome> kill() = 0;
};

// What tells a process apart from every other that had or will have its id:
// the id, when it started (clock ticks since the boot) and the boot it runs in.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;
    std::string boot;

    bool operator==(const ProcessIdentity&) const = default;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // A handle on the process with that id; nullptr when no process has it.
    // Errors carry the system's code.
    virtual Result<std::unique_ptr<ProcessHandle>> open(std::uint32_t pid) = 0;
    // This program's own process id.
    virtual std::uint32_t own_id() = 0;
    // The id of the process that started `pid`; nothing when no process has
    // that id or it has no parent.
    virtual Result<std::optional<std::uint32_t>> parent_of(std::uint32_t pid) = 0;
    // The identity of the process that has the id now; nothing when none has
    // it or it has ended (also while nobody has collected it yet). A table that
    // cannot tell fails.
    virtual Result<std::optional<ProcessIdentity>> identity(std::uint32_t pid);

    // How the system names the files it runs: whether file names differ by
    // case, the path of the file a path names with every link resolved, and
    // the program a bare name starts through the search path.
    virtual bool case_sensitive_names() = 0;
    virtual Result<std::string> canonical_path(std::string_view path) = 0;
    virtual Result<std::string> find_program(std::string_view name) = 0;
};

// The system's processes (pidfd and /proc).
ProcessTable& system_process_table();

}  // namespace quarvel::platform
