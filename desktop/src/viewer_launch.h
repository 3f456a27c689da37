// The kelpo viewer installed beside the desktop program.
#pragma once

#include <filesystem>
#include <optional>

namespace quarvel::desktop {

// quarvel-kelpo-viewer in the folder: a regular file or a link to one.
std::optional<std::filesystem::path> viewer_exe(const std::filesystem::path& folder);
// The same beside the running executable.
std::optional<std::filesystem::path> viewer_exe();
bool viewer_installed();

}  // namespace quarvel::desktop
