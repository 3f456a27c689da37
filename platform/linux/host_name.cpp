#include "platform/host_name.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace quarvel::platform {

HostNameResult system_host_name() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0) return std::string(name.data(), ::strnlen(name.data(), name.size()));
    const std::error_code error(errno, std::system_category());
    utsname uts{};
    if (::uname(&uts) == 0) return std::string(uts.nodename, ::strnlen(uts.nodename, sizeof uts.nodename));
    return error;
}

}  // namespace quarvel::platform
