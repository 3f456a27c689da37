// Open folders, and paths opened beneath them: a path checked against a root is
// used through the root's open handle, one component at a time as the kernel
// sees it, so that no component swapped for a link can lead outside.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <system_error>
#include <utility>

namespace quarvel::platform {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership: the caller closes the descriptor.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// An open folder and the path it was opened as (for messages).
struct Folder {
    Fd fd;
    std::filesystem::path path;
};

// Codes of this layer's own failures (category "quarvel file").
enum class FileError {
    NotRegular = 1,  // a FIFO, socket or device where a file was expected
    TooLarge,        // a file larger than the reader's limit
};
const std::error_category& file_error_category();
std::error_code make_error_code(FileError error);

// Opens the folder at path as named, links in it followed: the anchor that
// later opens stay beneath.
Result<Folder> open_folder(const std::filesystem::path& path);

// Opens relative paths beneath an open folder. A component that is a symbolic
// link fails with ELOOP, one that leads outside (".." or an absolute path)
// with EXDEV; the empty path opens the folder itself again.
class Beneath {
public:
    virtual ~Beneath() = default;
    // flags are open(2) flags for the last component (O_DIRECTORY for a
    // folder); O_CLOEXEC and O_NOFOLLOW are always added.
    virtual Result<Fd> open(const Folder& base, const std::filesystem::path& relative, int flags) const = 0;
};

// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it,
// else the component walk.
const Beneath& beneath();
// openat with O_NOFOLLOW | O_DIRECTORY, one component at a time.
const Beneath& walking_beneath();

// The folder at relative beneath base.
Result<Folder> open_folder_beneath(const Beneath& opener, const Folder& base, const std::filesystem::path& relative);

// Like open_folder_beneath, creating each missing folder (mode 0777 less the
// umask) on the way.
Result<Folder> create_folders_beneath(const Beneath& opener, const Folder& base,
                                      const std::filesystem::path& relative);

inline constexpr std::uint64_t kNoSizeLimit = UINT64_MAX;

// "1 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::uint64_t bytes);

// The whole content of a regular file. The file is opened without blocking, so
// that a FIFO or device there fails at once with FileError::NotRegular (a
// folder with EISDIR); a missing file fails with ENOENT. A file of more than
// max_bytes (by fstat before reading, or grown while read) fails with
// FileError::TooLarge, "file is larger than the N MiB limit", without being
// read whole; memory that cannot be had fails with ENOMEM.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes = kNoSizeLimit);
Result<std::string> read_regular_file(const Beneath& opener, const Folder& base,
                                      const std::filesystem::path& relative,
                                      std::uint64_t max_bytes = kNoSizeLimit);

// Removes the file name inside folder (a link itself, never what it leads to).
Result<void> remove_file(const Folder& folder, const std::string& name);

// The names of the entries of an open folder ("." and ".." left out).
Result<std::vector<std::string>> list_folder(const Folder& folder);
// The same names handed to visit one at a time as the folder is read, so that
// a folder of any size is read in little memory.
Result<void> visit_folder(const Folder& folder, const std::function<void(const std::string& name)>& visit);

// What name inside folder is itself (a link is Other, never followed).
enum class EntryKind { Missing, Regular, Folder, Other };
Result<EntryKind> entry_kind_at(const Folder& folder, const std::string& name);

// Whether name inside folder is a regular file itself (a link is not).
bool is_regular_file_at(const Folder& folder, const std::string& name);

}  // namespace quarvel::platform

namespace std {
template <>
struct is_error_code_enum<quarvel::platform::FileError> : true_type {};
}  // namespace std
