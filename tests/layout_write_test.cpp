// layout.json: its records, reading it, rewriting it key by key, and the
// getters and setters over it. The writer never writes through what lies at
// its temporary name.
#include "desktop/src/layout_file.h"
#include "tests/fakes/layout_fixture.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using quarvel::testing::read_bytes;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using nlohmann::ordered_json;
using quarvel::testing::LogCapture;
using quarvel::testing::names_in;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
// Builds an expected log line from a level and a message, for comparing whole lines in the failed
// window-layout save below.
constexpr auto line = &quarvel::testing::layout_log_line;
// The log target that every layout warning carries, used to build the "warning|target|message"
// prefix the reading tests match.
constexpr const char* kTarget = quarvel::testing::kLayoutLogTarget;


// A symbolic link is planted at the temporary name before the first save, pointing at a file
// outside the folder. The save must still succeed, leave that file's bytes unchanged, and write
// layout.json itself.
TEST(LayoutWrite, APlantedLinkAtTheTemporaryNameIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path folder = dir.path() / "app.quarvel.desktop";
    fs::create_directories(folder);
    write_bytes(dir.path() / "victim", "precious");
    // The link is named layout.<pid>.tmp from this process's id, the temporary name this test
    // expects the writer to use.
    fs::create_symlink(dir.path() / "victim", folder / fmt::format("layout.{}.tmp", ::getpid()));

    LayoutState state(folder / "layout.json", {});
    EXPECT_EQ(save_sidebar_collapsed(state, true).value(), true);
    EXPECT_EQ(read_bytes(dir.path() / "victim"), "precious");
    // The file is pretty-printed with two-space indentation and has no trailing newline. A fresh
    // file holds only the one section that was set.
    EXPECT_EQ(read_bytes(folder / "layout.json"), "{\n  \"sidebar\": {\n    \"collapsed\": true\n  }\n}");
    std::vector<std::string> names;
    // Only layout.json is left afterwards, so the planted link did not survive beside it.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_THAT(names, ::testing::ElementsAre("layout.json"));
}

// ---- records ----

