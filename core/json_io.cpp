/*
 * Reads and writes the JSON files shared with the agent, each call holding a cross-process named
 * mutex throughout. JsonFileMutex opens the mutex once, on first use; JsonLock waits up to
 * kJsonLockWait for it, and when it cannot hold it, logs a warning and goes on unlocked. Under the
 * lock, a call makes up to kJsonAttempts attempts, sleeping through env.sleep between them. Writes
 * encode the value first, open the target's folder once, and give each attempt a fresh temporary
 * name from the shared counter before the atomic rename; the confined variants reach the file
 * beneath an opened root.
 */
#include "core/json_io.h"

#include "core/temporaries.h"
#include "core/json_text.h"

#include "platform/atomic_file.h"
#include "core/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::core {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::json_io";

std::shared_ptr<spdlog::logger> logger() { return log::target(kLogTarget); }


// ---- JSON ----

Error io_error(const fs::path& path, std::error_code code) {
    // The text is the path's text, a colon and the host's error text; the code and the path are
    // kept so callers can test them.
    return {fmt::format("{}: {}", path_text(path), io_error_text(code)), code, path};
}

// For failures detected here rather than reported by the system: the reason becomes the text, and
// `kind` becomes the code.
Error io_error(const fs::path& path, std::string_view reason, std::errc kind) {
    return {fmt::format("{}: {}", path_text(path), reason), std::make_error_code(kind), path};
}

Error invalid_json(const fs::path& path, std::string_view message) {
    return {fmt::format("{} contains invalid JSON: {}", path_text(path), message),
            make_error_code(JsonFileErrc::InvalidJson), path};
}

Result<ordered_json> parse_document(const fs::path& path, const std::string& text) {
    auto parsed = parse_json_text(text);
    if (!parsed) return invalid_json(path, parsed.error().text);
    return parsed;
}

// Attempt 1 is followed by 100 ms and attempt 2 by 200 ms; with kJsonAttempts at 3, the last
// attempt returns before any sleep.
std::chrono::milliseconds retry_delay(std::uint32_t failed_attempt) {
    return std::chrono::milliseconds(failed_attempt == 1 ? 100 : 200);
}

// The outcome as the log names it: "Timeout", "Unavailable".
std::string log_name(LockOutcome outcome) {
    std::string name(lock_outcome_name(outcome));
    // Upper-cases the first letter by its ASCII offset, so "timeout" becomes "Timeout"; every name
    // lock_outcome_name gives starts with a lowercase letter.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// The lock step: holds the cross-process mutex (when it can) until destroyed.
class JsonLock {
public:
    JsonLock(JsonFileMutex* source, std::string_view operation, const fs::path& path) {
        const auto start = std::chrono::steady_clock::now();
        // A missing source and a mutex that could not be opened both count as Unavailable, without
        // any wait.
        platform::NamedMutex* mutex = source ? source->get() : nullptr;
        if (!mutex) {
            outcome_ = LockOutcome::Unavailable;
        } else {
            switch (mutex->wait(kJsonLockWait)) {
                case platform::WaitResult::Acquired: outcome_ = LockOutcome::Acquired; break;
                case platform::WaitResult::Abandoned: outcome_ = LockOutcome::Abandoned; break;
                case platform::WaitResult::Timeout: outcome_ = LockOutcome::Timeout; break;
            }
            // Abandoned is treated as held and is released like Acquired; only Timeout leaves
            // held_ null.
            if (outcome_ == LockOutcome::Acquired || outcome_ == LockOutcome::Abandoned) held_ = mutex;
        }
        waited_ms_ = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count());
        if (!held_) {
            logger()->warn("quarvel json {} on {} proceeding without the cross-process lock ({} after {} ms)",
                           operation, path_text(path), log_name(outcome_), waited_ms_);
        }
    }
    ~JsonLock() {
        if (held_) held_->release();
    }
    // Not copyable, so the held mutex is released exactly once.
    JsonLock(const JsonLock&) = delete;
    JsonLock& operator=(const JsonLock&) = delete;

    LockOutcome outcome() const { return outcome_; }
    std::uint64_t waited_ms() const { return waited_ms_; }

private:
    platform::NamedMutex* held_ = nullptr;
    LockOutcome outcome_ = LockOutcome::Unavailable;
    std::uint64_t waited_ms_ = 0;
};

}  // namespace

// ---- guarded JSON files ----

std::string_view lock_outcome_name(LockOutcome outcome) {
    switch (outcome) {
        case LockOutcome::Acquired: return "acquired";
        case LockOutcome::Abandoned: return "abandoned";
        case LockOutcome::Timeout: return "timeout";
        case LockOutcome::Unavailable: return "unavailable";
    }
    return "unavailable";
}

