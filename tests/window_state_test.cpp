// The layout memory: layout.json's format and rewrites, the restore onto a
// window, the followed window size, the theme choice, the layout commands,
// and the desktop theme read through the portal on a private bus.
#include "desktop/src/window_state.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include "shell/application.h"
#include "shell/log.h"
#include "shell/theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using shell::Theme;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- fixtures ----

using TempDir = quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using quarvel::testing::read_bytes;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using quarvel::testing::LogCapture;

constexpr const char* kTarget = "quarvel_desktop_lib::window_state";

std::string line(const char* level, const std::string& message) {
    const std::string name = std::string_view(level) == "warn" ? "warning" : level;  // spdlog's name
    return name + "|" + kTarget + "|" + message;
}

// A window that records what is done to it.
class FakeWindow : public LayoutWindow {
public:
    double scale = 1.0;
    PhysicalSize size{1060, 640};
    std::optional<std::string> size_error, resize_error, center_error, maximize_error, background_error,
        event_error, theme_error;
    bool minimized = false;
    bool maximized = false;
    Theme system = Theme::Light;
    std::optional<Theme> forced;
    std::vector<std::string> calls;

    Query<double> scale_factor() override { return scale; }
    Query<PhysicalSize> inner_size() override {
        if (size_error) return *size_error;
        return size;
    }
    Query<bool> is_minimized() override { return minimized; }
    Query<bool> is_maximized() override { return maximized; }
    WindowError set_inner_size(double w, double h) override {
        if (resize_error) return resize_error;
        calls.push_back(fmt::format("size {}x{}", w, h));
        size = {static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
        return std::nullopt;
    }
    WindowError center() override {
        if (center_error) return center_error;
        calls.push_back("center");
        return std::nullopt;
    }
    WindowError maximize() override {
        if (maximize_error) return maximize_error;
        calls.push_back("maximize");
        maximized = true;
        return std::nullopt;
    }
    WindowError set_theme(std::optional<Theme> theme) override {
        if (theme_error) return theme_error;
        forced = theme;
        calls.push_back(theme ? (*theme == Theme::Dark ? "force dark" : "force light") : "follow system");
        return std::nullopt;
    }
    Query<Theme> theme() override { return forced.value_or(system); }
    WindowError set_background(shell::Rgba c) override {
        if (background_error) return background_error;
        calls.push_back(fmt::format("background {},{},{},{}", c.r, c.g, c.b, c.a));
        return std::nullopt;
    }
    WindowError emit_event(const std::string& event, const ordered_json& payload) override {
        calls.push_back(event + " " + payload.dump());
        return event_error;
    }
};

const std::string kDarkBackground = "background 2,11,22,255";
const std::string kLightBackground = "background 244,247,251,255";

WindowLayout window_of(LayoutState& state) { return std::get<WindowLayout>(state.window_layout()); }

// ---- records ----

TEST(WindowLayoutRecord, DecodesObjectsAndArraysAndRefusesTheRest) {
    struct Case {
        const char* json;
        std::optional<WindowLayout> expected;
    };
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
    EXPECT_EQ(encode_window_layout({1280, 800, true}).dump(), R"({"width":1280.0,"height":800.0,"maximized":true})");
}

TEST(ThemeChoiceRecord, DecodesOnlyTheExactTexts) {
    EXPECT_EQ(decode_theme_choice("system"), ThemeChoice::System);
    EXPECT_EQ(decode_theme_choice("dark"), ThemeChoice::Dark);
    EXPECT_EQ(decode_theme_choice("light"), ThemeChoice::Light);
    for (const ordered_json& refused : {ordered_json("Dark"), ordered_json("LIGHT"), ordered_json(" dark"),
                                        ordered_json(""), ordered_json(1), ordered_json(nullptr)})
        EXPECT_EQ(decode_theme_choice(refused), std::nullopt) << refused.dump();
}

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
    for (std::string bom : {"", "\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
        write_bytes(path, bom + R"({"zeta": 1, "alpha": {"b": 2, "a": 3}})");
        EXPECT_EQ(read_layout_file(path).dump(), R"({"zeta":1,"alpha":{"b":2,"a":3}})");
    }
}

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
    LayoutState state(path, WindowLayout{1280.5, 800, true});

