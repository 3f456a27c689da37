// The layout memory: layout.json's format and rewrites, the restore onto a
// window, the followed window size, the theme choice and the layout commands.
#include "desktop/src/window_state.h"
#include "tests/fakes/fake_layout_window.h"
#include "tests/fakes/layout_fixture.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/test_files.h"

#include "shell/application.h"
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <cmath>
#include <fstream>
#include <limits>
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
using quarvel::testing::LogCapture;
using quarvel::testing::names_in;
using quarvel::testing::write_bytes;
// Points at the fixture's layout_log_line, so an expected log entry is written as line(level,
// message) and compared with what LogCapture collected.
constexpr auto line = &quarvel::testing::layout_log_line;

using FakeWindow = quarvel::testing::FakeLayoutWindow;

// The fake window records each background paint as one of these two strings, and the tests compare
// its call list against them.
const std::string kDarkBackground = "background dark";
const std::string kLightBackground = "background light";

// Reads the layout the state currently remembers: width, height and the maximized flag, in that
// order.
WindowLayout window_of(LayoutState& state) { return state.window_layout().value(); }

// ---- without a per-user folder ----

TEST(NoUserFolder, DefaultsEverywhereAndNothingWritten) {
    TempDir dir;
    FakeWindow window;
    LogCapture log;
    // The user folder holds an error instead of a path, yet restore still returns a usable state;
    // the warning quotes that error's reason text.
    auto state = restore_layout(UserFolder{Error::reason("no home")}, &window);
    EXPECT_THAT(log.lines(), Contains(line("warn", "no per-user app data directory (no home) — layout memory is off")));
    EXPECT_FALSE(state->path());
    // 1060x640 is the fake window's own size, so with no file the state remembers what the window
    // already has.
    EXPECT_EQ(window_of(*state), (WindowLayout{1060, 640, false}));
    EXPECT_THAT(window.calls, ElementsAre(kLightBackground));  // painted for the window's theme, no event

    EXPECT_EQ(load_sidebar_width(*state), 288);
    EXPECT_EQ(load_sidebar_collapsed(*state), false);
    EXPECT_EQ(load_detail_sections(*state), DetailSections{});
    EXPECT_EQ(load_appearance_theme(*state), ThemeChoice::System);
    // Saves still answer with the value they would store: 1000 is clamped to the 400 maximum even
    // though nothing goes to disk.
    EXPECT_EQ(save_sidebar_width(*state, 1000).value(), 400);
    EXPECT_EQ(save_sidebar_collapsed(*state, true).value(), true);
    EXPECT_EQ(save_detail_section(*state, "howToRun", true).value(), true);
    EXPECT_EQ(save_appearance_theme(*state, ThemeChoice::Dark).value(), ThemeChoice::Dark);
    save_window_layout(*state);
    // The fresh directory stays empty after every save above.
    EXPECT_THAT(names_in(dir.path()), IsEmpty());
}

// ---- restore ----

struct RestoreCase {
    const char* name;
    const char* window_json;  // nullptr: no file
    // Window calls expected after the initial background paint.
    std::vector<std::string> calls;
    WindowLayout remembered;
};

// In the table, a saved size is applied as "size", then "center", then "maximize" when flagged.
// 500x300 is raised to the 780x540 floor, while width 32000 is accepted and 40000 rejected. The
// array form [width, height, maximized] is read too. Zero, negative or text sizes, a repeated key,
// or an entry that is neither object nor array leave the window alone and keep the current
// 1060x640.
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
        // Only cases with JSON get a file; nullptr means layout.json is absent.
        if (c.window_json) write_bytes(dir.path() / "layout.json", c.window_json);
        FakeWindow window;
        LogCapture log;
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_EQ(state->path(), dir.path() / "layout.json") << c.name;
        // The fake reports a light system theme unless told otherwise and no theme is saved, so
        // every case starts with a light paint.
        std::vector<std::string> expected = {kLightBackground};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(window.calls, expected) << c.name;
        EXPECT_EQ(window_of(*state), c.remembered) << c.name;
        // Only a restore that touched the window logs; an absent or rejected entry produces no log
        // line at all.
        const bool restored = !c.calls.empty();
        EXPECT_EQ(restored, !log.lines().empty()) << c.name;
        // Restoring only reads: the directory holds exactly the file the case wrote, or nothing.
        EXPECT_EQ(names_in(dir.path()), c.window_json ? std::vector<std::string>{"layout.json"}
                                                      : std::vector<std::string>{})
            << c.name;  // restoring writes nothing
    }
}