void to_json(ordered_json& json, const WriteReport& report) {
    json = ordered_json::object();
    json["lock"] = lock_outcome_name(report.lock);
    json["waitedMs"] = report.waited_ms;
    json["attempts"] = report.attempts;
    json["bytes"] = report.bytes;
}

const std::error_category& json_file_category() {
    // A single static category object: error_code compares categories by address, so every
    // JsonFileErrc code must come from this instance.
    static const struct : std::error_category {
        const char* name() const noexcept override { return "json file"; }
        std::string message(int value) const override {
            switch (static_cast<JsonFileErrc>(value)) {
                case JsonFileErrc::InvalidJson: return "invalid JSON";
                case JsonFileErrc::Encode: return "could not encode JSON";
            }
            return "json file error";
        }
    } category;
    return category;
}

// Together with the is_error_code_enum specialisation, this lets an Error's code be compared
// directly with a JsonFileErrc.
std::error_code make_error_code(JsonFileErrc error) { return {static_cast<int>(error), json_file_category()}; }

JsonFileMutex::JsonFileMutex(Opener opener) : opener_(std::move(opener)) {}

JsonFileMutex& JsonFileMutex::process() {
    // Never destroyed: the handle is kept for the life of the process.
    static auto* instance = new JsonFileMutex([] { return platform::open_named_mutex(kJsonFileMutexName); });
    return *instance;
}

platform::NamedMutex* JsonFileMutex::get() {
    // call_once runs the opener at most once, even with concurrent callers. After a failure,
    // mutex_ stays empty, so later calls return nullptr without retrying, and the error is logged
    // only once.
    std::call_once(once_, [this] {
        if (!opener_) return;
        auto opened = opener_();
        if (opened) {
            mutex_ = std::move(*opened);
            return;
        }
        logger()->error("could not obtain the quarvel json mutex ({}) — json access will proceed unlocked",
                        opened.error().text);
    });
    return mutex_.get();
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::atomic<std::uint64_t>& process_temp_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

std::string encode_json_document(const ordered_json& value) {
    // Four-space indentation, non-ASCII text kept as UTF-8, and strict error handling, which
    // throws on a string that is not valid UTF-8.
    const std::string pretty = value.dump(4, ' ', false, ordered_json::error_handler_t::strict);
    std::string text;
    text.reserve(pretty.size() + pretty.size() / 8);
    for (char c : pretty) {
        // Each LF becomes CR LF: "{\n    \"a\": 1\n}" is written as "{\r\n    \"a\": 1\r\n}"; the
        // reserve allows one extra byte for every eight.
        if (c == '\n') text += '\r';
        text += c;
    }
    return text;
}

namespace {

// The attempts of a read, with the lock held; read_bytes makes one attempt's read.
template <class ReadBytes>
JsonReadResult read_attempts(const fs::path& path, const JsonFileEnv& env, ReadBytes read_bytes) {
    // The lock is taken once and held across every attempt and the sleeps between them.
    const JsonLock lock(env.mutex, "read", path);
    for (std::uint32_t attempt = 1;; ++attempt) {
        std::optional<Error> failure;
        Result<std::string> bytes = read_bytes();
        if (!bytes) {
            if (bytes.error().code == std::errc::no_such_file_or_directory) return ordered_json::object();
            // A size-limit failure keeps its own text but takes file_too_large as its code; other
            // read failures keep the system's code.
            failure = bytes.error().code == platform::FileError::TooLarge
                          ? io_error(path, bytes.error().text, std::errc::file_too_large)
                          : io_error(path, bytes.error().code);
        } else {
            const std::string& text = *bytes;
            // Invalid UTF-8 and unparsable text set failure and are retried like read errors.
            if (!is_valid_utf8(text)) {
                failure = io_error(path, "stream did not contain valid UTF-8", std::errc::illegal_byte_sequence);
            } else if (trim_unicode_whitespace(text).empty()) {
                // Maybe a write in progress: only blank after every attempt counts as {}.
                if (attempt == kJsonAttempts) return ordered_json::object();
            } else {
                auto parsed = parse_document(path, text);
                if (parsed) return std::move(parsed).value();
                failure = parsed.error();
            }
        }
        // failure is always set when the last attempt reaches this line, because a blank text on
        // that attempt has already returned above.
        if (attempt == kJsonAttempts) return std::move(*failure);
        env.sleep(retry_delay(attempt));
    }
}

// The attempts of a write into an open folder, with the lock held.
JsonWriteResult write_attempts(const platform::Folder& folder, const fs::path& path, const std::string& text,
                               const JsonFileEnv& env) {
    const JsonLock lock(env.mutex, "write", path);
    // The target is written under its native name; the text form, or "quarvel" when there is no
    // filename, only seeds the temporary name.
    const std::string name = path.filename().native();
    const std::string file_name = path.has_filename() ? path_text(path.filename()) : std::string("quarvel");
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::uint32_t attempt = 1;; ++attempt) {
        // fetch_add gives every attempt in the process a distinct n, so a retry never reuses the
        // temporary name of a failed attempt; the pid is passed as well.
        const std::uint64_t n = env.temp_counter->fetch_add(1, std::memory_order_relaxed);
        platform::AtomicWrite how;
        how.temp_name = temporary_name(file_name, pid, n);
        auto written = platform::write_file_atomically(folder, name, text, how);
        // The report carries the lock outcome and wait, the number of the attempt that succeeded,
        // and the encoded size in bytes.
        if (written) return WriteReport{lock.outcome(), lock.waited_ms(), attempt, text.size()};
        if (attempt == kJsonAttempts) return io_error(written.error().path, written.error().code);
        env.sleep(retry_delay(attempt));
    }
}

// The encoded document, or the encoding error.
Result<std::string> encode(const ordered_json& value) {
    // nlohmann's exceptions, such as a type error for invalid UTF-8 in a string, become an Error
    // coded JsonFileErrc::Encode.
    try {
        return encode_json_document(value);
    } catch (const nlohmann::json::exception& e) {
        return Error::reason(fmt::format("could not encode JSON: {}", json_exception_text(e.what())),
                             make_error_code(JsonFileErrc::Encode));
    }
}

Error missing_folder(const fs::path& folder) {
    return io_error(folder, "directory does not exist", std::errc::no_such_file_or_directory);
}

}  // namespace