    EXPECT_EQ(std::get<double>(save_sidebar_width(state, 250.5)), 251);
    EXPECT_EQ(std::get<bool>(save_detail_section(state, "howToRun", true)), true);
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

TEST(LayoutFileWrites, ANonObjectSectionIsReplacedInPlace) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, R"({"sidebar": 5, "appearance": ["dark"], "z": 1})");
    LayoutState state(path, {});
    save_sidebar_collapsed(state, true);
    save_appearance_theme(state, ThemeChoice::Light);
    EXPECT_EQ(read_layout_file(path).dump(), R"({"sidebar":{"collapsed":true},"appearance":{"theme":"light"},"z":1})");
}

TEST(LayoutFileWrites, FirstWriteCreatesTheFolderAndOneSection) {
    TempDir dir;
    const fs::path path = dir.path() / "config" / "app.quarvel.desktop" / "layout.json";
    LayoutState state(path, {});
    EXPECT_EQ(std::get<bool>(save_sidebar_collapsed(state, true)), true);
    EXPECT_EQ(read_bytes(path), "{\n  \"sidebar\": {\n    \"collapsed\": true\n  }\n}");
}

TEST(LayoutFileWrites, AnUnreadableFileIsReplacedByWhatWasWritten) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    write_bytes(path, "[\"not\", \"an object\"]");
    LayoutState state(path, {});
    save_detail_section(state, "whenToRun", false);
    EXPECT_EQ(read_layout_file(path).dump(), R"({"detail":{"whenToRun":false}})");
}

TEST(LayoutFileWrites, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    // The target is a folder with content: the rename over it fails.
    const fs::path blocked = dir.path() / "blocked" / "layout.json";
    fs::create_directories(blocked / "inside");
    LayoutState state(blocked, {});
    auto saved = save_sidebar_width(state, 300);
    ASSERT_TRUE(std::holds_alternative<std::string>(saved));
    EXPECT_THAT(std::get<std::string>(saved), ::testing::StartsWith("could not save the sidebar width: "));
    EXPECT_THAT(std::get<std::string>(saved), HasSubstr("(os error "));
    EXPECT_THAT(names_in(dir.path() / "blocked"), ElementsAre("layout.json"));
    EXPECT_TRUE(fs::is_directory(blocked));

    // The folder cannot be made: a file stands where it should be.
    write_bytes(dir.path() / "file", "x");
    LayoutState no_folder(dir.path() / "file" / "layout.json", {});
    struct Setter {
        const char* prefix;
        std::function<std::optional<std::string>()> run;
    };
    const auto error_of = [](auto saved) -> std::optional<std::string> {
        if (auto* e = std::get_if<std::string>(&saved)) return *e;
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
    save_window_layout(no_folder);
    EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith(line("warn", "could not read ")),
                                         line("warn", "could not save the window layout: Not a directory (os error 20)")));
}

TEST(LayoutFileWrites, ConcurrentWritersLoseNoKey) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, WindowLayout{1000, 700, false});
    std::thread sidebar([&] {
        for (int i = 0; i < 40; ++i) save_sidebar_width(state, 200 + i);
    });
    std::thread details([&] {
        for (int i = 0; i < 40; ++i) save_detail_section(state, "howToRun", i % 2 == 0);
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

TEST(LayoutSetters, AnUnknownSectionNameIsRefusedBeforeAnything) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {});
    for (const char* name : {"WhatToRun", "howtorun", "", "what_to_run"}) {
        auto saved = save_detail_section(state, name, true);
        ASSERT_TRUE(std::holds_alternative<std::string>(saved)) << name;
        EXPECT_EQ(std::get<std::string>(saved), std::string("unknown detail section: ") + name);
    }
    LayoutState off(std::nullopt, {});
    EXPECT_EQ(std::get<std::string>(save_detail_section(off, "WhatToRun", true)), "unknown detail section: WhatToRun");
    EXPECT_FALSE(fs::exists(path));
}

// ---- without a per-user folder ----

