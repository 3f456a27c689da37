// Logging: one spdlog logger per target name, all writing through one shared
// sink list that the program (or a test) installs.
//
// The program's file holds one line per record:
//   [YYYY-MM-DD][HH:MM:SS][LEVEL][target] message
// and is rotated before a record would take it past its size limit: the
// current file is renamed <base>_YYYY-MM-DD_HH-MM-SS.log (an older file of that
// name first gets ".bak" appended) and a new one is started. At most
// `rotated_kept` rotated files stay beside the current one.
#pragma once

#include <spdlog/details/file_helper.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::core::log {

// The time the file facility reads: `now` names rotated files, `calendar`
// turns a point in time into the date and time written in lines and names.
struct LogClock {
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
    // Local time; UTC when the local offset cannot be determined.
    std::function<std::tm(std::chrono::system_clock::time_point)> calendar = local_calendar;

    static std::tm local_calendar(std::chrono::system_clock::time_point at);
};

struct FileSettings {
    std::filesystem::path folder;     // created when missing
    std::string base_name;            // file is <base_name>.log
    std::size_t max_bytes = 4'194'304;
    std::size_t rotated_kept = 3;     // rotated files beside the current one
    spdlog::level::level_enum level = spdlog::level::info;
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (critical is written as ERROR).
std::string_view level_name(spdlog::level::level_enum level);

// Writes records as "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", the
// message without the query or fragment of any URL in it (core/redact.h).
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(std::function<std::tm(std::chrono::system_clock::time_point)> calendar =
                               LogClock::local_calendar);
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    std::function<std::tm(std::chrono::system_clock::time_point)> calendar_;
};

// The size-limited, rotated log file. Opening creates the folder and appends
// to an existing file; it throws std::exception when either fails.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RotatingFileSink(FileSettings settings, LogClock clock = {});

    std::filesystem::path current_path() const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();
    void prune_rotated(std::size_t keep);

    FileSettings settings_;
    LogClock clock_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;  // what the current file holds, written or still buffered
};

// The logger for a target name such as "quarvel_desktop_lib::tray". Cheap to
// call repeatedly; loggers made before configure_file() start writing once it runs.
std::shared_ptr<spdlog::logger> target(std::string_view name);

// Replaces every sink with the rotated log file. Throws std::exception on failure.
void configure_file(const FileSettings& settings, LogClock clock = {});

// Replaces every sink (tests install a memory sink here).
void set_sinks(std::vector<spdlog::sink_ptr> sinks,
               spdlog::level::level_enum level = spdlog::level::info);

// Writes out what the sinks buffer.
void flush();

}  // namespace quarvel::core::log
