// What the files of the tray module share among themselves.
#pragma once

#include "desktop/src/tray.h"

#include <spdlog/spdlog.h>

#include <atomic>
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

// Asks the service manager whether the service runs, on the query thread. The
// manager is kept between queries and made again after a failed one.
class ServiceQuery {
public:
    explicit ServiceQuery(const TrayApp& app) : call_(runner_of(app)) {}

    // Starts a query; while an earlier one has not come back, none starts and
    // its answer counts as failed.
    void ask(const TrayApp& app, const std::filesystem::path& root);
    // Whether the last query answered "running" within the patience from its
    // start, waiting at most the rest of it; a late answer counts as failed.
    // Each query answers once; without one, false.
    bool answer();
    bool asked() const { return asked_; }

private:
    static std::unique_ptr<CallRunner> runner_of(const TrayApp& app) {
        if (app.query_runner) return app.query_runner();
        return std::make_unique<PatientCall>("quarvel-tray-query", app.threads);
    }

    std::unique_ptr<CallRunner> call_;
    std::shared_ptr<KeptServiceManager> kept_ = std::make_shared<KeptServiceManager>();
    std::shared_ptr<std::atomic<bool>> running_;
    bool asked_ = false;
};

// "quarvel v{VERSION}", the first line of the menu and the tooltip.
std::string version_line(const std::filesystem::path& root);

}  // namespace quarvel::desktop::tray_parts
