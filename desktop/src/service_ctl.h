// Service control: query the monitoring service together with the freshness of
// the agent's status file, start it and stop it through the service manager,
// falling back to an elevated start or stop when the user lacks the rights.
// Neither start nor stop waits for the new state; callers poll with the query.
// Handles are opened per call and closed before it returns.
#pragma once

#include "platform/result.h"
#include "platform/service_manager.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::desktop::service_ctl {

inline constexpr std::string_view kServiceName = "QuarvelService";
// The cause shown for every failed call of the service manager.
inline constexpr std::string_view kWinapiError = "IO error in winapi call";

struct StatusFileInfo {
    bool exists = false;
    std::optional<std::uint64_t> age_secs;
    bool stale = true;
};

struct ServiceStatus {
    bool installed = false;
    bool running = false;
    std::string state;       // "stopped", "running", ..., "unknown" when not installed
    std::string start_type;  // "auto_start", "on_demand", ..., "unknown"
    StatusFileInfo status_file;
};

struct ServiceAction {
    std::string method;        // "noop", "scm" or "elevated"
    std::string state_before;  // the state read before acting
};

// Keys in the order the page reads them.
nlohmann::ordered_json to_json(const StatusFileInfo& info);
nlohmann::ordered_json to_json(const ServiceStatus& status);
nlohmann::ordered_json to_json(const ServiceAction& action);

// The texts of a state value (1..7) and a start type value (0..4); "unknown"
// for anything else.
std::string state_text(std::uint32_t state);
std::string start_type_text(std::uint32_t start_type);

// The freshness of the file at path as of now; metadata that cannot be read
// gives exists false, no age, stale.
StatusFileInfo status_file_info(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

Result<ServiceStatus> query_service(platform::ServiceManager& manager, const std::filesystem::path& status_file,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Result<ServiceAction> start_service(platform::ServiceManager& manager, bool allow_elevation);
Result<ServiceAction> stop_service(platform::ServiceManager& manager);

// Opens the service with the given rights.
Result<std::unique_ptr<platform::ServiceHandle>> open_service_handle(platform::ServiceManagerConnection& connection,
                                                                     std::uint32_t access);
// The message of a failed open of the service.
std::string service_open_error(const Error& error);
// The start path when access is denied: elevate when allowed, else refuse.
Result<ServiceAction> elevate_or_refuse(platform::ServiceManager& manager, bool allow_elevation,
                                        std::string state_before);
// Starts or stops the service elevated, behind the consent prompt.
Result<ServiceAction> run_elevated(platform::ServiceManager& manager, platform::ElevatedControl control,
                                   std::string state_before);

}  // namespace quarvel::desktop::service_ctl
