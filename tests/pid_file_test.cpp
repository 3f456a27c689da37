/*
 * Exercises write_pid_file and remove_pid_file against a fresh temporary directory for each test.
 * Writing resolves a relative path under a data root, creates any missing folders and leaves only
 * the target file, holding the bare decimal id. The temporary name beside the target
 * (tray.pid.4321.tmp for id 4321) never survives the write. Removal reads the file back and
 * deletes it only when its content parses as the given id, logging why otherwise. The fixture
 * captures log lines, and several cases plant symbolic links or a FIFO to show that neither call
 * follows links or blocks on them.
 */
#include "desktop/src/pid_file.h"

#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Passed explicitly as the id so results don't depend on the test process; 4321 also fixes the
// temporary name tray.pid.4321.tmp that the tests plant at.
constexpr std::uint32_t kPid = 4321;

using quarvel::testing::LogCapture;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;

class PidFile : public ::testing::Test {
protected:
    // Returns only what the current capture saw, so after logs is reset and emplaced it holds just
    // the lines logged since then.
    std::vector<std::string> log_lines() const { return logs->lines(); }

    std::vector<std::string> files_in_tmp() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root / "tmp")) names.push_back(entry.path().filename());
        // Sorted because directory_iterator yields entries in an unspecified order, and the
        // ElementsAre comparisons need a stable order.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir{"quarvel-pid-file"};
    fs::path root = dir.path();
    // Optional so a case can destroy and re-create the capture, starting with an empty log.
    std::optional<LogCapture> logs{std::in_place};
};

// The relative path's missing tmp folder is created, and the file holds exactly "4321" with no
// trailing newline.
TEST_F(PidFile, WriteCreatesTheFolderAndHoldsTheBareId) {
    const auto result = write_pid_file(root, "tmp/tray.pid", kPid);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(*result, root / "tmp" / "tray.pid");
    EXPECT_EQ(read_bytes(root / "tmp" / "tray.pid"), "4321");
    EXPECT_THAT(files_in_tmp(), ElementsAre("tray.pid"));
}

// With no id argument, the current process id is written.
TEST_F(PidFile, WriteUsesTheProcessIdByDefault) {
    ASSERT_TRUE(write_pid_file(root, "tmp/gui.pid").ok());
    EXPECT_EQ(read_bytes(root / "tmp" / "gui.pid"), std::to_string(::getpid()));
}

// A leftover at the temporary name for id 4321 and an old target holding "999" are both replaced,
// so an existing temporary file does not make the write fail.
TEST_F(PidFile, WriteReplacesALeftoverTemporaryFile) {
    fs::create_directories(root / "tmp");
    write_bytes(root / "tmp" / "tray.pid.4321.tmp", "stale leftover");
    write_bytes(root / "tmp" / "tray.pid", "999");
    ASSERT_TRUE(write_pid_file(root, "tmp/tray.pid", kPid).ok());
    EXPECT_EQ(read_bytes(root / "tmp" / "tray.pid"), "4321");
    EXPECT_THAT(files_in_tmp(), ElementsAre("tray.pid"));
}

// A non-empty directory sits at the target, so the write cannot replace it; the error text is the
// OS message followed by its errno, and the folder still lists only that directory, with no
// temporary file left behind.
TEST_F(PidFile, FailedWriteReportsTheErrorAndLeavesNoTemporaryFile) {
    fs::create_directories(root / "tmp" / "tray.pid" / "inside");
    const auto result = write_pid_file(root, "tmp/tray.pid", kPid);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "Is a directory (os error 21)");
    EXPECT_THAT(files_in_tmp(), ElementsAre("tray.pid"));

    // Here the data root itself is a regular file, so no tmp folder can be created beneath it.
    write_bytes(root / "blocker", "a file where a folder should be");
    EXPECT_FALSE(write_pid_file(root / "blocker", "tmp/tray.pid", kPid).ok());
}

TEST_F(PidFile, RemovesOnlyItsOwnId) {
    struct Case {
        std::string content;
        bool removed;
    };
    // A trailing CR LF, a single leading plus, leading zeros and the escaped bytes around the id
    // in the third case are all accepted as 4321. A minus sign, a lone or doubled plus, empty
    // content, trailing letters, inner spaces and 4294967296 (one above the uint32_t maximum of
    // 4294967295) are not, so those files survive.
    const std::vector<Case> cases = {
        {"4321", true},
        {"+4321\r\n", true},
        {"\xC2\xA0 4321\xE3\x80\x80\n", true},
        {"1234", false},
        {"garbage", false},
        {"-4321", false},
        {"+", false},
        {"", false},
        {"4321x", false},
        {"43 21", false},
        {"++4321", false},
        {"4294967296", false},
        {"0004321", true},
    };
    fs::create_directories(root / "tmp");
    const fs::path path = root / "tmp" / "gui.pid";
    for (const auto& c : cases) {
        // A fresh capture for each case, so the log expectation sees only this case's lines.
        logs.reset();
        logs.emplace();
        write_bytes(path, c.content);
        remove_pid_file(root, "tmp/gui.pid", kPid);
        EXPECT_EQ(fs::exists(path), !c.removed) << "'" << c.content << "'";
        if (c.removed) {
            EXPECT_THAT(log_lines(), IsEmpty());
        } else {
            // A mismatch is logged once at debug level with the full path, and the file stays.
            EXPECT_THAT(log_lines(), ElementsAre("debug|quarvel_desktop_lib::pid_file|leaving " + path.string() +
                                                 " alone — it belongs to another instance"))
                << "'" << c.content << "'";
        }
    }
}

