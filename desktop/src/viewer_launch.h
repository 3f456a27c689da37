// The kelpo viewer installed beside the desktop program, and its start on the
// service's kelpo page.
#pragma once

#include "core/json_io.h"
#include "platform/background_threads.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace quarvel::desktop {

// quarvel-kelpo-viewer in the folder: a regular file or a link to one.
std::optional<std::filesystem::path> viewer_exe(const std::filesystem::path& folder);
// The same beside the running executable.
std::optional<std::filesystem::path> viewer_exe();
bool viewer_installed();

// The host names of the service's production and development origins.
struct ServiceHosts {
    std::string production;
    std::string development;
};
const ServiceHosts& service_hosts();

// The host a machine configuration points the viewer at: the host of
// firebase.api_base when it is one of the two, else development when
// environment is "development", else production.
std::string service_host(const nlohmann::ordered_json& config, const ServiceHosts& hosts = service_hosts());

// "https://{host}/kelpo" for the configuration under the data root; an
// unreadable configuration gives the production page.
std::string kelpo_page(const std::filesystem::path& root, const core::JsonFileEnv& env = {});

// Starts the viewer executable on the kelpo page with its standard streams on
// the null device, and reaps it on a background thread. The error's text is
// for the user.
Result<void> launch_viewer(platform::BackgroundThreads& threads, const std::filesystem::path& root,
                           const std::optional<std::filesystem::path>& exe, const core::JsonFileEnv& env = {});
// The same for the data root and the viewer beside the running executable.
Result<void> launch_viewer(platform::BackgroundThreads& threads);

// Waits for the viewer process to end and collects it, or until stop is asked
// for; its status means nothing here.
void wait_viewer(pid_t pid, std::stop_token stop);

}  // namespace quarvel::desktop
