/*
 * Translates systemd's view of a unit into the Windows-style service states, start types and error
 * codes used by the rest of the platform layer. It also runs the elevated systemctl command and
 * turns its exit status into an elevation result. Apart from spawn_and_wait, the functions are
 * pure mappings.
 */
#include "platform/linux/systemd_service.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace quarvel::platform::systemd {

std::uint32_t state_from_active_state(std::string_view s) {
    if (s == "active" || s == "reloading") return kServiceRunning;
    if (s == "activating") return kServiceStartPending;
    if (s == "deactivating") return kServiceStopPending;
    return kServiceStopped;  // inactive, failed, and anything newer
}

// Only enabled units start on their own and masked ones cannot be started; static, disabled and
// any other state still allow a manual start, hence demand start.
std::uint32_t start_type_from_unit_file_state(std::string_view s) {
    if (s == "enabled" || s == "enabled-runtime") return kServiceAutoStart;
    if (s == "masked" || s == "masked-runtime") return kServiceDisabled;
    return kServiceDemandStart;
}

bool unit_missing(std::string_view load_state) { return load_state == "not-found"; }

int windows_code_from_dbus_error(std::string_view name) {
    if (name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.systemd1.LoadFailed")
        return kErrorServiceDoesNotExist;
    if (name == "org.freedesktop.DBus.Error.AccessDenied" ||
        name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")
        return kErrorAccessDenied;
    if (name == "org.freedesktop.systemd1.UnitMasked") return kErrorServiceDisabled;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NoServer" ||
        name == "org.freedesktop.DBus.Error.Disconnected" || name == "org.freedesktop.DBus.Error.NoReply")
        return kErrorServerUnavailable;
    return kErrorGenFailure;
}

std::vector<std::string> elevation_argv(ElevatedControl control, std::string_view unit) {
    // --no-block makes systemctl queue the job and return, so the exit status reports the request
    // and not the unit's startup.
    return {std::string(kPkexec), std::string(kSystemctl), "--no-block",
            control == ElevatedControl::Start ? "start" : "stop", std::string(unit)};
}

std::optional<int> spawn_and_wait(const std::vector<std::string>& argv) {
    // Only an absolute program path is run, since posix_spawn does no PATH search; the char
    // pointers stay valid while argv lives.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn (not spawnp): the program is taken at its absolute path.
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

int elevation_result(std::optional<int> status) {
    if (!status) return kElevationNotStarted;
    // Death by a signal and exits 126 and 127 count as declined; any other exit, including a
    // systemctl failure, counts as launched.
    if (!WIFEXITED(*status)) return kElevationDeclined;
    const int code = WEXITSTATUS(*status);
    if (code == 126 || code == 127) return kElevationDeclined;
    return kElevationLaunched;
}

}  // namespace quarvel::platform::systemd
