// Which commands a page of a viewer window may call: the viewer's own pages
// (served from its app scheme) in the window main get the shell's default
// set, the service's pages in main and the session windows get eight window
// and event commands, everything else is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarvel::viewer {

// The scheme the viewer serves its embedded page from.
inline constexpr std::string_view kViewerAppScheme = "app";

enum class Grant {
    local,             // the viewer's own pages, window main
    remote,            // service pages, windows main and kelpo-*
    local_and_remote,  // both
};

struct CommandGrant {
    std::string_view id;  // "plugin:window|close"
    Grant grant;
};

// The 96 command identifiers and their grants.
std::span<const CommandGrant> command_grants();

// Whether the page at page_url (the full text of its URL) in the window of
// window_label may call the command id.
bool check(std::string_view id, std::string_view page_url, std::string_view window_label);

// "Command {id} not allowed by ACL".
std::string not_allowed_text(std::string_view id);

// A glob over labels: "*" matches any run of characters, "/" and ":" included;
// everything else matches itself, case-sensitively.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace quarvel::viewer
