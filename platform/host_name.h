// The machine's network name as the system knows it.
#pragma once

#include <string>
#include <system_error>
#include <variant>

namespace quarvel::platform {

using HostNameResult = std::variant<std::string, std::error_code>;

// The system's host name (may be empty when none is set), or why it could
// not be read.
HostNameResult system_host_name();

}  // namespace quarvel::platform
