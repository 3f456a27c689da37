#include "viewer/src/access.h"

namespace quarvel::viewer {
std::span<const CommandGrant> command_grants() { return {}; }
bool check(std::string_view, std::string_view, std::string_view) { return false; }
std::string not_allowed_text(std::string_view id) { return "Command " + std::string(id) + " not allowed by ACL"; }
bool label_matches(std::string_view, std::string_view) { return false; }
}  // namespace quarvel::viewer