TEST(WindowLayoutRecord, DecodesObjectsAndArraysAndRefusesTheRest) {
    // An expected value of nullopt means the input is refused outright, not decoded to a default.
    struct Case {
        const char* json;
        std::optional<WindowLayout> expected;
    };
    // Objects need numeric width and height in any key order, and extra keys are ignored.
    // maximized is optional but must be a bool when present, so null and 1 are refused. Arrays
    // must hold two or three elements, with a bool third. A string is refused.
    const std::vector<Case> cases = {
        {R"({"width": 1280, "height": 800.5, "maximized": true})", WindowLayout{1280, 800.5, true}},
        {R"({"height": 800, "width": 1280})", WindowLayout{1280, 800, false}},
        {R"({"width": 1280, "height": 800, "extra": [1]})", WindowLayout{1280, 800, false}},
        {R"([1280, 800])", WindowLayout{1280, 800, false}},
        {R"([1280, 800, true])", WindowLayout{1280, 800, true}},
        {R"({"width": 1280})", std::nullopt},
        {R"({"width": "1280", "height": 800})", std::nullopt},
        {R"({"width": 1280, "height": 800, "maximized": null})", std::nullopt},
        {R"({"width": 1280, "height": 800, "maximized": 1})", std::nullopt},
        {R"([1280])", std::nullopt},
        {R"([1280, 800, true, 1])", std::nullopt},
        {R"([1280, 800, "yes"])", std::nullopt},
        {R"("1280x800")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_window_layout(ordered_json::parse(c.json)), c.expected) << c.json;
    // Encoding writes the fields in the order width, height, maximized, and writes numbers as
    // floats, so 1280 becomes 1280.0.
    EXPECT_EQ(encode_window_layout({1280, 800, true}).dump(), R"({"width":1280.0,"height":800.0,"maximized":true})");
}

// Only the three lowercase texts decode. A different case, a leading space, an empty string, a
// number or null all give nullopt.
TEST(ThemeChoiceRecord, DecodesOnlyTheExactTexts) {
    EXPECT_EQ(decode_theme_choice("system"), ThemeChoice::System);
    EXPECT_EQ(decode_theme_choice("dark"), ThemeChoice::Dark);
    EXPECT_EQ(decode_theme_choice("light"), ThemeChoice::Light);
    for (const ordered_json& refused : {ordered_json("Dark"), ordered_json("LIGHT"), ordered_json(" dark"),
                                        ordered_json(""), ordered_json(1), ordered_json(nullptr)})
        EXPECT_EQ(decode_theme_choice(refused), std::nullopt) << refused.dump();
}

// The width is first clamped to 200..400 and then rounded half away from zero. 199.4 and -5 clamp
// to 200, 400.2 and 1000 clamp to 400, 250.5 becomes 251 and 250.49 becomes 250. NaN and both
// infinities fall back to 288.
TEST(SidebarWidthRule, ClampsThenRoundsHalvesAwayFromZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, double>> cases = {
        {199.4, 200}, {250.5, 251}, {250.49, 250}, {400.2, 400}, {1000, 400}, {-5, 200}, {288, 288},
        {std::nan(""), 288}, {inf, 288}, {-inf, 288},
    };
    for (auto [given, expected] : cases) EXPECT_EQ(sidebar_width_rule(given), expected) << given;
}

// ---- layout.json reading ----

TEST(ReadLayoutFile, UnusableFilesReadAsAnEmptyObjectWithOneWarning) {
    // Each case writes its bytes to the same path and expects an empty object plus exactly one
    // warning. Only the start of the warning is compared, because parser wording may follow it.
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    struct Case {
        const char* name;
        std::string bytes;
        std::string warning;  // empty: no log line
    };
    const std::string shown = path.string();
    const std::vector<Case> cases = {
        {"array", "[1, 2]", shown + " is not a json object — ignoring it"},
        {"bare text", "\"dark\"", shown + " is not a json object — ignoring it"},
        {"syntax error", "{\"sidebar\": ", "ignoring " + shown + ": "},
        {"empty", "", "ignoring " + shown + ": "},
        {"invalid utf-8", "{\"a\": \"\xff\"}", "could not read " + shown + ": stream did not contain valid UTF-8"},
        {"deep nesting", "{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}",
         "ignoring " + shown + ": nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        write_bytes(path, c.bytes);
        // The capture is created inside the loop, so each case counts only its own log lines.
        LogCapture log;
        EXPECT_EQ(read_layout_file(path), ordered_json::object()) << c.name;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_THAT(lines[0], ::testing::StartsWith("warning|" + std::string(kTarget) + "|" + c.warning)) << c.name;
    }

    // Missing: silent. A folder in its place: a warning.
    fs::remove(path);
    {
        LogCapture log;
        EXPECT_EQ(read_layout_file(path), ordered_json::object());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
    // A directory at the file's path is a read failure and warns, unlike a missing file.
    fs::create_directory(path);
    {
        LogCapture log;
        EXPECT_EQ(read_layout_file(path), ordered_json::object());
        EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith("warning|" + std::string(kTarget) + "|could not read " + shown + ": ")));
    }
}

TEST(ReadLayoutFile, SkipsRepeatedByteOrderMarksAndKeepsKeyOrder) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    // Zero, one and three leading byte order marks are all skipped. The dump keeps source key
    // order at both levels: zeta before alpha, and b before a.
    for (std::string bom : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
        write_bytes(path, bom + R"({"zeta": 1, "alpha": {"b": 2, "a": 3}})");
        EXPECT_EQ(read_layout_file(path).dump(), R"({"zeta":1,"alpha":{"b":2,"a":3}})");
    }
}

// The reported sections are returned sorted. sidebar is reported for a repeat inside its nested
// object. "again", which appears twice and whose first copy repeats "a", is not reported.
TEST(ReadLayoutFile, NotesSectionsThatRepeatAKey) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, R"({"window": {"width": 900, "width": 1280, "height": 800},
                          "sidebar": {"width": 250, "nested": {"x": 1, "x": 2}},
                          "detail": {"howToRun": true},
                          "appearance": {"theme": "dark", "theme": "light"},
                          "again": {"a": 1, "a": 2}, "again": {"a": 1}})");
    RepeatedKeys repeated;
    const ordered_json root = read_layout_file(path, &repeated);
    EXPECT_THAT(repeated, ElementsAre("appearance", "sidebar", "window"));
    EXPECT_EQ(root["appearance"]["theme"], "light");  // the last value, as the parser keeps it
}

// ---- layout.json writing ----

TEST(LayoutFileWrites, KeepUnknownSectionsAndKeyOrderAndWriteFloats) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, "\xEF\xBB\xBF"
                      R"({"zeta": {"b": 1, "a": [1, 2.5]}, "window": {"width": 1, "extra": true},)"
                      R"( "sidebar": {"collapsed": true, "extra": null}, "alpha": "x"})");
    // The window layout given here is what save_window_layout writes later.
    LayoutState state(path, WindowLayout{1280.5, 800, true});

    // 250.5 rounds to 251, which the file holds as 251.0.
    EXPECT_EQ(save_sidebar_width(state, 250.5).value(), 251);
    EXPECT_EQ(save_detail_section(state, "howToRun", true).value(), true);
    // The window section is replaced whole, so its old width and "extra" are gone. sidebar keeps
    // collapsed and extra and gains width at its end. The new detail section is appended after
    // alpha, and the BOM is not written back.
    save_window_layout(state);

    EXPECT_EQ(read_bytes(path), R"({
  "zeta": {
    "b": 1,
    "a": [
      1,
      2.5
    ]
  },
  "window": {
    "width": 1280.5,
    "height": 800.0,
    "maximized": true
  },
  "sidebar": {
    "collapsed": true,
    "extra": null,
    "width": 251.0
  },
  "alpha": "x",
  "detail": {
    "howToRun": true
  }
})");
    EXPECT_THAT(names_in(dir.path()), ElementsAre("layout.json"));  // no temporary file left
}