TEST(NoUserFolder, DefaultsEverywhereAndNothingWritten) {
    TempDir dir;
    FakeWindow window;
    LogCapture log;
    auto state = restore_layout(UserFolder{std::string("no home")}, &window);
    EXPECT_THAT(log.lines(), Contains(line("warn", "no per-user app data directory (no home) — layout memory is off")));
    EXPECT_FALSE(state->path());
    EXPECT_EQ(window_of(*state), (WindowLayout{1060, 640, false}));
    EXPECT_THAT(window.calls, ElementsAre(kLightBackground));  // painted for the window's theme, no event

    EXPECT_EQ(load_sidebar_width(*state), 288);
    EXPECT_EQ(load_sidebar_collapsed(*state), false);
    EXPECT_EQ(load_detail_sections(*state), DetailSections{});
    EXPECT_EQ(load_appearance_theme(*state), ThemeChoice::System);
    EXPECT_EQ(std::get<double>(save_sidebar_width(*state, 1000)), 400);
    EXPECT_EQ(std::get<bool>(save_sidebar_collapsed(*state, true)), true);
    EXPECT_EQ(std::get<bool>(save_detail_section(*state, "howToRun", true)), true);
    EXPECT_EQ(std::get<ThemeChoice>(save_appearance_theme(*state, ThemeChoice::Dark)), ThemeChoice::Dark);
    save_window_layout(*state);
    EXPECT_THAT(names_in(dir.path()), IsEmpty());
}

// ---- restore ----

struct RestoreCase {
    const char* name;
    const char* window_json;  // nullptr: no file
    std::vector<std::string> calls;
    WindowLayout remembered;
};

TEST(RestoreLayout, AppliesBelievableSavedSizesOnly) {
    const WindowLayout current{1060, 640, false};
    const std::vector<RestoreCase> cases = {
        {"no file", nullptr, {}, current},
        {"no window entry", R"({"sidebar": {}})", {}, current},
        {"normal", R"({"window": {"width": 1280, "height": 800, "maximized": false}})",
         {"size 1280x800", "center"}, {1280, 800, false}},
        {"maximized", R"({"window": {"width": 1280.5, "height": 800, "maximized": true}})",
         {"size 1280.5x800", "center", "maximize"}, {1280.5, 800, true}},
        {"maximized absent", R"({"window": {"width": 1280, "height": 800}})", {"size 1280x800", "center"},
         {1280, 800, false}},
        {"array form", R"({"window": [1280, 800, true]})", {"size 1280x800", "center", "maximize"},
         {1280, 800, true}},
        {"undersized", R"({"window": {"width": 500, "height": 300}})", {"size 780x540", "center"}, {780, 540, false}},
        {"at the limit", R"({"window": {"width": 32000, "height": 541}})", {"size 32000x541", "center"},
         {32000, 541, false}},
        {"oversized", R"({"window": {"width": 40000, "height": 900}})", {}, current},
        {"zero", R"({"window": {"width": 0, "height": 900}})", {}, current},
        {"negative", R"({"window": {"width": -5, "height": 900}})", {}, current},
        {"text", R"({"window": {"width": "wide", "height": 900}})", {}, current},
        {"repeated key", R"({"window": {"width": 1280, "height": 800, "width": 1300}})", {}, current},
        {"not an object", R"({"window": true})", {}, current},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.window_json) write_bytes(dir.path() / "layout.json", c.window_json);
        FakeWindow window;
        LogCapture log;
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_EQ(state->path(), dir.path() / "layout.json") << c.name;
        std::vector<std::string> expected = {kLightBackground};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(window.calls, expected) << c.name;
        EXPECT_EQ(window_of(*state), c.remembered) << c.name;
        const bool restored = !c.calls.empty();
        EXPECT_EQ(restored, !log.lines().empty()) << c.name;
        EXPECT_EQ(names_in(dir.path()), c.window_json ? std::vector<std::string>{"layout.json"}
                                                      : std::vector<std::string>{})
            << c.name;  // restoring writes nothing
    }
}

TEST(RestoreLayout, LogsTheRestoredLayoutWithShortestNumbers) {
    TempDir dir;
    write_bytes(dir.path() / "layout.json", R"({"window": {"width": 1280.0, "height": 800.5, "maximized": true}})");
    FakeWindow window;
    LogCapture log;
    restore_layout(UserFolder{dir.path()}, &window);
    EXPECT_THAT(log.lines(), ElementsAre(line("info", "restored window layout 1280x800.5 maximized=true")));
}

TEST(RestoreLayout, ReadsTheCurrentSizeInLogicalPixels) {
    TempDir dir;
    FakeWindow window;
    window.scale = 1.5;
    window.size = {1920, 1200};
    auto state = restore_layout(UserFolder{dir.path()}, &window);
    EXPECT_EQ(window_of(*state), (WindowLayout{1280, 800, false}));
}

