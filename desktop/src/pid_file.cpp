#include "pid_file.h"

#include "core/temporaries.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "core/log.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::pid_file";

// An optional "+" and one or more decimal digits, within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A failed step's error as the callers show it.
Error failed(const Error& error, const fs::path& target) {
    const std::error_code code = error.code ? error.code : std::make_error_code(std::errc::io_error);
    return {core::io_error_text(code), code, target};
}

// Writes of one process share a temporary name per target: one at a time, so
// that a write never clears another's temporary file.
std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<fs::path> write_pid_file(const fs::path& root, const fs::path& relative, std::uint32_t pid) {
    const fs::path target = root / relative;
    const fs::path folder_relative = relative.parent_path();

    // The folder is opened beneath the root, so no link planted in the path can
    // lead the write elsewhere; the write stays inside that open folder.
    auto root_folder = core::open_or_create_root(root, target);
    if (!root_folder) return failed(root_folder.error(), target);
    auto folder = platform::create_folders_beneath(platform::beneath(), *root_folder, folder_relative);
    if (!folder) return failed(folder.error(), target);

    // Fixed per process and target, so a later write replaces an old leftover.
    const std::string name = target.has_filename() ? core::path_text(target.filename()) : std::string("quarvel.pid");
    platform::AtomicWrite how;
    how.temp_name = core::temporary_name(name, pid);
    how.clear_leftover = true;

    const std::lock_guard lock(write_lock());
    auto written = platform::write_file_atomically(*folder, target.filename().native(), std::to_string(pid), how);
    if (!written) return failed(written.error(), target);
    return target;
}

void remove_pid_file(const fs::path& root, const fs::path& relative, std::uint32_t pid) {
    const auto log = core::log::target(kLogTarget);
    const fs::path path = root / relative;

    // Read and removed through the folder opened beneath the root.
    auto root_folder = platform::open_folder(root);
    Result<platform::Folder> folder =
        root_folder ? platform::open_folder_beneath(platform::beneath(), *root_folder, relative.parent_path())
                    : Result<platform::Folder>(root_folder.error());
    Result<std::string> bytes = folder ? platform::read_regular_file(platform::beneath(), *folder,
                                                                     relative.filename(), core::kOwnFileLimit)
                                       : Result<std::string>(folder.error());
    if (!bytes) {
        if (bytes.error().code != std::errc::no_such_file_or_directory) {
            log->warn("could not read {}: {}", core::path_text(path), core::io_error_text(bytes.error().code));
        }
        return;
    }
    const std::string& text = *bytes;
    if (!core::is_valid_utf8(text)) {
        log->warn("could not read {}: {}", core::path_text(path), "stream did not contain valid UTF-8");
        return;
    }

    if (parse_pid(core::trim_unicode_whitespace(text)) != pid) {
        log->debug("leaving {} alone — it belongs to another instance", core::path_text(path));
        return;
    }
    if (auto removed = platform::remove_file(*folder, relative.filename().native()); !removed) {
        log->warn("could not remove {}: {}", core::path_text(path), core::io_error_text(removed.error().code));
    }
}

}  // namespace quarvel::desktop