JsonReadResult read_json_file(const fs::path& path, const JsonFileEnv& env) {
    return read_attempts(path, env, [&] { return platform::read_regular_file(path, env.max_bytes); });
}

JsonReadResult read_json_file(const ConfinedPath& path, const JsonFileEnv& env) {
    return read_attempts(path.full, env, [&]() -> Result<std::string> {
        // The root is reopened on every attempt, and the file is reached beneath it through
        // env.beneath.
        auto root = platform::open_folder(path.root);
        if (!root) return root.error();
        return platform::read_regular_file(*env.beneath, *root, path.relative, env.max_bytes);
    });
}

JsonWriteResult write_json_file(const fs::path& path, const ordered_json& value, const JsonFileEnv& env) {
    // Encoding comes first, so an unencodable value fails before the lock is taken or any folder
    // is opened.
    auto text = encode(value);
    if (!text) return text.error();

    const fs::path parent = path.parent_path();
    // A bare name such as "config.json" has an empty parent and is refused rather than written to
    // the current folder.
    if (!path.has_relative_path() || parent.empty()) {
        return io_error(path, "path has no parent directory", std::errc::invalid_argument);
    }
    auto folder = platform::open_folder(parent);
    if (!folder) {
        const auto code = folder.error().code;
        // A missing parent, and a parent path that runs through something that is not a folder,
        // both report "directory does not exist" for the parent.
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(parent, code);
    }
    return write_attempts(*folder, path, *text, env);
}

JsonWriteResult write_json_file(const ConfinedPath& path, const ordered_json& value, const JsonFileEnv& env) {
    auto text = encode(value);
    if (!text) return text.error();

    // The root itself is a folder, not a document.
    if (path.relative.empty()) return io_error(path.full, std::make_error_code(std::errc::is_a_directory));
    // The errors below name the full parent path, even when it is the root that could not be
    // opened.
    const fs::path parent = path.full.parent_path();
    auto root = platform::open_folder(path.root);
    if (!root) {
        const auto code = root.error().code;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(path.root, code);
    }
    // The relative parent is opened through env.beneath from the open root, and the write then
    // stays inside that folder.
    auto folder = platform::open_folder_beneath(*env.beneath, *root, path.relative.parent_path());
    if (!folder) {
        const auto code = folder.error().code;
        if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
            return missing_folder(parent);
        }
        return io_error(parent, code);
    }
    return write_attempts(*folder, path.full, *text, env);
}

JsonReadResult read_quarvel_json(const fs::path& root, std::string_view path, const JsonFileEnv& env) {
    auto confined = confine(root, path);
    if (!confined) return confined.error();
    return read_json_file(*confined, env);
}

JsonWriteResult write_quarvel_json(const fs::path& root, std::string_view path, const ordered_json& value,
                                   const JsonFileEnv& env) {
    auto confined = confine(root, path);
    if (!confined) return confined.error();
    return write_json_file(*confined, value, env);
}

}  // namespace quarvel::core

