/*
 * Opens and reads files beneath a folder descriptor without following symbolic links or leaving
 * the folder. KernelBeneath asks openat2 to stay beneath with no links. Once the kernel answers
 * ENOSYS it uses WalkingBeneath for good, which opens one name at a time with O_NOFOLLOW and
 * refuses absolute paths and "..". create_folders_beneath opens or makes each level, and read_all
 * enforces a byte limit. The listing functions read through a second descriptor. Errors carry the
 * full path, and non-regular or oversized files get codes from a category of their own.
 */
#include "platform/folder.h"

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr int kRetries = 8;  // openat2 answers EAGAIN when a rename races the lookup

class FileErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "quarvel file"; }
    // Any value outside the enum falls through to the generic text.
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
            case FileError::NotRegular: return "not a regular file";
            case FileError::TooLarge: return "file is too large";
        }
        return "unknown file error";
    }
};

Error os_error_at(int err, const Folder& base, const fs::path& relative) {
    return Error::os(err, relative.empty() ? base.path : base.path / relative);
}

// The names of relative, or EXDEV when it may lead outside.
Result<std::vector<std::string>> components(const Folder& base, const fs::path& relative) {
    // Refused with EXDEV before anything is opened. Empty and "." parts are dropped, so "a/./b/"
    // gives {a, b}.
    if (relative.has_root_path()) return os_error_at(EXDEV, base, relative);
    std::vector<std::string> names;
    for (const auto& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") return os_error_at(EXDEV, base, relative);
        names.push_back(name);
    }
    return names;
}

// openat of one name with O_NOFOLLOW; a link there always reads as ELOOP, also
// where O_DIRECTORY would answer ENOTDIR first.
int open_one(int dir, const std::string& name, int flags) {
    for (;;) {
        const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == ENOTDIR) {
            struct stat st {};
            // errno is set again in both branches, since fstatat may have changed it.
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
            else errno = ENOTDIR;
        }
        return -1;
    }
}

class WalkingBeneath final : public Beneath {
public:
    Result<Fd> open(const Folder& base, const fs::path& relative, int flags) const override {
        auto names = components(base, relative);
        if (!names) return names.error();
        // An empty path opens the base folder itself with the caller's flags.
        if (names->empty()) {
            const int fd = open_one(base.fd.get(), ".", flags);
            if (fd < 0) return os_error_at(errno, base, relative);
            return Fd(fd);
        }
        Fd current;
        int dir = base.fd.get();
        // Every name but the last is opened as a folder. Each new Fd closes the previous one, so
        // "a/b/c" opens a, then b inside a, then c with flags inside b.
        for (std::size_t i = 0; i + 1 < names->size(); ++i) {
            const int fd = open_one(dir, (*names)[i], O_RDONLY | O_DIRECTORY);
            if (fd < 0) return os_error_at(errno, base, relative);
            current = Fd(fd);
            dir = current.get();
        }
        const int fd = open_one(dir, names->back(), flags);
        if (fd < 0) return os_error_at(errno, base, relative);
        return Fd(fd);
    }
};

class KernelBeneath final : public Beneath {
public:
    Result<Fd> open(const Folder& base, const fs::path& relative, int flags) const override {
        // Relaxed order is enough: a stale false costs only one more openat2 call.
        if (!missing_.load(std::memory_order_relaxed)) {
            // RESOLVE_NO_SYMLINKS refuses a trailing link with ELOOP too; O_NOFOLLOW
            // with O_DIRECTORY would answer ENOTDIR for it instead.
            open_how how{};
            how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
            // The whole path goes to the kernel, which refuses escapes and links itself.
            const char* name = relative.empty() ? "." : relative.c_str();
            // EINTR and EAGAIN are retried up to kRetries times; when those run out, the loop ends
            // and the walking opener is used.
            for (int attempt = 0; attempt < kRetries; ++attempt) {
                const long fd = ::syscall(SYS_openat2, base.fd.get(), name, &how, sizeof how);
                if (fd >= 0) return Fd(static_cast<int>(fd));
                if (errno == EINTR || errno == EAGAIN) continue;
                if (errno == ENOSYS) {
                    missing_.store(true, std::memory_order_relaxed);
                    break;
                }
                return os_error_at(errno, base, relative);
            }
        }
        return walking_beneath().open(base, relative, flags);
    }

private:
    mutable std::atomic<bool> missing_{false};
};

// With a 1 MiB limit the message reads "file is larger than the 1 MiB limit".
Error too_large(std::uint64_t max_bytes, const fs::path& path) {
    return Error::reason("file is larger than the " + size_text(max_bytes) + " limit",
                         make_error_code(FileError::TooLarge), path);
}

