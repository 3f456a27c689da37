/*
 * Manages the login-start desktop entry. It finds the autostart folder from XDG_CONFIG_HOME or
 * HOME, builds the entry text from the running executable's path, writes it through a temporary
 * file that is then renamed, and deletes it again. Environment and executable lookups come through
 * StartupEnv and are read afresh on each call. Creating tries to delete the former-name entry only
 * after the new entry is written, while removal tries to delete it even when the current entry
 * could not be deleted.
 */
#include "desktop/src/startup_link.h"

#include "core/temporaries.h"
#include "desktop/src/pid_file.h"
#include "platform/atomic_file.h"
#include "core/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::startup_link";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string os_error_text(int errno_value) { return Error::os(errno_value).text; }

// A desktop-entry string value: backslash and the characters that would end
// or bend the line escaped, so that no value can add a line.
std::string escape_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    // Readers may drop blanks at the end of a line.
    std::size_t blanks = 0;
    while (blanks < out.size() && out[out.size() - 1 - blanks] == ' ') ++blanks;
    // Trailing spaces are cut and put back as \s escapes, so a value ending in "a  " is written as
    // "a\s\s" and survives readers that trim their lines.
    out.resize(out.size() - blanks);
    for (std::size_t i = 0; i < blanks; ++i) out += "\\s";
    return out;
}

// One argument of an Exec line, before the value's own escaping: quoted when
// it holds a reserved character, with '"', '`', '$' and '\' escaped inside the
// quotes; '%' doubled everywhere, since it starts a field code.
std::string exec_argument(std::string_view arg) {
    // Any of these characters, a control byte or an empty argument forces quoting. An empty
    // argument becomes a pair of quotes, so it still counts as one argument.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty();
    for (char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (reserved.find(c) != std::string_view::npos || u < 0x20 || u == 0x7F) quote = true;
    }
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        // Only these four characters take a backslash inside the quotes. For example, /opt/a$b
        // becomes "/opt/a\$b", and escape_value later doubles that backslash in the file.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
        // Percent signs are doubled whether or not the argument is quoted: 50% becomes 50%%.
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

Error unlink_error(const fs::path& path, int errno_value) {
    return Error::reason(fmt::format("could not remove {}: {}", core::path_text(path), os_error_text(errno_value)),
                         std::error_code(errno_value, std::system_category()), path);
}

// 0 when the file is gone or was never there, else the errno of the failure.
// A folder is never removed.
int unlink_file(const fs::path& path) {
    // errno is read only after unlink failed. ENOENT counts as success, so removing a missing
    // entry is not an error.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
}

bool is_file(const fs::path& path) {
    std::error_code error;
    // The error_code overload keeps an unreadable path from throwing; such a path just reads as
    // not a file.
    return fs::is_regular_file(path, error);
}

}  // namespace

Result<fs::path> running_exe_path() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return Error::reason(fmt::format("could not locate this exe: {}", core::io_error_text(error)), error);
    }
    // A program replaced on disk while it runs reads as "{path} (deleted)":
    // the new file at the same path is the one to start.
    const std::string& text = exe.native();
    // The suffix is stripped only when no file exists under the suffixed name, so an executable
    // whose real name ends in " (deleted)" is kept as it is.
    if (text.ends_with(kDeletedSuffix) && !fs::exists(exe, error)) {
        exe = fs::path(text.substr(0, text.size() - kDeletedSuffix.size()));
    }
    return exe;
}

Result<fs::path> startup_folder(const core::EnvReader& env) {
    const auto absolute = [&](const char* name) -> std::optional<fs::path> {
        auto value = env(name);
        // Unset, empty or relative values are ignored. So XDG_CONFIG_HOME=config falls back to
        // HOME, and HOME=/home/u gives /home/u/.config/autostart.
        if (!value || value->empty() || value->front() != '/') return std::nullopt;
        return fs::path(*value);
    };
    if (auto config = absolute("XDG_CONFIG_HOME")) return *config / "autostart";
    if (auto home = absolute("HOME")) return *home / ".config" / "autostart";
    return Error::reason("no startup folder: neither XDG_CONFIG_HOME nor HOME is an absolute path",
                         std::make_error_code(std::errc::no_such_file_or_directory));
}

