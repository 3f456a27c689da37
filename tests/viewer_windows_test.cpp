// Routing, cascade, navigation, user agent, new-window requests and the close
// protocol, over fake windows and a fake clock.
#include "viewer/src/window_rules.h"

#include "shell/page_load.h"

#include "tests/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarvel::viewer {
namespace {

using ::testing::ElementsAre;
using Kind = OpenPlan::Kind;

// Parses `text` and records a test failure naming it if parsing fails, but still returns a default
// Url so the calling test carries on and fails on its own checks.
Url url_of(const std::string& text) {
    auto url = parse_url(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(Url{});
}

// A window as the shell reports it: its address bar and whether the page it
// asked for came are the shell's own load model's answers, fed what the
// engine did, over the address of the document the engine shows.
struct FakeWindow {
    // The shell's load model; the helpers below feed it events in the order the engine reports
    // them (asked, accepted, committed, ended), and url() and page_came() are read back from it.
    shell::PageLoad load;
    // The address bar is computed from this together with `load`, so only a committed load may
    // change it: loads() and goes() set it, while asks() and fails() leave it alone.
    std::string document = "https://app.quarvel.example/kelpo";  // the engine's document
    // When set, FakeWindows reports an error for both current_url and page_came of this window.
    bool url_fails = false;

    std::string url() const { return load.address_bar(document); }
    bool page_came() const { return load.has_own_document(); }

    // Asked for `url`, which came.
    void shows(const std::string& url) { loads(url, url); }
    // Asked for `link`, which the service answers with the document at `lands`.
    void loads(const std::string& link, const std::string& lands) {
        asks(link);
        // A second accepted event carrying the landing address, with the flag true, is sent only
        // when the service answers with a different document; a direct load is accepted once, in
        // asks().
        if (lands != link) load.accepted(lands, true, {});
        load.committed(lands);
        load.ended(shell::PageLoad::End::succeeded, false, lands);
        // Set after the end event, so the address bar reads the landing document from then on,
        // e.g. session_a?t=1 for a window asked for the /app-link form.
        document = lands;
    }
    // Asked for `link`, which is on its way.
    void asks(const std::string& link) {
        // A load that is asked for and accepted but not committed: the tests use this as a window
        // whose page is still on its way, and page_came() reports that no own document has come.
        load.asked(link, {});
        load.accepted(link, false, {});
    }
    // Asked for `link`, which brought no document (a 204): the one shown stays.
    void fails(const std::string& link) {
        asks(link);
        // Ends as stopped with no commit, so `document` stays what it was and the address bar goes
        // back to the page already shown.
        load.ended(shell::PageLoad::End::stopped, false, link);
    }
    // The page went to `to` by a link of its own.
    void goes(const std::string& to) {
        // No asked event here, since nobody asked the window for this page; the load starts at
        // accepted.
        load.accepted(to, false, {});
        load.committed(to);
        load.ended(shell::PageLoad::End::succeeded, false, to);
        document = to;
    }
    // Each nullopt makes the matching FakeWindows read fail; the defaults give a usable cascade
    // reference: not minimised, scale 1.0, standing at physical (100, 100).
    std::optional<bool> minimized = false;  // nullopt: unreadable
    std::optional<double> scale = 1.0;
    std::optional<PhysicalPoint> position = PhysicalPoint{100, 100};
};

// Answers WindowLookup from a map keyed by window label; a label exists just by being in the map,
// so `windows["x"]` alone creates a default window that shows the default document.
class FakeWindows : public WindowLookup {
public:
    std::map<std::string, FakeWindow> windows;

    bool exists(const std::string& label) override { return windows.contains(label); }
    Result<std::string> current_url(const std::string& label) override {
        const auto* window = find(label);
        // A missing label and an unreadable window give the same error text, which a routing test
        // checks word for word.
        if (!window || window->url_fails) return Error::reason("the web view cannot be read");
        return window->url();
    }
    Result<bool> page_came(const std::string& label) override {
        const auto* window = find(label);
        if (!window || window->url_fails) return Error::reason("the web view cannot be read");
        return window->page_came();
    }
    Result<bool> is_minimized(const std::string& label) override {
        const auto* window = find(label);
        // Fails on a missing window or an unreadable state, independently of url_fails.
        if (!window || !window->minimized) return Error::reason("no state");
        return *window->minimized;
    }
    Result<double> scale_factor(const std::string& label) override {
        const auto* window = find(label);
        if (!window || !window->scale) return Error::reason("no scale");
        return *window->scale;
    }
    Result<PhysicalPoint> outer_position(const std::string& label) override {
        const auto* window = find(label);
        if (!window || !window->position) return Error::reason("no position");
        return *window->position;
    }

private:
    // Returns a pointer into the map, which is valid only until the map is changed.
    const FakeWindow* find(const std::string& label) const {
        const auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }
};

// Only /kelpo/<first>/<second> with exactly two non-empty segments yields a session: the label is
// "kelpo-" plus both segments with "." in the second turned into ":", and the path keeps the
// original; query and fragment are dropped, a "." in the first segment, any percent escape, a
// trailing slash and a prefix in another case are refused. /app-link (without a trailing slash)
// uses only the first `next` parameter, decoded, so a bad first `next` refuses even when a later
// one is valid.
TEST(Routing, SessionLabels) {
    const std::pair<std::string, std::optional<Session>> rows[] = {
        {"https://app.quarvel.example/kelpo/a/b", Session{"kelpo-a/b", "/kelpo/a/b"}},
        {"https://app.quarvel.example/kelpo/Site_1-x/room.2?q=1#f", Session{"kelpo-Site_1-x/room:2", "/kelpo/Site_1-x/room.2"}},
        {"https://app.quarvel.example/kelpo", std::nullopt},
        {"https://app.quarvel.example/kelpo/", std::nullopt},
        {"https://app.quarvel.example/kelpo/a", std::nullopt},
        {"https://app.quarvel.example/kelpo/a/", std::nullopt},
        {"https://app.quarvel.example/kelpo/a/b/", std::nullopt},
        {"https://app.quarvel.example/kelpo/a/b/c", std::nullopt},
        {"https://app.quarvel.example/kelpo/a.x/b", std::nullopt},
        {"https://app.quarvel.example/kelpo/a%41/b", std::nullopt},
        {"https://app.quarvel.example/kelpo/a/b%41", std::nullopt},
        {"https://app.quarvel.example/kelpo//b", std::nullopt},
        {"https://app.quarvel.example/KELPO/a/b", std::nullopt},
        {"https://app.quarvel.example/Kelpo/a/b", std::nullopt},
        {"https://app.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Froom.2", Session{"kelpo-a/room:2", "/kelpo/a/room.2"}},
        {"https://app.quarvel.example/app-link?x=1&next=/kelpo/a/b&next=/kelpo/c/d", Session{"kelpo-a/b", "/kelpo/a/b"}},
        {"https://app.quarvel.example/app-link?next=/kelpo&next=/kelpo/a/b", std::nullopt},
        {"https://app.quarvel.example/app-link", std::nullopt},
        {"https://app.quarvel.example/app-link?other=/kelpo/a/b", std::nullopt},
        {"https://app.quarvel.example/app-link/?next=/kelpo/a/b", std::nullopt},
        {"https://app.quarvel.example/app-link?next=/kelpo/a+b/c", std::nullopt},  // "+" reads as a space
        {"https://elsewhere.example/kelpo/a/b", Session{"kelpo-a/b", "/kelpo/a/b"}},  // the host is not looked at
    };
    // Each row is compared whole, absent session included, and the URL text is streamed so a
    // failure names its row.
    for (const auto& [text, session] : rows) EXPECT_EQ(session_label(url_of(text)), session) << text;
}

// Each row starts from fresh windows: "main" shows the row's URL and every other label shows a
// non-session page under its own name. The table shows the order of the decision: a session that
// already has its own window opens there even when main shows it too; main raises only when it
// shows the same session path (query and fragment ignored, the /app-link form counted); main is
// navigated when it shows the picker or an unparsable URL; and a main showing another session
// leaves the new one to open its own window.
TEST(Routing, PlansFollowTheWindows) {
    const std::string picker = "https://app.quarvel.example/kelpo";
    const std::string session_a = "https://app.quarvel.example/kelpo/a/b";
    struct Row {
        std::string name;
        std::optional<std::string> main_url;  // nullopt: no window main
        std::vector<std::string> others;      // further window labels
        std::string url;
        OpenPlan plan;
    };
    const Row rows[] = {
        {"no main, no session", std::nullopt, {}, picker, {Kind::create_main, {}}},
        {"main, no session", picker, {}, picker, {Kind::navigate_main, {}}},
        {"session with a window, no main", std::nullopt, {"kelpo-a/b"}, session_a,
         {Kind::open_session, {"kelpo-a/b", "/kelpo/a/b"}}},
        {"session with a window that main shows too", session_a, {"kelpo-a/b"}, session_a + "?x",
         {Kind::open_session, {"kelpo-a/b", "/kelpo/a/b"}}},
        {"first session, no main", std::nullopt, {}, session_a, {Kind::create_main, {}}},
        {"session while main shows the picker", picker, {}, session_a, {Kind::navigate_main, {}}},
        {"session main shows already", session_a + "?old#f", {}, session_a + "?new", {Kind::raise_main, {}}},
        {"session main shows as app-link", "https://app.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb", {},
         session_a, {Kind::raise_main, {}}},
        {"another session", "https://app.quarvel.example/kelpo/c/d", {}, session_a,
         {Kind::open_session, {"kelpo-a/b", "/kelpo/a/b"}}},
        {"main shows an unparsable URL", "not a url", {}, session_a, {Kind::navigate_main, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeWindows windows;
        // shows() completes the load, so main's page counts as having come.
        if (row.main_url) windows.windows["main"].shows(*row.main_url);
        for (const auto& label : row.others) windows.windows[label].shows("https://app.quarvel.example/" + label);
        // plan_open returns a Result; ASSERT stops the row before it dereferences a failed plan.
        const auto plan = plan_open(url_of(row.url), windows);
        ASSERT_TRUE(plan.ok());
        EXPECT_EQ(*plan, row.plan);
    }
}

// Routing decides from the document a window shows, not from the link it was
// last asked for: a session opened through /app-link, which the service sends
// on to the session's page, is raised with what a person typed into it.
TEST(Routing, AWindowIsJudgedByThePageItShowsNotByTheLinkItWasAskedFor) {
    const std::string session_a = "https://app.quarvel.example/kelpo/a/b";
    const std::string link_a = "https://app.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb";
    const Session a{"kelpo-a/b", "/kelpo/a/b"};

    FakeWindows windows;
    // The window asked for the /app-link form and landed on session_a?t=1, so its document's path
    // equals the session's and no reload is needed.
    windows.windows["kelpo-a/b"].loads(link_a, session_a + "?t=1");
    EXPECT_EQ(session_needs_load(windows, a).value(), false);
    EXPECT_EQ(plan_open(url_of(session_a), windows).value(), (OpenPlan{Kind::open_session, a}));
    // The /app-link form parses to the same session, so both forms route to that session's own
    // window.
    EXPECT_EQ(plan_open(url_of(link_a), windows).value(), (OpenPlan{Kind::open_session, a}));
    // The page went to another path of the service by itself: the session is loaded there again.
    windows.windows["kelpo-a/b"].goes("https://app.quarvel.example/kelpo/a/b/settings");
    EXPECT_EQ(session_needs_load(windows, a).value(), true);
    windows.windows["kelpo-a/b"].goes("https://app.quarvel.example/account");
    EXPECT_EQ(session_needs_load(windows, a).value(), true);

    // Main opened the session through /app-link: it only raises for either form.
    FakeWindows one;
    // Main asked for the link and shows the session's page, so both forms raise main instead of
    // opening a window.
    one.windows["main"].loads(link_a, session_a);
    EXPECT_EQ(plan_open(url_of(session_a), one).value(), (OpenPlan{Kind::raise_main, {}}));
    EXPECT_EQ(plan_open(url_of(link_a), one).value(), (OpenPlan{Kind::raise_main, {}}));
    // Main on its way to another session: a second start of it loads it there, no second window.
    one.windows["main"].asks("https://app.quarvel.example/kelpo/c/d");
    EXPECT_EQ(plan_open(url_of("https://app.quarvel.example/kelpo/c/d"), one).value(),
              (OpenPlan{Kind::navigate_main, {}}));
    // That load failed: main still shows the first session, and another opens its own window.
    one.windows["main"].loads(link_a, session_a);
    one.windows["main"].fails("https://app.quarvel.example/kelpo/c/d");
    EXPECT_EQ(plan_open(url_of("https://app.quarvel.example/kelpo/c/d"), one).value(),
              (OpenPlan{Kind::open_session, {"kelpo-c/d", "/kelpo/c/d"}}));
}

// A link naming a window whose page failed or never came loads it again
// instead of raising a dead window.
TEST(Routing, AWindowWhosePageNeverCameLoadsTheLinkAgain) {
    const std::string session_a = "https://app.quarvel.example/kelpo/a/b";
    FakeWindows windows;
    // The page was asked for but has not come, so a raise would show a window with nothing in it;
    // plan_open navigates main instead.
    windows.windows["main"].asks(session_a);
    EXPECT_EQ(plan_open(url_of(session_a), windows).value(), (OpenPlan{Kind::navigate_main, {}}));
    // A failed load leaves no own document either, so the same link still navigates.
    windows.windows["main"].fails(session_a);
    EXPECT_EQ(plan_open(url_of(session_a), windows).value(), (OpenPlan{Kind::navigate_main, {}}));
    windows.windows["main"].shows(session_a);
    EXPECT_EQ(plan_open(url_of(session_a), windows).value(), (OpenPlan{Kind::raise_main, {}}));

    const std::string session_c = "https://app.quarvel.example/kelpo/c/d?x";
    // The same rule holds for a session window: until its own page has come, session_needs_load
    // stays true.
    windows.windows["kelpo-c/d"].asks(session_c);
    const Session session{"kelpo-c/d", "/kelpo/c/d"};
    EXPECT_EQ(session_needs_load(windows, session).value(), true);
    windows.windows["kelpo-c/d"].fails(session_c);
    EXPECT_EQ(session_needs_load(windows, session).value(), true);
    windows.windows["kelpo-c/d"].shows(session_c);
    EXPECT_EQ(session_needs_load(windows, session).value(), false);
}

TEST(Routing, UnreadableMainUrlFailsEvenForASessionWithItsWindow) {
    FakeWindows windows;
    windows.windows["main"].url_fails = true;
    // Creates the session's window with defaults only through operator[].
    windows.windows["kelpo-a/b"];
    // The error from reading main is returned as it is, even though the session's own window would
    // have decided the plan.
    const auto plan = plan_open(url_of("https://app.quarvel.example/kelpo/a/b"), windows);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().text, "the web view cannot be read");
}

TEST(Routing, SessionWindowLoadsOnlyForAnotherPath) {
    FakeWindows windows;
    // Query and fragment are ignored, so this window already shows the session's path.
    windows.windows["kelpo-a/b"].shows("https://app.quarvel.example/kelpo/a/b?old#x");
    const Session session{"kelpo-a/b", "/kelpo/a/b"};
    EXPECT_EQ(session_needs_load(windows, session).value(), false);
    // Unlike plan_open for main, a session window showing the /app-link form is not taken as
    // showing the session, so it is loaded again.
    windows.windows["kelpo-a/b"].shows("https://app.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb");
    EXPECT_EQ(session_needs_load(windows, session).value(), true);
    windows.windows["kelpo-a/b"].url_fails = true;
    // An unreadable window gives an error, not a guess either way.
    EXPECT_FALSE(session_needs_load(windows, session).ok());
}

// Opens n session windows in a row, each where the cascade places it.
std::vector<CascadePlace> open_in_cascade(Cascade& cascade, FakeWindows& windows, int n) {
    // Each placement reads the window opened just before it, so the positions form a chain of
    // offsets from the first window.
    std::vector<CascadePlace> places;
    for (int i = 0; i < n; ++i) {
        const auto place = place_session_window(cascade, windows);
        // Labels come from the map's size, kelpo-s/0, kelpo-s/1 and on; any window already in the
        // map shifts the numbers, and they stay unique only while nothing is erased.
        const std::string label = "kelpo-s/" + std::to_string(windows.windows.size());
        auto& window = windows.windows[label];
        // A centred placement has no position, so the window is put at physical (500, 300); a
        // placed one is converted at scale 1.0, so it stands at the logical position it was given.
        window.position = place.position ? to_physical(*place.position, 1.0) : PhysicalPoint{500, 300};
        // Recording label and step makes this window the reference for the next placement and
        // carries the step count forward.
        cascade.append({label, place.step});
        places.push_back(place);
    }
    return places;
}

TEST(Cascade, OffsetsFromTheNewestWindowInPhysicalTerms) {
    Cascade cascade;
    FakeWindows windows;
    // An empty cascade has no reference, so the window is centred and the count starts at step 0.
    EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{std::nullopt, 0}));
    // Designated initialisers keep the defaults for the other fields, here not minimised.
    windows.windows["kelpo-a/b"] = FakeWindow{.scale = 1.5, .position = PhysicalPoint{300, 150}};
    cascade.append({"kelpo-a/b", 0});
    // Physical (300, 150) at scale 1.5 is logical (200, 100); adding 32 to each gives (232, 132),
    // one step past the reference's 0.
    EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{LogicalPoint{232, 132}, 1}));
}

