// The command grants of viewer pages: by identifier, page and window.
#include "viewer/src/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace quarvel::viewer {
namespace {

// The eight identifiers the tests expect a service page to be allowed to call; the grant-count
// test and the every-window test both iterate over them.
const char* const kRemote[] = {
    "plugin:event|listen",          "plugin:event|unlisten",
    "plugin:window|close",          "plugin:window|minimize",
    "plugin:window|start_dragging", "plugin:window|toggle_maximize",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
};

// The expected counts add up to the table size: 88 local plus 4 remote plus 4 local_and_remote
// gives 96.
TEST(CommandGrants, TableHoldsTheGrantedIdentifiersOnce) {
    const auto grants = command_grants();
    ASSERT_EQ(grants.size(), 96u);
    std::set<std::string_view> ids;
    int local = 0, remote = 0, both = 0;
    for (const auto& grant : grants) {
        // `insert(...).second` is false when the identifier is already in the set, so a duplicate
        // fails here and the message names it.
        EXPECT_TRUE(ids.insert(grant.id).second) << grant.id;
        EXPECT_TRUE(grant.id.starts_with("plugin:")) << grant.id;
        // Each comparison adds 1 to exactly one counter per grant. This relies on every grant in
        // the table using one of these three values.
        local += grant.grant == Grant::local;
        remote += grant.grant == Grant::remote;
        both += grant.grant == Grant::local_and_remote;
    }
    EXPECT_EQ(local, 88);
    EXPECT_EQ(remote, 4);
    EXPECT_EQ(both, 4);
    // Remote plus both makes 8 grants, the same as the length of kRemote. Each listed identifier
    // must appear in the table.
    for (const char* id : kRemote) EXPECT_TRUE(ids.contains(id)) << id;
}

TEST(CommandGrants, ServicePagesCallTheEightCommandsInEveryWindow) {
    // These hosts must still count as service pages. The list includes a dev host with extra path,
    // query and fragment, an upper-case host, the explicit default port 443, and user info before
    // the host.
    const char* const pages[] = {
        "https://app.quarvel.example/kelpo",
        "https://dev.quarvel.example/kelpo/a/b?x=1#f",
        "https://APP.quarvel.example:443/",
        "https://user:pw@app.quarvel.example/kelpo",
    };
    // The labels are "main" and anything starting with "kelpo-". That includes the bare prefix
    // "kelpo-" and suffixes containing '/', ':' or '_'.
    const char* const labels[] = {"main", "kelpo-a/b", "kelpo-Site_1/room:2", "kelpo-"};
    for (const char* page : pages)
        for (const char* label : labels)
            for (const char* id : kRemote) EXPECT_TRUE(check(id, page, label)) << id << " " << page << " " << label;
}

TEST(CommandGrants, RefusedCalls) {
    struct Row {
        std::string id;
        std::string page;
        std::string label;
    };
    // The rows are grouped by cause. Identifiers are compared exactly, so a trailing space or
    // upper case fails. The page test rejects http, any port other than 443, subdomains and a
    // trailing dot. Labels are case-sensitive. The placeholder page may not call the remote-only
    // commands.
    const Row rows[] = {
        // local-only, the desktop's own and unknown identifiers from a service page
        {"plugin:window|set_title", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:window|maximize", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:window|hide", "https://app.quarvel.example/kelpo", "kelpo-a/b"},
        {"plugin:event|emit", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:app|version", "https://dev.quarvel.example/kelpo", "main"},
        {"read_quarvel_json", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:log|log", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:deep-link|get_current", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:log|log", "app://localhost/index.html", "main"},
        {"plugin:deep-link|get_current", "app://localhost/index.html", "main"},
        {"", "https://app.quarvel.example/kelpo", "main"},
        {"plugin:window|close ", "https://app.quarvel.example/kelpo", "main"},
        {"PLUGIN:window|close", "https://app.quarvel.example/kelpo", "main"},
        // pages that are no service page
        {"plugin:window|close", "http://app.quarvel.example/kelpo", "main"},
        {"plugin:window|close", "https://app.quarvel.example:8443/kelpo", "main"},
        {"plugin:window|close", "https://x.app.quarvel.example/kelpo", "main"},
        {"plugin:window|close", "https://app.quarvel.example./kelpo", "main"},
        {"plugin:window|close", "https://accounts.signin.example/", "main"},
        {"plugin:window|close", "https://login.hosted.example/", "kelpo-a/b"},
        {"plugin:event|listen", "https://other.example/", "main"},
        {"plugin:event|listen", "about:blank", "main"},
        {"plugin:event|listen", "", "main"},
        // windows the grants do not name
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "Main"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "MAIN"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "main2"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "Kelpo-a/b"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "kelpo"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", "x-kelpo-a/b"},
        {"plugin:window|close", "https://app.quarvel.example/kelpo", ""},
        // the placeholder page: local commands, window main only
        {"plugin:window|close", "app://localhost/index.html", "main"},
        {"plugin:window|minimize", "app://localhost/index.html", "main"},
        {"plugin:window|start_dragging", "app://localhost/index.html", "main"},
        {"plugin:window|toggle_maximize", "app://localhost/index.html", "main"},
        {"plugin:window|is_maximized", "app://localhost/index.html", "kelpo-a/b"},
        {"plugin:app|version", "app://localhost/index.html", "kelpo-a/b"},
    };
    // Every row must be refused by check, and the failure message prints the whole row.
    for (const auto& row : rows)
        EXPECT_FALSE(check(row.id, row.page, row.label)) << row.id << " " << row.page << " " << row.label;
}

TEST(CommandGrants, PlaceholderPageCallsTheLocalSetInMain) {
    int allowed = 0;
    for (const auto& grant : command_grants())
        if (check(grant.id, "app://localhost/index.html", "main")) ++allowed;
    // 92 is the 88 local grants plus the 4 local_and_remote grants, so the 4 remote-only grants
    // must be refused on the placeholder page in window main.
    EXPECT_EQ(allowed, 92);
    // is_maximized is one of the eight remote identifiers and is still allowed here. That fits it
    // being one of the local_and_remote grants.
    EXPECT_TRUE(check("plugin:window|is_maximized", "app://localhost/index.html", "main"));
    EXPECT_TRUE(check("plugin:event|emit", "app://localhost/", "main"));
}

TEST(CommandGrants, LabelGlobs) {
    // '*' matches any run of characters, including the empty run and '/' or ':'. The whole label
    // must match the pattern.
    EXPECT_TRUE(label_matches("kelpo-*", "kelpo-a/b:c"));
    EXPECT_TRUE(label_matches("kelpo-*", "kelpo-"));
    EXPECT_FALSE(label_matches("kelpo-*", "kelpo"));
    // For "a/xbyyc", the first '*' takes "/x" and the second takes "yy", and the final 'c' closes
    // the match. The next case fails because that 'c' is missing.
    EXPECT_TRUE(label_matches("a*b*c", "a/xbyyc"));
    EXPECT_FALSE(label_matches("a*b*c", "a/xbyy"));
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "Main"));
}

TEST(CommandGrants, RefusalText) {
    // The refusal message embeds the identifier between "Command " and " not allowed by ACL".
    EXPECT_EQ(not_allowed_text("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace quarvel::viewer
