/*
 * Sends every named logger through one distributing sink kept in a process-wide registry, and
 * supplies the line formatter and the size-limited rotating file sink. target() makes or reuses a
 * logger under the registry's lock at the current level. set_sinks replaces the contents of the
 * shared sink list and re-levels every logger, so loggers handed out earlier follow the change.
 * The rotating sink tracks the current file's size; before a record would overflow it, the sink
 * renames or deletes the file, prunes old rotated files and reopens an empty one.
 */
#include "core/log.h"

#include "core/redact.h"

#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace quarvel::core::log {
namespace {

namespace fs = std::filesystem;

// The sink list is a single dist_sink whose contents are replaced, which is how loggers already
// handed out reach new sinks; the lock guards the map and the level.
struct Registry {
    std::mutex lock;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::level::level_enum level = spdlog::level::info;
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

constexpr std::string_view kExtension = ".log";
constexpr std::string_view kClash = ".bak";

// A rotated file of `base`: <base>_<stamp>.log, or the same with ".bak"
// appended after a clash. The clash copy is the older of the two.
struct Rotated {
    std::string stamp;
    bool clash = false;
    fs::path path;

    // Sorts oldest first: zero-padded stamps compare as text in time order, and on equal stamps
    // the .bak copy sorts before the plain file.
    bool operator<(const Rotated& other) const {
        if (stamp != other.stamp) return stamp < other.stamp;
        return clash && !other.clash;
    }
};

// For base "app", "app_X.log.bak" gives stamp "X" with clash set; a name without the "app_"
// prefix, or without ".log" once ".bak" is stripped, gives nullopt. The stamp's content is not
// checked.
std::optional<Rotated> rotated_file(const fs::path& path, const std::string& base) {
    std::string name = path.filename().string();
    const std::string prefix = base + "_";
    if (!name.starts_with(prefix)) return std::nullopt;
    bool clash = false;
    if (name.ends_with(kClash)) {
        name.resize(name.size() - kClash.size());
        clash = true;
    }
    if (!name.ends_with(kExtension)) return std::nullopt;
    return Rotated{name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size()), clash, path};
}

}  // namespace

std::tm LogClock::local_calendar(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm out{};
    // Falls back to UTC when localtime_r fails; if gmtime_r fails too, the result stays zeroed.
    if (!::localtime_r(&t, &out)) ::gmtime_r(&t, &out);
    return out;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::off:
    case spdlog::level::n_levels: break;
    }
    return "INFO";
}

LineFormatter::LineFormatter(std::function<std::tm(std::chrono::system_clock::time_point)> calendar)
    : calendar_(std::move(calendar)) {}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const std::tm tm = calendar_(msg.time);
    fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   level_name(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   without_url_secrets(std::string_view(msg.payload.data(), msg.payload.size())));
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(calendar_); }

RotatingFileSink::RotatingFileSink(FileSettings settings, LogClock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)) {
    formatter_ = std::make_unique<LineFormatter>(clock_.calendar);
    fs::create_directories(settings_.folder);
    // Opens for appending with no truncation, so a restart continues the existing file and size_
    // starts at what that file already holds.
    file_.open(current_path().string(), false);
    size_ = file_.size();
}

fs::path RotatingFileSink::current_path() const {
    return settings_.folder / (settings_.base_name + std::string(kExtension));
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // An empty file takes any record whole, however large.
    if (size_ > 0 && line.size() > settings_.max_bytes - std::min(size_, settings_.max_bytes)) rotate();
    file_.write(line);
    size_ += line.size();
}

void RotatingFileSink::flush_() { file_.flush(); }

void RotatingFileSink::rotate() {
    const fs::path current = current_path();
    file_.close();
    bool renamed = false;
    std::error_code error;
    // Nothing is kept, so the file is deleted; renamed is true only if something was actually
    // removed.
    if (settings_.rotated_kept == 0) {
        renamed = fs::remove(current, error);
    } else {
        // Keeps one fewer than allowed, leaving room for the file about to be renamed.
        prune_rotated(settings_.rotated_kept - 1);
        const std::tm tm = clock_.calendar(clock_.now());
        const fs::path target =
            settings_.folder / fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}{}", settings_.base_name,
                                           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                           tm.tm_sec, kExtension);
        // A second rotation with the same stamp would take the earlier file's name; that file
        // becomes the .bak copy, which sorts as older.
        if (fs::exists(fs::symlink_status(target, error))) {
            fs::path clash = target;
            clash += kClash;
            fs::rename(target, clash, error);
        }
        fs::rename(current, target, error);
        renamed = !error;
    }
    // When the file could not be moved aside it keeps growing rather than
    // losing what it holds; the next record tries again.
    file_.open(current.string(), renamed);
    size_ = file_.size();
}

void RotatingFileSink::prune_rotated(std::size_t keep) {
    std::vector<Rotated> rotated;
    std::error_code error;
    for (fs::directory_iterator it(settings_.folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (auto file = rotated_file(it->path(), settings_.base_name)) rotated.push_back(std::move(*file));
    }
    std::sort(rotated.begin(), rotated.end());
    // Removes from the oldest end; with five files found and keep 2, indices 0 to 2 are removed.
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) fs::remove(rotated[i].path, error);
}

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

void configure_file(const FileSettings& settings, LogClock clock) {
    // The sink is built as an argument before set_sinks takes the lock, so a failed open throws
    // and leaves the current sinks in place.
    set_sinks({std::make_shared<RotatingFileSink>(settings, std::move(clock))}, settings.level);
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.sinks->set_sinks(std::move(sinks));
    apply_level(r, level);
}

void flush() {
    auto& r = registry();
    std::lock_guard guard(r.lock);
    r.sinks->flush();
}

}  // namespace quarvel::core::log
