// Issue attachments: sniffing and limits, the staged files, confinement of the
// attachments folder against links, and the three commands.
#include "desktop/src/commands.h"
#include "desktop/src/feedback.h"
#include "platform/child_process.h"
#include "platform/file_lock.h"
#include "tests/fakes/test_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Built with an explicit length of 8 so every byte of the literal is taken as written. png() and
// several cases start from this signature.
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Pads the signature with 'p' up to size. The max keeps the full 8-byte signature even when size
// is below 8. The distinct sizes used later (png(70), png(80), png(90)) give files whose bytes can
// be told apart when read back.
std::string png(std::size_t size = 64) {
    std::string bytes = kPngSignature;
    bytes.resize(std::max(size, kPngSignature.size()), 'p');
    return bytes;
}

// A video head of an ISO media file of the brand, padded to size.
std::string iso_media(std::string_view brand, std::size_t size = 256) {
    // The head is a 4-byte length field, "ftyp", the brand and four zero bytes. A 4-character
    // brand therefore gives a 16-byte head, and the rest is padded with 'v' to size. A size below
    // the head length leaves the head whole.
    std::string bytes = std::string("\0\0\0\x18", 4) + "ftyp" + std::string(brand) + std::string(4, '\0');
    bytes.resize(std::max(size, bytes.size()), 'v');
    return bytes;
}

// The head is the four magic bytes, three further header bytes and the doc type, padded with 'w'
// to size. As with iso_media, a smaller size never cuts the head.
std::string ebml(std::string_view doc_type, std::size_t size = 256) {
    std::string bytes = std::string("\x1A\x45\xDF\xA3", 4) + "\x42\x82\x84" + std::string(doc_type);
    bytes.resize(std::max(size, bytes.size()), 'w');
    return bytes;
}

// A file of size bytes that starts with head, the rest a hole.
void write_sparse(const fs::path& path, std::string_view head, std::uint64_t size) {
    // resize_file extends the file past the head without writing the extra bytes. That lets the
    // cases make files of over kAttachmentsLimit bytes at little disk cost. Reading the file back
    // yields zero bytes after the head.
    testing::write_bytes(path, head);
    fs::resize_file(path, size);
}

// The error_code overload turns a missing or unreadable folder into an empty list instead of an
// exception, so tests can check a folder that was never created. Sorting makes the result
// comparable with fixed vectors whatever order the directory lists in.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Tokens handed out in order, then fresh random ones.
struct ScriptedTokens {
    // Scripted values are consumed front first. The mutex guards the queue because the token
    // function may be called from more than one thread.
    std::deque<std::uint64_t> values;
    std::mutex mutex;
    // Each call pops one value. The tests script values in pairs, one pair per name drawn,
    // matching id_of(high, low). Once the script is empty, the tag is passed on to
    // attachment_token for a real random value.
    Result<std::uint64_t> operator()(unsigned tag) {
        std::lock_guard lock(mutex);
        if (values.empty()) return attachment_token(tag);
        const auto value = values.front();
        values.pop_front();
        return value;
    }
};

// Each half is printed as 16 zero-padded lowercase hex digits, giving the 32-digit form
// is_attachment_id accepts. For example, id_of(1, 1, "png") is fifteen zeros, "1", fifteen zeros,
// "1", then ".png".
std::string id_of(std::uint64_t high, std::uint64_t low, std::string_view extension) {
    return fmt::format("{:016x}{:016x}.{}", high, low, extension);
}

// Kills a report helper and waits until it has ended.
template <class Process>
void end_helper(Process& helper) {
    // After the kill, try_wait is polled up to 500 times, 10 ms apart, so the wait lasts about
    // five seconds at most. The ASSERTs return only from this helper, not from the calling test.
    ASSERT_TRUE(helper->kill().ok());
    for (int i = 0; i < 500; ++i) {
        auto ended = helper->try_wait();
        ASSERT_TRUE(ended.ok());
        if (*ended) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// root_ stands for the data directory. outside_ is a sibling folder that links point at, so the
// tests can check that nothing is ever written or removed there.
class Attachments : public ::testing::Test {
protected:
    // Both folders exist before each test. A few tests delete root_ or parts of it to start from
    // nothing.
    Attachments() {
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }

    // Confines kAttachmentsFolder beneath root_ anew on each call, so the result reflects the disk
    // as it is at that moment. Tests that need a confinement taken before a change keep the
    // returned value themselves.
    core::ConfinedPath folder() const {
        auto confined = core::confine(root_, kAttachmentsFolder);
        EXPECT_TRUE(confined.ok()) << confined.error().text;
        return *confined;
    }
    // The on-disk location the tests inspect directly. It is expected to be where the confined
    // attachments folder resolves.
    fs::path staging() const { return root_ / "ipc" / "issue-attachments"; }
    // The folder as it appears in error texts, which the tests build their expected messages from.
    std::string folder_shown() const { return staging().string(); }

    // Replaces any earlier script with a fresh one. The lambda holds its own shared_ptr copy, so
    // the env keeps the script alive even if tokens_ is reassigned by a later call.
    AttachmentEnv scripted(std::initializer_list<std::uint64_t> values) {
        tokens_ = std::make_shared<ScriptedTokens>();
        tokens_->values.assign(values);
        AttachmentEnv env;
        env.token = [tokens = tokens_](unsigned tag) { return (*tokens)(tag); };
        return env;
    }

    // Declared before root_ and outside_ because members are initialised in declaration order, and
    // both paths are built from dir_.path().
    testing::TempDir dir_{"quarvel-feedback"};
    fs::path root_ = dir_.path() / "data";
    fs::path outside_ = dir_.path() / "outside";
    std::shared_ptr<ScriptedTokens> tokens_;
};

// ------------------------------------------------------------ screenshots

TEST_F(Attachments, ScreenshotsAreSniffedFromTheirBytesAndStagedUnchanged) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<ScreenshotKind> kind;  // nothing: refused
    };
    // Four cases are accepted: png, two jpeg cases and webp. The three-byte jpeg is the shortest
    // accepted head, while two bytes are refused. The wav case shares webp's RIFF opening but
    // names another form, so it is refused. A RIFF head under 12 bytes is refused even when it
    // begins like webp.
    const Case cases[] = {
        {"png", png(), ScreenshotKind::Png},
        {"jpeg", std::string("\xFF\xD8\xFF\xE0rest", 8), ScreenshotKind::Jpeg},
        {"jpeg, three bytes", std::string("\xFF\xD8\xFF", 3), ScreenshotKind::Jpeg},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ScreenshotKind::Webp},
        {"gif", "GIF89a\x01\0\x01\0", std::nullopt},
        {"bmp", "BM6\0\0\0\0\0\0\0", std::nullopt},
        {"wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
        {"riff shorter than 12 bytes", std::string("RIFF\0\0\0\0WEB", 11), std::nullopt},
        {"png signature cut short", kPngSignature.substr(0, 7), std::nullopt},
        {"two bytes", std::string("\xFF\xD8", 2), std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Every case stages into the same folder, so each accepted case adds one file and each refusal
    // must add none. The final count of 4 checks both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto staged = stage_screenshot_bytes(folder(), c.bytes);
        // All refused formats share one message, whatever the bytes were.
        if (!c.kind) {
            ASSERT_FALSE(staged.ok());
            EXPECT_EQ(staged.error().text, "only png, jpeg or webp images");
            continue;
        }
        ASSERT_TRUE(staged.ok()) << staged.error().text;
        EXPECT_TRUE(is_attachment_id(staged->id)) << staged->id;
        EXPECT_EQ(staged->kind, *c.kind);
        // The extension follows the sniffed kind, not any name.
        EXPECT_TRUE(staged->id.ends_with("." + std::string(screenshot_extension(*c.kind)))) << staged->id;
        EXPECT_EQ(staged->size, c.bytes.size());
        // The staged file holds exactly the input bytes: nothing is converted or re-encoded.
        EXPECT_EQ(testing::read_bytes(staging() / staged->id), c.bytes);
    }
    // Refusals leave nothing: one file per accepted case.
    EXPECT_EQ(entries(staging()).size(), 4u);
}

TEST_F(Attachments, TheStagedScreenshotCarriesItsPreviewWithKeysInOrder) {
    // 8 signature bytes plus "ab" make 10 bytes, the size expected in the JSON below.
    const std::string bytes = kPngSignature + "ab";
    auto staged = stage_screenshot_bytes(folder(), bytes);
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    // ordered_json keeps keys in insertion order, so the dump also checks the order id, size,
    // kind, preview.
    const ordered_json json = *staged;
    // The preview is a data URL carrying the image's type and the base64 of all its bytes. The
    // doubled braces are fmt's escape for literal braces.
    EXPECT_EQ(json.dump(), fmt::format(R"({{"id":"{}","size":10,"kind":"png","preview":"data:image/png;base64,iVBORw0KGgphYg=="}})",
                                       staged->id));
}

TEST_F(Attachments, PngDataInAJpgFileIsStagedAsPng) {
    // A ".jpg" name holding png bytes: staging from a file must still go by content.
    const fs::path photo = dir_.path() / "photo.jpg";
    testing::write_bytes(photo, png());
    auto staged = stage_screenshot_file(folder(), photo);
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    EXPECT_EQ(staged->kind, ScreenshotKind::Png);
    EXPECT_TRUE(staged->id.ends_with(".png"));
}

TEST_F(Attachments, AnImageOfEightMebibytesIsAcceptedAndOneByteMoreRefusedBeforeItsFormat) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;  // nullptr: accepted
    };
    // 8'388'608 is 8 × 1024 × 1024, the largest size accepted. The third case is both oversized
    // and not an image, and it gets the size message. That shows the size is checked before the
    // format.
    const Case cases[] = {
        {"exactly the limit", png(8'388'608), nullptr},
        {"one byte more", png(8'388'609), "images must be 8 MB or smaller"},
        {"one byte more, not an image", std::string(8'388'609, 'x'), "images must be 8 MB or smaller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = dir_.path() / "shot.png";
        testing::write_bytes(source, c.bytes);
        // Each case goes through both the bytes route and the file route, so both must apply the
        // same limit. The accepted case therefore stages twice, which is why two files remain.
        for (auto staged : {stage_screenshot_bytes(folder(), c.bytes), stage_screenshot_file(folder(), source)}) {
            if (c.refusal) {
                ASSERT_FALSE(staged.ok());
                EXPECT_EQ(staged.error().text, c.refusal);
            } else {
                ASSERT_TRUE(staged.ok()) << staged.error().text;
                EXPECT_EQ(staged->size, c.bytes.size());
            }
        }
    }
    // Only the exact-limit case is staged, once through each route.
    EXPECT_EQ(entries(staging()).size(), 2u);
}

