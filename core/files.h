// The agent's data root, paths shown as text, I/O error texts, whole-file
// reads, and the confinement of page-named paths to the data root.
#pragma once

#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quarvel::core {

// A path shown as text (lossy).
std::string path_text(const std::filesystem::path& path);

// An I/O error as the host shows it: the system's message and " (os error N)"
// for an operating-system error, the message alone otherwise.
std::string io_error_text(const std::error_code& error);

// Opens the data root, creating it (with its parents) when it is missing; a failure to
// create it is reported for `target`, the file about to be written.
Result<platform::Folder> open_or_create_root(const std::filesystem::path& root, const std::filesystem::path& target);

// Writes `bytes` to root/relative through the atomic writer, the folders
// opened (and created) beneath the root, so that no link planted beneath it
// leads the write elsewhere.
Result<void> write_beneath_root(const std::filesystem::path& root, const std::filesystem::path& relative,
                                std::string_view bytes, const platform::AtomicWrite& how);

// Size limits of the files the programs read, checked before reading: a larger
// file fails to read and is never held in memory.
inline constexpr std::uint64_t kStatusFileLimit = 1024 * 1024;        // tmp/service_status.json, a few KB
inline constexpr std::uint64_t kVersionFileLimit = 64 * 1024;         // agent/VERSION
inline constexpr std::uint64_t kAgentJsonLimit = 16 * 1024 * 1024;    // config, run states and other agent JSON
inline constexpr std::uint64_t kOwnFileLimit = 1024 * 1024;           // the programs' own small files

// The whole file, of at most max_bytes. A missing file fails with a code equal
// to std::errc::no_such_file_or_directory; a FIFO, socket or device fails at
// once without being read; a larger file fails with platform::FileError::TooLarge.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes);

// ---- data root ----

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

// ---- path confinement ----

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

// confine's full path.
Result<std::filesystem::path> confine_path(const std::filesystem::path& root, std::string_view text);

}  // namespace quarvel::core
