// The JSON files shared with the agent: read and written under the
// cross-process JSON mutex, written atomically, retried on failure.
#pragma once

#include "core/files.h"
#include "core/text.h"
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

namespace quarvel::core {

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

// "acquired", "abandoned", "timeout", "unavailable" (the log writes them
// with a capital).
std::string_view lock_outcome_name(LockOutcome outcome);

struct WriteReport {
    LockOutcome lock = LockOutcome::Acquired;
    std::uint64_t waited_ms = 0;  // the lock step, whole milliseconds
    std::uint32_t attempts = 0;   // the attempt that succeeded, 1 to 3
    std::uint64_t bytes = 0;      // bytes written
};

// {"lock", "waitedMs", "attempts", "bytes"}, in this order.
void to_json(nlohmann::ordered_json& json, const WriteReport& report);

// What kind of failure a JSON file's Error is, beside the system's own codes
// of an I/O failure.
enum class JsonFileErrc {
    InvalidJson = 1,  // the file's text is not a JSON document
    Encode,           // the value cannot be written as JSON
};

const std::error_category& json_file_category();
std::error_code make_error_code(JsonFileErrc error);

// A failed read or write: the text is "{path}: {message}",
// "{path} contains invalid JSON: {message}" or "could not encode JSON: {message}";
// the code is the system's code of an I/O failure or a JsonFileErrc; the path
// is the file the failed step named (none for an encoding failure).
using JsonReadResult = Result<nlohmann::ordered_json>;
using JsonWriteResult = Result<WriteReport>;

// The process's handle to the cross-process JSON mutex: obtained once, on first
// use, and kept; when it cannot be obtained that is logged once and every
// operation goes on unlocked.
class JsonFileMutex {
public:
    using Opener = std::function<Result<std::unique_ptr<platform::NamedMutex>>()>;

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
    std::uint64_t max_bytes = kAgentJsonLimit;  // a larger file fails, naming the limit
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

// The data-root file the page names by path: its JSON value. A path outside
// the root fails with the confinement's text.
JsonReadResult read_quarvel_json(const std::filesystem::path& root, std::string_view path,
                                 const JsonFileEnv& env = {});
// Writes the value to the data-root file the page names by path.
JsonWriteResult write_quarvel_json(const std::filesystem::path& root, std::string_view path,
                                   const nlohmann::ordered_json& value, const JsonFileEnv& env = {});

// The bytes write_json_file writes for a value; throws nlohmann::json::type_error
// when the value cannot be encoded.
std::string encode_json_document(const nlohmann::ordered_json& value);

}  // namespace quarvel::core

template <>
struct std::is_error_code_enum<quarvel::core::JsonFileErrc> : std::true_type {};