TEST_F(Attachments, SourcesAreReadWhereTheyAreLinksFollowed) {
    const fs::path picked = outside_ / "picked.png";
    testing::write_bytes(picked, png());
    // The source is a symlink to a file outside. Sources are followed and read where they lead;
    // only the attachments folder itself is confined.
    fs::create_symlink(picked, dir_.path() / "shortcut.png");
    auto staged = stage_screenshot_file(folder(), dir_.path() / "shortcut.png");
    ASSERT_TRUE(staged.ok()) << staged.error().text;
    EXPECT_EQ(testing::read_bytes(staging() / staged->id), png());

    const fs::path missing = dir_.path() / "missing.png";
    auto refused = stage_screenshot_file(folder(), missing);
    ASSERT_FALSE(refused.ok());
    // A missing source is reported with the path, the system's error text and the OS error number.
    EXPECT_EQ(refused.error().text, "cannot read " + missing.string() + ": No such file or directory (os error 2)");

    // A directory and a character device are both refused as "not a file", so only regular files
    // are read as sources.
    for (auto folder_source : {stage_screenshot_file(folder(), outside_), stage_screenshot_file(folder(), "/dev/null")}) {
        ASSERT_FALSE(folder_source.ok());
        EXPECT_TRUE(folder_source.error().text.ends_with(" is not a file")) << folder_source.error().text;
    }
    // The video route applies the same check to its source.
    auto video = stage_video(folder(), outside_, kAttachmentsLimit);
    ASSERT_FALSE(video.ok());
    EXPECT_EQ(video.error().text, outside_.string() + " is not a file");
}

// ----------------------------------------------------------------- videos

TEST_F(Attachments, VideosAreSniffedFromTheirHead) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<VideoKind> kind;
    };
    // The brands isom and "M4V " map to Mp4, and "qt  " maps to Mov. The image brands heic, avif
    // and mif1 are refused despite their ftyp box. Of the EBML doc types only webm is accepted, so
    // matroska is refused. Eleven bytes end inside the brand, which is refused as too short to
    // name one.
    const Case cases[] = {
        {"isom", iso_media("isom"), VideoKind::Mp4},
        {"M4V", iso_media("M4V "), VideoKind::Mp4},
        {"quicktime", iso_media("qt  "), VideoKind::Mov},
        {"webm", ebml("webm"), VideoKind::Webm},
        {"heic", iso_media("heic"), std::nullopt},
        {"avif", iso_media("avif"), std::nullopt},
        {"mif1", iso_media("mif1"), std::nullopt},
        {"matroska", ebml("matroska"), std::nullopt},
        {"ftyp in eleven bytes", iso_media("isom").substr(0, 11), std::nullopt},
        {"png", png(), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same source path is rewritten for each case, so only accepted cases leave files in
        // the folder.
        const fs::path source = dir_.path() / "clip.bin";
        testing::write_bytes(source, c.bytes);
        auto staged = stage_video(folder(), source, kAttachmentsLimit);
        if (!c.kind) {
            ASSERT_FALSE(staged.ok());
            EXPECT_EQ(staged.error().text, "only mp4, mov or webm videos");
            continue;
        }
        ASSERT_TRUE(staged.ok()) << staged.error().text;
        EXPECT_EQ(staged->kind, *c.kind);
        EXPECT_TRUE(staged->id.ends_with("." + std::string(video_kind_name(*c.kind)))) << staged->id;
        // The reported name is the source's file name, kept as given, while the id is freshly
        // drawn.
        EXPECT_EQ(staged->name, "clip.bin");
        EXPECT_EQ(staged->size, c.bytes.size());
        EXPECT_EQ(testing::read_bytes(staging() / staged->id), c.bytes);
    }
    // One staged file per accepted case.
    EXPECT_EQ(entries(staging()).size(), 4u);
}

