// The clipboard policy and the origin texts of its log lines.
#include "viewer/src/permission_rules.h"

#include "tests/fakes/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quarvel::viewer {
namespace {

using ::testing::ElementsAre;

TEST(ClipboardPolicy, ServicePagesReadWithoutAPrompt) {
    struct Row {
        PermissionKind kind;
        std::string uri;
        PermissionAnswer answer;
        std::string line;  // empty: nothing logged
    };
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
        EXPECT_EQ(on_permission_requested(row.kind, row.uri), row.answer) << row.uri;
        if (row.line.empty())
            EXPECT_TRUE(log.lines().empty());
        else
            EXPECT_THAT(log.lines(), ElementsAre(target + row.line));
    }
}

TEST(ClipboardPolicy, DebugLinesOnlyAtDebugLevel) {
    quarvel::testing::LogCapture log(spdlog::level::info);
    EXPECT_EQ(on_permission_requested(PermissionKind::clipboard_read, "https://app.quarvel.example/"),
              PermissionAnswer::allow);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ClipboardPolicy, OriginTexts) {
    EXPECT_EQ(origin_text("https://APP.quarvel.example:443/a?b#c"), "https://app.quarvel.example");
    EXPECT_EQ(origin_text("http://example.com:8080/"), "http://example.com:8080");
    EXPECT_EQ(origin_text("quarvel-kelpo://app.quarvel.example/x"), "null");
    EXPECT_EQ(origin_text(""), "an unreadable origin");
}

}  // namespace
}  // namespace quarvel::viewer