TEST(RestoreLayout, WindowFailuresAreLoggedAndLeaveTheWindowAsItWas) {
    TempDir dir;
    write_bytes(dir.path() / "layout.json", R"({"window": {"width": 1280, "height": 800, "maximized": true}})");
    {
        FakeWindow window;
        window.resize_error = "resize refused";
        LogCapture log;
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not restore the window size: resize refused")));
        EXPECT_THAT(window.calls, ElementsAre(kLightBackground));
        EXPECT_EQ(window_of(*state), (WindowLayout{1060, 640, false}));
    }
    {
        FakeWindow window;
        window.center_error = "no screen";
        window.maximize_error = "no manager";
        LogCapture log;
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not centre the window: no screen"),
                                             line("warn", "could not restore the maximised window: no manager"),
                                             line("info", "restored window layout 1280x800 maximized=true")));
        EXPECT_EQ(window_of(*state), (WindowLayout{1280, 800, true}));
    }
    {
        FakeWindow window;
        window.size_error = "gone";
        window.background_error = "no paint";
        LogCapture log;
        write_bytes(dir.path() / "layout.json", "{}");
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not paint the window background: no paint"),
                                             line("warn", "could not read the window size: gone")));
        EXPECT_EQ(window_of(*state), (WindowLayout{780, 540, false}));
    }
}

TEST(RestoreLayout, WithoutAWindowNothingIsApplied) {
    TempDir dir;
    write_bytes(dir.path() / "layout.json", R"({"window": {"width": 1280, "height": 800}})");
    LogCapture log;
    auto state = restore_layout(UserFolder{dir.path()}, nullptr);
    EXPECT_THAT(log.lines(), ElementsAre(line("warn", "no main window to restore a layout onto")));
    EXPECT_EQ(state->path(), dir.path() / "layout.json");
    EXPECT_EQ(window_of(*state), (WindowLayout{780, 540, false}));
}

TEST(RestoreLayout, ASavedThemeIsForcedAndAnnounced) {
    struct Case {
        const char* file;
        Theme system;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {R"({"appearance": {"theme": "dark"}})", Theme::Light,
         {"force dark", kDarkBackground, "appearance-resolved \"dark\""}},
        {R"({"appearance": {"theme": "light"}})", Theme::Dark,
         {"force light", kLightBackground, "appearance-resolved \"light\""}},
        {R"({"appearance": {"theme": "system"}})", Theme::Dark, {kDarkBackground}},
        {R"({"appearance": {"theme": "Dark"}})", Theme::Light, {kLightBackground}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_bytes(dir.path() / "layout.json", c.file);
        FakeWindow window;
        window.system = c.system;
        restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_EQ(window.calls, c.calls) << c.file;
    }
}

// ---- following the window ----

TEST(TrackResize, RemembersTheNormalSizeOnly) {
    struct Step {
        const char* what;
        std::uint32_t width, height;
        double scale;
        bool minimized, maximized;
        WindowLayout expected;
    };
    const std::vector<Step> steps = {
        {"resize", 1300, 900, 1.0, false, false, {1300, 900, false}},
        {"maximise", 1920, 1080, 1.0, false, true, {1300, 900, true}},
        {"restore", 1300, 900, 1.0, false, false, {1300, 900, false}},
        {"too narrow", 700, 900, 1.0, false, false, {1300, 900, false}},
        {"too low", 900, 539, 1.0, false, false, {1300, 900, false}},
        {"at the floor", 780, 540, 1.0, false, false, {780, 540, false}},
        {"minimise", 0, 0, 1.0, true, false, {780, 540, false}},
        {"minimise a maximised window", 0, 0, 1.0, true, true, {780, 540, false}},
        {"scaled 150 %", 1920, 1200, 1.5, false, false, {1280, 800, false}},
        {"scaled, below the floor", 1100, 1200, 1.5, false, false, {1280, 800, false}},
    };
    LayoutState state(std::nullopt, {1060, 640, false});
    FakeWindow window;
    for (const auto& s : steps) {
        window.scale = s.scale;
        window.minimized = s.minimized;
        window.maximized = s.maximized;
        track_resize(window, state, s.width, s.height);
        EXPECT_EQ(window_of(state), s.expected) << s.what;
    }
}

TEST(TrackResize, ClosingWhileMaximisedWritesTheNormalSize) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {1060, 640, false});
    FakeWindow window;
    track_resize(window, state, 1400, 900);
    window.maximized = true;
    track_resize(window, state, 2560, 1440);
    LogCapture log;
    save_window_layout(state);
    EXPECT_EQ(read_layout_file(path).dump(), R"({"window":{"width":1400.0,"height":900.0,"maximized":true}})");
    EXPECT_THAT(log.lines(), ElementsAre(line("debug", "saved window layout 1400x900 maximized=true")));
}

