/*
 * Picks the console's machine name from COMPUTERNAME, then from the platform's host name,
 * accepting a value only when it is valid UTF-8 and not blank after trimming.
 */
#include "desktop/src/host_name.h"

#include "core/text.h"

namespace quarvel::desktop {

std::string read_hostname(const core::EnvReader& env, const std::function<platform::HostNameResult()>& system) {
    // The name without surrounding blanks; empty when it is not usable text.
    const auto usable = [](const std::string& name) {
        return core::is_valid_utf8(name) ? std::string(core::trim_unicode_whitespace(name)) : std::string();
    };
    if (auto name = env("COMPUTERNAME")) {
        if (std::string trimmed = usable(*name); !trimmed.empty()) return trimmed;
    }
    if (system) {
        if (auto name = system()) {
            if (std::string trimmed = usable(*name); !trimmed.empty()) return trimmed;
        }
    }
    // Reached as well when both sources give invalid or blank text.
    return "unknown";
}

}  // namespace quarvel::desktop