// A section holding a non-object, such as 5 or an array, becomes an object at the same position,
// and the unrelated key z stays last.
TEST(LayoutFileWrites, ANonObjectSectionIsReplacedInPlace) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, R"({"sidebar": 5, "appearance": ["dark"], "z": 1})");
    LayoutState state(path, {});
    EXPECT_TRUE(save_sidebar_collapsed(state, true).ok());
    EXPECT_TRUE(save_appearance_theme(state, ThemeChoice::Light).ok());
    EXPECT_EQ(read_layout_file(path).dump(), R"({"sidebar":{"collapsed":true},"appearance":{"theme":"light"},"z":1})");
}

// Missing parent folders, two levels of them here, are created on the first write.
TEST(LayoutFileWrites, FirstWriteCreatesTheFolderAndOneSection) {
    TempDir dir;
    const fs::path path = dir.path() / "config" / "app.quarvel.desktop" / "layout.json";
    LayoutState state(path, {});
    EXPECT_EQ(save_sidebar_collapsed(state, true).value(), true);
    EXPECT_EQ(read_bytes(path), "{\n  \"sidebar\": {\n    \"collapsed\": true\n  }\n}");
}

// A top-level array reads as an empty object, so the rewritten file holds only the section just
// set.
TEST(LayoutFileWrites, AnUnreadableFileIsReplacedByWhatWasWritten) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, "[\"not\", \"an object\"]");
    LayoutState state(path, {});
    EXPECT_TRUE(save_detail_section(state, "whenToRun", false).ok());
    EXPECT_EQ(read_layout_file(path).dump(), R"({"detail":{"whenToRun":false}})");
}

// The final rename over a non-empty directory fails. The error carries the setter's prefix and the
// OS error code, the directory survives, and no temporary file is left beside it.
TEST(LayoutFileWrites, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    // The target is a folder with content: the rename over it fails.
    const fs::path blocked = dir.path() / "blocked" / "layout.json";
    fs::create_directories(blocked / "inside");
    LayoutState state(blocked, {});
    auto saved = save_sidebar_width(state, 300);
    ASSERT_TRUE(!saved.ok());
    EXPECT_THAT(saved.error().text, ::testing::StartsWith("could not save the sidebar width: "));
    EXPECT_THAT(saved.error().text, HasSubstr("(os error "));
    EXPECT_THAT(names_in(dir.path() / "blocked"), ElementsAre("layout.json"));
    EXPECT_TRUE(fs::is_directory(blocked));

    // The folder cannot be made: a file stands where it should be.
    write_bytes(dir.path() / "file", "x");
    // A regular file stands where the folder should be, so every setter fails, each with its own
    // prefix, and that file keeps its contents.
    LayoutState no_folder(dir.path() / "file" / "layout.json", {});
    struct Setter {
        const char* prefix;
        std::function<std::optional<std::string>()> run;
    };
    // Turns a result into its error text, or nullopt when the save succeeded.
    const auto error_of = [](auto saved) -> std::optional<std::string> {
        if (!saved) return saved.error().text;
        return std::nullopt;
    };
    const std::vector<Setter> setters = {
        {"could not save the appearance: ", [&] { return error_of(save_appearance_theme(no_folder, ThemeChoice::Dark)); }},
        {"could not save the section state: ", [&] { return error_of(save_detail_section(no_folder, "whatToRun", false)); }},
        {"could not save the sidebar width: ", [&] { return error_of(save_sidebar_width(no_folder, 250)); }},
        {"could not save the sidebar state: ", [&] { return error_of(save_sidebar_collapsed(no_folder, true)); }},
    };
    for (const auto& setter : setters) {
        auto error = setter.run();
        ASSERT_TRUE(error) << setter.prefix;
        EXPECT_THAT(*error, ::testing::StartsWith(setter.prefix));
    }
    EXPECT_EQ(read_bytes(dir.path() / "file"), "x");

    LogCapture log;
    // The window-layout save reports nothing to its caller. It logs two warnings instead: first
    // the failed read, then the failed save with errno 20.
    save_window_layout(no_folder);
    EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith(line("warn", "could not read ")),
                                         line("warn", "could not save the window layout: Not a directory (os error 20)")));
}

