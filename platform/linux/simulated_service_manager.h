// The simulated service manager's file, for the backend and its tests.
#pragma once

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>

namespace quarvel::platform {

// Runs change on the file's document while holding the exclusive lock on
// simulated_lock_path(file), and writes the document back atomically when
// change returns true. A missing file reads as an empty object; a file that is
// not a JSON object is an error and is left as it is.
Result<void> update_simulated_manager_file(const std::filesystem::path& file,
                                           const std::function<bool(nlohmann::ordered_json&)>& change);

}  // namespace quarvel::platform
