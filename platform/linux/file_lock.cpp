#include "platform/file_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace quarvel::platform {

Result<Fd> open_lock_file(const Folder& folder, const std::string& name) {
    const auto path = folder.path / name;
    int fd;
    do {
        // Without blocking, so that a FIFO planted there is refused and not waited on.
        fd = ::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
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

}  // namespace quarvel::platform
