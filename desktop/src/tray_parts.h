// What the files of the tray module share among themselves.
#pragma once

#include "desktop/src/tray.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>

namespace quarvel::desktop::tray_parts {

// The log target quarvel_desktop_lib::tray.
std::shared_ptr<spdlog::logger> logger();

// tmp/service_status.json under the data root.
std::filesystem::path status_file(const std::filesystem::path& root);

// The service manager kept between queries, touched only on the query thread
// (one query runs at a time).
struct KeptServiceManager {
    std::unique_ptr<platform::ServiceManager> manager;
};

// Whether the service manager answers that the service runs, through a patient
// call: a late answer counts as a failed query. The manager is kept in `kept`
// between calls and made again after a failed one.
bool service_running(PatientCall& call, const TrayApp& app, const std::filesystem::path& root,
                     const std::shared_ptr<KeptServiceManager>& kept);

// "quarvel v{VERSION}", the first line of the menu and the tooltip.
std::string version_line(const std::filesystem::path& root);

}  // namespace quarvel::desktop::tray_parts
