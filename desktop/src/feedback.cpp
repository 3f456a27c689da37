/*
 * Stages screenshots and videos for issue reports in an attachments folder under the data root,
 * and clears them later without disturbing reports still being sent. Files are sniffed by their
 * leading bytes and size-checked. They are then written under fresh random names of 32 lowercase
 * hex digits plus an extension, through a folder opened without following links beneath the root.
 * A sender holds its files with shared locks (hold_for_sending) and writes a record naming its
 * helper process next to the attachments folder (record_sending, forget_sending). A clear keeps
 * every file such a record lists while the helper still runs, and removes only files it can lock
 * exclusively and that are still under their name.
 */
#include "desktop/src/feedback.h"

#include "core/json_text.h"
#include "core/log.h"
#include "core/temporaries.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kTooLargeImage = "images must be 8 MB or smaller";
constexpr std::string_view kNotAnImage = "only png, jpeg or webp images";
constexpr std::string_view kOverRoom = "attachments must total 100 MB or less";
constexpr std::string_view kNotAVideo = "only mp4, mov or webm videos";

// These six are exactly the extensions that screenshot_extension and video_kind_name produce, and
// is_attachment_id accepts no others.
constexpr std::array<std::string_view, 6> kExtensions = {"png", "jpg", "webp", "mp4", "mov", "webm"};

// ISO media brands of still images.
constexpr std::array<std::string_view, 8> kStillBrands = {"heic", "heix", "heim", "heis",
                                                          "mif1", "msf1", "avif", "avis"};

// Every failure in this file is a plain reason text, so the page sees the message as written.
Error failure(std::string text) { return Error::reason(std::move(text)); }

std::string folder_text(const core::ConfinedPath& folder) { return core::path_text(folder.full); }

// Standard base64 with padding. For example, 4 bytes reserve (4+2)/3*4 = 8 characters: one full
// group gives 4 characters, and the single leftover byte gives 2 characters plus "==".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Each group of three bytes is packed big-endian into 24 bits, then split into four 6-bit
    // alphabet indices.
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    // A leftover of 1 byte gives two characters and "=="; a leftover of 2 gives three characters
    // and "=".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Writes all of bytes; the errno of a failure, else 0.
