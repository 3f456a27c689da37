#include "pid_file.h"

#include "desktop/src/json_io.h"
#include "shell/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::pid_file";

std::error_code last_os_error() { return {errno, std::system_category()}; }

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

std::error_code write_text(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_os_error();
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const auto error = last_os_error();
            ::close(fd);
            return error;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return last_os_error();
    return {};
}

}  // namespace

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

PidFileWriteResult write_pid_file(const fs::path& root, const fs::path& relative, std::uint32_t pid) {
    const fs::path target = root / relative;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) return error;

    // Fixed per process and target, so a later write replaces an old leftover.
    const std::string name = target.has_filename() ? path_text(target.filename()) : std::string("quarvel.pid");
    const fs::path temp = target.parent_path() / fmt::format("{}.{}.tmp", name, pid);

    error = write_text(temp, std::to_string(pid));
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_os_error();
    if (error) {
        ::unlink(temp.c_str());
        return error;
    }
    return target;
}

void remove_pid_file(const fs::path& root, const fs::path& relative, std::uint32_t pid) {
    const auto log = shell::log::target(kLogTarget);
    const fs::path path = root / relative;

    auto bytes = read_file_bytes(path);
    if (auto* error = std::get_if<std::error_code>(&bytes)) {
        if (*error != std::errc::no_such_file_or_directory) {
            log->warn("could not read {}: {}", path_text(path), io_error_text(*error));
        }
        return;
    }
    const std::string& text = std::get<std::string>(bytes);
    if (!is_valid_utf8(text)) {
        log->warn("could not read {}: {}", path_text(path), "stream did not contain valid UTF-8");
        return;
    }

    if (parse_pid(trim_unicode_whitespace(text)) != pid) {
        log->debug("leaving {} alone — it belongs to another instance", path_text(path));
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        log->warn("could not remove {}: {}", path_text(path), io_error_text(last_os_error()));
    }
}

}  // namespace quarvel::desktop