TEST(Cascade, CentresAfterStepSevenAndStartsAgain) {
    Cascade cascade;
    FakeWindows windows;
    const auto places = open_in_cascade(cascade, windows, 10);
    std::vector<unsigned> steps;
    for (const auto& place : places) steps.push_back(place.step);
    // After step 7 the ninth window is centred at step 0 again instead of taking an eighth offset.
    EXPECT_THAT(steps, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 0, 1));
    EXPECT_FALSE(places[0].position);
    // Window 0 was centred, so the fake put it at (500, 300); one 32 offset gives (532, 332).
    EXPECT_EQ(places[1].position, (LogicalPoint{532, 332}));
    // Each window sits 32 past the one before, so step 7 is seven offsets from the first.
    EXPECT_EQ(places[7].position, (LogicalPoint{500 + 7 * 32, 300 + 7 * 32}));
    EXPECT_FALSE(places[8].position);
    // Window 8 was centred and put back at (500, 300), so window 9 repeats window 1's place.
    EXPECT_EQ(places[9].position, (LogicalPoint{532, 332}));
}

TEST(Cascade, TakesWhereTheNewestStandsNow) {
    Cascade cascade;
    FakeWindows windows;
    open_in_cascade(cascade, windows, 2);
    // kelpo-s/1 is the newest entry; its current position is read at placement time, not the one
    // it was opened at.
    windows.windows["kelpo-s/1"].position = PhysicalPoint{10, 20};  // the user moved it
    // (10, 20) at scale 1.0 plus 32 gives (42, 52), at kelpo-s/1's step 1 plus one.
    EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{LogicalPoint{42, 52}, 2}));
}

