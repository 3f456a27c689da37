// The data root, path keys and the confinement of page-named paths.
#include "core/files.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quarvel::core {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::TempDir;

// ---- data root ----

TEST(DataRoot, FollowsTheEnvironmentInOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // The cases trace the order: a non-empty QUARVEL_DATA_ROOT is returned exactly as given,
    // trailing slash and spaces included; an empty one falls through to PROGRAMDATA with Quarvel
    // appended, where "/pd/" and "/pd" both give "/pd/Quarvel"; with both empty or absent the
    // fixed /var/lib/quarvel is used.
    const std::vector<Case> cases = {
        {{{"QUARVEL_DATA_ROOT", "/srv/agent/"}, {"PROGRAMDATA", "/pd"}}, "/srv/agent/"},
        {{{"QUARVEL_DATA_ROOT", "  relative "}}, "  relative "},
        {{{"QUARVEL_DATA_ROOT", ""}, {"PROGRAMDATA", "/pd"}}, "/pd/Quarvel"},
        {{{"PROGRAMDATA", "/pd/"}}, "/pd/Quarvel"},
        {{{"QUARVEL_DATA_ROOT", ""}, {"PROGRAMDATA", ""}}, "/var/lib/quarvel"},
        {{}, "/var/lib/quarvel"},
    };
    for (const auto& c : cases) {
        // Names missing from the case's map answer nullopt, which the cases show data_root treats
        // the same as a present but empty value.
        const EnvReader env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // Comparing native() text checks the exact spelling, so the kept trailing slash and
        // surrounding spaces count.
        EXPECT_EQ(data_root(env).native(), c.expected);
    }
}

TEST(DataRoot, ReadsTheProcessEnvironmentOnEveryCall) {
    // The real variable is saved so the environment can be put back as it was for the tests that
    // run after this one.
    const char* saved = std::getenv("QUARVEL_DATA_ROOT");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("QUARVEL_DATA_ROOT", "/first", 1);
    // Two values seen by two calls show that data_root reads the environment on each call rather
    // than keeping its first answer.
    EXPECT_EQ(data_root(), fs::path("/first"));
    ::setenv("QUARVEL_DATA_ROOT", "/second", 1);
    EXPECT_EQ(data_root(), fs::path("/second"));
    // Unset again if it was unset before, rather than leaving an empty value behind.
    if (restore) {
        ::setenv("QUARVEL_DATA_ROOT", restore->c_str(), 1);
    } else {
        ::unsetenv("QUARVEL_DATA_ROOT");
    }
}

// ---- path keys and confinement ----

TEST(PathKey, DropsTrailingSeparatorsAndKeepsCase) {
    // Every trailing separator goes, however many there are, while letter case stays, so keys for
    // differently cased paths differ.
    EXPECT_EQ(path_key("/var/lib/Quarvel//"), "/var/lib/Quarvel");
    EXPECT_EQ(path_key("/"), "");
    EXPECT_EQ(path_key("tmp/app_states.json"), "tmp/app_states.json");
    // A byte that is not valid UTF-8 is replaced by the fixed three-byte sequence shown, rather
    // than kept or rejected.
    EXPECT_EQ(path_key(fs::path("/data/\xff.json")), "/data/\xEF\xBF\xBD.json");
}

// Lays out a temporary tree: the root with a config folder, two sibling folders outside it, and
// three links inside it, one to outside, one dangling into outside and one relative to config.
class ConfinePath : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "Quarvel";
        fs::create_directories(root / "config");
        fs::create_directories(dir.path() / "outside");
        // Its name starts with the root's name as plain text, so only a comparison by whole path
        // components keeps it out.
        fs::create_directories(dir.path() / "QuarvelBackup");
        fs::create_directory_symlink(dir.path() / "outside", root / "escape");
        // The target does not exist, yet the case below still expects a refusal, so a link is
        // judged by where it points, not by whether that place exists.
        fs::create_symlink(dir.path() / "outside" / "not-yet", root / "dangling");
        fs::create_directory_symlink("config", root / "alias");
    }

    TempDir dir;
    fs::path root;
};

