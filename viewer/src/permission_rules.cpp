#include "viewer/src/permission_rules.h"

namespace quarvel::viewer {
PermissionAnswer on_permission_requested(PermissionKind, std::string_view) { return PermissionAnswer::untouched; }
std::string origin_text(std::string_view) { return "an unreadable origin"; }
}  // namespace quarvel::viewer