TEST(TrackResize, APoisonedLockIgnoresResizesAndSavesTheFloor) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {1300, 900, true});
    EXPECT_THROW(state.update_window_layout([](WindowLayout&) { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    FakeWindow window;
    LogCapture log;
    track_resize(window, state, 1400, 1000);
    save_window_layout(state);
    EXPECT_THAT(log.lines(),
                ElementsAre(line("error", "layout state lock poisoned"),
                            line("error", "layout state lock poisoned: poisoned lock: another task failed inside"),
                            line("debug", "saved window layout 780x540 maximized=false")));
    EXPECT_EQ(read_layout_file(path).dump(), R"({"window":{"width":780.0,"height":540.0,"maximized":false}})");
}

// ---- appearance ----

TEST(Appearance, ThemeChoiceForcesPaintsAndAnnounces) {
    FakeWindow window;
    window.system = Theme::Dark;
    apply_theme_choice(window, ThemeChoice::Light);
    apply_theme_choice(window, ThemeChoice::System);
    EXPECT_THAT(window.calls, ElementsAre("force light", kLightBackground, "appearance-resolved \"light\"",
                                          "follow system", kDarkBackground, "appearance-resolved \"dark\""));
}

TEST(Appearance, FailuresAreLoggedAndThePageIsStillTold) {
    FakeWindow window;
    window.system = Theme::Light;
    window.theme_error = "no theme";
    window.background_error = "no paint";
    window.event_error = "no page";
    LogCapture log;
    apply_theme_choice(window, ThemeChoice::Dark);
    EXPECT_THAT(window.calls, ElementsAre("appearance-resolved \"light\""));
    EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not set the window theme: no theme"),
                                         line("warn", "could not paint the window background: no paint"),
                                         line("warn", "could not tell the page the appearance: no page")));
}

// ---- commands ----

struct Answer {
    bool ok = false;
    std::string payload;
};

// A program without windows, whose commands run on the calling thread.
class LayoutCommands : public ::testing::Test {
protected:
    LayoutCommands() {
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        ::setenv("QUARVEL_SYSTEM_THEME", "light", 1);
        shell::AppContext context;
        context.identity.identifier = "app.quarvel.desktop";
        app_ = std::make_unique<shell::Application>(std::move(context), shell::Handlers{}, shell::Options{}, nullptr);
    }
    ~LayoutCommands() override { ::unsetenv("QUARVEL_SYSTEM_THEME"); }

    Answer call(const std::string& name, ordered_json args = ordered_json::object()) {
        Answer answer;
        shell::Invocation inv(app_.get(), nullptr, name, std::move(args), std::nullopt,
                              [&](bool ok, std::string payload) { answer = {ok, std::move(payload)}; });
        bool found = false;
        for (const auto& command : command_table())
            if (command.name == name) {
                run_command(command.body, inv);
                found = true;
            }
        EXPECT_TRUE(found) << name;
        return answer;
    }

    fs::path layout_file() const { return dir_.path() / "app.quarvel.desktop" / "layout.json"; }

    TempDir dir_;
    std::unique_ptr<shell::Application> app_;
};

