/*
 * Tests for the autostart desktop entry. startup_folder resolves from XDG_CONFIG_HOME or HOME.
 * create_shortcut writes an exact entry, remove_shortcut deletes it, and shortcut_enabled reports
 * it, with the older "Quarvel Tray.desktop" entry counting and being removed on every change. The
 * fixture injects the environment and the program path through StartupEnv, and its environment
 * lambda reads the fixture's vars at call time, so tests change the environment by editing vars. A
 * separate reader of desktop entries, written from the format's rules, parses what was written
 * back, so any program path can be checked to round-trip through Exec and Path.
 */
#include "desktop/src/startup_link.h"

#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- a reader of desktop entries, written from the format's rules ----

// A string value's escapes: \s \n \t \r \\; any other is an error.
std::optional<std::string> unescape_value(std::string_view raw) {
    // Example: "a\sb\\" becomes "a b\"; "a\x" fails.
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // A backslash as the last character has nothing to escape and fails.
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The Exec value's arguments: split at blanks outside double quotes; inside
// them a backslash escapes only '"', '`', '$' and '\'; a reserved character
// outside quotes is an error; "%%" is a literal '%', any other field code an error.
std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
    // A space is handled before this check, so it separates arguments instead of being refused.
    constexpr std::string_view reserved = "\t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> args;
    std::string arg;
    bool in_arg = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == ' ') {
            if (in_arg) args.push_back(std::exchange(arg, {}));
            in_arg = false;
        } else if (c == '"') {
            // Set on entering quotes so that "" still yields an empty argument; a quoted part with
            // no blank around it joins the neighbouring text into one argument.
            in_arg = true;
            for (++i;; ++i) {
                // An unclosed quote, or a backslash at the very end inside one, fails.
                if (i == exec.size()) return std::nullopt;
                if (exec[i] == '"') break;
                if (exec[i] == '\\') {
                    if (++i == exec.size()) return std::nullopt;
                    if (std::string_view("\"`$\\").find(exec[i]) == std::string_view::npos) return std::nullopt;
                }
                arg += exec[i];
            }
        } else if (reserved.find(c) != std::string_view::npos) {
            return std::nullopt;
        } else {
            in_arg = true;
            arg += c;
        }
    }
    if (in_arg) args.push_back(arg);
    // Field codes are checked after splitting, in quoted and unquoted text alike: "100%%" becomes
    // "100%", while "%f" or a trailing "%" fails.
    for (auto& a : args) {
        std::string out;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i] == '%') {
                if (i + 1 == a.size() || a[i + 1] != '%') return std::nullopt;
                ++i;
            }
            out += a[i];
        }
        a = out;
    }
    return args;
}

struct Entry {
    std::vector<std::string> lines;
    std::map<std::string, std::string> values;  // unescaped
};

// The entry's lines and values; fails the test on a line that is not the
// group header or a key=value pair with a valid value.
Entry read_entry(const std::string& bytes) {
    Entry entry;
    EXPECT_TRUE(bytes.ends_with('\n'));
    std::size_t start = 0;
    // Only text ended by a newline becomes a line, so a trailing piece without one would be
    // dropped; the ends_with check above catches that.
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        entry.lines.push_back(bytes.substr(start, end - start));
    }
    for (std::size_t i = 0; i < entry.lines.size(); ++i) {
        const std::string& line = entry.lines[i];
        if (i == 0) {
            EXPECT_EQ(line, "[Desktop Entry]");
            continue;
        }
        const auto eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        // Skipping a line without '=' keeps the value parsing off npos after the failure is
        // recorded.
        if (eq == std::string::npos) continue;
        auto value = unescape_value(std::string_view(line).substr(eq + 1));
        EXPECT_TRUE(value) << line;
        // A repeated key fails the test; value_or stores an invalid value as empty once it has
        // already failed.
        EXPECT_FALSE(entry.values.contains(line.substr(0, eq))) << line;
        entry.values[line.substr(0, eq)] = value.value_or("");
    }
    return entry;
}

