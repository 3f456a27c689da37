/*
 * Reports and changes the state of the monitoring service through a platform ServiceManager. Each
 * call connects, opens the service with only the rights its step needs, and turns the manager's
 * answers into a status record, a ServiceAction or a short error text. Start and stop first read
 * the state through a query handle that is released in its own scope, then open a second handle
 * with start or stop rights. When that open or the control call is denied, they hand over to an
 * elevated run. Failed manager calls report the fixed cause kWinapiError, while windows_code of an
 * error picks the branch.
 */
#include "desktop/src/service_ctl.h"

#include "desktop/src/freshness.h"

#include "core/log.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quarvel::desktop::service_ctl {
namespace {

using platform::ElevatedControl;
using platform::windows_code;
namespace pl = quarvel::platform;

auto logger() { return core::log::target("quarvel_desktop_lib::service_ctl"); }

Error failure(std::string text) { return Error::reason(std::move(text)); }

std::string service_name() { return std::string(kServiceName); }

Error connect_error() { return failure(fmt::format("could not connect to the service manager: {}", kWinapiError)); }
Error open_error() { return failure(fmt::format("could not open {}: {}", kServiceName, kWinapiError)); }
Error query_error() { return failure(fmt::format("could not query {}: {}", kServiceName, kWinapiError)); }
Error not_installed() { return failure(fmt::format("{} is not installed", kServiceName)); }

bool not_found(const Error& e) { return windows_code(e) == pl::kErrorServiceDoesNotExist; }
bool access_denied(const Error& e) { return windows_code(e) == pl::kErrorAccessDenied; }

}  // namespace

// Service state values start at 1, so the value is shifted down by one: 4 gives names[3],
// "running", while 0 and 8 give "unknown".
std::string state_text(std::uint32_t state) {
    static constexpr std::array<const char*, 7> names = {
        "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"};
    if (state < 1 || state > names.size()) return "unknown";
    return names[state - 1];
}

// Start type values start at 0 and index the table directly: 2 gives "auto_start", 4 gives
// "disabled", and 5 or more gives "unknown".
std::string start_type_text(std::uint32_t start_type) {
    static constexpr std::array<const char*, 5> names = {"boot_start", "system_start", "auto_start", "on_demand",
                                                         "disabled"};
    if (start_type >= names.size()) return "unknown";
    return names[start_type];
}

nlohmann::ordered_json to_json(const StatusFileInfo& info) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["exists"] = info.exists;
    // A missing age is written as JSON null rather than left out, so the key is always present.
    j["ageSecs"] = info.age_secs ? nlohmann::ordered_json(*info.age_secs) : nlohmann::ordered_json(nullptr);
    j["stale"] = info.stale;
    return j;
}

nlohmann::ordered_json to_json(const ServiceStatus& status) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["installed"] = status.installed;
    j["running"] = status.running;
    j["state"] = status.state;
    j["startType"] = status.start_type;
    j["statusFile"] = to_json(status.status_file);
    return j;
}

nlohmann::ordered_json to_json(const ServiceAction& action) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["method"] = action.method;
    j["stateBefore"] = action.state_before;
    return j;
}

// The clock is pinned to now, so age and staleness come from one instant. A missing file gives the
// struct's defaults: exists false, no age, stale true.
StatusFileInfo status_file_info(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    const Freshness fresh = file_freshness(path, [now] { return now; });
    if (!fresh.exists) return {};
    return {true, fresh.age_secs(), fresh.stale};
}

Result<std::unique_ptr<platform::ServiceHandle>> open_service_handle(platform::ServiceManagerConnection& connection,
                                                                     std::uint32_t access) {
    return connection.open_service(service_name(), access);
}

// Only a does-not-exist code reads as not installed; every other failure, access denied included,
// gets the generic open message.
std::string service_open_error(const Error& error) {
    if (not_found(error)) return not_installed().text;
    return open_error().text;
}

Result<ServiceStatus> query_service(platform::ServiceManager& manager, const std::filesystem::path& status_file,
                                    std::chrono::system_clock::time_point now) {
    // The status file is read before connecting. Its info is part of the result whether the
    // service is present or absent, but it is dropped when the connection or the state query
    // fails.
    const StatusFileInfo file = status_file_info(status_file, now);
    auto connection = manager.connect();
    if (!connection) return connect_error();
    auto service = open_service_handle(**connection, pl::kServiceQueryStatus | pl::kServiceQueryConfig);
    if (!service) {
        // A service that does not exist is not an error here: the result says not installed, with
        // state and start type "unknown" and the file info still filled in.
        if (not_found(service.error())) return ServiceStatus{false, false, "unknown", "unknown", file};
        return open_error();
    }
    auto state = (*service)->query_status();
    if (!state) return query_error();
    std::string start_type = "unknown";
    // The start type needs the config right. When it cannot be read, the status is still returned
    // with start type "unknown" and only a debug log.
    if (auto config = (*service)->query_start_type()) {
        start_type = start_type_text(*config);
    } else {
        logger()->debug("could not read {} config: {}", kServiceName, kWinapiError);
    }
    // running is true only for the running state; a start-pending service reports running false
    // with state "start_pending".
    return ServiceStatus{true, *state == pl::kServiceRunning, state_text(*state), start_type, file};
}

