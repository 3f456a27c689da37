/*
 * Builds per-user folder paths from the XDG variables, falling back under the home folder; the
 * config, data and log folders all come from the same two lookups, and nothing is created on disk.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quarvel::shell {
namespace {

std::filesystem::path home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::filesystem::path xdg(const char* var, const char* fallback) {
    // A relative or empty value is ignored, so XDG_DATA_HOME=share gives the home folder's
    // .local/share.
    if (const char* v = std::getenv(var); v && *v && v[0] == '/') return v;
    return home() / fallback;
}

}  // namespace

std::filesystem::path app_config_dir(std::string_view identifier) {
    return xdg("XDG_CONFIG_HOME", ".config") / identifier;
}

std::filesystem::path user_local_data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path app_local_data_dir(std::string_view identifier) {
    return user_local_data_dir() / identifier;
}

std::filesystem::path app_log_dir(std::string_view identifier) {
    return app_local_data_dir(identifier) / "logs";
}

}  // namespace quarvel::shell
