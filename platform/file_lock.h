// Advisory locks on a file that several processes open: held by the open file,
// shared with every process the file is handed to, and let go by the system
// when the last of them ends, however it ends.
#pragma once

#include "platform/folder.h"
#include "platform/result.h"

#include <string>

namespace quarvel::platform {

enum class LockMode { Shared, Exclusive };

// Opens the lock file name inside folder, creating it (mode 0666 less the
// umask); a link there fails with ELOOP, a FIFO or other non-file with
// FileError::NotRegular.
Result<Fd> open_lock_file(const Folder& folder, const std::string& name);

// Takes the lock on the open file without waiting; false when another open of
// the file holds one in the way.
Result<bool> try_lock(const Fd& file, LockMode mode);

}  // namespace quarvel::platform
