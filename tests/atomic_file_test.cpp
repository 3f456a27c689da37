// The atomic writer, opens beneath an open folder, and reads that refuse what
// is not a regular file.
#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quarvel::platform {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Lists only the entry names directly in the folder, in directory order; the exact-order checks
// that use it expect a single entry, so that order never matters.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// A failed open is recorded with its error text rather than ending the test, so callers pass only
// folders that SetUp has already created.
Folder must_open(const fs::path& path) {
    auto folder = open_folder(path);
    EXPECT_TRUE(folder.ok()) << (folder ? "" : folder.error().text);
    return std::move(folder).value();
}

// A data folder with a victim outside it and links planted inside.
class Planted : public ::testing::Test {
protected:
    // Builds root/tmp as the writer's folder and a separate outside folder holding victim.txt with
    // known content, so every test can check that the victim is unchanged and that nothing new
    // appeared beside it.
    void SetUp() override {
        root = dir.path() / "root";
        outside = dir.path() / "outside";
        fs::create_directories(root / "tmp");
        fs::create_directories(outside);
        victim = outside / "victim.txt";
        write_bytes(victim, "precious");
    }

    TempDir dir;
    fs::path root, outside, victim;
};

// ---- the writer ----

TEST_F(Planted, WriterNeverWritesThroughALink) {
    // Each case plants a symlink at the temporary name, at the target, or at neither, says whether
    // the writer is told to clear a leftover temporary name, and says whether the write should
    // succeed.
    struct Case {
        const char* name;
        bool link_at_temp;
        bool link_at_target;
        bool clear_leftover;
        bool succeeds;
    };
    // A link at the temporary name with no clearing must fail with file_exists, name the temporary
    // path and leave the link. With clearing, only the link is removed and the write goes ahead. A
    // link at the target is replaced by the rename, never written through.
    const std::vector<Case> cases = {
        {"link at the temporary name", true, false, false, false},
        {"link at a fixed temporary name, cleared", true, false, true, true},
        {"link at the target", false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root / "tmp";
        // Rebuilds the folder for each case so that a link or file left by an earlier case cannot
        // affect the next one.
        fs::remove_all(folder);
        fs::create_directories(folder);
        if (c.link_at_temp) fs::create_symlink(victim, folder / "state.json.tmp");
        if (c.link_at_target) fs::create_symlink(victim, folder / "state.json");

        AtomicWrite how{"state.json.tmp", c.clear_leftover, 0666};
        auto written = write_file_atomically(folder / "state.json", "new", how);
        EXPECT_EQ(written.ok(), c.succeeds);
        // Checked in every case, whether the write succeeded or not: the victim's bytes and the
        // outside folder's listing stay as they were.
        EXPECT_EQ(read_bytes(victim), "precious");
        EXPECT_THAT(names_in(outside), ElementsAre("victim.txt"));
        if (c.succeeds) {
            EXPECT_FALSE(fs::is_symlink(folder / "state.json"));
            EXPECT_EQ(read_bytes(folder / "state.json"), "new");
            // On success only the target remains, so neither the temporary file nor a cleared link
            // is left behind.
            EXPECT_THAT(names_in(folder), ElementsAre("state.json"));
        } else {
            EXPECT_EQ(written.error().code, std::errc::file_exists);
            EXPECT_EQ(written.error().path, folder / "state.json.tmp");
            EXPECT_TRUE(fs::is_symlink(folder / "state.json.tmp"));
        }
    }
}

// A non-empty directory sits where the target goes, so only the final rename can fail. The error
// must name the target rather than the temporary file, and the temporary file must be gone.
TEST_F(Planted, FailedRenameNamesTheTargetAndLeavesNoTemporaryFile) {
    fs::create_directories(root / "tmp" / "state.json" / "inside");
    auto written = write_file_atomically(root / "tmp" / "state.json", "x", {"state.json.1.tmp"});
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text, "Is a directory (os error 21)");
    EXPECT_EQ(written.error().path, root / "tmp" / "state.json");
    EXPECT_THAT(names_in(root / "tmp"), ElementsAre("state.json"));
}