bool shortcut_enabled(const StartupEnv& env) {
    auto folder = startup_folder(env.env);
    if (!folder) {
        core::log::target(kLogTarget)->warn("could not locate the startup folder: {}", folder.error().text);
        return false;
    }
    // Either entry name counts as enabled, so an entry left under the former name still shows as
    // on.
    return is_file(*folder / kStartupEntryName) || is_file(*folder / kLegacyStartupEntryName);
}

Result<std::string> startup_entry(const fs::path& exe) {
    const std::string& path = exe.native();
    const std::string folder = exe.parent_path().native();
    // Only the full path is checked; the folder is a prefix of it, so it passes too.
    if (!core::is_valid_utf8(path)) {
        return Error::reason(fmt::format("this exe's path is not valid utf-8: {}", core::path_text(exe)),
                             std::make_error_code(std::errc::illegal_byte_sequence), exe);
    }
    // The Exec path is escaped twice, first as an argument and then as a value, while Path gets
    // only value escaping.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=quarvel\n"
        "Comment=quarvel\n"
        "Exec={} --tray\n"
        "Path={}\n"
        "X-Quarvel-AppId=app.quarvel.desktop\n",
        escape_value(exec_argument(path)), escape_value(folder));
}

Result<fs::path> create_shortcut(const StartupEnv& env) {
    auto folder = startup_folder(env.env);
    if (!folder) return folder.error();
    const fs::path link = *folder / kStartupEntryName;

    auto exe = env.exe();
    if (!exe) return exe.error();
    auto entry = startup_entry(*exe);
    if (!entry) return entry.error();

    const auto write_failed = [&](const std::string& cause, std::error_code code) {
        return Error::reason(fmt::format("could not write {}: {}", core::path_text(link), cause), code, link);
    };
    std::error_code error;
    // Missing parent folders are created; a folder that already exists is no error.
    fs::create_directories(*folder, error);
    if (error) return write_failed(core::io_error_text(error), error);

    platform::AtomicWrite how;
    // The temporary name joins the process id with a per-process counter, so concurrent writes
    // within one process use different temporary files.
    how.temp_name =
        core::temporary_name(kStartupEntryName, current_process_id(), core::process_temp_counter().fetch_add(1));
    auto written = platform::write_file_atomically(link, *entry, how);
    if (!written) return write_failed(written.error().text, written.error().code);

    // The former entry is removed only after the new one is in place, so a failed write leaves the
    // old login start working.
    remove_legacy_shortcut(env);
    return link;
}

Result<void> remove_shortcut(const StartupEnv& env) {
    auto folder = startup_folder(env.env);
    if (!folder) return folder.error();
    const fs::path link = *folder / kStartupEntryName;
    const int failure = unlink_file(link);
    // The former entry is removed even when deleting the current one failed; that failure is
    // returned afterward.
    remove_legacy_shortcut(env);
    if (failure != 0) return unlink_error(link, failure);
    return {};
}

void remove_legacy_shortcut(const StartupEnv& env) {
    auto folder = startup_folder(env.env);
    if (!folder) return;
    const fs::path legacy = *folder / kLegacyStartupEntryName;
    const auto log = core::log::target(kLogTarget);
    // Nothing here reaches the caller: a removal is logged at info, a missing file is silent, and
    // any other error is a warning.
    if (::unlink(legacy.c_str()) == 0) {
        log->info("removed the legacy startup shortcut {}", core::path_text(legacy));
    } else if (const int failure = errno; failure != ENOENT) {
        log->warn("could not remove {}: {}", core::path_text(legacy), os_error_text(failure));
    }
}

}  // namespace quarvel::desktop
