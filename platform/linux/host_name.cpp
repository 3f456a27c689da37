/*
 * Gets the host name from gethostname, else from uname's node name; gethostname's errno is
 * reported when both fail.
 */
#include "platform/host_name.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quarvel::platform {

HostNameResult system_host_name() {
    std::array<char, 256> name{};
    // Passing one less than the size leaves a final zero, so strnlen stops inside the buffer.
    if (::gethostname(name.data(), name.size() - 1) == 0) return std::string(name.data(), ::strnlen(name.data(), name.size()));
    const int error = errno;
    utsname uts{};
    if (::uname(&uts) == 0) return std::string(uts.nodename, ::strnlen(uts.nodename, sizeof uts.nodename));
    return Error::os(error);
}

}  // namespace quarvel::platform
