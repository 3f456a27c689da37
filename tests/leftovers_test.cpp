// The temporaries that the program's writes leave when killed half-way: the
// name rule, and the sweep over planted folders.
#include "core/temporaries.h"
#include "desktop/src/feedback.h"
#include "desktop/src/leftovers.h"
#include "tests/fakes/test_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using core::TemporaryFamily;
using Form = core::TemporaryFamily::Form;

// temporary_name appends the writer's id, then the counter when one is given, then ".tmp".
// temporary_writer reads a name back only when it is exactly what the family's form would write:
// per write "<name>.<id>.<n>.tmp", per process "<name>.<id>.tmp". Per the cases, the id runs from
// 1 to 4194304 and the counter up to 18446744073709551615, both without sign or leading zero. So
// ids 4194305, 0 and 04242, and a counter of 18446744073709551616, all give no writer.
TEST(TemporaryName, TheWriterIsTheFirstNumberOfTheWritersOwnNaming) {
    EXPECT_EQ(core::temporary_name("tray.pid", 4242), "tray.pid.4242.tmp");
    EXPECT_EQ(core::temporary_name("config.json", 4242, 0), "config.json.4242.0.tmp");

    const TemporaryFamily config{"config.json", Form::PerWrite};
    const TemporaryFamily pid{"tray.pid", Form::PerProcess};
    // In a family's name, "#" stands for a number without leading zeros: "3" matches, while "",
    // "x" and "03" do not.
    const TemporaryFamily report{"quarvel-feedback-report-issue-#.json", Form::PerProcess};
    // Per the cases, this family's temporaries carry two numbers joined by "-" before ".json".
    // With only one number, or the second empty, the name is no temporary of this family.
    const TemporaryFamily sending{std::string(kSendingRecordFamily), Form::PerProcess};
    struct Case {
        const char* file;
        // A reference is enough here, since the families above outlive both the array and the
        // loop.
        const TemporaryFamily& family;
        // Empty where the name is not a temporary of the family; otherwise the name's first
        // number.
        std::optional<std::uint32_t> writer;
    };
    const Case cases[] = {
        {"config.json.4242.0.tmp", config, 4242},
        {"config.json.14678.1.tmp", config, 14678},  // the counter is no process id
        {"config.json.1.14678.tmp", config, 1},
        {"config.json.4194304.18446744073709551615.tmp", config, 4194304},
        {"config.json.4194305.0.tmp", config, {}},   // above any process id
        {"config.json.20240115.1.tmp", config, {}},  // a date
        {"config.json.0.1.tmp", config, {}},
        {"config.json.04242.1.tmp", config, {}},     // leading zeros are never written
        {"config.json.4242.01.tmp", config, {}},
        {"config.json.4242.18446744073709551616.tmp", config, {}},
        {"config.json.4242.tmp", config, {}},        // the other form
        {"config.json.4242.1.tmp.bak", config, {}},
        {"config.json.4242.1.TMP", config, {}},
        {"Config.json.4242.1.tmp", config, {}},
        {"my-config.json.4242.1.tmp", config, {}},
        {"config.json.-4242.1.tmp", config, {}},
        {"config.json.+4242.1.tmp", config, {}},
        {"config.json..1.tmp", config, {}},
        {"config.json.4242..tmp", config, {}},
        {"tray.pid.4242.tmp", pid, 4242},
        {"tray.pid.4242.0.tmp", pid, {}},
        {"tray.pid.20240115.tmp", pid, {}},
        {"notes.20240115.tmp", pid, {}},
        {"quarvel-feedback-report-issue-3.json.4242.tmp", report, 4242},
        {"quarvel-feedback-report-issue-.json.4242.tmp", report, {}},
        {"quarvel-feedback-report-issue-x.json.4242.tmp", report, {}},
        {"quarvel-feedback-report-issue-03.json.4242.tmp", report, {}},
        // The record of a report being sent: its helper's id and start, then the writer.
        {"issue-report-31337-8812345.json.4242.tmp", sending, 4242},
        {"issue-report-31337.json.4242.tmp", sending, {}},
        {"issue-report-31337-8812345.json", sending, {}},
        {"issue-report-31337-.json.4242.tmp", sending, {}},
    };
    // The file name is printed on failure so the failing case can be found among the rest.
    for (const auto& c : cases) EXPECT_EQ(core::temporary_writer(c.file, c.family), c.writer) << c.file;
}

// A process whose end is fixed when it is made. has_ended and wait_for_exit both report that flag,
// so a wait never turns a running writer into an ended one.
struct Process final : platform::ProcessHandle {
    explicit Process(bool ended) : ended(ended) {}
    Result<std::string> image_path() override { return std::string("/usr/bin/writer"); }
    bool has_ended() override { return ended; }
    Result<bool> wait_for_exit(std::chrono::milliseconds) override { return ended; }
    Result<platform::SignalOutcome> kill() override { return platform::SignalOutcome::Sent; }
    bool ended;
};

