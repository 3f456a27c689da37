/*
 * Implements the atomic write on Linux: the temporary name is created exclusively and unfollowed
 * through the open folder, filled by a write loop, synced, closed and renamed over the target in
 * that same folder. Once the create succeeds, every failure unlinks the temporary name before
 * returning.
 */
#include "platform/atomic_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace quarvel::platform {
namespace fs = std::filesystem;

namespace {

// Short writes advance the view and write the rest; on false, errno still holds the failing
// write's error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<void> write_file_atomically(const Folder& folder, const std::string& name, std::string_view bytes,
                                   const AtomicWrite& how) {
    const int dir = folder.fd.get();
    const fs::path temp_path = folder.path / how.temp_name;
    // The unlink's result is ignored, so a missing leftover is no failure.
    if (how.clear_leftover) ::unlinkat(dir, how.temp_name.c_str(), 0);

    int fd;
    do {
        fd = ::openat(dir, how.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(how.mode));
    } while (fd < 0 && errno == EINTR);
    // Nothing was created: whatever lies at the name is not ours to remove.
    if (fd < 0) return Error::os(errno, temp_path);

    const auto fail = [&](int err, const fs::path& named) {
        ::unlinkat(dir, how.temp_name.c_str(), 0);
        return Error::os(err, named);
    };
    if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
        // Saved before close, which could overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(err, temp_path);
    }
    if (::close(fd) != 0) return fail(errno, temp_path);
    // Both names resolve through the one folder descriptor, so the rename replaces the target in a
    // single step.
    if (::renameat(dir, how.temp_name.c_str(), dir, name.c_str()) != 0) return fail(errno, folder.path / name);
    return {};
}

Result<void> write_file_atomically(const fs::path& target, std::string_view bytes, const AtomicWrite& how) {
    auto folder = open_folder(target.parent_path());
    if (!folder) return folder.error();
    return write_file_atomically(*folder, target.filename().native(), bytes, how);
}

}  // namespace quarvel::platform