TEST(RestoreLayout, LogsTheRestoredLayoutWithShortestNumbers) {
    TempDir dir;
    // 1280.0 is logged as 1280 and 800.5 as 800.5: numbers print in their shortest form, not with
    // fixed decimals.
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
    // 1920x1200 physical pixels at scale 1.5 become 1920/1.5 by 1200/1.5 = 1280x800 logical
    // pixels.
    EXPECT_EQ(window_of(*state), (WindowLayout{1280, 800, false}));
}

TEST(RestoreLayout, WindowFailuresAreLoggedAndLeaveTheWindowAsItWas) {
    TempDir dir;
    write_bytes(dir.path() / "layout.json", R"({"window": {"width": 1280, "height": 800, "maximized": true}})");
    {
        FakeWindow window;
        // A refused resize ends the restore: no centre or maximize follows, nothing is logged as
        // restored, and the window's own 1060x640 stays remembered.
        window.resize_error = "resize refused";
        LogCapture log;
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not restore the window size: resize refused")));
        EXPECT_THAT(window.calls, ElementsAre(kLightBackground));
        EXPECT_EQ(window_of(*state), (WindowLayout{1060, 640, false}));
    }
    {
        FakeWindow window;
        // Centre and maximize failures are only warned about. The restore carries on and still
        // remembers 1280x800 maximized.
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
        // The file now has no window entry. With the window's size unreadable, the remembered
        // layout drops to the 780x540 floor.
        write_bytes(dir.path() / "layout.json", "{}");
        auto state = restore_layout(UserFolder{dir.path()}, &window);
        // The paint warning comes before the size warning, so the background is painted before the
        // size is read.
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
    // With no window, only the path is kept. The saved 1280x800 is not remembered; the state holds
    // the 780x540 floor.
    EXPECT_EQ(window_of(*state), (WindowLayout{780, 540, false}));
}

TEST(RestoreLayout, ASavedThemeIsForcedAndAnnounced) {
    struct Case {
        const char* file;
        Theme system;
        std::vector<std::string> calls;
    };
    // A saved "dark" or "light" forces that theme, paints its background and sends
    // appearance-resolved to the page. "system" only paints for the system theme. The differently
    // cased "Dark" gets the same calls as system.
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
    // Sizes reported while maximized or minimized never replace the remembered normal size;
    // maximizing only sets the flag. A size under the floor in either dimension (700 wide, or 539
    // high) is ignored rather than clamped, while exactly 780x540 is kept. At scale 1.5, 1100
    // physical becomes about 733 logical, so that step is ignored.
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
    // No path: tracking works in memory without any file.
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
    // The maximized 2560x1440 only sets the flag and leaves the remembered size at 1400x900, so
    // the next launch sizes to 1400x900 and then maximizes.
    track_resize(window, state, 2560, 1440);
    LogCapture log;
    save_window_layout(state);
    // Numbers are written as doubles (1400.0), in width, height, maximized order.
    EXPECT_EQ(read_layout_file(path).dump(), R"({"window":{"width":1400.0,"height":900.0,"maximized":true}})");
    EXPECT_THAT(log.lines(), ElementsAre(line("debug", "saved window layout 1400x900 maximized=true")));
}

TEST(TrackResize, APoisonedLockIgnoresResizesAndSavesTheFloor) {
    TempDir dir;
    const fs::path path = dir.path() / "layout.json";
    LayoutState state(path, {1300, 900, true});
    // A callback that throws inside update_window_layout poisons the state's lock.
    EXPECT_THROW(state.update_window_layout([](WindowLayout&) { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    FakeWindow window;
    LogCapture log;
    track_resize(window, state, 1400, 1000);
    save_window_layout(state);
    // After poisoning, the resize changes nothing, and the save logs an error but still writes. It
    // falls back to the 780x540 floor instead of the 1300x900 maximized layout the state held.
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
    // Light forces the theme, paints and announces "light". System returns to following the
    // system, then paints and announces what it resolves to, here dark.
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
    // The fake records the event even though sending it fails. It carries "light" because forcing
    // dark failed, so the light system theme still applies.
    EXPECT_THAT(window.calls, ElementsAre("appearance-resolved \"light\""));
    // Each failure gets its own warning, in theme, paint, page order; one failing step does not
    // stop the next.
    EXPECT_THAT(log.lines(), ElementsAre(line("warn", "could not set the window theme: no theme"),
                                         line("warn", "could not paint the window background: no paint"),
                                         line("warn", "could not tell the page the appearance: no page")));
}

// ---- commands ----

struct Answer {
    bool ok = false;
    // Either the JSON text of the answer or the error message, as handed to the invocation's reply
    // callback.
    std::string payload;
};

// A program without windows, whose commands run on the calling thread.
class LayoutCommands : public ::testing::Test {
protected:
    // setenv's third argument 1 overwrites any inherited value. XDG_CONFIG_HOME points the config
    // folder at the temporary directory, so layout.json lands where layout_file expects it.
    LayoutCommands() {
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        ::setenv("QUARVEL_SYSTEM_THEME", "light", 1);
        shell::AppContext context;
        // The identifier names the sub-folder of the config directory that layout_file builds on.
        context.identity.identifier = "app.quarvel.desktop";
        app_ = std::make_unique<shell::Application>(std::move(context), shell::Handlers{}, shell::Options{}, nullptr);
    }
    ~LayoutCommands() override { ::unsetenv("QUARVEL_SYSTEM_THEME"); }

    // The reply lambda captures answer by reference, so it counts only if it runs before call
    // returns. Without a reply, answer stays not ok with an empty payload. Every table entry with
    // this name is run, and found flags a name with no entry.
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
        // Both width and theme are passed, so each command lacks nothing but the registered state.
        Answer a = call(name, {{"width", 300}, {"theme", "dark"}});
        EXPECT_FALSE(a.ok) << name;
        EXPECT_THAT(a.payload, HasSubstr("layout")) << name;
    }
}

TEST_F(LayoutCommands, RestoreWithoutAWindowUsesTheUserConfigFolder) {
    LogCapture log;
    // The path comes from the config folder and the identifier. The app has no window, so only the
    // warning is logged.
    auto state = restore_layout(*app_);
    EXPECT_EQ(state->path(), layout_file());
    EXPECT_THAT(log.lines(), ElementsAre(line("warn", "no main window to restore a layout onto")));
}

TEST_F(LayoutCommands, AnswerAndStoreThePagesValues) {
    // The state must be managed before commands run, or they fail as in
    // NeedTheRegisteredLayoutState.
    app_->states().manage(restore_layout(*app_));
    struct Case {
        const char* name;
        ordered_json args;
        bool ok;
        std::string payload;
    };
    // The cases run in order, and later reads see earlier writes. Width 199.4 becomes the 200
    // minimum, 250.5 rounds to 251, and 400.2 becomes the 400 maximum. "wide" is refused and
    // leaves 400 in place. Section names and theme values must match their case exactly.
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
        // An empty payload means only ok is checked.
        if (!c.payload.empty()) {
            EXPECT_EQ(a.payload, c.payload) << c.name << " " << c.args.dump();
        }
    }
    // Only values that were set are written: detail holds howToRun alone, and no window entry
    // appears because nothing saved the window.
    EXPECT_EQ(read_layout_file(layout_file()).dump(),
              R"({"sidebar":{"width":400.0,"collapsed":true},"detail":{"howToRun":true},"appearance":{"theme":"dark"}})");
}

TEST_F(LayoutCommands, SetAppearanceThemeRefusesOtherSpellingsAndSavesWithoutAWindow) {
    app_->states().manage(restore_layout(*app_));
    Answer refused = call("set_appearance_theme", {{"theme", "Dark"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.payload, HasSubstr("theme"));
    EXPECT_THAT(refused.payload, HasSubstr("set_appearance_theme"));
    // A refused value writes nothing, not even an empty file.
    EXPECT_FALSE(fs::exists(layout_file()));

    LogCapture log;
    Answer saved = call("set_appearance_theme", {{"theme", "dark"}});
    EXPECT_TRUE(saved.ok);
    EXPECT_EQ(saved.payload, "\"dark\"");
    // The theme is still saved without a window; only applying it is skipped, with a warning from
    // the commands module.
    EXPECT_THAT(log.lines(), ElementsAre("warning|quarvel_desktop_lib::commands|no main window to apply the appearance to"));
    EXPECT_EQ(read_layout_file(layout_file()).dump(), R"({"appearance":{"theme":"dark"}})");
}

}  // namespace
}  // namespace quarvel::desktop