// ---- the fixture: a home with an autostart folder and an injected program ----

class StartupLink : public ::testing::Test {
protected:
    fs::path config() const { return home.path() / "config"; }
    fs::path autostart() const { return config() / "autostart"; }
    fs::path entry_path() const { return autostart() / "Quarvel.desktop"; }
    fs::path legacy_path() const { return autostart() / "Quarvel Tray.desktop"; }

    // env captures this, so it reads vars when called, not when made; exe returns the given
    // program by value.
    StartupEnv env_for(fs::path program) {
        StartupEnv env;
        env.env = [this](const char* name) -> std::optional<std::string> {
            if (auto it = vars.find(name); it != vars.end()) return it->second;
            return std::nullopt;
        };
        env.exe = [program]() -> Result<fs::path> { return program; };
        return env;
    }

    std::vector<std::string> autostart_files() const {
        std::vector<std::string> names;
        // directory_iterator's order is unspecified, so names are sorted before comparison.
        for (const auto& e : fs::directory_iterator(autostart())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir home{"quarvel-startup"};
    // Declared after home, which config() needs, so home is initialised first; HOME points nowhere
    // so only XDG_CONFIG_HOME can place the folder.
    std::map<std::string, std::string> vars{{"XDG_CONFIG_HOME", config().string()}, {"HOME", "/nonexistent"}};
    StartupEnv env = env_for("/opt/quarvel/quarvel-desktop");
};

TEST_F(StartupLink, FolderFollowsTheConfigHome) {
    struct Case {
        std::string name;
        std::optional<std::string> config_home;
        std::optional<std::string> home_dir;
        std::optional<fs::path> expected;  // none: an error
    };
    // A config home is used only when absolute and non-empty, else HOME/.config; without an
    // absolute HOME there is no folder.
    const std::vector<Case> cases = {
        {"config home", "/x/config", "/home/u", fs::path("/x/config/autostart")},
        {"relative config home is ignored", "rel/config", "/home/u", fs::path("/home/u/.config/autostart")},
        {"empty config home", "", "/home/u", fs::path("/home/u/.config/autostart")},
        {"no config home", std::nullopt, "/home/u", fs::path("/home/u/.config/autostart")},
        {"no home", std::nullopt, std::nullopt, std::nullopt},
        {"relative home", std::nullopt, "home/u", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vars.clear();
        if (c.config_home) vars["XDG_CONFIG_HOME"] = *c.config_home;
        if (c.home_dir) vars["HOME"] = *c.home_dir;
        auto folder = startup_folder(env_for("/p").env);
        ASSERT_EQ(folder.ok(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*folder, *c.expected);
        } else {
            EXPECT_EQ(folder.error().text, "no startup folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
        }
    }
}

// Exec quotes the program only when needed (the second path has a space), Path is the program's
// folder, and a plain creation logs nothing.
TEST_F(StartupLink, WritesTheEntryExactly) {
    LogCapture log;
    auto created = create_shortcut(env);
    ASSERT_TRUE(created.ok()) << created.error().text;
    EXPECT_EQ(*created, entry_path());
    EXPECT_EQ(testing::read_bytes(entry_path()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=quarvel\n"
              "Comment=quarvel\n"
              "Exec=/opt/quarvel/quarvel-desktop --tray\n"
              "Path=/opt/quarvel\n"
              "X-Quarvel-AppId=app.quarvel.desktop\n");
    EXPECT_THAT(autostart_files(), ElementsAre("Quarvel.desktop"));
    EXPECT_TRUE(shortcut_enabled(env));
    EXPECT_THAT(log.lines(), IsEmpty());

    // A second creation replaces the entry with the new program's.
    auto again = create_shortcut(env_for("/usr/lib/Quarvel App/quarvel-desktop"));
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(testing::read_bytes(entry_path()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=quarvel\n"
              "Comment=quarvel\n"
              "Exec=\"/usr/lib/Quarvel App/quarvel-desktop\" --tray\n"
              "Path=/usr/lib/Quarvel App\n"
              "X-Quarvel-AppId=app.quarvel.desktop\n");
    EXPECT_THAT(autostart_files(), ElementsAre("Quarvel.desktop"));
}

// Seven lines and six keys per entry mean no character in the path, newlines included, added a
// line; Path and Exec must parse back to the exact folder and program.
TEST_F(StartupLink, AnyProgramPathSurvivesTheExecRules) {
    const std::vector<std::string> folders = {
        "/opt/Quarvel App",
        "/opt/100% sure",
        "/opt/say \"hi\"",
        "/opt/$HOME and `cmd` and 'q'",
        "/opt/line\nfeed\r\nX-Injected=1",
        "/opt/back\\slash\\",
        "/opt/tab\there;&|<>*?#()~",
        "/opt/trailing blank ",
        "/opt/%f %u",
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        const fs::path program = fs::path(folder) / "quarvel desktop";
        auto created = create_shortcut(env_for(program));
        ASSERT_TRUE(created.ok()) << created.error().text;

        const Entry entry = read_entry(testing::read_bytes(entry_path()));
        EXPECT_EQ(entry.lines.size(), 7u);
        EXPECT_EQ(entry.values.size(), 6u);
        EXPECT_EQ(entry.values.at("Path"), folder);
        EXPECT_EQ(entry.values.at("X-Quarvel-AppId"), "app.quarvel.desktop");
        const auto argv = exec_arguments(entry.values.at("Exec"));
        ASSERT_TRUE(argv) << entry.values.at("Exec");
        EXPECT_THAT(*argv, ElementsAre(program.string(), "--tray"));
    }
}

TEST_F(StartupLink, RefusesAProgramPathThatIsNotText) {
    // The 0xFF byte makes the path invalid UTF-8; creation fails before anything is written.
    auto created = create_shortcut(env_for("/opt/qu\xFF" "arvel/quarvel-desktop"));
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text, "this exe's path is not valid utf-8: /opt/qu\xEF\xBF\xBD" "arvel/quarvel-desktop");
    EXPECT_FALSE(fs::exists(entry_path()));
}

// Log lines read as level|target|message. The legacy entry alone makes the shortcut enabled, and
// both creating and removing delete it and log that.
TEST_F(StartupLink, LegacyEntryCountsAndGoesWithEveryChange) {
    fs::create_directories(autostart());
    const std::string legacy_log =
        "info|quarvel_desktop_lib::startup_link|removed the legacy startup shortcut " + legacy_path().string();

    testing::write_bytes(legacy_path(), "old");
    EXPECT_TRUE(shortcut_enabled(env));
    {
        LogCapture log;
        ASSERT_TRUE(create_shortcut(env).ok());
        EXPECT_THAT(log.lines(), ElementsAre(legacy_log));
        EXPECT_THAT(autostart_files(), ElementsAre("Quarvel.desktop"));
    }

    // Only the former entry left: removing succeeds and disables.
    fs::remove(entry_path());
    testing::write_bytes(legacy_path(), "old");
    {
        LogCapture log;
        ASSERT_TRUE(remove_shortcut(env).ok());
        EXPECT_THAT(log.lines(), ElementsAre(legacy_log));
        EXPECT_FALSE(shortcut_enabled(env));
        EXPECT_THAT(autostart_files(), IsEmpty());
    }

    // Neither there: success without a word.
    {
        LogCapture log;
        ASSERT_TRUE(remove_shortcut(env).ok());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

// A folder at the entry's name never counts as enabled; creating fails on it yet keeps the legacy
// entry, while removing fails on it yet still deletes the legacy entry.
TEST_F(StartupLink, AFolderNamedLikeTheEntryIsNeverTakenForIt) {
    fs::create_directories(entry_path());
    testing::write_bytes(legacy_path(), "old");
    EXPECT_TRUE(shortcut_enabled(env));  // the legacy entry still counts
    fs::remove(legacy_path());
    EXPECT_FALSE(shortcut_enabled(env));

    testing::write_bytes(legacy_path(), "old");
    auto created = create_shortcut(env);
    ASSERT_FALSE(created.ok());
    EXPECT_THAT(created.error().text, ::testing::StartsWith("could not write " + entry_path().string() + ": "));
    EXPECT_TRUE(fs::exists(legacy_path()));  // a failed creation keeps the former entry

    LogCapture log;
    auto removed = remove_shortcut(env);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text, "could not remove " + entry_path().string() + ": Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(entry_path()));
    EXPECT_FALSE(fs::exists(legacy_path()));  // removed whatever the entry gave
    EXPECT_THAT(log.lines(), ElementsAre("info|quarvel_desktop_lib::startup_link|removed the legacy startup shortcut " +
                                         legacy_path().string()));
}

// A link planted at the entry's name must be replaced, not written through: the outside file keeps
// its bytes and only the entry itself remains in the folder.
TEST_F(StartupLink, WritesThroughNoPlantedLinkAndLeavesNoTemporaryFile) {
    fs::create_directories(autostart());
    const fs::path outside = home.path() / "outside.txt";
    testing::write_bytes(outside, "keep");
    fs::create_symlink(outside, entry_path());

    ASSERT_TRUE(create_shortcut(env).ok());
    EXPECT_EQ(testing::read_bytes(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(entry_path()));
    EXPECT_THAT(testing::read_bytes(entry_path()), ::testing::StartsWith("[Desktop Entry]\n"));
    EXPECT_THAT(autostart_files(), ElementsAre("Quarvel.desktop"));
}

TEST_F(StartupLink, CreatesAMissingAutostartFolder) {
    ASSERT_FALSE(fs::exists(config()));
    auto created = create_shortcut(env);
    ASSERT_TRUE(created.ok()) << created.error().text;
    EXPECT_TRUE(fs::is_regular_file(entry_path()));
}

// With vars cleared the folder cannot be resolved: shortcut_enabled logs a warning and says no,
// creating and removing return the folder error, and the legacy entry stays.
TEST_F(StartupLink, FailuresToResolveAreReportedAndTouchNothing) {
    fs::create_directories(autostart());
    testing::write_bytes(legacy_path(), "old");
    const std::string folder_error = "no startup folder: neither XDG_CONFIG_HOME nor HOME is an absolute path";

    vars.clear();
    {
        LogCapture log;
        EXPECT_FALSE(shortcut_enabled(env));
        EXPECT_THAT(log.lines(),
                    ElementsAre("warning|quarvel_desktop_lib::startup_link|could not locate the startup folder: " +
                                folder_error));
    }
    auto created = create_shortcut(env);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().text, folder_error);
    auto removed = remove_shortcut(env);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().text, folder_error);
    EXPECT_TRUE(fs::exists(legacy_path()));

    // The program's path cannot be found: nothing is written, the former entry stays.
    vars = {{"XDG_CONFIG_HOME", config().string()}};
    // The copy still reads vars through the fixture, so only exe differs; its error is returned as
    // is and the legacy entry is left alone.
    StartupEnv lost = env;
    lost.exe = []() -> Result<fs::path> { return Error::reason("could not locate this exe: gone"); };
    auto failed = create_shortcut(lost);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text, "could not locate this exe: gone");
    EXPECT_THAT(autostart_files(), ElementsAre("Quarvel Tray.desktop"));
}

TEST(RunningExePath, IsThisProgram) {
    auto exe = running_exe_path();
    ASSERT_TRUE(exe.ok()) << exe.error().text;
    EXPECT_TRUE(exe->is_absolute());
    // Compared by file identity, so a link or different spelling of the same file still matches.
    EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace quarvel::desktop
