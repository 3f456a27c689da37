/*
 * Keeps one logger per target name in a process-wide registry guarded by a mutex; every logger
 * writes through one shared distributing sink, so swapping its sink list with set_sinks or
 * configure_file redirects loggers already handed out.
 */
#include "log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <map>
#include <mutex>

namespace quarvel::shell::log {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%^%l%$] %v";

struct Registry {
    std::mutex lock;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
    // std::less<> lets find take a string_view without building a string first.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
    static Registry r;
    return r;
}

void apply_level(Registry& r, spdlog::level::level_enum level) {
    r.level = level;
    for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

}  // namespace

std::shared_ptr<spdlog::logger> target(std::string_view name) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.sinks);
    logger->set_level(r.level);
    logger->flush_on(spdlog::level::trace);  // few lines; a reader or a crash sees them all
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void configure_file(const FileSettings& settings) {
    std::filesystem::create_directories(settings.folder);
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (settings.folder / (settings.base_name + ".log")).string(), settings.max_bytes,
        settings.files_kept > 0 ? settings.files_kept - 1 : 0);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local));
    set_sinks({file}, settings.level);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.sinks->set_sinks(std::move(sinks));
    // The level goes to every existing logger, and target gives it to those made later.
    apply_level(r, level);
}

void flush() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.sinks->flush();
}

}  // namespace quarvel::shell::log