TEST_F(ConfinePath, ResolvesOrRefusesPageTexts) {
    const std::string r = root.string();
    const std::string base = dir.path().string();
    // Differs from the root only in letter case; the cases expect it refused, so the comparison is
    // case-sensitive.
    std::string upper_root = base + "/QUARVEL";
    struct Case {
        std::string text;
        std::string expected;  // the resolved path, or "!" and the error text
    };
    // Blank text is refused as empty; surrounding whitespace is trimmed, backslashes become
    // slashes, and "." parts and repeated or trailing separators drop out. Any ".." part is
    // refused, even in an absolute path under the root, and that message quotes the trimmed text
    // as given; other refusals quote the normalised path, so "\etc\passwd" is reported as
    // "/etc/passwd", and relative text through a link is reported joined to the root.
    const std::vector<Case> cases = {
        {"", "!path is empty"},
        {"   ", "!path is empty"},
        {"\t\xE3\x80\x80\xC2\xA0\r\n", "!path is empty"},
        {"config/config.json", r + "/config/config.json"},
        {"./config/config.json", r + "/config/config.json"},
        {"  tmp/app_states.json  ", r + "/tmp/app_states.json"},
        {"config\\config.json", r + "/config/config.json"},
        {"config//./x///", r + "/config/x"},
        {"logs/../config", "!path must not contain '..': logs/../config"},
        {"  ..\\x  ", "!path must not contain '..': ..\\x"},
        {"..", "!path must not contain '..': .."},
        {r + "/x/../config", "!path must not contain '..': " + r + "/x/../config"},
        {r, r},
        {r + "/", r},
        {r + "/config/config.json", r + "/config/config.json"},
        {"/etc/passwd", "!path escapes the quarvel data directory: /etc/passwd"},
        {"\\etc\\passwd", "!path escapes the quarvel data directory: /etc/passwd"},
        {base + "/QuarvelBackup/x", "!path escapes the quarvel data directory: " + base + "/QuarvelBackup/x"},
        {upper_root + "/config", "!path escapes the quarvel data directory: " + upper_root + "/config"},
        {"escape", "!path escapes the quarvel data directory: " + r + "/escape"},
        {"escape/secret.json", "!path escapes the quarvel data directory: " + r + "/escape/secret.json"},
        {"dangling/x.json", "!path escapes the quarvel data directory: " + r + "/dangling/x.json"},
        {"alias/config.json", r + "/alias/config.json"},
    };
    for (const auto& c : cases) {
        const auto result = confine_path(root, c.text);
        if (c.expected.starts_with("!")) {
            ASSERT_FALSE(result.ok()) << "'" << c.text << "' was accepted";
            EXPECT_EQ(result.error().text, c.expected.substr(1)) << c.text;
        } else {
            // The streamed message is built only when the assertion fails, so error() is read only
            // from a failed result.
            ASSERT_TRUE(result.ok()) << "'" << c.text << "': " << result.error().text;
            EXPECT_EQ(result->native(), c.expected) << c.text;
        }
    }
}

TEST_F(ConfinePath, RootWithTrailingSlashStillContainsItsFiles) {
    const fs::path slashed = root.string() + "/";
    EXPECT_EQ(*(confine_path(slashed, "config/config.json")),
              fs::path(root.string() + "/config/config.json"));
    // Text equal to the root, spelled without the slash, still counts as inside and comes back as
    // the root itself.
    EXPECT_EQ(*(confine_path(slashed, root.string())), root);
}