TEST_F(LayoutCommands, NeedTheRegisteredLayoutState) {
    for (const char* name : {"sidebar_width", "set_sidebar_width", "detail_sections", "appearance_theme",
                             "set_appearance_theme"}) {
        Answer a = call(name, {{"width", 300}, {"theme", "dark"}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_THAT(a.payload, HasSubstr("layout")) << name;
    }
}

TEST_F(LayoutCommands, RestoreWithoutAWindowUsesTheUserConfigFolder) {
    LogCapture log;
    auto state = restore_layout(*app_);
    EXPECT_EQ(state->path(), layout_file());
    EXPECT_THAT(log.lines(), ElementsAre(line("warn", "no main window to restore a layout onto")));
}

TEST_F(LayoutCommands, AnswerAndStoreThePagesValues) {
    app_->states().manage(restore_layout(*app_));
    struct Case {
        const char* name;
        ordered_json args;
        bool ok;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"sidebar_width", {}, true, "288.0"},
        {"sidebar_collapsed", {}, true, "false"},
        {"detail_sections", {}, true, R"({"whatToRun":true,"whenToRun":true,"howToRun":false})"},
        {"appearance_theme", {}, true, "\"system\""},
        {"resolved_appearance", {}, true, "\"dark\""},
        {"set_sidebar_width", {{"width", 199.4}}, true, "200.0"},
        {"set_sidebar_width", {{"width", 250.5}}, true, "251.0"},
        {"set_sidebar_width", {{"width", 400.2}}, true, "400.0"},
        {"set_sidebar_width", {{"width", "wide"}}, false, ""},
        {"sidebar_width", {}, true, "400.0"},
        {"set_sidebar_collapsed", {{"collapsed", true}}, true, "true"},
        {"sidebar_collapsed", {}, true, "true"},
        {"set_detail_section", {{"section", "WhatToRun"}, {"open", false}}, false,
         "unknown detail section: WhatToRun"},
        {"set_detail_section", {{"section", "howToRun"}, {"open", true}}, true, "true"},
        {"detail_sections", {}, true, R"({"whatToRun":true,"whenToRun":true,"howToRun":true})"},
        {"set_appearance_theme", {{"theme", "Dark"}}, false, ""},
        {"set_appearance_theme", {{"theme", "dark"}}, true, "\"dark\""},
        {"appearance_theme", {}, true, "\"dark\""},
    };
    for (const auto& c : cases) {
        Answer a = call(c.name, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args.dump() << ": " << a.payload;
        if (!c.payload.empty()) {
            EXPECT_EQ(a.payload, c.payload) << c.name << " " << c.args.dump();
        }
    }
    EXPECT_EQ(read_layout_file(layout_file()).dump(),
              R"({"sidebar":{"width":400.0,"collapsed":true},"detail":{"howToRun":true},"appearance":{"theme":"dark"}})");
}

TEST_F(LayoutCommands, SetAppearanceThemeRefusesOtherSpellingsAndSavesWithoutAWindow) {
    app_->states().manage(restore_layout(*app_));
    Answer refused = call("set_appearance_theme", {{"theme", "Dark"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.payload, HasSubstr("theme"));
    EXPECT_THAT(refused.payload, HasSubstr("set_appearance_theme"));
    EXPECT_FALSE(fs::exists(layout_file()));

    LogCapture log;
    Answer saved = call("set_appearance_theme", {{"theme", "dark"}});
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.payload, "\"dark\"");
    EXPECT_THAT(log.lines(), ElementsAre("warning|quarvel_desktop_lib::commands|no main window to apply the appearance to"));
    EXPECT_EQ(read_layout_file(layout_file()).dump(), R"({"appearance":{"theme":"dark"}})");
}

// ---- the desktop theme ----

TEST(DesktopTheme, ReadsThePortalsColourSchemeAndThePalette) {
    const auto wrapped = [](QVariant v, int times) {
        for (int i = 0; i < times; ++i) v = QVariant::fromValue(QDBusVariant(v));
        return v;
    };
    EXPECT_EQ(shell::theme_from_color_scheme(QVariant(1u)), Theme::Dark);
    EXPECT_EQ(shell::theme_from_color_scheme(wrapped(QVariant(2u), 1)), Theme::Light);
    EXPECT_EQ(shell::theme_from_color_scheme(wrapped(QVariant(1u), 2)), Theme::Dark);
    EXPECT_EQ(shell::theme_from_color_scheme(QVariant(0u)), std::nullopt);
    EXPECT_EQ(shell::theme_from_color_scheme(QVariant(QString("1"))), std::nullopt);
    EXPECT_EQ(shell::parse_theme_name("dark"), Theme::Dark);
    EXPECT_EQ(shell::parse_theme_name("light"), Theme::Light);
    EXPECT_EQ(shell::parse_theme_name("Dark"), std::nullopt);

    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    EXPECT_EQ(shell::theme_from_palette(palette), Theme::Dark);
    palette.setColor(QPalette::Window, QColor(240, 240, 240));
    palette.setColor(QPalette::WindowText, QColor(10, 10, 10));
    EXPECT_EQ(shell::theme_from_palette(palette), Theme::Light);
}

// A settings portal on a private bus: answers color-scheme with ReadOne (or,
// as an older portal, only with Read) and announces changes.
class FakePortal : public QDBusVirtualObject {
public:
    std::optional<uint> scheme;
    bool has_read_one = true;
    int asked = 0;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.portal.Settings") return false;
        ++asked;
        const bool read_one = message.member() == "ReadOne" && has_read_one;
        const bool read = message.member() == "Read";
        if (!read_one && !read) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, "no such method"));
        } else if (!scheme) {
            connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "not set"));
        } else {
            QVariant value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(*scheme)));
            if (read) value = QVariant::fromValue(QDBusVariant(value));
            connection.send(message.createReply(value));
        }
        return true;
    }
};

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        const fs::path config = dir_.path() / "bus.conf";
        write_bytes(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.start("/usr/bin/dbus-daemon",
                      {"--nofork", "--print-address=1", QString::fromStdString("--config-file=" + config.string())});
        ASSERT_TRUE(daemon_.waitForStarted(5000));
        ASSERT_TRUE(daemon_.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon_.readLine()).trimmed();
        portal_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "portal"));
        client_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "client"));
        ASSERT_TRUE(portal_bus_->isConnected());
        ASSERT_TRUE(client_bus_->isConnected());
        ASSERT_TRUE(portal_bus_->registerVirtualObject("/org/freedesktop/portal/desktop", &portal_));
        ASSERT_TRUE(portal_bus_->registerService("org.freedesktop.portal.Desktop"));
    }
    void TearDown() override {
        theme_.reset();
        portal_bus_.reset();
        client_bus_.reset();
        QDBusConnection::disconnectFromBus("portal");
        QDBusConnection::disconnectFromBus("client");
        if (daemon_.state() != QProcess::NotRunning) {
            daemon_.terminate();
            daemon_.waitForFinished(5000);
        }
    }

    void start_theme(std::optional<Theme> fixed = std::nullopt) {
        theme_ = std::make_unique<shell::SystemTheme>(shell::SystemTheme::Options{fixed, *client_bus_},
                                                      [this](Theme t) { changes_.push_back(t); });
    }

    void announce(uint scheme) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        portal_bus_->send(signal);
    }

    // Runs the event loop until the condition holds (false after 10 s).
    static bool wait_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    TempDir dir_;
    QProcess daemon_;
    std::unique_ptr<QDBusConnection> portal_bus_, client_bus_;
    FakePortal portal_;
    std::unique_ptr<shell::SystemTheme> theme_;
    std::vector<Theme> changes_;
};