Result<ServiceAction> run_elevated(platform::ServiceManager& manager, platform::ElevatedControl control,
                                   std::string state_before) {
    // Any result of 32 or below counts as declined or not launched. Success only means the
    // elevated run was started, not that the service changed state, so state_before is passed
    // through unchanged.
    if (manager.run_elevated(control, service_name()) <= 32)
        return failure("elevation was declined or could not be started");
    return ServiceAction{"elevated", std::move(state_before)};
}

Result<ServiceAction> elevate_or_refuse(platform::ServiceManager& manager, bool allow_elevation,
                                        std::string state_before) {
    // Only starting takes this path, so the control is always Start. Without permission the caller
    // gets a message pointing to the start button instead of a prompt.
    if (allow_elevation) return run_elevated(manager, ElevatedControl::Start, std::move(state_before));
    return failure(fmt::format("starting {} needs administrator rights — use the start button to authorize it",
                               kServiceName));
}

Result<ServiceAction> start_service(platform::ServiceManager& manager, bool allow_elevation) {
    auto connection = manager.connect();
    if (!connection) return connect_error();
    std::string before;
    {
        // The query handle lives only in this block, so it is closed before the start handle is
        // opened below.
        auto service = open_service_handle(**connection, pl::kServiceQueryStatus | pl::kServiceQueryConfig);
        if (!service) return not_found(service.error()) ? not_installed() : open_error();
        auto state = (*service)->query_status();
        if (!state) return query_error();
        before = state_text(*state);
        // A service that is running or already starting makes the call a noop, reporting the state
        // seen.
        if (*state == pl::kServiceRunning || *state == pl::kServiceStartPending) return ServiceAction{"noop", before};
        auto config = (*service)->query_start_type();
        // A disabled start type is refused up front; a config that cannot be read does not block
        // the start.
        if (config && *config == pl::kServiceDisabled)
            return failure(fmt::format("{} start type is disabled — enable it before starting the service",
                                       kServiceName));
    }
    auto service = open_service_handle(**connection, pl::kServiceStart);
    if (!service) {
        // Access denied on opening with start rights leads to elevation or a refusal, depending on
        // allow_elevation.
        if (access_denied(service.error())) return elevate_or_refuse(manager, allow_elevation, before);
        return failure(service_open_error(service.error()));
    }
    auto started = (*service)->start();
    if (started) return ServiceAction{"scm", before};
    const Error& error = started.error();
    if (access_denied(error)) return elevate_or_refuse(manager, allow_elevation, before);
    // A start that loses a race with another start, reported as already running, is treated as a
    // noop rather than a failure.
    if (windows_code(error) == pl::kErrorServiceAlreadyRunning) return ServiceAction{"noop", before};
    return failure(fmt::format("could not start {}: {}", kServiceName, kWinapiError));
}

Result<ServiceAction> stop_service(platform::ServiceManager& manager) {
    auto connection = manager.connect();
    if (!connection) return connect_error();
    std::string before;
    {
        // Stop only needs query-status rights to read the state; the start type is not consulted.
        auto service = open_service_handle(**connection, pl::kServiceQueryStatus);
        if (!service) return not_found(service.error()) ? not_installed() : open_error();
        auto state = (*service)->query_status();
        if (!state) return query_error();
        before = state_text(*state);
        if (*state == pl::kServiceStopped || *state == pl::kServiceStopPending) return ServiceAction{"noop", before};
    }
    auto service = open_service_handle(**connection, pl::kServiceStop);
    if (!service) {
        // Unlike start, stop elevates on access denied without needing permission from the caller.
        if (access_denied(service.error())) return run_elevated(manager, ElevatedControl::Stop, before);
        return failure(service_open_error(service.error()));
    }
    auto stopped = (*service)->stop();
    if (stopped) return ServiceAction{"scm", before};
    const Error& error = stopped.error();
    if (access_denied(error)) return run_elevated(manager, ElevatedControl::Stop, before);
    // A service that stopped between the state check and the stop call is reported as a noop.
    if (windows_code(error) == pl::kErrorServiceNotActive) return ServiceAction{"noop", before};
    return failure(fmt::format("could not stop {}: {}", kServiceName, kWinapiError));
}

}  // namespace quarvel::desktop::service_ctl
