// Issue attachments: screenshots and videos the user adds to an issue report,
// each sniffed, size-checked and copied as a file of its own into the data
// root's ipc/issue-attachments under a fresh unguessable id. The folder is
// held open without following links, and every file is created and removed
// relative to that handle. The user's own files are read where they are.
#pragma once

#include "core/files.h"
#include "platform/folder.h"
#include "platform/process.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::desktop {

inline constexpr std::string_view kAttachmentsFolder = "ipc/issue-attachments";
inline constexpr std::uint64_t kScreenshotLimit = 8'388'608;  // 8 MiB
inline constexpr std::uint64_t kAttachmentsLimit = 104'857'600;  // 100 MiB, for a whole report
inline constexpr int kNameAttempts = 3;

enum class ScreenshotKind : std::uint8_t { Png, Jpeg, Webp };
enum class VideoKind : std::uint8_t { Mp4, Mov, Webm };

std::string_view screenshot_kind_name(ScreenshotKind kind);  // "png", "jpeg", "webp"
std::string_view screenshot_extension(ScreenshotKind kind);  // "png", "jpg", "webp"
std::string_view screenshot_media_type(ScreenshotKind kind);  // "image/png", ...
std::string_view video_kind_name(VideoKind kind);            // "mp4", "mov", "webm"; also the extension

struct StagedScreenshot {
    std::string id;
    std::uint64_t size = 0;
    ScreenshotKind kind = ScreenshotKind::Png;
    std::string preview;  // "data:{media type};base64,{bytes}"
};

struct StagedVideo {
    std::string id;
    std::uint64_t size = 0;  // bytes copied
    VideoKind kind = VideoKind::Mp4;
    std::string name;  // the source's file name, lossy; empty when it has none
};

// {"id", "size", "kind", "preview"} and {"id", "size", "kind", "name"}, in this order.
void to_json(nlohmann::ordered_json& json, const StagedScreenshot& staged);
void to_json(nlohmann::ordered_json& json, const StagedVideo& staged);

// The kind of an image from its first bytes; nothing for any other data.
std::optional<ScreenshotKind> sniff_screenshot(std::string_view bytes);
// The kind of a video container from its head; nothing for other data (still
// images in an ISO media box among them).
std::optional<VideoKind> sniff_video(std::string_view head);

// Whether text is an attachment id: 32 lower-case hexadecimal digits, ".",
// and one of the six extensions.
bool is_attachment_id(std::string_view text);

// One 64-bit half (tag 0 or 1) of a fresh attachment name.
using TokenSource = std::function<Result<std::uint64_t>(unsigned tag)>;
// 64 bits from the kernel's random source.
Result<std::uint64_t> attachment_token(unsigned tag);

// What staging depends on; the defaults are the system's own.
struct AttachmentEnv {
    TokenSource token = attachment_token;
    const platform::Beneath* beneath = &platform::beneath();
    // Tells whether the helper a report record names still runs.
    platform::ProcessTable* processes = &platform::system_process_table();
};

// Creates the attachments folder with its missing parents and opens it; no
// component beneath the root may be a symbolic link.
Result<platform::Folder> ensure_attachments_folder(const core::ConfinedPath& folder, const AttachmentEnv& env = {});

// A new, empty attachment file, open for writing.
struct AttachmentFile {
    std::string id;
    platform::Fd fd;
};

// Creates a file of a fresh id with the extension inside the open folder,
// never over an existing name or a link; kind_word ("screenshot" or "video")
// is named in the messages. Up to kNameAttempts names are tried.
Result<AttachmentFile> create_attachment_file(const platform::Folder& folder, std::string_view extension,
                                              std::string_view kind_word, const AttachmentEnv& env = {});

Result<StagedScreenshot> stage_screenshot_bytes(const core::ConfinedPath& folder, std::string_view bytes,
                                                const AttachmentEnv& env = {});
// Reads a screenshot the user picked (links followed) and stages its bytes.
Result<StagedScreenshot> stage_screenshot_file(const core::ConfinedPath& folder, const std::filesystem::path& source,
                                               const AttachmentEnv& env = {});
// Stages a video the user picked, at most min(room, kAttachmentsLimit) bytes.
Result<StagedVideo> stage_video(const core::ConfinedPath& folder, const std::filesystem::path& source, std::uint64_t room,
                                const AttachmentEnv& env = {});

