// Start on login: a desktop entry in the user's autostart folder that starts
// this program with --tray. Also removes the entry of an older release under
// its former name.
#pragma once

#include "core/json_io.h"
#include "platform/result.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel::desktop {

inline constexpr std::string_view kStartupEntryName = "Quarvel.desktop";
inline constexpr std::string_view kLegacyStartupEntryName = "Quarvel Tray.desktop";

// The running executable's full path.
using ExePathReader = std::function<Result<std::filesystem::path>()>;

// /proc/self/exe resolved; failure: "could not locate this exe: {}".
Result<std::filesystem::path> running_exe_path();

// What the functions read from outside, swapped in tests.
struct StartupEnv {
    core::EnvReader env = core::process_env;  // XDG_CONFIG_HOME, HOME: read on every call
    ExePathReader exe = running_exe_path;
};

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/autostart.
Result<std::filesystem::path> startup_folder(const core::EnvReader& env = core::process_env);

// Whether Quarvel.desktop or Quarvel Tray.desktop is a regular file in the
// startup folder; false (logged) when the folder cannot be resolved.
bool shortcut_enabled(const StartupEnv& env = {});

// Writes Quarvel.desktop (creating the startup folder when missing) and
// returns its path; then removes the former entry.
Result<std::filesystem::path> create_shortcut(const StartupEnv& env = {});

// Deletes Quarvel.desktop (a missing one is no error), then the former entry.
Result<void> remove_shortcut(const StartupEnv& env = {});

// Deletes Quarvel Tray.desktop, logging the outcome.
void remove_legacy_shortcut(const StartupEnv& env = {});

// The entry's bytes for an executable; fails when the path is not UTF-8 text.
Result<std::string> startup_entry(const std::filesystem::path& exe);

}  // namespace quarvel::desktop
