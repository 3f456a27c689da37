// The agent's data root, confinement of page-named paths to it, and the JSON
// files shared with the agent: read and written under the cross-process JSON
// mutex, written atomically, retried on failure.
#pragma once

#include "platform/folder.h"
#include "platform/named_mutex.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace quarvel::desktop {

// ---- text and error helpers shared by the host modules ----

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path shown as text (lossy).
std::string path_text(const std::filesystem::path& path);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

// An I/O error as the host shows it: the system's message and " (os error N)"
// for an operating-system error, the message alone otherwise.
std::string io_error_text(const std::error_code& error);

// The whole file. A missing file gives an error equal to
// std::errc::no_such_file_or_directory; a FIFO, socket or device fails at once
// without being read.
std::variant<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// ---- data root and path confinement ----

// Reads one environment variable; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment, read afresh on every call.
std::optional<std::string> process_env(const char* name);

// QUARVEL_DATA_ROOT when set and not empty (unchanged), else $PROGRAMDATA/Quarvel
// when PROGRAMDATA is set and not empty, else /var/lib/quarvel.
std::filesystem::path data_root(const EnvReader& env = process_env);

// A text that stands for a path in comparisons only: the path as text (lossy)
// without trailing separators. Paths compare case-sensitively here.
std::string path_key(const std::filesystem::path& path);

// A page-named path that lies inside the data root.
struct ConfinedPath {
    std::filesystem::path root;      // the root, rebuilt
    std::filesystem::path relative;  // the names beneath it; empty for the root itself
    std::filesystem::path full;      // root and relative joined, as shown in messages
};

// Resolves a page-named path (forward slashes or backslashes) against root and
// refuses it when it leads outside root, lexically or through a symbolic link.
// A drive-letter form (C:\x, D:x) always lies outside. The error's text is the
// text for the page.
Result<ConfinedPath> confine(const std::filesystem::path& root, std::string_view text);

// The resolved path inside root, or the error text for the page.
using ConfineResult = std::variant<std::filesystem::path, std::string>;

// confine's full path, or its error text.
ConfineResult confine_path(const std::filesystem::path& root, std::string_view text);

// ---- guarded JSON files ----

inline constexpr std::string_view kJsonFileMutexName = "Global\\QuarvelJsonFileMutex";
inline constexpr std::chrono::milliseconds kJsonLockWait{2000};
inline constexpr std::uint32_t kJsonAttempts = 3;

// How one read or write obtained the cross-process mutex.
enum class LockOutcome : std::uint8_t {
    Acquired,
    Abandoned,
    Timeout,
    Unavailable,
};

// "acquired", "abandoned", "timeout", "unavailable".
std::string_view lock_outcome_name(LockOutcome outcome);
// "Acquired", "Abandoned", "Timeout", "Unavailable".
std::string_view lock_outcome_log_name(LockOutcome outcome);

struct WriteReport {
    LockOutcome lock = LockOutcome::Acquired;
    std::uint64_t waited_ms = 0;  // the lock step, whole milliseconds
    std::uint32_t attempts = 0;   // the attempt that succeeded, 1 to 3
    std::uint64_t bytes = 0;      // bytes written
};

// {"lock", "waitedMs", "attempts", "bytes"}, in this order.
void to_json(nlohmann::ordered_json& json, const WriteReport& report);

struct JsonFileError {
    enum class Kind : std::uint8_t { Io, InvalidJson, Encode };

    Kind kind = Kind::Io;
    std::filesystem::path path;  // Io and InvalidJson: the file the failed step named
    std::string message;         // the error's own text (OS message, fixed reason, reader or writer message)
    std::error_code code;        // Io: what kind of error it was

    // "{path}: {message}", "{path} contains invalid JSON: {message}" or
    // "could not encode JSON: {message}".
    std::string text() const;
};

using JsonReadResult = std::variant<nlohmann::ordered_json, JsonFileError>;
using JsonWriteResult = std::variant<WriteReport, JsonFileError>;

// The process's handle to the cross-process JSON mutex: obtained once, on first
// use, and kept; when it cannot be obtained that is logged once and every
// operation goes on unlocked.
class JsonFileMutex {
public:
    using Opener = std::function<std::unique_ptr<platform::NamedMutex>(platform::NamedMutexError*)>;

    explicit JsonFileMutex(Opener opener);
    JsonFileMutex(const JsonFileMutex&) = delete;
    JsonFileMutex& operator=(const JsonFileMutex&) = delete;

    // The mutex named kJsonFileMutexName, shared by the whole process.
    static JsonFileMutex& process();

    // nullptr when the process has no handle.
    platform::NamedMutex* get();

private:
    Opener opener_;
    std::once_flag once_;
    std::unique_ptr<platform::NamedMutex> mutex_;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps the calling thread.
void sleep_for(std::chrono::milliseconds duration);

// The process-wide counter that numbers temporary files.
std::atomic<std::uint64_t>& process_temp_counter();

// What a read or write depends on; the defaults are the process's own.
struct JsonFileEnv {
    JsonFileMutex* mutex = &JsonFileMutex::process();
    Sleeper sleep = sleep_for;  // between attempts: 100 ms, then 200 ms
    std::atomic<std::uint64_t>* temp_counter = &process_temp_counter();
    const platform::Beneath* beneath = &platform::beneath();  // opens confined paths
};

// The JSON value stored in the file; a missing file gives {} at once, a blank
// one {} once the retries still find it blank. What is not a regular file
// fails without being read.
JsonReadResult read_json_file(const std::filesystem::path& path, const JsonFileEnv& env = {});
// The same for a confined path, opened beneath its root: no component may be
// a symbolic link at the moment of use.
JsonReadResult read_json_file(const ConfinedPath& path, const JsonFileEnv& env = {});

// Writes the value as pretty JSON with CR LF line breaks, through a new
// temporary file renamed over the target. Creates no folders.
JsonWriteResult write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value,
                                const JsonFileEnv& env = {});
// The same for a confined path: its folder is opened beneath the root once,
// and the temporary file and the rename stay inside that open folder.
JsonWriteResult write_json_file(const ConfinedPath& path, const nlohmann::ordered_json& value,
                                const JsonFileEnv& env = {});

// The bytes write_json_file writes for a value; throws nlohmann::json::type_error
// when the value cannot be encoded.
std::string encode_json_document(const nlohmann::ordered_json& value);

}  // namespace quarvel::desktop
