// Opening the agent's files and folders and web links with the desktop's
// programs, and the check every web link passes before it leaves the program.
#pragma once

#include "platform/opener.h"
#include "platform/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quarvel::core {

// The text trimmed of Unicode white space when it is an http or https link
// (scheme in any case) without control characters; else the refusal's text.
Result<std::string> check_web_link(std::string_view text);

// Hands a checked web link to the default browser.
Result<void> open_web_link(platform::Opener& opener, std::string_view text);

// Opens a data-root-relative file or folder with its associated program; a
// document nothing is associated with opens in the text editor. Programs,
// scripts and anything that is neither a folder nor a regular file are
// refused before the opener is asked.
Result<void> open_data_path(platform::Opener& opener, const std::filesystem::path& root, std::string_view text);

}  // namespace quarvel::core