int write_all(int fd, std::string_view bytes) {
    // Short writes are continued from where they stopped, and EINTR is retried. Empty input
    // returns 0 without calling write.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Reads up to limit bytes, fewer only at the end of the file.
Result<std::string> read_up_to(int fd, std::uint64_t limit) {
    std::string out;
    char buffer[65536];
    // Each read asks for at most the remaining room, so the result never exceeds limit. A limit of
    // 0 returns an empty string without reading.
    while (out.size() < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A source the user picked, opened for reading with links followed. A FIFO
// or device swapped in after the check is refused without blocking.
struct Source {
    platform::Fd fd;
    std::uint64_t size = 0;
};

// stat follows links, so a link to a regular file passes. Anything else is refused before it is
// ever opened.
Result<struct stat> source_metadata(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
        return failure(fmt::format("cannot read {}: {}", core::path_text(source), Error::os(errno).text));
    }
    if (!S_ISREG(st.st_mode)) return failure(fmt::format("{} is not a file", core::path_text(source)));
    return st;
}

// O_NONBLOCK keeps the open from hanging if a FIFO has replaced the checked file. The fstat then
// checks what was actually opened, and the flag is cleared afterwards so later reads block
// normally.
Result<platform::Fd> open_source(const fs::path& source) {
    int fd;
    do {
        fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(fmt::format("cannot read {}: {}", core::path_text(source), Error::os(errno).text));
    platform::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(fmt::format("cannot read {}: {}", core::path_text(source), Error::os(errno).text));
    if (!S_ISREG(st.st_mode)) return failure(fmt::format("{} is not a file", core::path_text(source)));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure(fmt::format("cannot read {}: {}", core::path_text(source), Error::os(errno).text));
    }
    return owned;
}

// Matches an errno value whether the error was filed under the system or the generic category.
bool is_os_error(const Error& error, int value) {
    return error.code.value() == value &&
           (error.code.category() == std::system_category() || error.code.category() == std::generic_category());
}

}  // namespace

// An enum value outside the three cases falls back to "png".
std::string_view screenshot_kind_name(ScreenshotKind kind) {
    switch (kind) {
        case ScreenshotKind::Png: return "png";
        case ScreenshotKind::Jpeg: return "jpeg";
        case ScreenshotKind::Webp: return "webp";
    }
    return "png";
}

// Only JPEG differs: its saved extension is "jpg", while its kind name is "jpeg".
std::string_view screenshot_extension(ScreenshotKind kind) {
    return kind == ScreenshotKind::Jpeg ? "jpg" : screenshot_kind_name(kind);
}

// Used as the media type of the preview data URL.
std::string_view screenshot_media_type(ScreenshotKind kind) {
    switch (kind) {
        case ScreenshotKind::Png: return "image/png";
        case ScreenshotKind::Jpeg: return "image/jpeg";
        case ScreenshotKind::Webp: return "image/webp";
    }
    return "image/png";
}

std::string_view video_kind_name(VideoKind kind) {
    switch (kind) {
        case VideoKind::Mp4: return "mp4";
        case VideoKind::Mov: return "mov";
        case VideoKind::Webm: return "webm";
    }
    return "mp4";
}

// Found by nlohmann's to_json lookup when a StagedScreenshot is turned into ordered_json, giving
// keys id, size, kind and preview in that order.
void to_json(ordered_json& json, const StagedScreenshot& staged) {
    json = ordered_json::object();
    json["id"] = staged.id;
    json["size"] = staged.size;
    json["kind"] = screenshot_kind_name(staged.kind);
    json["preview"] = staged.preview;
}

void to_json(ordered_json& json, const StagedVideo& staged) {
    json = ordered_json::object();
    json["id"] = staged.id;
    json["size"] = staged.size;
    json["kind"] = video_kind_name(staged.kind);
    json["name"] = staged.name;
}

// Checks the leading signature bytes of each kind. WebP needs at least 12 bytes with RIFF at
// offset 0 and WEBP at offset 8.
std::optional<ScreenshotKind> sniff_screenshot(std::string_view bytes) {
    if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return ScreenshotKind::Png;
    if (bytes.starts_with("\xFF\xD8\xFF")) return ScreenshotKind::Jpeg;
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return ScreenshotKind::Webp;
    return std::nullopt;
}

std::optional<VideoKind> sniff_video(std::string_view head) {
    // ISO base media files carry "ftyp" at offset 4 and a four-character brand at offset 8.
    // Still-image brands are refused, "qt  " means Mov, and every other brand is taken as Mp4.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        const std::string_view brand = head.substr(8, 4);
        if (std::find(kStillBrands.begin(), kStillBrands.end(), brand) != kStillBrands.end()) return std::nullopt;
        return brand == "qt  " ? VideoKind::Mov : VideoKind::Mp4;
    }
    // WebM is matched on its four leading bytes plus the text "webm" anywhere in the head, which
    // stage_video limits to 64 bytes.
    if (head.starts_with("\x1A\x45\xDF\xA3") && head.find("webm") != std::string_view::npos) return VideoKind::Webm;
    return std::nullopt;
}

