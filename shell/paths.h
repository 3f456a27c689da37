// Per-user folders of an application, named by its identifier.
#pragma once

#include <filesystem>
#include <string_view>

namespace quarvel::shell {

// The user's local application data: $XDG_DATA_HOME (default ~/.local/share).
std::filesystem::path user_local_data_dir();
// Roaming application data: $XDG_CONFIG_HOME/<identifier> (default ~/.config).
std::filesystem::path app_config_dir(std::string_view identifier);
// Local application data: $XDG_DATA_HOME/<identifier> (default ~/.local/share).
std::filesystem::path app_local_data_dir(std::string_view identifier);
// The log folder: the local data folder's "logs".
std::filesystem::path app_log_dir(std::string_view identifier);

}  // namespace quarvel::shell
