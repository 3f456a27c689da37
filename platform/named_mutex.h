// A named, process-shared mutex that survives its holder's death: the stand-in
// for a Windows named mutex. Ownership is per thread and recursive, like the
// original: the owning thread may wait again and must release as often.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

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

// Creates the mutex, or opens it when it already exists. Windows-style names
// ("Global\\Name") map to one shared-memory object per name. Creation is
// race-free between processes and every user may open the result (mode 0666).
// When both steps fail the error reads "create: {why}; open: {why}", each the
// system's message followed by " (os error N)", and carries the open step's code.
// Destroy the object only while no other thread of this process owns it; the
// calling thread's own ownership is released first.
Result<std::unique_ptr<NamedMutex>> open_named_mutex(std::string_view name);

// The POSIX shared-memory name a mutex name maps to, for example
// "Global\\QuarvelJsonFileMutex" -> "/quarvel-Global.QuarvelJsonFileMutex".
std::string named_mutex_object_name(std::string_view name);

// Removes the name's shared-memory object (processes that have it open keep
// using it).
Result<void> unlink_named_mutex(std::string_view name);

}  // namespace quarvel::platform