// A reference that is minimised, unreadable, or whose scale is not a positive, finite, normal
// number makes the window centre at step 0; unlike a closed window, its entry stays in the
// cascade.
TEST(Cascade, UnusableReferenceCentres) {
    struct Row {
        std::string name;
        FakeWindow reference;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Row rows[] = {
        {"minimised", FakeWindow{.minimized = true}},
        {"minimised state unreadable", FakeWindow{.minimized = std::nullopt}},
        {"scale 0", FakeWindow{.scale = 0.0}},
        {"scale NaN", FakeWindow{.scale = nan}},
        {"scale infinite", FakeWindow{.scale = std::numeric_limits<double>::infinity()}},
        {"scale negative", FakeWindow{.scale = -1.0}},
        {"scale subnormal", FakeWindow{.scale = std::numeric_limits<double>::denorm_min()}},
        {"scale unreadable", FakeWindow{.scale = std::nullopt}},
        {"position unreadable", FakeWindow{.position = std::nullopt}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Cascade cascade;
        FakeWindows windows;
        windows.windows["kelpo-a/b"] = row.reference;
        cascade.append({"kelpo-a/b", 3});
        EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{std::nullopt, 0}));
        // The entry with its step 3 is unchanged after the failed placement.
        EXPECT_THAT(cascade.entries(), ElementsAre(CascadeEntry{"kelpo-a/b", 3}));
    }
}