TEST_F(ConfinePath, RootThatIsALinkContainsWhatItLeadsTo) {
    const fs::path link = dir.path() / "root-link";
    fs::create_directory_symlink(root, link);
    // The result keeps the link's spelling rather than the folder it resolves to, while a link
    // beneath it that leads out is still refused.
    EXPECT_EQ(*(confine_path(link, "config/config.json")),
              link / "config" / "config.json");
    EXPECT_EQ(confine_path(link, "escape/x").error().text,
              "path escapes the quarvel data directory: " + (link / "escape" / "x").string());
}

TEST_F(ConfinePath, RootWithDotDotContainsNothing) {
    const fs::path odd = root / ".." / "Quarvel";
    // The ".." in the root alone is enough to refuse relative text, yet the message quotes only
    // the caller's text.
    EXPECT_EQ(confine_path(odd, "config/config.json").error().text,
              "path must not contain '..': config/config.json");
    // An absolute path under the very same folder is not counted as inside the ".." spelling of
    // it.
    EXPECT_EQ(confine_path(odd, (root / "config").string()).error().text,
              "path escapes the quarvel data directory: " + (root / "config").string());
}

TEST_F(ConfinePath, DriveLetterFormsAlwaysEscape) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Drive-letter text is not absolute here, yet every form is refused as escaping; the messages
    // show backslashes turned into slashes and doubled separators collapsed, while the ".." check
    // comes first and quotes the text unchanged.
    const std::vector<Case> cases = {
        {"C:\\Windows\\win.ini", "path escapes the quarvel data directory: C:/Windows/win.ini"},
        {"\\Windows", "path escapes the quarvel data directory: /Windows"},
        {"D:file", "path escapes the quarvel data directory: D:file"},
        {"d:/Agent//config.json", "path escapes the quarvel data directory: d:/Agent/config.json"},
        {"Z:", "path escapes the quarvel data directory: Z:"},
        {"C:\\x\\..\\y", "path must not contain '..': C:\\x\\..\\y"},
    };
    for (const auto& c : cases) {
        const auto result = confine_path(root, c.text);
        ASSERT_FALSE(result.ok()) << c.text << " was accepted";
        EXPECT_EQ(result.error().text, c.error);
    }
}

TEST_F(ConfinePath, NamesWhatLiesBeneathTheRoot) {
    const auto file = confine(root, " config\\config.json ");
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_EQ(file->root, root);
    EXPECT_EQ(file->relative, fs::path("config/config.json"));
    EXPECT_EQ(file->full, root / "config" / "config.json");

    // The trailing slash on the root and "./" on the text both drop out, so the root itself has an
    // empty relative part.
    const auto itself = confine(root.string() + "/", root.string() + "/./");
    ASSERT_TRUE(itself.ok()) << itself.error().text;
    EXPECT_EQ(itself->relative, fs::path());
    EXPECT_EQ(itself->full, root);
}

TEST(WriteBeneathRoot, APlantedLinkLeadsNoWriteOutOfTheRoot) {
    TempDir dir;
    const fs::path root = dir.path() / "Quarvel";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    // tmp is a link to outside, so every write aimed into tmp must fail and leave outside empty.
    fs::create_directory_symlink(outside, root / "tmp");
    for (const char* name : {"restart.flag", "kelpo_kill.flag", "quarvel-feedback-report-issue-1.json"}) {
        SCOPED_TRACE(name);
        auto written = write_beneath_root(root, fs::path("tmp") / name, "x", {.temp_name = std::string(name) + ".tmp"});
        EXPECT_FALSE(written.ok());
    }
    EXPECT_TRUE(fs::is_empty(outside));

    // Without the link the folder is made and the file written.
    fs::remove(root / "tmp");
    // Here the missing tmp folder is made first, unlike write_json_file, which refuses a target
    // whose folder does not exist.
    ASSERT_TRUE(write_beneath_root(root, "tmp/restart.flag", "x", {.temp_name = "restart.flag.tmp"}).ok());
    EXPECT_TRUE(fs::is_regular_file(root / "tmp" / "restart.flag"));
}

}  // namespace
}  // namespace quarvel::core
