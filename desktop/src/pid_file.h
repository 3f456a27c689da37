// The pid files through which the desktop program announces itself to the
// agent: written atomically, removed only while they hold this process's id.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <filesystem>

namespace quarvel::desktop {

// This process's id.
std::uint32_t current_process_id();

// Writes pid as bare decimal digits to root/relative, creating missing folders,
// through a temporary file "{name}.{pid}.tmp" renamed over it. The folders
// beneath root are opened without following links. The written file's path,
// or the failed step's error with its text as io_error_text shows the code.
Result<std::filesystem::path> write_pid_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                                  std::uint32_t pid = current_process_id());

// Removes root/relative when it holds pid; logs every other outcome.
void remove_pid_file(const std::filesystem::path& root, const std::filesystem::path& relative,
                     std::uint32_t pid = current_process_id());

}  // namespace quarvel::desktop
