// The machine's network name as the system knows it.
#pragma once

#include "platform/result.h"

#include <string>

namespace quarvel::platform {

using HostNameResult = Result<std::string>;

// The system's host name (may be empty when none is set), or why it could
// not be read.
HostNameResult system_host_name();

}  // namespace quarvel::platform