// Processes 1 and 100 run, 77 has ended but is not yet collected, 999 cannot
// be asked about; no other id is a process.
struct Processes final : platform::ProcessTable {
    // Each id is recorded before it is answered, failures included, so a test can check which
    // numbers reached the table. An empty pointer with no error means there is no such process.
    Result<std::unique_ptr<platform::ProcessHandle>> open(std::uint32_t pid) override {
        asked.push_back(pid);
        if (pid == 999) return Error::reason("not permitted");
        // Id 77 opens like a running process, but its handle reports it has ended.
        if (pid == 1 || pid == 100 || pid == 77)
            return std::unique_ptr<platform::ProcessHandle>(std::make_unique<Process>(pid == 77));
        return std::unique_ptr<platform::ProcessHandle>();
    }
    // Matches a running id in the table, so the sweep's own temporaries count as those of a live
    // writer.
    std::uint32_t own_id() override { return 100; }
    Result<std::optional<std::uint32_t>> parent_of(std::uint32_t) override { return std::optional<std::uint32_t>(); }
    bool case_sensitive_names() override { return true; }
    // Both this and find_program return their input unchanged, so paths stay as the test built
    // them.
    Result<std::string> canonical_path(std::string_view path) override { return std::string(path); }
    Result<std::string> find_program(std::string_view name) override { return std::string(name); }
    std::vector<std::uint32_t> asked;
};

// Only Kind::File entries are ever expected to be removed; the other kinds show that a matching
// name alone decides nothing.
enum class Kind { File, Link, Fifo, Folder };

struct Planted {
    const char* folder;  // beneath the test's folder
    const char* name;
    Kind kind;
    // What the test expects the sweep to have done with the entry.
    bool removed;
};

class Leftovers : public ::testing::Test {
protected:
    // Builds the folders the sweep looks in, plus "outside", which the sweep is never given.
    void SetUp() override {
        for (const char* f : {"root/config", "root/tmp", "root/ipc", "home/.config/app.quarvel.desktop",
                              "home/.config/autostart", "outside"})
            fs::create_directories(dir.path() / f);
        // Links point at this file, so its unchanged text shows that no removal followed a link.
        testing::write_bytes(dir.path() / "outside" / "precious", "the user's");
    }

    // Plants one entry of the given kind; a file gets the text "partial".
    void plant(const fs::path& folder, const std::string& name, Kind kind) {
        const fs::path path = folder / name;
        switch (kind) {
            case Kind::File: testing::write_bytes(path, "partial"); break;
            case Kind::Link: fs::create_symlink(dir.path() / "outside" / "precious", path); break;
            // An ASSERT in a void helper ends only the helper, and the test goes on with the entry
            // missing.
            case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::Folder: fs::create_directory(path); break;
        }
    }

    // Sweeps the root, the app's config folder and the autostart folder, and returns each path it
    // removed.
    std::vector<fs::path> sweep() {
        const auto folders = swept_folders(dir.path() / "root", dir.path() / "home/.config/app.quarvel.desktop",
                                           dir.path() / "home/.config/autostart");
        return remove_leftover_temporaries(folders, processes);
    }

    // symlink_status looks at the entry itself, so a link counts as present whatever its target.
    bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

    testing::TempDir dir{"quarvel-leftovers"};
    Processes processes;
};

