// Advisory locks on a file that several processes open: held by the open file,
// shared with every process the file is handed to, and let go by the system
// when the last of them ends, however it ends. The lock stays with the file
// whatever becomes of its name.
#pragma once

#include "platform/folder.h"
#include "platform/result.h"

#include <string>

namespace quarvel::platform {

enum class LockMode { Shared, Exclusive };

// Opens the existing regular file name inside folder to lock it: read-only,
// never created, a link there fails with ELOOP, a missing name with ENOENT, and
// a FIFO, folder or other non-file with FileError::NotRegular (a FIFO is never
// waited on).
Result<Fd> open_to_lock(const Folder& folder, const std::string& name);

// Takes the lock on the open file without waiting; false when another open of
// the file holds one in the way.
Result<bool> try_lock(const Fd& file, LockMode mode);

// Whether name inside folder is still the open file itself (not a link to it,
// not another file put in its place).
bool still_named(const Folder& folder, const std::string& name, const Fd& file);

}  // namespace quarvel::platform