// Copies head and then the rest of source into the new file, at most cap + 1
// bytes, and closes it; the count copied. Any failure, or more than cap bytes,
// removes the new file from folder.
Result<std::uint64_t> copy_video_capped(const platform::Folder& folder, AttachmentFile destination,
                                        std::string_view head, int source, std::uint64_t cap);

// Removes the attachments of the ids (screenshots and videos alike), after
// checking every id; the number of files removed. Missing files are skipped.
Result<std::uint64_t> discard_attachments(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                                          const AttachmentEnv& env = {});

// Reports on their way. The helper that sends a report holds a shared lock on
// each staged file the report names, from before it starts until it ends,
// however it ends: the open files are handed to its process. The lock is on
// the file itself, so that no change of a name (the folder's or a file's) can
// part it from what it keeps. Whoever can lock a staged file alone may remove it.

// How long a report helper about to start waits for a file that a clear holds alone.
inline constexpr auto kHoldPatience = std::chrono::seconds(1);
// The most attachments one report may name: its helper holds one open file
// each for as long as it runs (the page names at most 30).
inline constexpr std::size_t kMaxReportAttachments = 64;

// What a report helper about to start holds of its attachments.
struct SendingHold {
    // One open file, locked shared, for each attachment held.
    std::vector<platform::Fd> files;
    // Why an attachment could not be held; an id that is not staged is no problem.
    std::vector<std::string> problems;
};
SendingHold hold_for_sending(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                             const AttachmentEnv& env = {});

// A report is also kept by the names it lists: a record in the staging
// folder's parent (ipc) names the helper by its identity and lists the ids of
// its report, from the helper's start until its end. While that helper runs,
// a regular file at a listed name stays, whatever became of the file the lock
// was taken on (a copy moved over the name, the name taken away and back): the
// helper reads its files by name. A later run of the program reads the record,
// so this holds across a restart. A record whose helper has ended, or which
// cannot be read as one, keeps nothing; the clears remove it.
inline constexpr std::string_view kSendingRecordFamily = "issue-report-#-#.json";
// What a record may weigh; the ids of kMaxReportAttachments fit many times.
inline constexpr std::uint64_t kSendingRecordLimit = 64 * 1024;

struct SendingRecord {
    std::string name;  // "issue-report-{pid}-{started}.json" in the records' folder
};

// "issue-report-{pid}-{started}.json"
std::string sending_record_name(const platform::ProcessIdentity& helper);

// The record's content: {"run", "helper": {"pid", "started", "boot"}, "attachments"}.
std::string sending_record_text(const std::string& run, const platform::ProcessIdentity& helper,
                                const std::vector<std::string>& ids);
struct SendingRecordContent {
    platform::ProcessIdentity helper;
    std::vector<std::string> ids;
};
// The helper and ids of a record's text; the reason when it is not one.
Result<SendingRecordContent> parse_sending_record(std::string_view text);

// Writes the record of the helper that sends the report run with ids: pid is
// a child of this process that nobody has collected yet. Nothing when it has
// ended already.
Result<std::optional<SendingRecord>> record_sending(const core::ConfinedPath& folder, const std::string& run,
                                                    std::uint32_t helper, const std::vector<std::string>& ids,
                                                    const AttachmentEnv& env = {});
// Removes the record of a helper that has ended.
Result<void> forget_sending(const core::ConfinedPath& folder, const SendingRecord& record,
                            const AttachmentEnv& env = {});

// What a clear did with the attachments staged by earlier runs.
struct LeftAttachments {
    std::uint64_t removed = 0;
    // Held back while a report of an earlier run may still be sending them.
    std::vector<std::string> kept;
};

// Removes every staged attachment in the folder that no report helper holds
// (by a lock on the file, or by a record listing its name) and keeps the ids
// of those held; files of other names and folders stay. The records of
// helpers that have ended go.
Result<LeftAttachments> clear_attachments(const core::ConfinedPath& folder, const AttachmentEnv& env = {});

// The same for the kept ids only: what is no longer held goes, the rest is kept.
Result<LeftAttachments> clear_kept_attachments(const core::ConfinedPath& folder, const std::vector<std::string>& ids,
                                               const AttachmentEnv& env = {});

}  // namespace quarvel::desktop
