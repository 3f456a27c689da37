// A named, process-shared mutex that survives its holder's death: the stand-in
// for a Windows named mutex. Ownership is per thread and recursive, like the
// original: the owning thread may wait again and must release as often.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::platform {

enum class WaitResult : std::uint8_t {
    Acquired,   // now owned by the calling thread
    Abandoned,  // the previous owner died while holding it; now owned by the calling thread
    Timeout,    // not obtained within the wait, or the wait itself failed
};

class NamedMutex {
public:
    virtual ~NamedMutex() = default;
    // Waits up to `timeout` (zero or less: only tries). A mutex left in an
    // unrecoverable state by a foreign owner also reports Timeout.
    virtual WaitResult wait(std::chrono::milliseconds timeout) = 0;
    // Releases a mutex this thread owns; failures are ignored.
    virtual void release() = 0;
};

// Texts are the system's message followed by " (os error N)".
struct NamedMutexError {
    std::string create;  // why creating it failed
    std::string open;    // why opening an existing one failed
};

// Creates the mutex, or opens it when it already exists. Windows-style names
// ("Global\\Name") map to one shared-memory object per name. Creation is
// race-free between processes and every user may open the result (mode 0666).
// Returns null and fills `error` (when given) when both steps fail.
// Destroy the object only while no other thread of this process owns it; the
// calling thread's own ownership is released first.
std::unique_ptr<NamedMutex> open_named_mutex(std::string_view name, NamedMutexError* error);

// The POSIX shared-memory name a mutex name maps to, for example
// "Global\\QuarvelJsonFileMutex" -> "/quarvel-Global.QuarvelJsonFileMutex".
std::string named_mutex_object_name(std::string_view name);

// Removes the name's shared-memory object (processes that have it open keep
// using it). Returns false with `error` filled when it could not be removed.
bool unlink_named_mutex(std::string_view name, std::string* error = nullptr);

}  // namespace quarvel::platform