bool is_attachment_id(std::string_view text) {
    // The form is 32 lowercase hex digits, a dot, then one listed extension; a valid 32-digit id
    // plus ".png" is 36 characters. Uppercase hex, other extensions and shorter names are refused.
    if (text.size() < 34 || text[32] != '.') return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    const std::string_view extension = text.substr(33);
    return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

Result<std::uint64_t> attachment_token(unsigned) {
    // The argument is not used; each call draws 8 fresh bytes from getrandom, retrying on EINTR
    // and short reads.
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t value = 0;
    // The bytes are folded big-endian, so the first byte becomes the top 8 bits.
    for (unsigned char b : bytes) value = value << 8 | b;
    return value;
}

// ------------------------------------------------------------------ folder

Result<platform::Folder> ensure_attachments_folder(const core::ConfinedPath& folder, const AttachmentEnv& env) {
    // Creates the data root as named (links in it followed), then creates and opens each folder
    // beneath it through env.beneath. Any link met there is refused as not a plain folder.
    const std::string shown = folder_text(folder);
    const auto cannot_create = [&](const Error& error) {
        if (is_os_error(error, EACCES) || is_os_error(error, EPERM)) {
            return failure(fmt::format(
                "cannot create the attachments folder {}: permission denied (is this account in the quarvel group?)",
                shown));
        }
        return failure(fmt::format("cannot create the attachments folder {}: {}", shown, error.text));
    };
    const auto not_plain = [&] { return failure(fmt::format("the attachments folder {} is not a plain folder", shown)); };

    // The data root is the agent's, taken as it is named; beneath it nothing
    // is followed.
    std::error_code ec;
    fs::create_directories(folder.root, ec);
    if (ec) return cannot_create(Error::os(ec.value()));
    auto root = platform::open_folder(folder.root);
    if (!root) return cannot_create(root.error());

    auto opened = platform::create_folders_beneath(*env.beneath, *root, folder.relative);
    if (!opened) {
        const Error& error = opened.error();
        if (is_os_error(error, ELOOP)) return not_plain();
        // ENOTDIR means not a plain folder only when the failing path is the attachments folder
        // itself. For a parent folder the OS error text is kept.
        if (is_os_error(error, ENOTDIR) && core::path_key(error.path) == core::path_key(folder.root / folder.relative)) {
            return not_plain();
        }
        return cannot_create(error);
    }
    struct stat st {};
    // Checks the opened descriptor itself, so whatever was opened must be a folder. The path is
    // then set only for messages.
    if (::fstat(opened->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_plain();
    opened->path = folder.full;
    return std::move(opened).value();
}

Result<AttachmentFile> create_attachment_file(const platform::Folder& folder, std::string_view extension,
                                              std::string_view kind_word, const AttachmentEnv& env) {
    const std::string shown = core::path_text(folder.path);
    const auto cannot_save = [&](const std::string& cause) {
        return failure(fmt::format("cannot save the {} in {}: {}", kind_word, shown, cause));
    };
    // Each attempt builds a 32-hex id from two 64-bit tokens, each formatted to 16 digits with
    // leading zeros, so it always passes is_attachment_id.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto high = env.token(0);
        if (!high) return cannot_save(high.error().text);
        auto low = env.token(1);
        if (!low) return cannot_save(low.error().text);
        std::string id = fmt::format("{:016x}{:016x}.{}", *high, *low, extension);
        int fd;
        do {
            // O_EXCL together with O_NOFOLLOW means an existing file or link is never reused or
            // followed; such a name fails with EEXIST and a new name is tried.
            fd = ::openat(folder.fd.get(), id.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return AttachmentFile{std::move(id), platform::Fd(fd)};
        if (errno == EEXIST) continue;  // a file or a link of that name: another name
        return cannot_save(Error::os(errno).text);
    }
    return failure(fmt::format("cannot find a free {} name in {}", kind_word, shown));
}

// ---------------------------------------------------------------- staging

Result<StagedScreenshot> stage_screenshot_bytes(const core::ConfinedPath& folder, std::string_view bytes,
                                                const AttachmentEnv& env) {
    // The size is checked before sniffing, so an oversized body is refused as too large even when
    // it is no image.
    if (bytes.size() > kScreenshotLimit) return failure(std::string(kTooLargeImage));
    const auto kind = sniff_screenshot(bytes);
    if (!kind) return failure(std::string(kNotAnImage));

    auto opened = ensure_attachments_folder(folder, env);
    if (!opened) return opened.error();
    auto file = create_attachment_file(*opened, screenshot_extension(*kind), "screenshot", env);
    if (!file) return file.error();

    int err = write_all(file->fd.get(), bytes);
    // A failed close counts as a failed save, like a failed write.
    if (err == 0 && ::close(file->fd.release()) != 0) err = errno;
    if (err != 0) {
        (void)platform::remove_file(*opened, file->id);
        return failure(
            fmt::format("cannot save the screenshot in {}: {}", folder_text(folder), Error::os(err).text));
    }
    // The preview embeds the whole image as a data URL, such as "data:image/png;base64,...", so
    // its text is about 4/3 of the image size.
    return StagedScreenshot{file->id, bytes.size(), *kind,
                            fmt::format("data:{};base64,{}", screenshot_media_type(*kind), base64(bytes))};
}

Result<StagedScreenshot> stage_screenshot_file(const core::ConfinedPath& folder, const fs::path& source,
                                               const AttachmentEnv& env) {
    auto metadata = source_metadata(source);
    if (!metadata) return metadata.error();
    // The first size check uses stat, before the file is opened.
    if (static_cast<std::uint64_t>(metadata->st_size) > kScreenshotLimit) return failure(std::string(kTooLargeImage));
    auto fd = open_source(source);
    if (!fd) return fd.error();
    // One byte past the limit, so that a file grown meanwhile is refused.
    auto bytes = read_up_to(fd->get(), kScreenshotLimit + 1);
    if (!bytes) return failure(fmt::format("cannot read {}: {}", core::path_text(source), bytes.error().text));
    // The bytes go through the same size and sniff checks as page-sent bytes, so a file that grew
    // past the limit after the stat is refused here.
    return stage_screenshot_bytes(folder, *bytes, env);
}

Result<StagedVideo> stage_video(const core::ConfinedPath& folder, const fs::path& source, std::uint64_t room,
                                const AttachmentEnv& env) {
    // The cap is the smaller of the page's remaining room and the overall attachments limit; a
    // room of 0 allows only an empty file.
    const std::uint64_t cap = std::min(room, kAttachmentsLimit);
    auto metadata = source_metadata(source);
    if (!metadata) return metadata.error();
    if (static_cast<std::uint64_t>(metadata->st_size) > cap) return failure(std::string(kOverRoom));
    auto fd = open_source(source);
    if (!fd) return fd.error();
    // Only the head is read for sniffing. copy_video_capped writes these bytes first and keeps
    // reading the source from where this read stopped.
    auto head = read_up_to(fd->get(), 64);
    if (!head) return failure(fmt::format("cannot read {}: {}", core::path_text(source), head.error().text));
    const auto kind = sniff_video(*head);
    if (!kind) return failure(std::string(kNotAVideo));
    // The shown name is the source's file name made valid UTF-8, or an empty string when the path
    // has no file name.
    std::string name = source.has_filename() ? core::lossy_utf8(source.filename().native()) : std::string();

    auto opened = ensure_attachments_folder(folder, env);
    if (!opened) return opened.error();
    auto file = create_attachment_file(*opened, video_kind_name(*kind), "video", env);
    if (!file) return file.error();
    std::string id = file->id;
    // id is copied out first because the AttachmentFile is moved into the copy.
    auto copied = copy_video_capped(*opened, std::move(file).value(), *head, fd->get(), cap);
    if (!copied) return copied.error();
    return StagedVideo{std::move(id), *copied, *kind, std::move(name)};
}

Result<std::uint64_t> copy_video_capped(const platform::Folder& folder, AttachmentFile destination,
                                        std::string_view head, int source, std::uint64_t cap) {
    // One byte past the cap is read, so that growth beyond the cap can be detected. At the largest
    // uint64 the +1 would wrap to 0, so the cap itself is used.
    const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    // Each failure after the file is created drops the destination descriptor and removes the
    // partial file by name.
    const auto give_up = [&](std::string text) {
        destination.fd = platform::Fd();
        (void)platform::remove_file(folder, destination.id);
        return failure(std::move(text));
    };
    const auto cannot_copy = [&](int err) { return give_up(fmt::format("cannot copy the video: {}", Error::os(err).text)); };

    // The head may be shorter than 64 bytes for a small file, and it is cut to limit when the cap
    // is below its size.
    std::uint64_t copied = std::min<std::uint64_t>(head.size(), limit);
    if (int err = write_all(destination.fd.get(), head.substr(0, static_cast<std::size_t>(copied)))) return cannot_copy(err);
    // Copies in 256 KiB reads, each no larger than what is left before limit.
    std::string buffer(1 << 18, '\0');
    while (copied < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
        const ssize_t n = ::read(source, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cannot_copy(errno);
        }
        if (n == 0) break;
        if (int err = write_all(destination.fd.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return cannot_copy(err);
        copied += static_cast<std::uint64_t>(n);
    }
    // For example, with cap 100: a 100-byte source stops at end of file and returns 100, while a
    // 101-byte source reaches copied 101 > 100 and is removed as over the room.
    if (copied > cap) return give_up(std::string(kOverRoom));
    if (::close(destination.fd.release()) != 0) return cannot_copy(errno);
    return copied;
}

// ---------------------------------------------------------------- discard

Result<std::uint64_t> discard_attachments(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                                          const AttachmentEnv& env) {
    // Every id is checked before anything is removed, so one bad id removes nothing.
    for (const auto& id : ids) {
        if (!is_attachment_id(id)) return failure(fmt::format("not a staged attachment: {}", id));
    }
    if (ids.empty()) return std::uint64_t{0};

    const auto cannot_remove = [](const std::string& id, const std::string& cause) {
        return failure(fmt::format("cannot remove {}: {}", id, cause));
    };
    auto root = platform::open_folder(folder.root);
    if (!root) {
        // A missing data root or attachments folder means nothing was staged, and the answer is 0.
        if (is_os_error(root.error(), ENOENT)) return std::uint64_t{0};
        return cannot_remove(ids.front(), root.error().text);
    }
    auto opened = platform::open_folder_beneath(*env.beneath, *root, folder.relative);
    if (!opened) {
        if (is_os_error(opened.error(), ENOENT)) return std::uint64_t{0};  // nothing was ever staged
        return cannot_remove(ids.front(), opened.error().text);
    }

    // Records and locks are not consulted here. A file already gone is not counted and is not an
    // error, so the result can be lower than the number of ids.
    std::uint64_t removed = 0;
    for (const auto& id : ids) {
        auto gone = platform::remove_file(*opened, id);
        if (gone) {
            ++removed;
        } else if (!is_os_error(gone.error(), ENOENT)) {
            return cannot_remove(id, gone.error().text);
        }
    }
    return removed;
}

namespace {

auto logger() { return core::log::target("quarvel_desktop_lib::feedback"); }

// A folder beneath the root opened without following links; nothing when it does not exist.
Result<std::optional<platform::Folder>> open_existing(const core::ConfinedPath& folder, const fs::path& relative,
                                                      const AttachmentEnv& env) {
    // Opens the root, then the relative folder beneath it without following links. A missing
    // folder at either step gives an empty optional rather than an error.
    auto root = platform::open_folder(folder.root);
    if (!root) {
        if (is_os_error(root.error(), ENOENT)) return std::optional<platform::Folder>();
        return failure(fmt::format("could not open the data root: {}", root.error().text));
    }
    auto opened = platform::open_folder_beneath(*env.beneath, *root, relative);
    if (!opened) {
        if (is_os_error(opened.error(), ENOENT)) return std::optional<platform::Folder>();
        return failure(fmt::format("could not open {}: {}", core::path_text(relative), opened.error().text));
    }
    // The path is only used to build messages.
    opened->path = folder.root / relative;
    return std::optional<platform::Folder>(std::move(opened).value());
}

// The attachments folder opened beneath the root; nothing when it does not exist.
Result<std::optional<platform::Folder>> open_staged(const core::ConfinedPath& folder, const AttachmentEnv& env) {
    return open_existing(folder, folder.relative, env);
}

// The records of reports being sent lie beside the attachments folder.
fs::path records_relative(const core::ConfinedPath& folder) { return folder.relative.parent_path(); }

bool is_record_name(std::string_view name) {
    std::string_view rest = name;
    const auto number = [&rest] {
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 20 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 0 || (digits > 1 && rest[0] == '0')) return false;
        rest.remove_prefix(digits);
        return true;
    };
    const auto take = [&rest](std::string_view part) {
        if (!rest.starts_with(part)) return false;
        rest.remove_prefix(part.size());
        return true;
    };
    // Accepts the form sending_record_name writes, such as "issue-report-4012-998877.json";
    // "issue-report-01-5.json" is refused.
    return take("issue-report-") && number() && take("-") && number() && rest == ".json";
}

// The ids the records of running report helpers list. A record whose helper
// has ended goes, and so does a file at a record's name that is no record (a
// link, a FIFO, bad content); one that cannot be read keeps nothing and stays.
// A helper that cannot be asked about keeps its ids.
std::set<std::string> listed_by_running_reports(const core::ConfinedPath& folder, const AttachmentEnv& env) {
    // Any failure to open or list the records folder returns an empty set after a warning, so
    // nothing is held by records in that case.
    std::set<std::string> listed;
    auto opened = open_existing(folder, records_relative(folder), env);
    if (!opened) {
        logger()->warn("could not read the records of the reports being sent: {}", opened.error().text);
        return listed;
    }
    if (!*opened) return listed;
    const platform::Folder& records = **opened;
    std::vector<std::string> names;
    // Names are collected first and handled after the visit, so drop does not remove entries while
    // the folder is being listed.
    auto visited = platform::visit_folder(records, [&](const std::string& name) {
        if (is_record_name(name)) names.push_back(name);
    });
    if (!visited) {
        logger()->warn("could not read the records of the reports being sent: {}", visited.error().text);
        return listed;
    }

    const auto drop = [&](const std::string& name, const std::string& why) {
        auto gone = platform::remove_file(records, name);
        if (gone)
            logger()->info("removed {}: {}", core::path_text(records.path / name), why);
        else if (!is_os_error(gone.error(), ENOENT))
            logger()->warn("could not remove {}: {}", core::path_text(records.path / name), gone.error().text);
    };
    for (const auto& name : names) {
        const auto kind = platform::entry_kind_at(records, name);
        // Entries that vanished or are folders are skipped without any removal.
        if (!kind || *kind == platform::EntryKind::Missing || *kind == platform::EntryKind::Folder) continue;
        if (*kind == platform::EntryKind::Other) {
            drop(name, "not a record of a report being sent");
            continue;
        }
        auto text = platform::read_regular_file(*env.beneath, records, name, kSendingRecordLimit);
        if (!text) {
            if (is_os_error(text.error(), ENOENT)) continue;
            if (text.error().code == make_error_code(platform::FileError::TooLarge)) {
                drop(name, "not a record of a report being sent (" + text.error().text + ")");
            } else {
                logger()->debug("could not read {}: {}", core::path_text(records.path / name), text.error().text);
            }
            continue;
        }
        auto record = parse_sending_record(*text);
        if (!record) {
            drop(name, "not a record of a report being sent (" + record.error().text + ")");
            continue;
        }
        // The whole identity (pid, start, boot) must match. Another process that now has the same
        // pid does not keep the record's ids.
        auto now = env.processes->identity(record->helper.pid);
        if (!now) {
            logger()->debug("could not ask about the helper of {}: {}", name, now.error().text);
            listed.insert(record->ids.begin(), record->ids.end());
        } else if (*now && **now == record->helper) {
            listed.insert(record->ids.begin(), record->ids.end());
        } else {
            drop(name, "its report's helper has ended");
        }
    }
    return listed;
}

std::string lock_failure(const fs::path& path, const Error& error) {
    return fmt::format("could not lock {}: {}", core::path_text(path), error.text);
}

// One attachment held shared for a report; nothing when it is not staged.
// A clear that holds it alone is waited for until the deadline; a name that
// no longer leads to the file once it is locked is opened again.
Result<std::optional<platform::Fd>> hold_one(const platform::Folder& folder, const std::string& id,
                                             std::chrono::steady_clock::time_point until) {
    // All attachments of one hold_for_sending share the same deadline. The deadline is checked
    // only after a failed try, so each file gets at least one attempt.
    const fs::path path = folder.path / id;
    for (;;) {
        auto file = platform::open_to_lock(folder, id);
        if (!file) {
            if (is_os_error(file.error(), ENOENT)) return std::optional<platform::Fd>();
            return failure(lock_failure(path, file.error()));
        }
        for (;;) {
            // The shared lock is polled every 20 ms rather than waited on, so the deadline can end
            // the wait.
            auto held = platform::try_lock(*file, platform::LockMode::Shared);
            if (!held) return failure(lock_failure(path, held.error()));
            if (*held) break;
            if (std::chrono::steady_clock::now() >= until)
                return failure(fmt::format("{} is held by another program", core::path_text(path)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // still_named checks that the locked descriptor is still the file under id; if not, the
        // loop opens the name again.
        if (platform::still_named(folder, id, *file)) return std::optional<platform::Fd>(std::move(file).value());
        // Removed or replaced while it was waited for: whatever has the name now.
        if (std::chrono::steady_clock::now() >= until)
            return failure(fmt::format("could not lock {}: it was replaced meanwhile", core::path_text(path)));
    }
}

// Removed counts toward LeftAttachments.removed and Held toward kept; Gone and Left count toward
// neither.
enum class Clear { Removed, Gone, Held, Left };

// Removes the staged file id unless a report helper holds it. Only a regular
// file can be held: by name while a running report lists it, else it goes
// only while this side holds it alone and its name still leads to it. A link,
// FIFO or other non-file of that name goes as itself (never followed, never
// opened); a folder is left alone.
Result<Clear> clear_one(const platform::Folder& folder, const std::string& id, bool listed) {
    const auto cannot_remove = [&](const Error& error) {
        return failure(fmt::format("could not remove {}: {}", id, error.text));
    };
    const auto remove = [&]() -> Result<Clear> {
        auto gone = platform::remove_file(folder, id);
        if (gone) return Clear::Removed;
        if (is_os_error(gone.error(), ENOENT)) return Clear::Gone;
        return cannot_remove(gone.error());
    };
    const auto kind = platform::entry_kind_at(folder, id);
    if (!kind) return cannot_remove(kind.error());
    if (*kind == platform::EntryKind::Missing) return Clear::Gone;
    if (*kind == platform::EntryKind::Folder) return Clear::Left;
    if (*kind == platform::EntryKind::Other) return remove();
    // A file listed by a running report is kept by name alone, without opening or locking it.
    if (listed) return Clear::Held;

    auto file = platform::open_to_lock(folder, id);
    if (!file) {
        if (is_os_error(file.error(), ENOENT)) return Clear::Gone;
        // Swapped for a link or a FIFO meanwhile: looked at again later.
        if (is_os_error(file.error(), ELOOP) || file.error().code == make_error_code(platform::FileError::NotRegular))
            return Clear::Held;
        return cannot_remove(file.error());
    }
    // try_lock does not wait. Any shared lock held by a sender makes it fail, and the file is kept
    // for a later clear.
    auto alone = platform::try_lock(*file, platform::LockMode::Exclusive);
    if (!alone) return cannot_remove(alone.error());
    if (!*alone || !platform::still_named(folder, id, *file)) return Clear::Held;
    // The lock goes with the file, after its name: a report that opened it
    // meanwhile finds it gone.
    return remove();
}

Result<LeftAttachments> clear_staged(const core::ConfinedPath& folder, const std::optional<std::vector<std::string>>& only,
                                     const AttachmentEnv& env) {
    // A clear of the whole folder also sees to the records of ended helpers.
    std::optional<std::set<std::string>> listed;
    // With no id list the records are read first; that pass also removes the records of ended
    // helpers.
    if (!only) listed = listed_by_running_reports(folder, env);
    auto opened = open_staged(folder, env);
    if (!opened) return opened.error();
    if (!*opened) return LeftAttachments{};
    const platform::Folder& staged = **opened;

    std::vector<std::string> ids;
    // Given ids that do not have the attachment id form are skipped silently instead of failing.
    if (only) {
        for (const auto& id : *only)
            if (is_attachment_id(id)) ids.push_back(id);
    } else {
        // Inside this block, listed is the result of the folder visit and hides the optional set
        // above.
        auto listed = platform::visit_folder(staged, [&](const std::string& name) {
            if (is_attachment_id(name)) ids.push_back(name);
        });
        if (!listed) return failure(fmt::format("could not list {}: {}", kAttachmentsFolder, listed.error().text));
    }

    LeftAttachments left;
    if (ids.empty()) return left;
    // With a given id list, the records are read only when at least one valid id is left.
    if (!listed) listed = listed_by_running_reports(folder, env);
    for (const auto& id : ids) {
        auto cleared = clear_one(staged, id, listed->contains(id));
        // The first failing id stops the clear; files removed before it stay removed.
        if (!cleared) return cleared.error();
        if (*cleared == Clear::Removed) ++left.removed;
        if (*cleared == Clear::Held) left.kept.push_back(id);
    }
    return left;
}

}  // namespace

SendingHold hold_for_sending(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                             const AttachmentEnv& env) {
    // Problems are collected rather than returned, so one file that cannot be held does not stop
    // the others.
    SendingHold hold;
    auto opened = open_staged(folder, env);
    if (!opened) {
        hold.problems.push_back(opened.error().text);
        return hold;
    }
    // A missing attachments folder gives an empty hold with no problems.
    if (!*opened) return hold;  // nothing staged: nothing to send
    const auto until = std::chrono::steady_clock::now() + kHoldPatience;
    std::vector<std::string> seen;
    for (const auto& id : ids) {
        // Non-ids and repeated ids are skipped. Ids whose file is not staged are skipped silently
        // by hold_one.
        if (!is_attachment_id(id) || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        auto held = hold_one(**opened, id, until);
        if (!held)
            hold.problems.push_back(held.error().text);
        else if (*held)
            hold.files.push_back(std::move(**held));
    }
    return hold;
}

std::string sending_record_name(const platform::ProcessIdentity& helper) {
    // For example, pid 4012 started at 998877 gives "issue-report-4012-998877.json", a name
    // is_record_name accepts.
    return fmt::format("issue-report-{}-{}.json", helper.pid, helper.started);
}

std::string sending_record_text(const std::string& run, const platform::ProcessIdentity& helper,
                                const std::vector<std::string>& ids) {
    // The keys are run, helper with pid, started and boot, and attachments; parse_sending_record
    // reads every key except run.
    ordered_json record = ordered_json::object();
    record["run"] = run;
    record["helper"] = {{"pid", helper.pid}, {"started", helper.started}, {"boot", helper.boot}};
    record["attachments"] = ids;
    return record.dump();
}

Result<SendingRecordContent> parse_sending_record(std::string_view text) {
    const auto bad = [](std::string_view what) { return failure(std::string(what)); };
    auto parsed = core::parse_json_text(text);
    if (!parsed) return failure(parsed.error().text);
    const ordered_json& record = *parsed;
    if (!record.is_object()) return bad("not a JSON object");
    const auto helper = record.find("helper");
    if (helper == record.end() || !helper->is_object()) return bad("no helper");
    const auto pid = helper->find("pid");
    const auto started = helper->find("started");
    const auto boot = helper->find("boot");
    // The pid must be an unsigned number from 1 to kMaxProcessId. This range is what makes the
    // 32-bit cast below keep its value.
    if (pid == helper->end() || !pid->is_number_unsigned() || pid->get<std::uint64_t>() == 0 ||
        pid->get<std::uint64_t>() > platform::kMaxProcessId)
        return bad("no helper process id");
    if (started == helper->end() || !started->is_number_unsigned()) return bad("no helper start");
    if (boot == helper->end() || !boot->is_string() || boot->get_ref<const std::string&>().empty())
        return bad("no helper boot");
    const auto ids = record.find("attachments");
    // The list may be empty, but no longer than kMaxReportAttachments. One item that is not an
    // attachment id refuses the whole record.
    if (ids == record.end() || !ids->is_array() || ids->size() > kMaxReportAttachments) return bad("no attachments");
    SendingRecordContent content;
    content.helper = {static_cast<std::uint32_t>(pid->get<std::uint64_t>()), started->get<std::uint64_t>(),
                      boot->get<std::string>()};
    for (const auto& id : *ids) {
        if (!id.is_string() || !is_attachment_id(id.get_ref<const std::string&>())) return bad("not an attachment id");
        content.ids.push_back(id.get<std::string>());
    }
    return content;
}

Result<std::optional<SendingRecord>> record_sending(const core::ConfinedPath& folder, const std::string& run,
                                                    std::uint32_t helper, const std::vector<std::string>& ids,
                                                    const AttachmentEnv& env) {
    std::vector<std::string> listed;
    // Only valid ids are kept, first occurrence first; with none left no record is written.
    for (const auto& id : ids)
        if (is_attachment_id(id) && std::find(listed.begin(), listed.end(), id) == listed.end()) listed.push_back(id);
    if (listed.empty()) return std::optional<SendingRecord>();
    auto identity = env.processes->identity(helper);
    if (!identity) return failure(fmt::format("could not tell the helper apart: {}", identity.error().text));
    // A helper that has already ended gets no record, since a clear would drop it anyway.
    if (!*identity) return std::optional<SendingRecord>();  // it has ended already

    SendingRecord record{sending_record_name(**identity)};
    const fs::path relative = records_relative(folder);
    const fs::path shown = folder.root / relative / record.name;
    const auto cannot_write = [&](const Error& error) {
        return failure(fmt::format("could not write {}: {}", core::path_text(shown), error.text));
    };
    auto root = platform::open_folder(folder.root);
    if (!root) return cannot_write(root.error());
    // The records folder is the attachments folder's parent, created beneath the root without
    // following links.
    auto records = platform::create_folders_beneath(*env.beneath, *root, relative);
    if (!records) return cannot_write(records.error());
    platform::AtomicWrite how;
    // The text goes to a temporary name built from the record name and this process's pid, with
    // any leftover temporary cleared first, and is then written atomically under the record name.
    how.temp_name = core::temporary_name(record.name, static_cast<std::uint32_t>(::getpid()));
    how.clear_leftover = true;
    if (auto written = platform::write_file_atomically(*records, record.name,
                                                       sending_record_text(run, **identity, listed), how);
        !written)
        return cannot_write(written.error());
    return std::optional<SendingRecord>(std::move(record));
}

Result<void> forget_sending(const core::ConfinedPath& folder, const SendingRecord& record, const AttachmentEnv& env) {
    const fs::path relative = records_relative(folder);
    // A records folder or record file that is missing counts as success, so forgetting twice does
    // not fail.
    auto records = open_existing(folder, relative, env);
    if (!records) return records.error();
    if (!*records) return {};
    auto gone = platform::remove_file(**records, record.name);
    if (!gone && !is_os_error(gone.error(), ENOENT))
        return failure(fmt::format("could not remove {}: {}", core::path_text(folder.root / relative / record.name),
                                   gone.error().text));
    return {};
}

Result<LeftAttachments> clear_attachments(const core::ConfinedPath& folder, const AttachmentEnv& env) {
    // A full clear: every staged id in the folder, with the records read first.
    return clear_staged(folder, std::nullopt, env);
}

Result<LeftAttachments> clear_kept_attachments(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                                               const AttachmentEnv& env) {
    // Clears only the given ids, for example those kept by an earlier clear; records are read only
    // if a valid id remains.
    return clear_staged(folder, ids, env);
}

}  // namespace quarvel::desktop