// The expected bits hold whenever the umask leaves the owner bits alone; for example, with umask
// 022, 0600 & ~022 is still 0600.
TEST_F(Planted, NewFilesTakeTheModeLessTheUmask) {
    AtomicWrite how{"secret.tmp", false, 0600};
    ASSERT_TRUE(write_file_atomically(root / "secret", "s", how).ok());
    struct stat st {};
    ASSERT_EQ(::stat((root / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- opening beneath a folder ----

class BeneathBoth : public Planted, public ::testing::WithParamInterface<const Beneath*> {};

// Runs against both openers. Normalised paths and the empty path, which is the base itself, open.
// A missing folder gives ENOENT and a path through a regular file gives ENOTDIR. Any symlink on
// the way gives ELOOP, even one whose target lies inside root. Leaving root with ".." or using an
// absolute path gives EXDEV.
TEST_P(BeneathBoth, OpensOnlyWhatLiesBeneathWithoutLinks) {
    const Beneath& opener = *GetParam();
    write_bytes(root / "tmp" / "state.json", "{}");
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_directory_symlink(root / "tmp", root / "alias");
    fs::create_symlink(victim, root / "tmp" / "victim-link");
    struct Case {
        fs::path relative;
        int error;  // 0: opens
    };
    const std::vector<Case> cases = {
        {"tmp/state.json", 0},
        {"tmp//./state.json", 0},
        {"", 0},
        {"missing/state.json", ENOENT},
        {"tmp/state.json/x", ENOTDIR},
        {"escape/victim.txt", ELOOP},
        {"alias/state.json", ELOOP},
        {"tmp/victim-link", ELOOP},
        {"../outside/victim.txt", EXDEV},
        {"tmp/../../outside/victim.txt", EXDEV},
        {victim, EXDEV},
    };
    // Every open in the loop resolves relative to this one open folder.
    const Folder base = must_open(root);
    for (const auto& c : cases) {
        auto fd = opener.open(base, c.relative, O_RDONLY);
        if (c.error == 0) {
            EXPECT_TRUE(fd.ok()) << c.relative << ": " << (fd ? "" : fd.error().text);
        } else {
            ASSERT_FALSE(fd.ok()) << c.relative;
            EXPECT_EQ(fd.error().code.value(), c.error) << c.relative << ": " << fd.error().text;
        }
    }
}

// Each missing level of a/b/c is created and the full path is reported. A directory link at the
// first component then makes creation fail with ELOOP, and nothing is made in outside.
TEST_P(BeneathBoth, CreatesMissingFoldersButNeverThroughALink) {
    const Beneath& opener = *GetParam();
    const Folder base = must_open(root);
    auto made = create_folders_beneath(opener, base, "a/b/c");
    ASSERT_TRUE(made.ok()) << made.error().text;
    EXPECT_EQ(made->path, root / "a/b/c");
    EXPECT_TRUE(fs::is_directory(root / "a/b/c"));

    fs::create_directory_symlink(outside, root / "escape");
    auto refused = create_folders_beneath(opener, base, "escape/new");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code.value(), ELOOP);
    EXPECT_THAT(names_in(outside), ElementsAre("victim.txt"));
}

// Every case runs twice, once with beneath() and once with walking_beneath(); the name generator
// tells them apart by comparing the pointer.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, BeneathBoth, ::testing::Values(&beneath(), &walking_beneath()),
                         [](const auto& info) { return info.param == &beneath() ? "Kernel" : "Walk"; });

// ---- reading only regular files ----

TEST_F(Planted, ReadsRefuseWhatIsNotARegularFileWithoutBlocking) {
    // A FIFO with no writer is the case that could block an open or a read. The socket is bound
    // only so that a socket file exists at tmp/sock.
    ASSERT_EQ(::mkfifo((root / "tmp" / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (root / "tmp" / "sock").string();
    // sun_path must hold the path plus its terminating zero, which the zero-initialised address
    // supplies, hence strictly less.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const Folder base = must_open(root);
    struct Case {
        fs::path relative;
        std::string text;
    };
    // The FIFO is opened and then refused by its type, while the socket and the directory fail
    // with the system's own error text.
    const std::vector<Case> cases = {
        {"tmp/fifo", "not a regular file"},
        {"tmp/sock", "No such device or address (os error 6)"},  // a socket cannot even be opened
        {"tmp", "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        // A read that blocked would never answer; the FIFO is released below if it does.
        auto answer = std::async(std::launch::async, [&] { return read_regular_file(beneath(), base, c.relative); });
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.relative << " blocked the read";
            // A non-blocking open for writing succeeds only while a reader has the FIFO open, so
            // it releases a reader stuck in open; closing it at once gives that reader
            // end-of-file.
            const int writer = ::open((root / "tmp" / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // get() waits for the thread, so the lambda's references to c and base are never used
        // after this iteration ends.
        auto read = answer.get();
        ASSERT_FALSE(read.ok()) << c.relative;
        EXPECT_EQ(read.error().text, c.text) << c.relative;
    }
    ::close(sock);

    // The one-argument overload reads an absolute path; a character device must be refused with
    // the NotRegular code, and its message is checked too.
    auto device = read_regular_file("/dev/null");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().code, make_error_code(FileError::NotRegular));
    EXPECT_EQ(device.error().code.message(), "not a regular file");

    // A plain file beneath the same folder still reads, which shows the refusals above come from
    // the file type, not from reading beneath failing in general.
    write_bytes(root / "tmp" / "plain", "content");
    auto plain = read_regular_file(beneath(), base, "tmp/plain");
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(*plain, "content");
}

}  // namespace
}  // namespace quarvel::platform