// A missing file is not treated as a failure and logs nothing.
TEST_F(PidFile, MissingFileLogsNothing) {
    remove_pid_file(root, "tmp/tray.pid", kPid);
    EXPECT_THAT(log_lines(), IsEmpty());
}

// A directory at the path cannot be read as a file, so the warning carries the OS text and nothing
// is deleted.
TEST_F(PidFile, UnreadableFileIsLoggedAndLeftAlone) {
    fs::create_directories(root / "tmp" / "tray.pid");
    remove_pid_file(root, "tmp/tray.pid", kPid);
    EXPECT_TRUE(fs::is_directory(root / "tmp" / "tray.pid"));
    EXPECT_THAT(log_lines(), ElementsAre("warning|quarvel_desktop_lib::pid_file|could not read " +
                                         (root / "tmp" / "tray.pid").string() + ": Is a directory (os error 21)"));
}

// The written file survives a removal that names id 4322 and goes away when the id that wrote it
// asks.
TEST_F(PidFile, WrittenFileIsRemovedByTheSameProcess) {
    ASSERT_TRUE(write_pid_file(root, "tmp/tray.pid", kPid).ok());
    remove_pid_file(root, "tmp/tray.pid", kPid + 1);
    EXPECT_TRUE(fs::exists(root / "tmp" / "tray.pid"));
    remove_pid_file(root, "tmp/tray.pid", kPid);
    EXPECT_FALSE(fs::exists(root / "tmp" / "tray.pid"));
}


// Each case rebuilds the tree, plants one link pointing at outside/victim and then writes.
// Whatever the outcome, victim keeps "precious" and outside gains no new name. Links at the
// temporary or target name are replaced by a real file, while a linked tmp folder makes the write
// fail with ELOOP's text instead of writing through it.
TEST_F(PidFile, PlantedLinksAreNeverFollowed) {
    const fs::path outside = root / "outside";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool written;
    };
    const std::vector<Case> cases = {
        {"link at the temporary name",
         [&] { fs::create_symlink(outside / "victim", root / "data" / "tmp" / "tray.pid.4321.tmp"); }, true},
        {"link at the target", [&] { fs::create_symlink(outside / "victim", root / "data" / "tmp" / "tray.pid"); },
         true},
        {"link at the target's folder",
         [&] {
             fs::remove_all(root / "data" / "tmp");
             fs::create_directory_symlink(outside, root / "data" / "tmp");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes the whole root, including outside, so no case sees a link planted by an earlier
        // one.
        fs::remove_all(root);
        fs::create_directories(root / "data" / "tmp");
        fs::create_directories(outside);
        write_bytes(outside / "victim", "precious");
        c.plant();

        const auto result = write_pid_file(root / "data", "tmp/tray.pid", kPid);
        EXPECT_EQ(read_bytes(outside / "victim"), "precious");
        std::vector<std::string> outside_names;
        for (const auto& entry : fs::directory_iterator(outside)) outside_names.push_back(entry.path().filename());
        EXPECT_THAT(outside_names, ElementsAre("victim"));
        if (c.written) {
            ASSERT_TRUE(result.ok()) << result.error().text;
            EXPECT_FALSE(fs::is_symlink(root / "data" / "tmp" / "tray.pid"));
            EXPECT_EQ(read_bytes(root / "data" / "tmp" / "tray.pid"), "4321");
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(root / "data" / "tmp")) names.push_back(entry.path().filename());
            EXPECT_THAT(names, ElementsAre("tray.pid"));
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().text, "Too many levels of symbolic links (os error 40)");
        }
    }
}

// The only matching file is reachable only through a linked folder; removal does not follow it, so
// the file keeps its content and the read fails with ELOOP's text.
TEST_F(PidFile, RemoveNeverFollowsALinkedFolder) {
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    write_bytes(outside / "tray.pid", "4321");
    fs::create_directories(root / "data");
    fs::create_directory_symlink(outside, root / "data" / "tmp");
    remove_pid_file(root / "data", "tmp/tray.pid", kPid);
    EXPECT_EQ(read_bytes(outside / "tray.pid"), "4321");
    EXPECT_THAT(log_lines(), ElementsAre("warning|quarvel_desktop_lib::pid_file|could not read " +
                                         (root / "data" / "tmp" / "tray.pid").string() +
                                         ": Too many levels of symbolic links (os error 40)"));
}

// A FIFO would block a plain open for reading until a writer appears; removal instead refuses it
// as not a regular file and keeps it.
TEST_F(PidFile, RemoveRefusesAFifoWithoutBlocking) {
    fs::create_directories(root / "tmp");
    ASSERT_EQ(::mkfifo((root / "tmp" / "gui.pid").c_str(), 0600), 0);
    remove_pid_file(root, "tmp/gui.pid", kPid);
    EXPECT_TRUE(fs::exists(root / "tmp" / "gui.pid"));
    EXPECT_THAT(log_lines(), ElementsAre("warning|quarvel_desktop_lib::pid_file|could not read " +
                                         (root / "tmp" / "gui.pid").string() + ": not a regular file"));
}

// Several missing levels above tmp are created, not just the last one.
TEST_F(PidFile, WriteCreatesAMissingDataRoot) {
    const auto result = write_pid_file(root / "new" / "root", "tmp/tray.pid", kPid);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(read_bytes(root / "new" / "root" / "tmp" / "tray.pid"), "4321");
}

}  // namespace
}  // namespace quarvel::desktop