// Three writer threads each save 40 times while a reader with its own state reads the same path.
// Each key must hold its writer's last value: width 200+39=239, howToRun from i=39 is false, and
// the window width is 1000.
TEST(LayoutFileWrites, ConcurrentWritersLoseNoKey) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, WindowLayout{1000, 700, false});
    std::thread sidebar([&] {
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(save_sidebar_width(state, 200 + i).ok());
    });
    std::thread details([&] {
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(save_detail_section(state, "howToRun", i % 2 == 0).ok());
    });
    std::thread windows([&] {
        for (int i = 0; i < 40; ++i) save_window_layout(state);
    });
    std::thread readers([&] {
        LayoutState reader(path, {});
        for (int i = 0; i < 40; ++i) load_detail_sections(reader);
    });
    sidebar.join();
    details.join();
    windows.join();
    readers.join();
    const ordered_json root = read_layout_file(path);
    EXPECT_EQ(root["sidebar"]["width"], 239.0);
    EXPECT_EQ(root["detail"]["howToRun"], false);
    EXPECT_EQ(root["window"]["width"], 1000.0);
}

// ---- getters ----

TEST(LayoutGetters, ReadStoredValuesAndFallBackPerKey) {
    // Each case rewrites the file and reads it through all four getters. Any missing or ill-typed
    // key falls back on its own: theme System, detail {true, true, false}, width 288, collapsed
    // false.
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {});
    struct Case {
        const char* file;
        ThemeChoice theme;
        DetailSections detail;
        double width;
        bool collapsed;
    };
    // The second case shows the field order of DetailSections. The defaults {true, true, false}
    // with whatToRun false and howToRun true give {false, true, true}, so the order is whatToRun,
    // whenToRun, howToRun.
    const std::vector<Case> cases = {
        {R"({})", ThemeChoice::System, {true, true, false}, 288, false},
        {R"({"appearance": {"theme": "light"}, "detail": {"howToRun": true, "whatToRun": false},
             "sidebar": {"width": 250.5, "collapsed": true}})",
         ThemeChoice::Light, {false, true, true}, 251, true},
        {R"({"appearance": {"theme": "Dark"}, "detail": {"whenToRun": "no", "howToRun": 1},
             "sidebar": {"width": "300", "collapsed": "true"}})",
         ThemeChoice::System, {true, true, false}, 288, false},
        {R"({"appearance": "dark", "detail": [false], "sidebar": [300]})", ThemeChoice::System, {true, true, false}, 288,
         false},
        {R"({"sidebar": {"width": 1e6}})", ThemeChoice::System, {true, true, false}, 400, false},
        {R"({"sidebar": {"width": 12}})", ThemeChoice::System, {true, true, false}, 200, false},
    };
    for (const auto& c : cases) {
        write_bytes(path, c.file);
        EXPECT_EQ(load_appearance_theme(state), c.theme) << c.file;
        EXPECT_EQ(load_detail_sections(state), c.detail) << c.file;
        EXPECT_EQ(load_sidebar_width(state), c.width) << c.file;
        EXPECT_EQ(load_sidebar_collapsed(state), c.collapsed) << c.file;
    }
}

// Each getter reads the file again and warns each time it reads the array, so four calls give four
// lines.
TEST(LayoutGetters, AnArrayFileWarnsOncePerRead) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, "[]");
    LayoutState state(path, {});
    LogCapture log;
    EXPECT_EQ(load_sidebar_width(state), 288);
    EXPECT_EQ(load_sidebar_collapsed(state), false);
    EXPECT_EQ(load_detail_sections(state), DetailSections{});
    EXPECT_EQ(load_appearance_theme(state), ThemeChoice::System);
    EXPECT_EQ(log.lines().size(), 4u);
}

// Names must match exactly, case and spelling included, and are refused before the file is
// touched.
TEST(LayoutSetters, AnUnknownSectionNameIsRefusedBeforeAnything) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {});
    for (const char* name : {"WhatToRun", "howtorun", "", "what_to_run"}) {
        auto saved = save_detail_section(state, name, true);
        ASSERT_TRUE(!saved.ok()) << name;
        EXPECT_EQ(saved.error().text, std::string("unknown detail section: ") + name);
    }
    // A state with no path refuses an unknown name with the same error text, and no file appears
    // at the path.
    LayoutState off(std::nullopt, {});
    EXPECT_EQ(save_detail_section(off, "WhatToRun", true).error().text, "unknown detail section: WhatToRun");
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace quarvel::desktop
