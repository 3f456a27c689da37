// Logging: one spdlog logger per target name, all writing through one shared
// sink list that the program (or a test) installs.
#pragma once

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::shell::log {

struct FileSettings {
    std::filesystem::path folder;     // created when missing
    std::string base_name;            // file is <base_name>.log
    std::size_t max_bytes = 4'194'304;
    std::size_t files_kept = 3;       // the live file plus rotated ones
    spdlog::level::level_enum level = spdlog::level::info;
};

// The logger for a target name such as "quarvel_desktop_lib::tray". Cheap to
// call repeatedly; loggers made before configure() start writing once it runs.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Replaces every sink with one rotating file. Throws std::exception on failure.
void configure_file(const FileSettings& settings);

// Replaces every sink (tests install a memory sink here).
void set_sinks(std::vector<spdlog::sink_ptr> sinks,
               spdlog::level::level_enum level = spdlog::level::info);

// Writes out what the sinks buffer.
void flush();

}  // namespace quarvel::shell::log
