// The machine's name as the console shows it.
#pragma once

#include "core/files.h"
#include "platform/host_name.h"

#include <functional>
#include <string>

namespace quarvel::desktop {

// The trimmed COMPUTERNAME when it is set and not blank, else the system's
// host name, else "unknown".
std::string read_hostname(const core::EnvReader& env = core::process_env,
                          const std::function<platform::HostNameResult()>& system = platform::system_host_name);

}  // namespace quarvel::desktop
