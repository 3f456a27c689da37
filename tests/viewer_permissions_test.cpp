// The clipboard policy and the origin texts of its log lines.
#include "viewer/src/permission_rules.h"

#include "tests/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarvel::viewer {
namespace {

using ::testing::ElementsAre;

// A clipboard read is allowed only for an https page on an exact service origin with the default
// port, whatever the path. Any other port, plain http, userinfo, a data URL or an unparseable URI
// is left to webview2. With userinfo, the logged origin drops it, yet the request is still not
// allowed. Other permission kinds come back untouched and log nothing. Each clipboard decision
// logs one debug line naming the origin as origin_text writes it.
TEST(ClipboardPolicy, ServicePagesReadWithoutAPrompt) {
    struct Row {
        PermissionKind kind;
        std::string uri;
        PermissionAnswer answer;
        std::string line;  // empty: nothing logged
    };
    // Every expected line starts with the debug level and this logger name, followed by the
    // message from its row.
    const std::string target = "debug|quarvel_kelpo_viewer_lib::permissions_windows|";
    const Row rows[] = {
        {PermissionKind::clipboard_read, "https://app.quarvel.example/kelpo/a/b?x#y", PermissionAnswer::allow,
         "clipboard read on https://app.quarvel.example allowed"},
        {PermissionKind::clipboard_read, "https://dev.quarvel.example/", PermissionAnswer::allow,
         "clipboard read on https://dev.quarvel.example allowed"},
        {PermissionKind::clipboard_read, "https://accounts.signin.example/x", PermissionAnswer::leave_to_engine,
         "clipboard read on https://accounts.signin.example left to webview2"},
        {PermissionKind::clipboard_read, "https://app.quarvel.example:8443/", PermissionAnswer::leave_to_engine,
         "clipboard read on https://app.quarvel.example:8443 left to webview2"},
        {PermissionKind::clipboard_read, "http://app.quarvel.example/", PermissionAnswer::leave_to_engine,
         "clipboard read on http://app.quarvel.example left to webview2"},
        {PermissionKind::clipboard_read, "https://u@app.quarvel.example/", PermissionAnswer::leave_to_engine,
         "clipboard read on https://app.quarvel.example left to webview2"},
        {PermissionKind::clipboard_read, "data:text/html,x", PermissionAnswer::leave_to_engine,
         "clipboard read on null left to webview2"},
        {PermissionKind::clipboard_read, "::not a url", PermissionAnswer::leave_to_engine,
         "clipboard read on an unreadable origin left to webview2"},
        {PermissionKind::other, "https://app.quarvel.example/", PermissionAnswer::untouched, ""},
        {PermissionKind::other, "https://other.example/", PermissionAnswer::untouched, ""},
    };
    for (const auto& row : rows) {
        quarvel::testing::LogCapture log;
        // Each row gets a fresh LogCapture, so only the lines of this one request are compared.
        EXPECT_EQ(on_permission_requested(row.kind, row.uri), row.answer) << row.uri;
        if (row.line.empty())
            EXPECT_TRUE(log.lines().empty());
        else
            EXPECT_THAT(log.lines(), ElementsAre(target + row.line));
    }
}

TEST(ClipboardPolicy, DebugLinesOnlyAtDebugLevel) {
    // The capture is set to info level, so debug lines are not recorded.
    quarvel::testing::LogCapture log(spdlog::level::info);
    // The decision stays allow even though nothing is captured.
    EXPECT_EQ(on_permission_requested(PermissionKind::clipboard_read, "https://app.quarvel.example/"),
              PermissionAnswer::allow);
    EXPECT_TRUE(log.lines().empty());
}

// clipboard_grant is true only when three things hold. The main frame has committed a service page
// with no userinfo and the default port. No main-frame navigation is pending. The reading frame's
// origin equals that page's origin exactly. The other service host counts as foreign, and so does
// an opaque "null" origin.
TEST(ClipboardGrant, OnlyTheServicePageCommittedInTheMainFrameAndItsOwnFrames) {
    struct Row {
        std::optional<std::string> committed;  // the main frame's committed document
        bool pending;                          // a main-frame navigation under way
        std::string frame_origin;              // the reading frame
        bool granted;
    };
    const std::string prod = "https://app.quarvel.example";
    const std::string dev = "https://dev.quarvel.example";
    // The committed document carries a path, query and fragment, yet grants are judged by its
    // origin alone.
    const std::string page = prod + "/kelpo/a/b?x=1#y";
    const Row rows[] = {
        {page, false, prod, true},
        {dev + "/kelpo", false, dev, true},
        // A navigation under way takes the grant away, whatever its target.
        {page, true, prod, false},
        {dev + "/kelpo", true, dev, false},
        // Frames of another origin, the other service host included.
        {page, false, "https://evil.test", false},
        {page, false, dev, false},
        {page, false, "null", false},
        {page, false, "https://app.quarvel.example:8443", false},
        {page, false, "http://app.quarvel.example", false},
        // No service page committed: sign-in pages, blank pages, nothing yet.
        {"https://accounts.signin.example/login", false, "https://accounts.signin.example", false},
        {"https://accounts.signin.example/login", false, prod, false},
        {"about:blank", false, prod, false},
        {"about:srcdoc", false, "null", false},
        {std::nullopt, false, prod, false},
        {std::nullopt, true, prod, false},
        {"https://app.quarvel.example:8443/kelpo", false, "https://app.quarvel.example:8443", false},
        {"https://u@app.quarvel.example/kelpo", false, prod, false},
    };
    // The failure message spells out the row, with "(none)" when nothing is committed.
    for (const auto& row : rows)
        EXPECT_EQ(clipboard_grant(row.committed, row.pending, row.frame_origin), row.granted)
            << row.committed.value_or("(none)") << " pending=" << row.pending << " frame=" << row.frame_origin;
}

// MainFrameClipboard turns the event history into granted(). A start drops the grant at once, and
// only a successful load of a service page gives it back. A failed load keeps it dropped, even for
// a service address. A load of any other page, about:blank included, drops it. A frame of another
// origin drops it, even when it arrives during loading before the load finishes, until the next
// start. A frame of the page's own origin keeps it.
TEST(ClipboardGrant, MainFrameFollowsStartsLoadsAndFrames) {
    quarvel::testing::LogCapture log;
    enum class Step { start, loaded, failed, frame };
    struct Row {
        const char* what;
        std::vector<std::pair<Step, std::string>> steps;
        bool granted;
    };
    const std::string service = "https://app.quarvel.example/kelpo/a/b";
    const std::string signin = "https://accounts.signin.example/login";
    const Row rows[] = {
        {"nothing yet", {}, false},
        {"a service page loaded", {{Step::start, service}, {Step::loaded, service}}, true},
        {"a sign-in page loaded", {{Step::start, signin}, {Step::loaded, signin}}, false},
        {"a sign-in page on its way to a service page",
         {{Step::start, signin}, {Step::loaded, signin}, {Step::start, service}}, false},
        {"a sign-in page whose navigation to a service page stopped or got 204",
         {{Step::start, signin}, {Step::loaded, signin}, {Step::start, service}, {Step::failed, service}}, false},
        {"a service page leaving", {{Step::start, service}, {Step::loaded, service}, {Step::start, signin}}, false},
        {"a service page whose navigation stopped: given back by its next load only",
         {{Step::start, service}, {Step::loaded, service}, {Step::start, service}, {Step::failed, service}}, false},
        {"an error page for a service address", {{Step::start, service}, {Step::failed, service}}, false},
        {"the service page arrived",
         {{Step::start, signin}, {Step::loaded, signin}, {Step::start, service}, {Step::loaded, service}}, true},
        {"a blank page", {{Step::start, service}, {Step::loaded, service}, {Step::loaded, "about:blank"}}, false},
        {"a frame of the page's own origin",
         {{Step::start, service}, {Step::loaded, service}, {Step::frame, "https://app.quarvel.example/x"}}, true},
        {"a frame of another origin",
         {{Step::start, service}, {Step::loaded, service}, {Step::frame, "https://evil.test/frame"}}, false},
        {"a frame of the other service host",
         {{Step::start, service}, {Step::loaded, service}, {Step::frame, "https://dev.quarvel.example/x"}}, false},
        {"a data frame", {{Step::start, service}, {Step::loaded, service}, {Step::frame, "data:text/html,x"}}, false},
        {"a foreign frame while the page loads",
         {{Step::start, service}, {Step::frame, "https://evil.test/frame"}, {Step::loaded, service}}, false},
        {"the next page without the foreign frame",
         {{Step::start, service},
          {Step::loaded, service},
          {Step::frame, "https://evil.test/frame"},
          {Step::start, service},
          {Step::loaded, service}},
         true},
    };
    for (const auto& row : rows) {
        // A fresh state per row, so each row is a whole history from nothing. An empty history
        // grants nothing.
        MainFrameClipboard state;
        for (const auto& [step, url] : row.steps) {
            // loaded and failed share load_finished and differ only by its success flag. start and
            // frame have their own calls.
            if (step == Step::start) state.navigation_started();
            else if (step == Step::frame) state.frame_navigation(url);
            else state.load_finished(step == Step::loaded, url);
        }
        EXPECT_EQ(state.granted(), row.granted) << row.what;
    }
}

// origin_text writes scheme and host for https and http, with the host lowercased and the default
// port dropped while other ports stay. The custom link scheme gets "null". Input that does not
// parse gets "an unreadable origin", the text used in the log lines above.
TEST(ClipboardPolicy, OriginTexts) {
    EXPECT_EQ(origin_text("https://APP.quarvel.example:443/a?b#c"), "https://app.quarvel.example");
    EXPECT_EQ(origin_text("http://example.com:8080/"), "http://example.com:8080");
    EXPECT_EQ(origin_text("quarvel-kelpo://app.quarvel.example/x"), "null");
    EXPECT_EQ(origin_text(""), "an unreadable origin");
}

}  // namespace
}  // namespace quarvel::viewer