// Checks kind and size from fstat first. It then clears O_NONBLOCK, which kReadFlags set so the
// open would not block, so reads of the regular file block normally.
Result<std::string> read_all(Fd fd, const fs::path& path, std::uint64_t max_bytes) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::os(errno, path);
    if (S_ISDIR(st.st_mode)) return Error::os(EISDIR, path);
    if (!S_ISREG(st.st_mode)) {
        const std::error_code code = make_error_code(FileError::NotRegular);
        return Error::reason(code.message(), code, path);
    }
    // A reported size of 0 passes here; the loop below still enforces the limit.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(max_bytes, path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Error::os(errno, path);

    try {
        std::string content;
        content.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error::os(errno, path);
            }
            if (n == 0) break;
            // A file that grows while it is read stops at the limit too.
            if (content.size() + static_cast<std::uint64_t>(n) > max_bytes)
                return too_large(max_bytes, path);
            content.append(buffer, static_cast<std::size_t>(n));
        }
        return content;
    } catch (const std::bad_alloc&) {
        return Error::os(ENOMEM, path);
    } catch (const std::length_error&) {
        return Error::os(ENOMEM, path);
    }
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

// Closes what this Fd held before taking the other's descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

const std::error_category& file_error_category() {
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError error) { return {static_cast<int>(error), file_error_category()}; }

Result<Folder> open_folder(const fs::path& path) {
    // An empty path means the current folder; links in the path are followed.
    const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::os(errno, path);
    return Folder{Fd(fd), path};
}

// One shared instance, so an ENOSYS answer switches every later open to walking.
const Beneath& beneath() {
    static const KernelBeneath instance;
    return instance;
}

const Beneath& walking_beneath() {
    static const WalkingBeneath instance;
    return instance;
}

Result<Folder> open_folder_beneath(const Beneath& opener, const Folder& base, const fs::path& relative) {
    auto fd = opener.open(base, relative, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    // The path is joined lexically and is only used for messages and the returned Folder.
    return Folder{std::move(fd).value(), relative.empty() ? base.path : base.path / relative};
}

// Starts from a fresh descriptor of base itself. Each name is opened, and only on ENOENT is it
// made with mode 0777 (before umask) and opened again. EEXIST means another creator won, and the
// second open picks up that folder. Any other failure stops the walk, for example ELOOP from a
// link.
Result<Folder> create_folders_beneath(const Beneath& opener, const Folder& base, const fs::path& relative) {
    auto names = components(base, relative);
    if (!names) return names.error();
    auto current = open_folder_beneath(opener, base, {});
    if (!current) return current.error();
    for (const auto& name : *names) {
        auto next = open_folder_beneath(opener, *current, name);
        if (!next && next.error().code == std::errc::no_such_file_or_directory) {
            if (::mkdirat(current->fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return Error::os(errno, current->path / name);
            }
            next = open_folder_beneath(opener, *current, name);
        }
        if (!next) return next.error();
        current = std::move(next);
    }
    return current;
}

// 2097152 gives "2 MiB", 3072 gives "3 KiB", and 1536 gives "1536 bytes" because it is not a whole
// number of KiB.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + " bytes";
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    int fd;
    do {
        // Unlike the opens beneath a folder, this follows links in the path.
        fd = ::open(path.c_str(), kReadFlags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::os(errno, path);
    return read_all(Fd(fd), path, max_bytes);
}

Result<std::string> read_regular_file(const Beneath& opener, const Folder& base, const fs::path& relative,
                                      std::uint64_t max_bytes) {
    auto fd = opener.open(base, relative, kReadFlags);
    if (!fd) return fd.error();
    return read_all(std::move(fd).value(), relative.empty() ? base.path : base.path / relative, max_bytes);
}

Result<void> remove_file(const Folder& folder, const std::string& name) {
    // Flag 0 removes only non-folders.
    if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0) return Error::os(errno, folder.path / name);
    return {};
}

Result<std::vector<std::string>> list_folder(const Folder& folder) {
    std::vector<std::string> names;
    auto read = visit_folder(folder, [&](const std::string& name) { names.push_back(name); });
    if (!read) return read.error();
    return names;
}

Result<void> visit_folder(const Folder& folder, const std::function<void(const std::string& name)>& visit) {
    // The listing reads through its own descriptor, so that the folder's stays where it is.
    const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::os(errno, folder.path);
    // Once fdopendir succeeds, closedir owns fd; on failure fd is closed here.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        const int why = errno;
        ::close(fd);
        return Error::os(why, folder.path);
    }
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        // Names come in the order readdir gives them, of any entry kind.
        if (name != "." && name != "..") visit(name);
        errno = 0;
    }
    if (errno != 0) return Error::os(errno, folder.path);
    return {};
}

Result<EntryKind> entry_kind_at(const Folder& folder, const std::string& name) {
    struct stat st {};
    // Links are not followed, so a link reports Other. A missing name is a result here, not an
    // error.
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryKind::Missing;
        return Error::os(errno, folder.path / name);
    }
    if (S_ISREG(st.st_mode)) return EntryKind::Regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

// Any error, including a missing entry, reads as false.
bool is_regular_file_at(const Folder& folder, const std::string& name) {
    const auto kind = entry_kind_at(folder, name);
    return kind && *kind == EntryKind::Regular;
}

}  // namespace quarvel::platform