// Entries whose window no longer exists are dropped from the newest end before a reference is
// chosen, and "main" is never a reference even when it exists, since it is never appended.
TEST(Cascade, PrunesClosedWindowsAndNeverUsesMain) {
    Cascade cascade;
    FakeWindows windows;
    windows.windows["main"] = FakeWindow{.position = PhysicalPoint{0, 0}};
    windows.windows["kelpo-old/1"] = FakeWindow{.position = PhysicalPoint{200, 100}};
    cascade.append({"kelpo-old/1", 0});
    cascade.append({"kelpo-gone/1", 1});
    // kelpo-gone/1 was newest but is pruned; kelpo-old/1 at (200, 100), scale 1.0, gives (232,
    // 132) and its step 0 plus one.
    EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{LogicalPoint{232, 132}, 1}));
    EXPECT_THAT(cascade.entries(), ElementsAre(CascadeEntry{"kelpo-old/1", 0}));

    windows.windows.erase("kelpo-old/1");
    // With every entry pruned the cascade is empty, so placement centres at step 0.
    EXPECT_EQ(place_session_window(cascade, windows), (CascadePlace{std::nullopt, 0}));
    EXPECT_TRUE(cascade.entries().empty());
}

TEST(Cascade, QtPositionsConvertWithTheScale) {
    // Logical to physical multiplies by the scale: 200 × 1.5 = 300 and 100 × 1.5 = 150; to_logical
    // divides back.
    EXPECT_EQ(to_physical(LogicalPoint{200, 100}, 1.5), (PhysicalPoint{300, 150}));
    EXPECT_EQ(to_logical(PhysicalPoint{300, 150}, 1.5), (LogicalPoint{200, 100}));
    // Physical coordinates are rounded to the nearest whole: 10.4 gives 10 and 10.6 gives 11.
    EXPECT_EQ(to_physical(LogicalPoint{10.4, 10.6}, 1.0), (PhysicalPoint{10, 11}));
}

