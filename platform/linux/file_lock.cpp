/*
 * Opens a lock file by name inside a folder and takes non-blocking flock locks on it. open_to_lock
 * refuses links and anything but a regular file. try_lock reports a lock held elsewhere as false,
 * not as an error. still_named checks afterwards that the name still leads to the locked file,
 * since it may have been removed or replaced between open and lock.
 */
#include "platform/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quarvel::platform {

Result<Fd> open_to_lock(const Folder& folder, const std::string& name) {
    const auto path = folder.path / name;
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO, which fstat then refuses.
        fd = ::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::os(errno, path);
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::os(errno, path);
    if (!S_ISREG(st.st_mode)) {
        const std::error_code code = make_error_code(FileError::NotRegular);
        return Error::reason(code.message(), code, path);
    }
    return file;
}

Result<bool> try_lock(const Fd& file, LockMode mode) {
    const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        if (::flock(file.get(), operation) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return Error::os(errno);
    }
}

bool still_named(const Folder& folder, const std::string& name, const Fd& file) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(folder.fd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(file.get(), &open) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace quarvel::platform
