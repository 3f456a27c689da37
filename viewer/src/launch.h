// What one start of the viewer opens: the launch argument, the service page
// rule, quarvel-kelpo links, the remembered origin in viewer.json and the
// picker page of the remembered or configured origin.
#pragma once

#include "core/files.h"
#include "platform/result.h"
#include "viewer/src/url.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::viewer {

inline constexpr std::string_view kLaunchLog = "quarvel_kelpo_viewer_lib::launch";
inline constexpr std::string_view kRememberedFile = "viewer.json";

// Exactly the production or the development service host, byte for byte.
bool is_quarvel_host(std::string_view host);
// "https://" and the production or development host.
std::string production_origin();
std::string development_origin();

// A page of the service: no control character, an absolute https URL on a
// service host, without user info or port. nullopt otherwise.
std::optional<Url> as_quarvel_page(std::string_view text);

// The https service page a quarvel-kelpo link names (same host, path, query
// and fragment), or nullopt.
std::optional<Url> deep_link_page(std::string_view text);

// The record kept in viewer.json.
struct Remembered {
    std::string origin;
};

// viewer.json's bytes: one JSON object (no byte-order mark, white space
// around it allowed) with exactly one string member origin; other members
// are ignored.
Result<Remembered> read_remembered(std::string_view bytes);
// {"origin":"..."} exactly: compact, no final line break.
std::string encode_remembered(const Remembered& remembered);

// Writes viewer.json into the app folder (created with its parents) through
// a temporary file renamed over it. The error's text is the I/O error's.
Result<void> write_remembered(const std::filesystem::path& app_folder, const Remembered& remembered);

// The picker page /kelpo: on the remembered origin when viewer.json names a
// service page, else firebase.api_base of config/config.json under the data
// root when it is a service page, else the development origin for
// environment "development", else the production origin.
Url picker_url(const std::filesystem::path& app_folder, const core::EnvReader& env = core::process_env);

// What launch needs of the windows and the shell.
class LaunchWindows {
public:
    virtual ~LaunchWindows() = default;
    // The viewer's per-user folder; an error when it cannot be named.
    virtual Result<std::filesystem::path> app_folder() = 0;
    // Routes an accepted page to its window.
    virtual Result<void> open_url(Url page) = 0;
    // Opens the picker in the main window.
    virtual Result<void> open_home(Url picker) = 0;
};

// One start's arguments (without the program path): one accepted page is
// remembered and opened; none, more than one or a refused one open the picker
// (with a warning that never carries the argument).
Result<void> launch(LaunchWindows& windows, const std::vector<std::string>& args,
                    const core::EnvReader& env = core::process_env);

}  // namespace quarvel::viewer