// Only the major number of the engine version is used, written as major.0.0.0 in both browser
// tokens; a bare "120" is enough, while a missing or empty version drops those tokens and keeps
// only Safari/537.36. The viewer's own tail is always appended.
TEST(WindowSettings, UserAgent) {
    const std::string tail = " quarvel-kelpo-viewer/4.1.24";
    const std::string prefix = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ";
    const std::pair<std::optional<std::string>, std::string> rows[] = {
        {"120.0.2210.91", prefix + "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0" + tail},
        {"120", prefix + "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0" + tail},
        {"102.0.5005.177", prefix + "Chrome/102.0.0.0 Safari/537.36 Edg/102.0.0.0" + tail},
        {std::nullopt, prefix + "Safari/537.36" + tail},
        {"", prefix + "Safari/537.36" + tail},
    };
    for (const auto& [version, agent] : rows) EXPECT_EQ(user_agent(version), agent) << version.value_or("unreadable");
}

// Allowed: https on the default port to the service hosts listed, to the exact sign-in host (host
// case and userinfo ignored, an explicit 443 accepted), and to any host at any depth below
// hosted.example. Refused: the sign-in host's subdomains, the bare hosted.example and look-alike
// suffixes, other ports, http, non-web schemes and unparsable text.
TEST(WindowSettings, NavigationStaysOnTheServiceAndSignIn) {
    const std::pair<std::string, bool> rows[] = {
        {"https://app.quarvel.example/kelpo/a/b?x#y", true},
        {"https://dev.quarvel.example/", true},
        {"https://accounts.signin.example/o/oauth2/auth?x=1", true},
        {"https://user:pw@accounts.signin.example/", true},
        {"https://accounts.signin.example:443/", true},
        {"https://ACCOUNTS.SIGNIN.EXAMPLE/", true},
        {"https://accounts.signin.example:8443/", false},
        {"http://accounts.signin.example/", false},
        {"https://x.accounts.signin.example/", false},
        {"https://login.hosted.example/", true},
        {"https://a.b.hosted.example/path", true},
        {"https://hosted.example/", false},
        {"https://evilhosted.example/", false},
        {"https://login.hosted.example:444/", false},
        {"http://app.quarvel.example/", false},
        {"https://app.quarvel.example:8443/", false},
        {"https://other.example/", false},
        {"about:blank", false},
        {"data:text/html,x", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : rows) EXPECT_EQ(may_navigate(url), allowed) << url;
}

TEST(WindowSettings, LoggableUrlKeepsOriginAndPath) {
    // The default port, query and fragment are dropped, so a token in the query never reaches the
    // log.
    EXPECT_EQ(loggable_url(url_of("https://app.quarvel.example:443/kelpo/a/b?token=secret#frag")),
              "https://app.quarvel.example/kelpo/a/b");
    // Userinfo is dropped as well.
    EXPECT_EQ(loggable_url(url_of("https://u:p@app.quarvel.example/x")), "https://app.quarvel.example/x");
    // A page controls the path: what reaches the log is cut.
    const std::string origin = "https://app.quarvel.example";
    const std::string huge = origin + "/kelpo/a/" + std::string(1'500'000, 'b');
    // A longer URL is cut to its first kLoggedUrlBytes bytes and marked with "…".
    EXPECT_EQ(loggable_url(url_of(huge)), huge.substr(0, kLoggedUrlBytes) + "…");
    // origin + "/" + (kLoggedUrlBytes − origin length − 1) characters is exactly kLoggedUrlBytes
    // long, so it is kept whole with no mark.
    const std::string exact = origin + "/" + std::string(kLoggedUrlBytes - origin.size() - 1, 'c');
    EXPECT_EQ(loggable_url(url_of(exact)), exact);
}

// The windows pages open by themselves, for the whole program: a page that
// paces its requests gets eight in any minute, pages that keep their windows
// open (each one opening more) get eight in all, and a window already open or
// on its way is raised without counting.
TEST(NewWindows, WindowsOfThePagesOwnAreBoundedOverTimeForTheWholeProgram) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    // A default time point; every instant below is an offset from it.
    const PageWindows::Clock::time_point t0{};
    std::set<std::string> open;
    // The lambda reads `open` by reference, so later inserts and erases change what admit and room
    // see.
    const auto exists = [&open](const std::string& label) { return open.contains(label); };
    using V = PageWindows::Verdict;

    // Pacing: one request every 3.1 s for ten minutes, each window closed once built.
    {
        PageWindows pages;
        std::vector<PageWindows::Clock::time_point> admitted;
        // 194 requests 3.1 s apart span just over ten minutes.
        for (int i = 0; i < 194; ++i) {
            const auto at = t0 + milliseconds(3100 * i);
            const std::string label = "kelpo-p/" + std::to_string(i);
            const auto verdict = pages.admit(label, at, exists);
            // Only the minute's count may refuse here, since every window is settled and never
            // added to `open`.
            if (verdict != V::open) {
                EXPECT_EQ(verdict, V::too_many_recently) << i;
                continue;
            }
            admitted.push_back(at);
            // Settling right after admitting frees the window's place at once; its admission still
            // counts for the minute.
            pages.settled(label);  // built, and closed at once
        }
        for (auto at : admitted) {
            // Counts the admissions in (at − period, at]; the half-open edge is the one the third
            // block tests.
            const auto within = std::count_if(admitted.begin(), admitted.end(), [at](auto other) {
                return other <= at && at - other < kPageWindowPeriod;
            });
            EXPECT_LE(within, static_cast<std::ptrdiff_t>(kMaxPageWindows));
        }
        EXPECT_EQ(admitted.size(), 80u);  // eight in each of the ten minutes
        // Requests 0 to 7 are admitted and the next ones refused until request 20, at 62 s, the
        // first one a whole minute after request 0 (request 19 is at 58.9 s).
        EXPECT_EQ(admitted[8] - t0, milliseconds(3100 * 20));  // the first request past the first minute
    }

    // Chaining: every window stays open and asks for four more.
    {
        PageWindows pages;
        open.clear();
        std::size_t admitted = 0;
        auto at = t0;
        // Requests 20 s apart put at most three in any minute, so only the count of open windows
        // can refuse here.
        for (int i = 0; i < 40; ++i, at += seconds(20)) {
            const std::string label = "kelpo-c/" + std::to_string(i);
            const auto verdict = pages.admit(label, at, exists);
            if (verdict != V::open) {
                EXPECT_EQ(verdict, V::too_many_open) << i;
                continue;
            }
            ++admitted;
            open.insert(label);
            pages.settled(label);
        }
        EXPECT_EQ(admitted, kMaxPageWindows);
        // No room, and no time at which room will come, since it waits on a window closing rather
        // than on the clock.
        EXPECT_EQ(pages.room(at, exists), (PageWindows::Room{false, std::nullopt}));
        // A window already open, or on its way, is only raised: it never counts.
        EXPECT_EQ(pages.admit("kelpo-c/0", at, exists), V::uncounted);
        open.erase("kelpo-c/3");
        // Closing one window frees a place; the default Room means room now.
        EXPECT_EQ(pages.room(at, exists), PageWindows::Room{});
        EXPECT_EQ(pages.admit("kelpo-c/new", at, exists), V::open);
        // Asked again before it is settled, the window is on its way, so it is not counted twice.
        EXPECT_EQ(pages.admit("kelpo-c/new", at, exists), V::uncounted);  // on its way
        // The window on its way holds the place just freed.
        EXPECT_EQ(pages.admit("kelpo-c/other", at, exists), V::too_many_open);
        // It could not be built: its place is free, the minute's count stays.
        pages.settled("kelpo-c/new");
        // Settling a window that never reached `open` frees its place; the minute's count keeps
        // its admission, but only one admission falls in this minute.
        EXPECT_EQ(pages.admit("kelpo-c/other", at, exists), V::open);
    }

    // Eight at once, closed at once: no room till the first leaves the minute.
    {
        PageWindows pages;
        for (std::size_t i = 0; i < kMaxPageWindows; ++i) {
            const std::string label = "kelpo-b/" + std::to_string(i);
            // Eight admissions one millisecond apart, each settled at once, so only the minute's
            // count applies.
            ASSERT_EQ(pages.admit(label, t0 + milliseconds(i), exists), V::open);
            pages.settled(label);
        }
        // Room returns when the first admission, at t0, leaves the period, at t0 +
        // kPageWindowPeriod.
        EXPECT_EQ(pages.room(t0 + seconds(1), exists), (PageWindows::Room{false, t0 + kPageWindowPeriod}));
        // One millisecond before the period ends, the first admission still counts.
        EXPECT_EQ(pages.admit("kelpo-b/late", t0 + kPageWindowPeriod - milliseconds(1), exists), V::too_many_recently);
        EXPECT_EQ(pages.room(t0 + kPageWindowPeriod, exists), PageWindows::Room{});
        // At exactly t0 + kPageWindowPeriod it no longer counts, matching the half-open window
        // above.
        EXPECT_EQ(pages.admit("kelpo-b/late", t0 + kPageWindowPeriod, exists), V::open);
    }
}

