// Folder change notifications: a watcher on folders (not their subfolders)
// that reports which files in them were created, written, moved or removed.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace quarvel::platform {

// One notification of a file watcher.
struct FileWatchEvent {
    enum class Kind : std::uint8_t {
        Changed,   // the files in `paths` were created, written, moved or removed
        Overflow,  // the system dropped notifications: any file may have changed
        Error,     // the watcher failed; `error` says how
        Lost,      // the watched folder in `paths` went away; `error` says how. It is
                   // watched again once it is back (Restored)
        Restored,  // the folder in `paths` is back and watched again; its files
                   // may have changed meanwhile
    };

    Kind kind = Kind::Changed;
    std::vector<std::filesystem::path> paths;  // Changed: watched folder joined with the file name;
                                               // Lost, Restored: the watched folder
    std::string error;                          // Error, Lost
};

// The wait ran out before a notification came.
struct FileWatchTimeout {};
// The watcher was released and everything it had noticed has been handed out.
struct FileWatchClosed {};

using FileWatchNext = std::variant<FileWatchEvent, FileWatchTimeout, FileWatchClosed>;

// The receiving end of a watcher's notifications; used by one thread.
class FileWatchSource {
public:
    virtual ~FileWatchSource() = default;

    // Blocks until the next notification, at most for `timeout` when one is
    // given. Once the watcher is released this hands out what was already
    // noticed, then returns FileWatchClosed on every call.
    virtual FileWatchNext next(std::optional<std::chrono::nanoseconds> timeout) = 0;
};

class FileWatcher : public FileWatchSource {
public:
    // Starts watching the files directly in a folder (not in its subfolders).
    // A folder that is removed or moved away later is reported as Lost, and
    // watched again (Restored) when a folder of that path appears.
    virtual Result<void> watch_folder(const std::filesystem::path& folder) = 0;

    // Stops the watch and wakes a blocked next(). Safe from any thread; the
    // object itself must outlive every call of next().
    virtual void release() = 0;
};

using FileWatcherResult = Result<std::unique_ptr<FileWatcher>>;

// The system's file watcher, with its default settings.
FileWatcherResult open_file_watcher();

}  // namespace quarvel::platform