TEST_F(Attachments, AVideoMayTakeExactlyTheRoomAndNeverMoreThanTheReportsLimit) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t room;
        bool accepted;
    };
    // With room at its largest, the only bound left is kAttachmentsLimit. This shows the cap is
    // the smaller of the room and the limit.
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Room equal to the size is accepted, and one byte more is refused. Room 0 refuses even a
    // small file. A file one byte over kAttachmentsLimit is refused both with room unlimited and
    // with room above the limit. Every refusal shares the total-size message.
    const Case cases[] = {
        {"exactly the room", 70'000, 70'000, true},
        {"one byte over the room", 70'001, 70'000, false},
        {"room 0", 256, 0, false},
        {"over the limit with room to spare", kAttachmentsLimit + 1, kMax, false},
        {"over the limit with room above it", kAttachmentsLimit + 1, kAttachmentsLimit + 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = dir_.path() / "clip.mp4";
        // Sparse files let the over-limit cases exceed kAttachmentsLimit without writing that much
        // data.
        write_sparse(source, iso_media("isom"), c.size);
        auto staged = stage_video(folder(), source, c.room);
        if (c.accepted) {
            ASSERT_TRUE(staged.ok()) << staged.error().text;
            EXPECT_EQ(staged->size, c.size);
            // The copy must match the whole source, hole included, not just the head.
            EXPECT_EQ(testing::read_bytes(staging() / staged->id), testing::read_bytes(source));
        } else {
            ASSERT_FALSE(staged.ok());
            EXPECT_EQ(staged.error().text, "attachments must total 100 MB or less");
        }
    }
    // Only the "exactly the room" case stages a file.
    EXPECT_EQ(entries(staging()).size(), 1u);
}

TEST_F(Attachments, ASourceThatGrewPastTheCapIsRefusedAndItsCopyRemoved) {
    // What copy_video_capped sees when the source grew after its size was
    // checked: more bytes than the cap.
    const fs::path source = dir_.path() / "growing.mp4";
    // A 64-byte head, so in the "past the cap inside the head" case the head alone already exceeds
    // the cap of 10.
    const std::string head = iso_media("isom", 64);
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t cap;
        bool accepted;
    };
    const Case cases[] = {
        {"cap + 1 bytes", 1'000'001, 1'000'000, false},
        {"far past the cap", 3'000'000, 1'000'000, false},
        {"past the cap inside the head", 64, 10, false},
        {"exactly the cap", 1'000'000, 1'000'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_sparse(source, head, c.size);
        // The folder is opened and the file created by hand, so copy_video_capped can be called on
        // its own with a source larger than the cap. That is the state a source reaches when it
        // grows after its size was checked.
        auto opened = ensure_attachments_folder(folder());
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        auto file = create_attachment_file(*opened, "mp4", "video");
        ASSERT_TRUE(file.ok()) << file.error().text;
        const std::string id = file->id;
        platform::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        // The descriptor is placed just after the head, because the head is handed over separately
        // as already read. The copy then continues from there. The min keeps both the seek and the
        // head within the file's actual size.
        ASSERT_EQ(::lseek(in.get(), static_cast<off_t>(std::min<std::uint64_t>(head.size(), c.size)), SEEK_SET),
                  static_cast<off_t>(std::min<std::uint64_t>(head.size(), c.size)));
        // The created file is moved in, so copy_video_capped owns it from here on, including
        // removing it when it refuses.
        auto copied = copy_video_capped(*opened, std::move(file).value(),
                                        std::string_view(head).substr(0, std::min<std::uint64_t>(head.size(), c.size)),
                                        in.get(), c.cap);
        if (c.accepted) {
            ASSERT_TRUE(copied.ok()) << copied.error().text;
            EXPECT_EQ(*copied, c.size);
            EXPECT_EQ(testing::read_bytes(staging() / id), testing::read_bytes(source));
            // The accepted copy is removed by hand so the empty-folder check below holds for every
            // case.
            fs::remove(staging() / id);
        } else {
            ASSERT_FALSE(copied.ok());
            EXPECT_EQ(copied.error().text, "attachments must total 100 MB or less");
        }
        // On refusal the partial copy is gone too: a failed copy leaves nothing behind.
        EXPECT_TRUE(entries(staging()).empty());
    }
}

// ------------------------------------------------------------ names and ids

