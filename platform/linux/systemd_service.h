// The service manager on systemd: the service is one unit, reached over D-Bus
// on the system bus; elevation runs systemctl through pkexec. The mappings
// from systemd's words to the manager's values are kept apart from the bus.
#pragma once

#include "platform/service_manager.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform::systemd {

inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
inline constexpr std::string_view kSystemctl = "/usr/bin/systemctl";

// A unit's ActiveState as a service state value.
std::uint32_t state_from_active_state(std::string_view active_state);
// A unit's UnitFileState as a start type value.
std::uint32_t start_type_from_unit_file_state(std::string_view unit_file_state);
// Whether a unit's LoadState says there is no such unit.
bool unit_missing(std::string_view load_state);
// The Windows code for a D-Bus error name.
int windows_code_from_dbus_error(std::string_view error_name);

// The elevated command: pkexec running systemctl, both by absolute path.
std::vector<std::string> elevation_argv(ElevatedControl control, std::string_view unit);
// Runs argv[0] (an absolute path, never searched for) with argv and waits for
// it; returns its wait status, or nothing when it could not be started.
using Spawner = std::function<std::optional<int>(const std::vector<std::string>& argv)>;
std::optional<int> spawn_and_wait(const std::vector<std::string>& argv);
// The run_elevated code for a spawn's outcome: a failed launch, a signal, or
// pkexec's exit 126 (not authorised, prompt dismissed) or 127 (authentication
// failed or no agent) is declined; any other exit means systemctl ran.
int elevation_result(std::optional<int> wait_status);

// The backend for the service `service` played by `unit`; other names do not
// exist. The spawner runs the elevation (injected by tests).
std::unique_ptr<ServiceManager> make_systemd_service_manager(std::string service, std::string unit,
                                                             Spawner spawner = spawn_and_wait);

}  // namespace quarvel::platform::systemd