// One thread drains the queue: only the push into an idle queue starts it,
// a push after the thread found the queue empty starts the next, and what the
// user asked for goes before what pages asked for by themselves.
TEST(NewWindows, QueuedSessionsHaveOneThreadAtATime) {
    OneAtATime<int> queue;
    // push returns true only when the caller must start the draining thread: here the queue was
    // idle.
    EXPECT_TRUE(queue.push(1));
    EXPECT_FALSE(queue.push(2));
    EXPECT_EQ(queue.pop(), 1);
    // The draining thread has not yet found the queue empty, so this push starts nothing.
    EXPECT_FALSE(queue.push(3));
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), 3);
    // The empty pop marks the thread as finished, so the next push starts a new one.
    EXPECT_EQ(queue.pop(), std::nullopt);
    EXPECT_TRUE(queue.push(4));
    // The second argument set to true puts an entry before the plain ones, first-in first-out
    // among themselves, so 5 and 7 come before 4 and 6.
    EXPECT_FALSE(queue.push(5, true));
    EXPECT_FALSE(queue.push(6));
    EXPECT_FALSE(queue.push(7, true));
    EXPECT_EQ(queue.pop(), 5);
    EXPECT_EQ(queue.pop(), 7);
    EXPECT_EQ(queue.pop(), 4);
    EXPECT_EQ(queue.pop(), 6);
    EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST(NewWindows, TheBrowserCheckNamesNoPartOfTheLink) {
    // Each refusal text is fixed and carries no part of the link: other schemes, empty text and a
    // single-slash https link are non-web, and a control character has its own message.
    const std::pair<std::string, std::string> refused[] = {
        {"mailto:someone@example.org?body=one-time-code-731", "refusing to open a non-web link"},
        {"data:text/html," + std::string(100'000, 'x'), "refusing to open a non-web link"},
        {"file:///etc/passwd", "refusing to open a non-web link"},
        {"", "refusing to open a non-web link"},
        {"https:/one-slash.example", "refusing to open a non-web link"},
        {"https://a.example/\x01", "refusing to open a link containing control characters"},
    };
    for (const auto& [link, failure] : refused) {
        const auto checked = check_browser_link(link);
        // The link is cut to 60 characters in the message, since one row is 100 000 characters
        // long.
        ASSERT_FALSE(checked) << link.substr(0, 60);
        EXPECT_EQ(checked.error().text, failure);
    }
    const std::pair<std::string, std::string> accepted[] = {
        {"  HTTPS://Example.org/a  ", "HTTPS://Example.org/a"},
        {"http://example.org", "http://example.org"},
        {"\u3000https://example.org/\u3000", "https://example.org/"},
    };
    for (const auto& [link, opened] : accepted) {
        const auto checked = check_browser_link(link);
        ASSERT_TRUE(checked) << link;
        EXPECT_EQ(*checked, opened);
    }
}

TEST(NewWindows, SessionsOpenTheirWindowOtherLinksGoToTheBrowser) {
    std::vector<std::string> checked;
    // Records every link it is asked about and accepts anything starting with "http", so the test
    // can count the calls.
    const LinkCheck check = [&checked](std::string_view link) -> Result<std::string> {
        checked.emplace_back(link);
        if (!link.starts_with("http")) return Error::reason("refusing to open a non-web link");
        return std::string(link);
    };
    // A session link, here the /app-link form on another service host, opens the session's window
    // with the URL kept as given and is never passed to the check.
    const auto session = on_new_window(url_of("https://dev.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb"), check);
    ASSERT_TRUE(std::holds_alternative<NewWindowSession>(session));
    EXPECT_EQ(std::get<NewWindowSession>(session).session, (Session{"kelpo-a/b", "/kelpo/a/b"}));
    EXPECT_EQ(std::get<NewWindowSession>(session).url.href(),
              "https://dev.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb");

    // Non-session pages and session-shaped paths on another host, scheme or port all go to the
    // browser as the checked link; since the stub returns its input, the last row shows the parsed
    // URL's own encoding, the quotes turned into %27.
    const std::pair<std::string, std::string> browser_rows[] = {
        {"https://app.quarvel.example/kelpo", "https://app.quarvel.example/kelpo"},
        {"https://other.example/kelpo/a/b", "https://other.example/kelpo/a/b"},
        {"http://app.quarvel.example/kelpo/a/b", "http://app.quarvel.example/kelpo/a/b"},
        {"https://app.quarvel.example:8443/kelpo/a/b", "https://app.quarvel.example:8443/kelpo/a/b"},
        {"https://docs.example/a?q='x';y&z=$1", "https://docs.example/a?q=%27x%27;y&z=$1"},
    };
    for (const auto& [link, opened] : browser_rows) {
        const auto action = on_new_window(url_of(link), check);
        ASSERT_TRUE(std::holds_alternative<NewWindowBrowser>(action)) << link;
        EXPECT_EQ(std::get<NewWindowBrowser>(action).link, opened);
    }
    // A link the check refuses becomes a warning carrying the check's error text.
    const auto mail = on_new_window(url_of("mailto:a@b.example"), check);
    ASSERT_TRUE(std::holds_alternative<NewWindowRefused>(mail));
    EXPECT_EQ(std::get<NewWindowRefused>(mail).warning, "refusing to open a non-web link");
    // Five browser rows plus the mailto link: six calls, none for the session.
    EXPECT_EQ(checked.size(), 6u);  // never for the session
}

// A window whose page and close are recorded; close fails once it is gone.
class FakeClosingWindow : public ClosingWindow {
public:
    explicit FakeClosingWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    // Records every script, even when there is no page; no page gives nullopt (the script could
    // not run), page_fails gives an error, otherwise success.
    std::optional<Result<void>> evaluate(std::string_view script) override {
        scripts.emplace_back(script);
        if (!has_page) return std::nullopt;
        if (page_fails) return Result<void>(Error::reason("the page is gone"));
        return Result<void>();
    }
    // Counts each call, including failed ones; once `gone` is set, close fails with the text the
    // debug line repeats.
    Result<void> close() override {
        ++closes;
        if (gone) return Error::reason("the window is gone");
        return {};
    }
    std::vector<std::string> scripts;
    int closes = 0;
    bool has_page = true;
    bool page_fails = false;
    bool gone = false;

private:
    std::string label_;
};

// Holds the watchdogs instead of starting threads, and records sleeps.
struct FakeThreads {
    // Watchdog bodies are kept here and run by hand, so the test chooses when each one fires.
    std::vector<std::function<void()>> pending;
    std::vector<std::chrono::milliseconds> slept;
    Spawn spawn() {
        return [this](std::function<void()> body) { pending.push_back(std::move(body)); };
    }
    // Records each duration and returns at once.
    Sleep sleep() {
        return [this](std::chrono::milliseconds duration) { slept.push_back(duration); };
    }
};

TEST(CloseProtocol, FirstCloseIsHeldBackTheSecondGoesThrough) {
    quarvel::testing::LogCapture log;
    Ending ending;
    FakeThreads threads;
    auto window = std::make_shared<FakeClosingWindow>("kelpo-a/room:2");

    // The first request is held back: the page is sent the close event, one watchdog is started,
    // nothing is closed yet, and the label is marked as ending.
    EXPECT_EQ(on_close_requested(ending, window, threads.spawn(), threads.sleep()), CloseVerdict::prevent);
    EXPECT_THAT(window->scripts, ElementsAre("window.dispatchEvent(new Event('quarvel:close'))"));
    // 48 is the length of the dispatched text above, so the constant is that text with nothing
    // added.
    EXPECT_EQ(kCloseScript.size(), 48u);
    ASSERT_EQ(threads.pending.size(), 1u);
    EXPECT_EQ(window->closes, 0);
    EXPECT_TRUE(ending.contains("kelpo-a/room:2"));

    // The user (or the page) closes again before the watchdog fires.
    EXPECT_EQ(on_close_requested(ending, window, threads.spawn(), threads.sleep()), CloseVerdict::let_through);
    EXPECT_EQ(threads.pending.size(), 1u);
    EXPECT_EQ(window->scripts.size(), 1u);
    // Destruction clears the label from the ending set.
    on_window_destroyed(ending, "kelpo-a/room:2");
    EXPECT_FALSE(ending.contains("kelpo-a/room:2"));
    // Set after destruction, so the watchdog's own close fails.
    window->gone = true;

    // The watchdog then finds the window gone: a debug line, nothing else.
    threads.pending[0]();
    // The watchdog sleeps 300 ms before it closes the window.
    EXPECT_THAT(threads.slept, ElementsAre(std::chrono::milliseconds(300)));
    EXPECT_EQ(window->closes, 1);
    // The failed close is logged only at debug level, with the window's error text.
    EXPECT_THAT(log.lines(),
                ElementsAre("info|quarvel_kelpo_viewer_lib|closing kelpo-a/room:2: its page ends the session first",
                            "debug|quarvel_kelpo_viewer_lib|kelpo-a/room:2 was already closed: the window is gone"));

    // A new window of the same label goes through the whole protocol again.
    auto again = std::make_shared<FakeClosingWindow>("kelpo-a/room:2");
    // The label was cleared on destruction, so a new window of the same label is held back again.
    EXPECT_EQ(on_close_requested(ending, again, threads.spawn(), threads.sleep()), CloseVerdict::prevent);
}

TEST(CloseProtocol, WatchdogClosesAfterTheDelayAndTheCloseGoesThrough) {
    quarvel::testing::LogCapture log;
    Ending ending;
    FakeThreads threads;
    auto window = std::make_shared<FakeClosingWindow>("main");
    ASSERT_EQ(on_close_requested(ending, window, threads.spawn(), threads.sleep()), CloseVerdict::prevent);
    // The watchdog's close succeeds here.
    threads.pending.at(0)();
    EXPECT_EQ(window->closes, 1);
    // The close request the watchdog raised comes back and is let through.
    EXPECT_EQ(on_close_requested(ending, window, threads.spawn(), threads.sleep()), CloseVerdict::let_through);
    EXPECT_THAT(log.lines(), ElementsAre("info|quarvel_kelpo_viewer_lib|closing main: its page ends the session first"));
}

TEST(CloseProtocol, UnreachablePageStillCloses) {
    struct Row {
        bool has_page;
        std::vector<std::string> lines;
    };
    // With no page the script cannot run, so no warning is logged; a page whose script fails logs
    // a warning with the page's error. page_fails is set in both rows but is read only when a page
    // exists.
    const Row rows[] = {
        {false, {"info|quarvel_kelpo_viewer_lib|closing main: its page ends the session first"}},
        {true,
         {"info|quarvel_kelpo_viewer_lib|closing main: its page ends the session first",
          "warning|quarvel_kelpo_viewer_lib|could not tell main it is closing: the page is gone"}},
    };
    for (const auto& row : rows) {
        quarvel::testing::LogCapture log;
        Ending ending;
        FakeThreads threads;
        auto window = std::make_shared<FakeClosingWindow>("main");
        window->has_page = row.has_page;
        window->page_fails = true;
        EXPECT_EQ(on_close_requested(ending, window, threads.spawn(), threads.sleep()), CloseVerdict::prevent);
        ASSERT_EQ(threads.pending.size(), 1u);
        // Either way the watchdog still closes the window.
        threads.pending[0]();
        EXPECT_EQ(window->closes, 1);
        EXPECT_EQ(log.lines(), row.lines);
    }
}

TEST(CloseProtocol, DestroyedWithoutCloseRequestLeavesNoTrace) {
    Ending ending;
    // Destroying a window that never asked to close has nothing to clear, and nothing is added.
    on_window_destroyed(ending, "kelpo-a/b");
    EXPECT_FALSE(ending.contains("kelpo-a/b"));
}

}  // namespace
}  // namespace quarvel::viewer
