// The one way the programs write a file: a new temporary file beside the target,
// created exclusively without following links, written whole, flushed to disk
// and renamed over the target, so that a reader sees the old file or the new
// one and nothing at the temporary name is ever written through.
#pragma once

#include "platform/folder.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::platform {

struct AtomicWrite {
    // The temporary file's name in the target's folder.
    std::string temp_name;
    // Remove whatever lies at temp_name first (a leftover of an earlier run
    // under a fixed name); it is removed, never opened.
    bool clear_leftover = false;
    // Permission bits for the new file, less the umask.
    unsigned mode = 0666;
};

// Writes bytes to name inside folder, as above. On failure no temporary file
// of this call is left, and the error's path names the temporary file (for a
// failed create, write or flush) or the target (for a failed rename).
Result<void> write_file_atomically(const Folder& folder, const std::string& name, std::string_view bytes,
                                   const AtomicWrite& how);

// The same for a path: its folder is opened as named.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                   const AtomicWrite& how);

}  // namespace quarvel::platform