TEST_F(Attachments, AClashTakesAnotherNameAndThreeClashesAreRefused) {
    const fs::path target = outside_ / "target";
    testing::write_bytes(target, "outside");
    // The folder must exist before the clashing names can be planted inside it.
    ASSERT_TRUE(ensure_attachments_folder(folder()).ok());
    // A plain file and a link leading outside, both under names about to be drawn.
    testing::write_bytes(staging() / id_of(1, 1, "png"), "earlier");
    fs::create_symlink(target, staging() / id_of(2, 2, "png"));

    // The first pair hits a plain file and the second a link leading outside. Neither may be
    // overwritten or followed, so the third pair's name is taken. The two checks below confirm the
    // planted file and the link's target kept their contents.
    auto staged_one = stage_screenshot_bytes(folder(), png(), scripted({1, 1, 2, 2, 3, 3}));
    ASSERT_TRUE(staged_one.ok()) << staged_one.error().text;
    EXPECT_EQ(staged_one->id, id_of(3, 3, "png"));
    EXPECT_EQ(testing::read_bytes(target), "outside");
    EXPECT_EQ(testing::read_bytes(staging() / id_of(1, 1, "png")), "earlier");

    // Pairs 1, 2 and 3 all clash now. The refusal comes after three attempts, and the fourth
    // scripted pair is never drawn.
    auto refused = stage_screenshot_bytes(folder(), png(), scripted({1, 1, 2, 2, 3, 3, 4, 4}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "cannot find a free screenshot name in " + folder_shown());
    const fs::path video = dir_.path() / "clip.mp4";
    testing::write_bytes(video, iso_media("isom"));
    // Empty files at the first three mp4 names make the video route clash in the same way. Video
    // names are drawn separately from screenshot names, since the extension differs.
    testing::write_bytes(staging() / id_of(1, 1, "mp4"), "");
    testing::write_bytes(staging() / id_of(2, 2, "mp4"), "");
    testing::write_bytes(staging() / id_of(3, 3, "mp4"), "");
    auto refused_video = stage_video(folder(), video, kAttachmentsLimit, scripted({1, 1, 2, 2, 3, 3}));
    ASSERT_FALSE(refused_video.ok());
    EXPECT_EQ(refused_video.error().text, "cannot find a free video name in " + folder_shown());
    // What is left: the 1,1 png file, the 2,2 link and the 3,3 png staged above, plus the three
    // empty mp4 files. The refusals added nothing.
    EXPECT_EQ(entries(staging()).size(), 6u);
    EXPECT_EQ(testing::read_bytes(target), "outside");
}

TEST_F(Attachments, ScreenshotsStagedAtTheSameTimeGetDifferentIds) {
    std::vector<std::string> ids[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // Each thread writes only its own vector, so the vectors need no lock. t is captured by
        // value so each thread keeps its own index.
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto staged = stage_screenshot_bytes(folder(), png());
                // A failed stage is silently skipped, so the count of 100 below catches failures
                // as well as duplicate ids.
                if (staged) ids[t].push_back(staged->id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(all.size(), 100u);
    EXPECT_EQ(entries(staging()).size(), 100u);
}

TEST(AttachmentIds, OnlyLowerCaseHexWithAKnownExtension) {
    const std::string hex(32, 'a');
    struct Case {
        std::string id;
        bool valid;
    };
    // An id is valid only as exactly 32 lowercase hex digits, a dot and one of six lowercase
    // extensions. "jpeg" is refused where "jpg" is accepted. The traversal case has the same
    // length as a valid id, so only the hex check refuses it. Uppercase digits, an uppercase
    // extension, a trailing dot, a path after the extension, 31 or 33 digits, a bare hex string
    // and the empty string are all refused.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef.png", true},
        {hex + ".jpg", true},
        {hex + ".webp", true},
        {hex + ".mp4", true},
        {hex + ".mov", true},
        {hex + ".webm", true},
        {std::string(32, 'A') + ".png", false},
        {hex + ".PNG", false},
        {hex + ".jpeg", false},
        {hex + ".png.", false},
        {hex + ".png/x", false},
        {std::string(31, 'a') + ".png", false},
        {std::string(33, 'a') + ".png", false},
        {"../" + std::string(29, 'a') + ".png", false},
        {"/etc/passwd", false},
        {hex, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_attachment_id(c.id), c.valid) << c.id;
}

// ------------------------------------------------------------ confinement

// Links planted in the way of the attachments folder: before confinement,
// and swapped in after it, when only the open handle can refuse them.
TEST_F(Attachments, ALinkOnTheWayToTheFolderNeverLeadsAWriteOutside) {
    struct Case {
        const char* what;
        fs::path link;  // relative to the data root
        bool after_confinement;
    };
    // A link either at ipc or at the attachments folder itself. It is planted either before
    // confinement, where confine must refuse, or after it, where only the open at staging time can
    // notice.
    const Case cases[] = {
        {"ipc, before", "ipc", false},
        {"ipc, after", "ipc", true},
        {"issue-attachments, before", "ipc/issue-attachments", false},
        {"issue-attachments, after", "ipc/issue-attachments", true},
    };
    const fs::path video = dir_.path() / "clip.mp4";
    testing::write_bytes(video, iso_media("isom"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh ipc and a fresh outside folder.
        fs::remove_all(root_ / "ipc");
        fs::remove_all(outside_);
        fs::create_directories(outside_ / "issue-attachments");
        // The link's parent must exist: for "ipc" that is root_, for the deeper link it is
        // root_/ipc.
        fs::create_directories((root_ / c.link).parent_path());
        std::optional<core::ConfinedPath> confined;
        // In the "after" cases the confinement is taken while the path is still plain. The link
        // then replaces what it was checked against.
        if (c.after_confinement) confined = folder();
        // Both links resolve to outside_/issue-attachments, which exists. A write that followed
        // either one would land there.
        fs::create_directory_symlink(c.link == "ipc" ? outside_ : outside_ / "issue-attachments", root_ / c.link);
        if (!c.after_confinement) {
            // Planted before confinement, the link makes confine itself refuse with the escape
            // message.
            auto refused = core::confine(root_, kAttachmentsFolder);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().text, "path escapes the quarvel data directory: " + folder_shown());
            continue;
        }
        // The stale confinement is used as is. Staging a screenshot and staging a video must each
        // refuse when opening the folder.
        auto staged = stage_screenshot_bytes(*confined, png());
        ASSERT_FALSE(staged.ok());
        EXPECT_EQ(staged.error().text, "the attachments folder " + folder_shown() + " is not a plain folder");
        auto video_staged = stage_video(*confined, video, kAttachmentsLimit);
        ASSERT_FALSE(video_staged.ok());
        EXPECT_EQ(video_staged.error().text, "the attachments folder " + folder_shown() + " is not a plain folder");
        // No case writes anything through either link.
        EXPECT_TRUE(entries(outside_ / "issue-attachments").empty());
    }
}

TEST_F(Attachments, TheFolderIsCreatedWithItsParentsAndMustBeAFolder) {
    // With the whole data root gone, the folder and all its parents must be created.
    fs::remove_all(root_);
    auto opened = ensure_attachments_folder(folder());
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_TRUE(fs::is_directory(staging()));

    fs::remove_all(root_ / "ipc");
    fs::create_directories(root_ / "ipc");
    // A regular file where the folder should be is refused rather than replaced.
    testing::write_bytes(staging(), "a file");
    auto refused = ensure_attachments_folder(folder());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "the attachments folder " + folder_shown() + " is not a plain folder");
}

// Opens as the real opener does, but the kernel refuses: an account without
// the rights to the data root.
class DeniedBeneath final : public platform::Beneath {
public:
    // Every open fails with EACCES on the joined path, as happens when an account lacks rights to
    // the data root.
    Result<platform::Fd> open(const platform::Folder& base, const fs::path& relative, int) const override {
        return Error::os(EACCES, base.path / relative);
    }
};

TEST_F(Attachments, PermissionDeniedNamesTheGroup) {
    const DeniedBeneath denied;
    AttachmentEnv env;
    env.beneath = &denied;
    // The denied opener is reached through env.beneath, so the folder is never actually opened.
    auto refused = stage_screenshot_bytes(folder(), png(), env);
    ASSERT_FALSE(refused.ok());
    // For permission errors the message adds a hint about the quarvel group.
    EXPECT_EQ(refused.error().text, "cannot create the attachments folder " + folder_shown() +
                                        ": permission denied (is this account in the quarvel group?)");
}

TEST_F(Attachments, DiscardRemovesOnlyWellFormedIdsInsideTheFolder) {
    auto first = stage_screenshot_bytes(folder(), png());
    auto second = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(first.ok() && second.ok());
    // A link under an id's name: discarding removes the link, not its target.
    const fs::path target = outside_ / "target.png";
    testing::write_bytes(target, "outside");
    const std::string planted = id_of(7, 7, "png");
    // A link under a well-formed id that leads outside.
    fs::create_symlink(target, staging() / planted);
    // Files whose names an ill-formed id would reach.
    testing::write_bytes(root_ / "ipc" / "config.json", "keep");
    const std::string upper = std::string(32, 'A') + ".png";
    // A file at an uppercase name, which is no valid id, so it must survive every discard.
    testing::write_bytes(staging() / upper, "keep");

    // Each bad id is tried behind a good one. The good file still exists afterwards, so validation
    // covers the whole list before anything is removed.
    for (const std::string& bad : {upper, std::string(32, 'a') + ".jpeg", std::string("../config.json"),
                                   "../" + std::string(29, 'a') + ".png", target.string()}) {
        SCOPED_TRACE(bad);
        // A good id first: nothing is removed when any id is ill-formed.
        auto refused = discard_attachments(folder(), {first->id, bad});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text, "not a staged attachment: " + bad);
        EXPECT_TRUE(fs::exists(staging() / first->id));
    }

    // The list holds the first id twice, the planted link, an id never staged, and second. The
    // count of 3 is the first file once, the link and the second file. The repeat and the missing
    // id count nothing and are no error.
    auto removed = discard_attachments(folder(), {first->id, planted, first->id, id_of(9, 9, "mp4"), second->id});
    ASSERT_TRUE(removed.ok()) << removed.error().text;
    EXPECT_EQ(*removed, 3u);
    // Only the uppercase name remains. Removing the link left its target outside intact.
    EXPECT_EQ(entries(staging()), std::vector<std::string>{upper});
    EXPECT_EQ(testing::read_bytes(target), "outside");
    EXPECT_EQ(testing::read_bytes(root_ / "ipc" / "config.json"), "keep");
}

TEST_F(Attachments, ClearingAtStartUpRemovesEveryStagedAttachmentAndNothingElse) {
    // With nothing staged and no folder, a clear removes nothing and creates nothing.
    auto cleared_none = clear_attachments(folder());  // nothing staged yet, no folder
    ASSERT_TRUE(cleared_none.ok()) << cleared_none.error().text;
    EXPECT_EQ(cleared_none->removed, 0u);
    EXPECT_FALSE(fs::exists(root_ / "ipc")) << "a start with nothing staged creates nothing";

    auto first = stage_screenshot_bytes(folder(), png());
    auto second = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(first.ok() && second.ok());
    const fs::path target = outside_ / "target.png";
    testing::write_bytes(target, "outside");
    // A link under an id's name is removed as a link, and the count includes it.
    fs::create_symlink(target, staging() / id_of(7, 7, "png"));
    const std::string other = "notes.txt";
    // A name that is no attachment id is neither removed nor listed as kept.
    testing::write_bytes(staging() / other, "keep");

    auto cleared = clear_attachments(folder());
    ASSERT_TRUE(cleared.ok()) << cleared.error().text;
    // Three removals: the two staged files and the planted link.
    EXPECT_EQ(cleared->removed, 3u);
    EXPECT_EQ(cleared->kept, std::vector<std::string>{});
    EXPECT_EQ(entries(staging()), std::vector<std::string>{other});
    EXPECT_EQ(testing::read_bytes(target), "outside");
}

// A report's helper holds the files it sends from before it starts until it
// ends, also when the program that started it is gone: those stay meanwhile,
// and what no report holds goes.
TEST_F(Attachments, AttachmentsStayWhileAReportHelperRunsAndGoOnceItHasEnded) {
    auto first = stage_screenshot_bytes(folder(), png());
    auto second = stage_screenshot_bytes(folder(), png());
    auto unsent = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(first.ok() && second.ok() && unsent.ok());
    std::vector<std::string> sent = {first->id, second->id};
    std::sort(sent.begin(), sent.end());

    // The lambda runs at once, so the hold is destroyed when it returns. From then on only the
    // child's inherited descriptors keep the two files held.
    auto spawned = [&] {
        // Named twice, and beside an id that was never staged.
        auto hold = hold_for_sending(folder(), {first->id, id_of(9, 9, "png"), second->id, first->id});
        EXPECT_EQ(hold.problems, std::vector<std::string>{});
        EXPECT_EQ(hold.files.size(), 2u);
        std::vector<int> handed;
        for (const auto& file : hold.files) handed.push_back(file.get());
        // The hold goes with the helper's process; this side lets its copies go.
        return platform::system_process_launcher().spawn({"/bin/sleep", {"60"}, "/", handed});
    }();
    ASSERT_TRUE(spawned.ok()) << spawned.error().text;
    auto helper = std::move(spawned->process);

    // The unsent file goes, and both sent files are reported as kept because the helper holds
    // them.
    auto left = clear_attachments(folder());
    ASSERT_TRUE(left.ok()) << left.error().text;
    EXPECT_EQ(left->removed, 1u);
    std::sort(left->kept.begin(), left->kept.end());
    EXPECT_EQ(left->kept, sent);
    EXPECT_FALSE(fs::exists(staging() / unsent->id));

    // This run stages its own; the helper still runs.
    auto third = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(third.ok());
    // clear_kept_attachments only revisits the kept list. The third, newly staged file is not on
    // it and stays, giving three files.
    auto waiting = clear_kept_attachments(folder(), left->kept);
    ASSERT_TRUE(waiting.ok()) << waiting.error().text;
    EXPECT_EQ(waiting->removed, 0u);
    EXPECT_EQ(waiting->kept, left->kept);
    EXPECT_EQ(entries(staging()).size(), 3u);

    // Another report may send the same file meanwhile: the hold is shared.
    EXPECT_EQ(hold_for_sending(folder(), {first->id}).files.size(), 1u);

    // The helper sent one of them (moved it away) before it ended.
    fs::rename(staging() / first->id, dir_.path() / first->id);
    end_helper(helper);
    auto cleared = clear_kept_attachments(folder(), left->kept);
    ASSERT_TRUE(cleared.ok()) << cleared.error().text;
    EXPECT_EQ(cleared->removed, 1u);
    EXPECT_EQ(cleared->kept, std::vector<std::string>{});
    EXPECT_EQ(entries(staging()), std::vector<std::string>{third->id});
    // The moved file is untouched by the clear.
    EXPECT_EQ(testing::read_bytes(dir_.path() / first->id), png());
}

// The hold is on the file itself: no name put, taken or changed while a report
// is sent parts it from the file, and nothing planted makes a clear follow,
// block or stop.
TEST_F(Attachments, NoChangeOfANameWhileAReportIsSentClearsWhatItSends) {
    const fs::path target = outside_ / "precious";
    testing::write_bytes(target, "outside");
    // A file named issue-attachments.lock in ipc. The cases tamper with this name to show the
    // clear does not depend on it.
    const fs::path old_lock = root_ / "ipc" / "issue-attachments.lock";
    struct Case {
        const char* what;
        // Done while the report is held; given the held id and a free one.
        std::function<void(const std::string& held, const std::string& free)> change;
        // Whether the free one's name is still there after the clear, and held.
        bool free_stays = false;
        bool free_held = false;
    };
    // Each change happens while the hold is taken. The held file must stay whatever happens to
    // names around it. The free file stays only where a folder now occupies its name, or where its
    // name now leads to the held file.
    const Case cases[] = {
        {"the old lock's name removed", [&](auto&, auto&) { fs::remove(old_lock); }},
        {"another file renamed over the old lock's name",
         [&](auto&, auto&) {
             testing::write_bytes(root_ / "ipc" / "restored", "");
             fs::rename(root_ / "ipc" / "restored", old_lock);
         }},
        {"a link, then a FIFO at the old lock's name",
         [&](auto&, auto&) {
             fs::remove(old_lock);
             fs::create_symlink(target, old_lock);
             fs::remove(old_lock);
             // ASSERT in this lambda returns only from the lambda, not from the test.
             ASSERT_EQ(::mkfifo(old_lock.c_str(), 0600), 0);
         }},
        {"the folder renamed away and back",
         [&](auto&, auto&) {
             fs::rename(staging(), root_ / "ipc" / "away");
             fs::rename(root_ / "ipc" / "away", staging());
         }},
        {"the held file renamed away and back",
         [&](const std::string& held, auto&) {
             fs::rename(staging() / held, staging() / "sending.tmp");
             fs::rename(staging() / "sending.tmp", staging() / held);
         }},
        {"the held file linked under the free one's name",
         [&](const std::string& held, const std::string& free) {
             fs::remove(staging() / free);
             fs::create_hard_link(staging() / held, staging() / free);
         },
         true, true},
        {"a folder at the free one's name",
         [&](auto&, const std::string& free) {
             fs::remove(staging() / free);
             fs::create_directory(staging() / free);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Different sizes make the held file's content distinguishable from the free one's.
        auto held = stage_screenshot_bytes(folder(), png(70));
        auto free = stage_screenshot_bytes(folder(), png(80));
        ASSERT_TRUE(held.ok() && free.ok());
        auto hold = hold_for_sending(folder(), {held->id});
        ASSERT_EQ(hold.files.size(), 1u);
        c.change(held->id, free->id);

        // The clear runs with the hold still taken.
        auto left = clear_attachments(folder());
        ASSERT_TRUE(left.ok()) << left.error().text;
        std::vector<std::string> kept = {held->id};
        if (c.free_held) kept.push_back(free->id);
        std::sort(kept.begin(), kept.end());
        std::sort(left->kept.begin(), left->kept.end());
        EXPECT_EQ(left->kept, kept);
        EXPECT_EQ(testing::read_bytes(staging() / held->id), png(70));
        EXPECT_EQ(fs::exists(staging() / free->id), c.free_stays);

        // Releasing the hold lets the next clear keep nothing.
        hold = {};
        auto after = clear_attachments(folder());
        ASSERT_TRUE(after.ok()) << after.error().text;
        EXPECT_EQ(after->kept, std::vector<std::string>{});
        // Reset so the next case starts with no folder and no lock file.
        fs::remove_all(staging());
        fs::remove(old_lock);
    }
    // The link case must not have written through to its target.
    EXPECT_EQ(testing::read_bytes(target), "outside");
}

// A report's helper reads its files by name: a name its report lists stays
// while the helper runs, whatever was put at it meanwhile (a copy moved over
// it, as a backup or sync tool does, is a file no lock holds). Once the helper
// has ended the files go, and so does the record.
TEST_F(Attachments, TheNamesARunningReportListsStayWhateverWasPutAtThem) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> change;
    };
    // Each change leaves a file at the sent name that no lock holds. In the first and third cases
    // it is a different file from the one locked. Only the record by name can keep it.
    const Case cases[] = {
        {"a copy moved over the name",
         [](const fs::path& file) {
             fs::copy_file(file, file.string() + ".copy");
             fs::rename(file.string() + ".copy", file);
         }},
        {"the name taken away and back",
         [](const fs::path& file) {
             fs::rename(file, file.string() + ".away");
             fs::rename(file.string() + ".away", file);
         }},
        {"the file removed and written again", [](const fs::path& file) {
             fs::remove(file);
             testing::write_bytes(file, png(90));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sent = stage_screenshot_bytes(folder(), png(70));
        auto unsent = stage_screenshot_bytes(folder(), png(80));
        ASSERT_TRUE(sent.ok() && unsent.ok());
        auto hold = hold_for_sending(folder(), {sent->id});
        ASSERT_EQ(hold.files.size(), 1u);
        std::vector<int> handed;
        for (const auto& file : hold.files) handed.push_back(file.get());
        // The child inherits the locked descriptors. Dropping the hold afterwards leaves the child
        // as the only holder.
        auto spawned = platform::system_process_launcher().spawn({"/bin/sleep", {"60"}, "/", handed});
        ASSERT_TRUE(spawned.ok()) << spawned.error().text;
        hold = {};
        auto helper = std::move(spawned->process);
        // Listed beside an id that was never staged.
        auto record = record_sending(folder(), "report-issue-0", static_cast<std::uint32_t>(helper->id()),
                                     {sent->id, id_of(9, 9, "png"), sent->id});
        ASSERT_TRUE(record.ok()) << record.error().text;
        ASSERT_TRUE(record->has_value());
        // A record is written in ipc under the name it returns.
        const fs::path written = root_ / "ipc" / (*record)->name;
        auto content = parse_sending_record(testing::read_bytes(written));
        ASSERT_TRUE(content.ok()) << content.error().text;
        EXPECT_EQ(content->helper.pid, static_cast<std::uint32_t>(helper->id()));
        // The stored ids are deduplicated in first-seen order, and the unknown id is still listed.
        EXPECT_EQ(content->ids, (std::vector<std::string>{sent->id, id_of(9, 9, "png")}));

        c.change(staging() / sent->id);
        // Whatever now sits at the name is what must survive.
        const std::string now = testing::read_bytes(staging() / sent->id);

        // A start of the program, and its looks every 2 s after.
        auto left = clear_attachments(folder());
        ASSERT_TRUE(left.ok()) << left.error().text;
        EXPECT_EQ(left->removed, 1u);
        EXPECT_EQ(left->kept, std::vector<std::string>{sent->id});
        // Two rechecks stand for later looks while the helper still runs. Each one keeps the name.
        for (int look = 0; look < 2; ++look) {
            auto waiting = clear_kept_attachments(folder(), left->kept);
            ASSERT_TRUE(waiting.ok()) << waiting.error().text;
            EXPECT_EQ(waiting->removed, 0u);
            EXPECT_EQ(waiting->kept, std::vector<std::string>{sent->id});
        }
        // The content at the name is untouched, whichever file it now is.
        EXPECT_EQ(testing::read_bytes(staging() / sent->id), now);
        EXPECT_TRUE(fs::exists(written));

        // Once the helper has ended, the recheck removes the file and the record with it, leaving
        // the folder empty.
        end_helper(helper);
        auto cleared = clear_kept_attachments(folder(), left->kept);
        ASSERT_TRUE(cleared.ok()) << cleared.error().text;
        EXPECT_EQ(cleared->removed, 1u);
        EXPECT_EQ(cleared->kept, std::vector<std::string>{});
        EXPECT_EQ(entries(staging()), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(written)) << "the record of an ended helper goes";
    }
}

// Identities as a test sets them: a process id with no entry is no process's.
struct Identities final : platform::ProcessTable {
    std::map<std::uint32_t, Result<std::optional<platform::ProcessIdentity>>> known;

    Result<std::optional<platform::ProcessIdentity>> identity(std::uint32_t pid) override {
        const auto it = known.find(pid);
        if (it == known.end()) return std::optional<platform::ProcessIdentity>();
        return it->second;
    }
    // The remaining members return fixed answers. Only identity is varied by the cases.
    Result<std::unique_ptr<platform::ProcessHandle>> open(std::uint32_t) override {
        return std::unique_ptr<platform::ProcessHandle>();
    }
    std::uint32_t own_id() override { return 1; }
    Result<std::optional<std::uint32_t>> parent_of(std::uint32_t) override { return std::optional<std::uint32_t>(); }
    bool case_sensitive_names() override { return true; }
    Result<std::string> canonical_path(std::string_view path) override { return std::string(path); }
    Result<std::string> find_program(std::string_view name) override { return std::string(name); }
};

// A record keeps its names only while the very helper it names runs: a
// process that took its id later, or one of another boot, keeps nothing. A
// record that is none (bad content, too large, a link, a FIFO) keeps nothing
// and goes; a folder at a record's name stays. Nothing stops the clear.
TEST_F(Attachments, ARecordKeepsItsNamesOnlyWhileItsOwnHelperRuns) {
    // The helper's identity: process id, start time and boot. A process matches only if all three
    // agree.
    const platform::ProcessIdentity helper{31337, 8812345, "6a1c0f4e-boot"};
    const fs::path outside_record = outside_ / "record.json";
    struct Case {
        const char* what;
        // Plants the record of a report naming id, at the returned name in ipc.
        std::function<std::string(Identities& table, const std::string& id)> plant;
        bool kept;
        bool record_stays;
    };
    // Writes a genuine record at the name the helper's identity gives, listing the staged id.
    const auto written = [&](const std::string& id) {
        const std::string name = sending_record_name(helper);
        testing::write_bytes(root_ / "ipc" / name, sending_record_text("report-issue-3", helper, {id}));
        return name;
    };
    // Returns a planter that writes arbitrary text at the record's name. text is captured by
    // value, and the rest by reference to locals that outlive the loop.
    const auto planted = [&](std::string text) {
        return [&, text](Identities&, const std::string&) {
            const std::string name = sending_record_name(helper);
            testing::write_bytes(root_ / "ipc" / name, text);
            return name;
        };
    };
    // The record keeps its id while its helper runs, and also when the helper cannot be asked
    // about. Nothing is kept when the process is gone, or when its start time or boot differ.
    // Broken, oversized or deeply nested content keeps nothing, and that record is removed. So are
    // links and FIFOs. A folder at the record's name stays. A well-formed record under a name that
    // is no record's keeps nothing and is left alone.
    const Case cases[] = {
        {"its helper runs",
         [&](Identities& table, const std::string& id) {
             table.known.emplace(helper.pid, std::optional(helper));
             return written(id);
         },
         true, true},
        {"its helper cannot be asked about",
         [&](Identities& table, const std::string& id) {
             // An error from the process table counts as possibly running, so the names are kept.
             table.known.emplace(helper.pid, Error::reason("not permitted"));
             return written(id);
         },
         true, true},
        {"no process has its helper's id", [&](Identities&, const std::string& id) { return written(id); }, false,
         false},
        {"another process took the id",
         [&](Identities& table, const std::string& id) {
             table.known.emplace(helper.pid, std::optional(platform::ProcessIdentity{helper.pid, 9900001, helper.boot}));
             return written(id);
         },
         false, false},
        {"the machine has started again since",
         [&](Identities& table, const std::string& id) {
             table.known.emplace(helper.pid, std::optional(platform::ProcessIdentity{helper.pid, helper.started, "other"}));
             return written(id);
         },
         false, false},
        {"not JSON", planted("{\"run\":"), false, false},
        {"no helper", planted(R"({"run":"report-issue-3","attachments":[]})"), false, false},
        {"a path for an id",
         planted(R"({"run":"r","helper":{"pid":31337,"started":8812345,"boot":"6a1c0f4e-boot"},"attachments":["../../config/config.json"]})"),
         false, false},
        {"process id 0", planted(R"({"run":"r","helper":{"pid":0,"started":1,"boot":"b"},"attachments":[]})"), false,
         false},
        {"too large", planted(std::string(kSendingRecordLimit + 1, ' ')), false, false},
        {"nested deep", planted(std::string(5000, '[')), false, false},
        {"a link to a record outside",
         [&](Identities& table, const std::string& id) {
             // The helper runs, but the record is a link, so it keeps nothing. The link is removed
             // while its target outside stays.
             table.known.emplace(helper.pid, std::optional(helper));
             testing::write_bytes(outside_record, sending_record_text("report-issue-3", helper, {id}));
             const std::string name = sending_record_name(helper);
             fs::create_symlink(outside_record, root_ / "ipc" / name);
             return name;
         },
         false, false},
        {"a FIFO",
         [&](Identities&, const std::string&) {
             const std::string name = sending_record_name(helper);
             // A FIFO at the record's name must be removed without the clear waiting on it.
             EXPECT_EQ(::mkfifo((root_ / "ipc" / name).c_str(), 0600), 0);
             return name;
         },
         false, false},
        {"a folder",
         [&](Identities&, const std::string&) {
             const std::string name = sending_record_name(helper);
             fs::create_directory(root_ / "ipc" / name);
             return name;
         },
         false, true},
        {"a name that is not a record's",
         [&](Identities& table, const std::string& id) {
             table.known.emplace(helper.pid, std::optional(helper));
             // A valid record, with its helper running, at a name that is not a record's: it is
             // ignored entirely.
             testing::write_bytes(root_ / "ipc" / "issue-report-31337.json",
                                  sending_record_text("report-issue-3", helper, {id}));
             return std::string("issue-report-31337.json");
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto staged = stage_screenshot_bytes(folder(), png(70));
        ASSERT_TRUE(staged.ok());
        Identities table;
        AttachmentEnv env;
        env.processes = &table;
        const std::string name = c.plant(table, staged->id);

        // The clear asks the fake table instead of the real one.
        auto left = clear_attachments(folder(), env);
        ASSERT_TRUE(left.ok()) << left.error().text;
        EXPECT_EQ(left->kept, c.kept ? std::vector<std::string>{staged->id} : std::vector<std::string>{});
        EXPECT_EQ(fs::exists(staging() / staged->id), c.kept);
        // symlink_status makes a planted link count as itself, not as what it points at.
        EXPECT_EQ(fs::exists(fs::symlink_status(root_ / "ipc" / name)), c.record_stays);
        if (fs::exists(outside_record)) {
            EXPECT_TRUE(parse_sending_record(testing::read_bytes(outside_record)).ok()) << "what a link led to stays";
        }

        // A start with nothing staged sees to the records all the same.
        fs::remove_all(staging());
        auto again = clear_attachments(folder(), env);
        ASSERT_TRUE(again.ok()) << again.error().text;
        EXPECT_EQ(fs::exists(fs::symlink_status(root_ / "ipc" / name)), c.record_stays);
        // Reset ipc so each case plants its record alone.
        fs::remove_all(root_ / "ipc");
    }
}

TEST_F(Attachments, AClearRemovesLinksAndFifosAsThemselvesAndLeavesFolders) {
    auto staged = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(staged.ok());
    const fs::path target = outside_ / "target.png";
    testing::write_bytes(target, "outside");
    // A link, a FIFO and a folder at valid ids, beside one real staged file.
    fs::create_symlink(target, staging() / id_of(7, 7, "png"));
    ASSERT_EQ(::mkfifo((staging() / id_of(8, 8, "png")).c_str(), 0600), 0);
    fs::create_directory(staging() / id_of(9, 9, "png"));
    testing::write_bytes(staging() / id_of(9, 9, "png") / "inside", "keep");

    auto left = clear_attachments(folder());
    ASSERT_TRUE(left.ok()) << left.error().text;
    // Three removals: the file, the link and the FIFO, each removed as itself. The folder and its
    // content stay.
    EXPECT_EQ(left->removed, 3u);
    EXPECT_EQ(left->kept, std::vector<std::string>{});
    EXPECT_EQ(entries(staging()), std::vector<std::string>{id_of(9, 9, "png")});
    EXPECT_EQ(testing::read_bytes(staging() / id_of(9, 9, "png") / "inside"), "keep");
    EXPECT_EQ(testing::read_bytes(target), "outside");

    // A report names them: nothing of them is held, the helper is told why.
    fs::create_symlink(target, staging() / id_of(7, 7, "png"));
    ASSERT_EQ(::mkfifo((staging() / id_of(8, 8, "png")).c_str(), 0600), 0);
    // Links, FIFOs and folders are never locked for sending. Each one produces a "could not lock"
    // problem instead of a held file.
    auto hold = hold_for_sending(folder(), {id_of(7, 7, "png"), id_of(8, 8, "png"), id_of(9, 9, "png")});
    EXPECT_TRUE(hold.files.empty());
    ASSERT_EQ(hold.problems.size(), 3u);
    for (const auto& problem : hold.problems) EXPECT_TRUE(problem.starts_with("could not lock " + staging().string() + "/")) << problem;
}

// A start clearing a file holds it alone for a moment: a report waits that
// long for it, holds it if it stayed, and skips it if it went.
TEST_F(Attachments, AReportWaitsForAClearAndSkipsWhatItRemoved) {
    auto staged = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(staged.ok());
    const fs::path file = staging() / staged->id;
    // Takes an exclusive lock as a clear would. It then hands the descriptor to a thread that
    // waits 200 ms and optionally removes the file. The lock lasts until that thread ends and the
    // descriptor closes.
    const auto clearing = [&](bool removes) {
        platform::Fd alone(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(alone.valid());
        auto locked = platform::try_lock(alone, platform::LockMode::Exclusive);
        EXPECT_TRUE(locked.ok() && *locked);
        return std::thread([alone = std::move(alone), removes, file] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (removes) fs::remove(file);
        });
    };
    for (const bool removes : {false, true}) {
        SCOPED_TRACE(removes ? "removed" : "left");
        std::thread clear = clearing(removes);
        // The hold has to wait out the exclusive lock. When the file was removed meanwhile, it is
        // skipped with no problem reported.
        auto hold = hold_for_sending(folder(), {staged->id});
        clear.join();
        EXPECT_EQ(hold.problems, std::vector<std::string>{});
        EXPECT_EQ(hold.files.size(), removes ? 0u : 1u);
    }

    // Held alone for longer than a report waits: it starts without the hold and says why.
    auto again = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(again.ok());
    // other keeps its exclusive lock until the test ends, longer than a hold waits.
    platform::Fd other(::open((staging() / again->id).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(platform::try_lock(other, platform::LockMode::Exclusive).value());
    auto refused = hold_for_sending(folder(), {again->id});
    EXPECT_TRUE(refused.files.empty());
    // The hold gives up and names the file as held by another program.
    EXPECT_EQ(refused.problems, std::vector<std::string>{(staging() / again->id).string() + " is held by another program"});
    auto left = clear_attachments(folder());
    ASSERT_TRUE(left.ok()) << left.error().text;
    // The clear keeps the locked file rather than removing it.
    EXPECT_EQ(left->kept, std::vector<std::string>{again->id});
}

TEST_F(Attachments, DiscardThroughAFolderSwappedForALinkRemovesNothingOutside) {
    auto staged_one = stage_screenshot_bytes(folder(), png());
    ASSERT_TRUE(staged_one.ok());
    // Confined while ipc is still the real folder. ipc is then moved away and replaced with a link
    // to outside_, where a file with the same id waits.
    const core::ConfinedPath confined = folder();
    fs::create_directories(outside_ / "issue-attachments");
    testing::write_bytes(outside_ / "issue-attachments" / staged_one->id, "outside");
    fs::rename(root_ / "ipc", dir_.path() / "moved");
    fs::create_directory_symlink(outside_, root_ / "ipc");

    auto refused = discard_attachments(confined, {staged_one->id});
    ASSERT_FALSE(refused.ok());
    // The removal through the stale confinement fails, naming the id, and the file outside is
    // untouched.
    EXPECT_TRUE(refused.error().text.starts_with("cannot remove " + staged_one->id + ": ")) << refused.error().text;
    EXPECT_EQ(testing::read_bytes(outside_ / "issue-attachments" / staged_one->id), "outside");

    // With no folder at all there is nothing to remove.
    fs::remove(root_ / "ipc");
    auto none = discard_attachments(confined, {staged_one->id});
    ASSERT_TRUE(none.ok()) << none.error().text;
    EXPECT_EQ(*none, 0u);
}

// --------------------------------------------------------------- commands

class AttachmentCommands : public Attachments {
protected:
    // The commands find the data root through this variable, so it must point at root_ for the
    // fixture's lifetime.
    AttachmentCommands() { ::setenv("QUARVEL_DATA_ROOT", root_.c_str(), 1); }
    ~AttachmentCommands() override { ::unsetenv("QUARVEL_DATA_ROOT"); }

    struct Answer {
        bool ok = false;
        std::string payload;
    };

    // Finds the command by name and runs it with a reply callback that fills answer. answer is
    // read right after run_command returns. A command that has not replied by then leaves ok false
    // and payload empty.
    Answer call(std::string_view name, ordered_json args, std::optional<std::string> body = std::nullopt) {
        Answer answer;
        for (const auto& command : command_table()) {
            if (command.name != name) continue;
            shell::Invocation inv(nullptr, nullptr, std::string(name), std::move(args), std::move(body),
                                  [&](bool ok, std::string payload) { answer = {ok, std::move(payload)}; });
            run_command(command.body, inv);
            return answer;
        }
        // A name not in command_table is a test failure, not a refusal.
        ADD_FAILURE() << name << " is not a command";
        return answer;
    }
};

TEST_F(AttachmentCommands, TheScreenshotCommandTakesBytesOrAPathAndNothingElse) {
    const fs::path shot = dir_.path() / "shot.png";
    testing::write_bytes(shot, png());
    struct Case {
        const char* what;
        ordered_json args;
        std::optional<std::string> body;
        const char* refusal;
    };
    // The screenshot command takes either a body of bytes or a string "path". A number or null as
    // path, or neither input, is refused with one message. A body with no supported image gets the
    // format refusal.
    const Case cases[] = {
        {"raw bytes", ordered_json::object(), png(), nullptr},
        {"a path", {{"path", shot.string()}}, std::nullopt, nullptr},
        {"a number as path", {{"path", 5}}, std::nullopt, "expected a file path or image bytes"},
        {"no path", ordered_json::object(), std::nullopt, "expected a file path or image bytes"},
        {"null path", {{"path", nullptr}}, std::nullopt, "expected a file path or image bytes"},
        {"bytes of no image", ordered_json::object(), std::string("GIF89a"), "only png, jpeg or webp images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer a = call("stage_issue_screenshot", c.args, c.body);
        if (c.refusal) {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.payload, c.refusal);
            continue;
        }
        ASSERT_TRUE(a.ok) << a.payload;
        const auto answer = ordered_json::parse(a.payload);
        // The answer's id names the staged file, which holds the exact bytes.
        EXPECT_EQ(testing::read_bytes(staging() / answer["id"].get<std::string>()), png());
    }
}

TEST_F(AttachmentCommands, VideoAndDiscardCommandsStageAndRemove) {
    // A space in the name shows the name is passed through unchanged.
    const fs::path clip = dir_.path() / "clip one.webm";
    testing::write_bytes(clip, ebml("webm"));
    // The room equals the clip's 256 bytes, so it is accepted. A room of 255 is refused below.
    const Answer staged_video = call("stage_issue_video", {{"path", clip.string()}, {"room", 256}});
    ASSERT_TRUE(staged_video.ok) << staged_video.payload;
    const auto video = ordered_json::parse(staged_video.payload);
    const std::string id = video["id"];
    // The answer lists id, size, kind and name in that order.
    EXPECT_EQ(staged_video.payload, fmt::format(R"({{"id":"{}","size":256,"kind":"webm","name":"clip one.webm"}})", id));

    const Answer refused = call("stage_issue_video", {{"path", clip.string()}, {"room", 255}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, "attachments must total 100 MB or less");

    // The same id twice removes one file, and the count answered is "1".
    const Answer removed = call("discard_issue_screenshots", {{"ids", ordered_json::array({id, id})}});
    ASSERT_TRUE(removed.ok) << removed.payload;
    EXPECT_EQ(removed.payload, "1");
    EXPECT_TRUE(entries(staging()).empty());
}

TEST_F(AttachmentCommands, TheCommandsRefuseAnAttachmentsFolderLeadingOutside) {
    // ipc is a link to outside_, so each command's confinement of the folder fails.
    fs::create_directory_symlink(outside_, root_ / "ipc");
    testing::write_bytes(outside_ / "clip.mp4", iso_media("isom"));
    const std::string escape = "path escapes the quarvel data directory: " + folder_shown();
    EXPECT_EQ(call("stage_issue_screenshot", ordered_json::object(), png()).payload, escape);
    EXPECT_EQ(call("stage_issue_video", {{"path", (outside_ / "clip.mp4").string()}, {"room", 1000}}).payload, escape);
    // Even a discard with no ids is refused, since the confinement fails before the list is looked
    // at.
    EXPECT_EQ(call("discard_issue_screenshots", {{"ids", ordered_json::array()}}).payload, escape);
    // Outside still holds only the clip placed there: none of the three commands wrote anything
    // through the link.
    EXPECT_EQ(entries(outside_), std::vector<std::string>{"clip.mp4"});
}

}  // namespace
}  // namespace quarvel::desktop
