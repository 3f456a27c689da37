// What the layout tests share: the names in a folder and the layout memory's
// log lines.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::testing {

// The entries of a folder by name, sorted; none for a missing folder.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline constexpr const char* kLayoutLogTarget = "quarvel_desktop_lib::window_state";

// A captured line of the layout memory's log: "level|target|message".
inline std::string layout_log_line(std::string_view level, const std::string& message) {
    const std::string name = level == "warn" ? "warning" : std::string(level);  // spdlog's name
    return name + "|" + kLayoutLogTarget + "|" + message;
}

}  // namespace quarvel::testing