TEST_F(Leftovers, OnlyTheProgramsOwnTemporariesOfEndedWritersGo) {
    // Per the cases, a name goes only if it matches one of the program's families in that family's
    // form. restart.flag is per write and keep_awake.json per process, so each in the other form
    // stays, and layout.json.4242.tmp is no temporary of "layout". Writers 4242 and 14678 are no
    // process and 77 has ended, so their files go. Files of 100, 1 and 999 stay.
    const Planted planted[] = {
        // Ours, of writers that have ended (n = 0 and n >= 1 alike).
        {"root/config", "config.json.4242.0.tmp", Kind::File, true},
        {"root/config", "config.json.4242.7.tmp", Kind::File, true},
        {"root/config", "config.json.14678.1.tmp", Kind::File, true},
        {"root/config", "config.json.77.3.tmp", Kind::File, true},  // ended, not yet collected
        {"root/tmp", "app_states.json.4242.2.tmp", Kind::File, true},
        {"root/tmp", "restart.flag.4242.0.tmp", Kind::File, true},
        {"root/tmp", "kelpo_kill.flag.4242.5.tmp", Kind::File, true},
        {"root/tmp", "tray.pid.4242.tmp", Kind::File, true},
        {"root/tmp", "gui.pid.4242.tmp", Kind::File, true},
        {"root/tmp", "quarvel-feedback-report-issue-0.json.4242.tmp", Kind::File, true},
        {"root/ipc", "keep_awake.json.4242.tmp", Kind::File, true},
        {"root/ipc", "issue-report-31337-8812345.json.4242.tmp", Kind::File, true},
        {"home/.config/app.quarvel.desktop", "layout.4242.tmp", Kind::File, true},
        {"home/.config/autostart", "Quarvel.desktop.4242.1.tmp", Kind::File, true},
        // Ours, of a writer that runs or cannot be asked about.
        {"root/config", "config.json.100.0.tmp", Kind::File, false},
        {"root/config", "config.json.1.14678.tmp", Kind::File, false},
        {"root/config", "config.json.999.4.tmp", Kind::File, false},
        {"root/tmp", "tray.pid.100.tmp", Kind::File, false},
        {"root/ipc", "issue-report-31337-8812345.json.100.tmp", Kind::File, false},
        // A record itself is no temporary: the attachments' clear decides on it.
        {"root/ipc", "issue-report-31337-8812345.json", Kind::File, false},
        // The users' and other programs' files, dated names among them.
        {"root/config", "notes.20240115.tmp", Kind::File, false},
        {"root/config", "config.json.20240115.1.tmp", Kind::File, false},
        {"root/config", "config.20240115.tmp", Kind::File, false},
        {"root/tmp", "report.20240115.tmp", Kind::File, false},
        {"root/tmp", "precious.4242.tmp", Kind::File, false},
        {"root/tmp", "restart.flag.4242.tmp", Kind::File, false},
        {"root/ipc", "keep_awake.json.4242.0.tmp", Kind::File, false},
        {"home/.config/app.quarvel.desktop", "my-notes.2023.tmp", Kind::File, false},
        {"home/.config/app.quarvel.desktop", "layout.json.4242.tmp", Kind::File, false},
        {"home/.config/autostart", "other-app.desktop.4242.0.tmp", Kind::File, false},
        {"home/.config/autostart", "backup.4242.tmp", Kind::File, false},
        // The agent's temporaries.
        {"root/tmp", "service_status.json.4242.0.tmp", Kind::File, false},
        {"root/tmp", "4242.json.tmp", Kind::File, false},
        {"root/config", "config.json.4242.tmp", Kind::File, false},
        // Named like ours, but no file of its own.
        {"root/tmp", "gui.pid.4243.tmp", Kind::Link, false},
        {"root/config", "config.json.4243.0.tmp", Kind::Link, false},
        {"root/tmp", "tray.pid.4244.tmp", Kind::Fifo, false},
        {"root/tmp", "restart.flag.4245.0.tmp", Kind::Folder, false},
    };
    for (const auto& p : planted) plant(dir.path() / p.folder, p.name, p.kind);

    auto removed = sweep();
    std::vector<fs::path> expected;
    for (const auto& p : planted)
        if (p.removed) expected.push_back(dir.path() / p.folder / p.name);
    // The sweep's order follows the folders' listing, so both lists are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    // Checks the disk as well as the returned list.
    for (const auto& p : planted)
        EXPECT_EQ(present(dir.path() / p.folder / p.name), !p.removed) << p.folder << "/" << p.name;
    // The links planted under root/tmp and root/config point here, and their target's text must be
    // untouched.
    EXPECT_EQ(testing::read_bytes(dir.path() / "outside" / "precious"), "the user's");
    // Only the first number of a name of ours is ever asked about.
    for (std::uint32_t pid : processes.asked) EXPECT_TRUE(pid == 4242 || pid == 14678 || pid == 77 || pid == 100 || pid == 1 || pid == 999) << pid;
}

// Each swept folder is swapped for a link to "outside", which holds names that would be removed
// from a real folder.
TEST_F(Leftovers, AFolderThatIsALinkIsNotLookedInto) {
    // Each swept folder, a link to a folder outside holding names of ours.
    const fs::path outside = dir.path() / "outside";
    for (const char* name : {"config.json.4242.0.tmp", "tray.pid.4242.tmp", "keep_awake.json.4242.tmp",
                             "layout.4242.tmp", "Quarvel.desktop.4242.0.tmp", "precious.99999.tmp",
                             "report.20240115.tmp"})
        plant(outside, name, Kind::File);
    for (const char* folder : {"root/config", "root/tmp", "root/ipc", "home/.config/app.quarvel.desktop",
                               "home/.config/autostart"}) {
        fs::remove_all(dir.path() / folder);
        fs::create_directory_symlink(outside, dir.path() / folder);
    }
    // Counted before the sweep, so any removal through the links would show.
    const auto before = std::distance(fs::directory_iterator(outside), fs::directory_iterator());

    EXPECT_EQ(sweep(), std::vector<fs::path>{});
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), before);
    // No id was asked about, so the linked folders were passed over before any name in them was
    // matched.
    EXPECT_TRUE(processes.asked.empty());
}

TEST_F(Leftovers, AMissingFolderOrStartupFolderIsPassedOver) {
    // With root gone, the sweep must still go through the app's config folder.
    fs::remove_all(dir.path() / "root");
    plant(dir.path() / "home/.config/app.quarvel.desktop", "layout.4242.tmp", Kind::File);
    // No startup folder is given.
    const auto folders = swept_folders(dir.path() / "root", dir.path() / "home/.config/app.quarvel.desktop", std::nullopt);
    EXPECT_EQ(remove_leftover_temporaries(folders, processes),
              std::vector<fs::path>{dir.path() / "home/.config/app.quarvel.desktop/layout.4242.tmp"});
    // The sweep does not make a missing folder.
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

}  // namespace
}  // namespace quarvel::desktop