TEST_F(PrivateBus, FollowsThePortalsColourScheme) {
    portal_.scheme = 1;
    start_theme();
    const Theme palette = shell::theme_from_palette(QGuiApplication::palette());
    if (palette != Theme::Dark) {
        ASSERT_TRUE(wait_until([&] { return !changes_.empty(); }));
        EXPECT_THAT(changes_, ElementsAre(Theme::Dark));
    }
    ASSERT_TRUE(wait_until([&] { return portal_.asked > 0 && theme_->current() == Theme::Dark; }));

    changes_.clear();
    announce(2);
    ASSERT_TRUE(wait_until([&] { return !changes_.empty(); }));
    EXPECT_THAT(changes_, ElementsAre(Theme::Light));
    EXPECT_EQ(theme_->current(), Theme::Light);

    // No preference: the palette decides.
    announce(0);
    ASSERT_TRUE(wait_until([&] { return theme_->current() == palette; }));
}

TEST_F(PrivateBus, AsksAnOlderPortalWithRead) {
    portal_.scheme = 1;
    portal_.has_read_one = false;
    start_theme();
    ASSERT_TRUE(wait_until([&] { return portal_.asked >= 2 && theme_->current() == Theme::Dark; }));
}

TEST_F(PrivateBus, AFixedThemeIgnoresThePortal) {
    portal_.scheme = 2;
    start_theme(Theme::Dark);
    EXPECT_EQ(theme_->current(), Theme::Dark);
    announce(2);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(portal_.asked, 0);
    EXPECT_EQ(theme_->current(), Theme::Dark);
    EXPECT_THAT(changes_, IsEmpty());
}

}  // namespace
}  // namespace quarvel::desktop

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
