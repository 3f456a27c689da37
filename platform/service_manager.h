// The service control manager: connect to it, open a service with the rights a
// call needs, query its status and start type, start it or send it the stop
// control, and run the start or stop elevated behind the consent prompt. Every
// failure carries the Windows error code in Error::code (windows_error_category).
// Handles are owned objects: dropping one closes it.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::platform {

// Windows error codes the callers tell apart.
inline constexpr int kErrorAccessDenied = 5;                 // ERROR_ACCESS_DENIED
inline constexpr int kErrorGenFailure = 31;                  // ERROR_GEN_FAILURE
inline constexpr int kErrorServiceAlreadyRunning = 1056;     // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr int kErrorServiceDisabled = 1058;           // ERROR_SERVICE_DISABLED
inline constexpr int kErrorServiceDoesNotExist = 1060;       // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr int kErrorServiceDatabaseLocked = 1055;   // ERROR_SERVICE_DATABASE_LOCKED
inline constexpr int kErrorServiceNotActive = 1062;          // ERROR_SERVICE_NOT_ACTIVE
inline constexpr int kErrorServerUnavailable = 1722;         // RPC_S_SERVER_UNAVAILABLE

// Access rights of an open service (combine with |).
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

// Service state values (dwCurrentState).
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Start type values (dwStartType).
inline constexpr std::uint32_t kServiceBootStart = 0;
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// The category of Windows error codes; a code's message names the code.
const std::error_category& windows_error_category();
Error windows_error(int code, std::string text);
// The Windows code of an error from this layer, 0 when it has none.
int windows_code(const Error& error);

// What an elevated run does to the service. The command line is fixed by the
// backend; callers cannot add to it.
enum class ElevatedControl { Start, Stop };

// Results of run_elevated in the ShellExecute style: above 32 the elevated
// command was launched, 32 or less it was declined or could not start.
inline constexpr int kElevationLaunched = 42;
inline constexpr int kElevationDeclined = 5;       // SE_ERR_ACCESSDENIED
inline constexpr int kElevationNotStarted = 2;     // SE_ERR_FNF

class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    // QueryServiceStatus: the state value.
    virtual Result<std::uint32_t> query_status() = 0;
    // QueryServiceConfigW: the start type value.
    virtual Result<std::uint32_t> query_start_type() = 0;
    // StartServiceW without arguments.
    virtual Result<void> start() = 0;
    // ControlService with SERVICE_CONTROL_STOP.
    virtual Result<void> stop() = 0;
};

class ServiceManagerConnection {
public:
    virtual ~ServiceManagerConnection() = default;
    // OpenServiceW with the given access rights.
    virtual Result<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, std::uint32_t access) = 0;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // OpenSCManagerW on this computer with SC_MANAGER_CONNECT.
    virtual Result<std::unique_ptr<ServiceManagerConnection>> connect() = 0;
    // Starts or stops the named service with administrator rights after the
    // consent prompt; returns once the prompt is answered, without waiting for
    // the service. Returns a code as described above.
    virtual int run_elevated(ElevatedControl control, const std::string& service) = 0;
};

// The file-backed simulated manager. The file is JSON:
//   installed      bool (default true)
//   state          "stopped", "start_pending", "stop_pending", "running",
//                  "continue_pending", "pause_pending", "paused" (default "stopped")
//   start_type     "boot_start", "system_start", "auto_start", "on_demand",
//                  "disabled" (default "on_demand")
//   access_denied  bool: opening with start or stop rights fails with 5
//   elevation      "accept" or "decline" (default "accept")
//   fail           object: call name -> Windows code that call fails with
//                  ("connect", "open", "query_status", "query_config", "start",
//                  "stop", "run_elevated")
//   hold           a state the service stays in once reached (read by the
//                  simulated agent, which moves pending states on)
// A start moves "stopped" to "start_pending", a stop moves "running" (or a
// pending start) to "stop_pending"; the simulated agent finishes them. Every
// call and its answer is appended as one JSON line to simulated_journal_path.
// Writers hold an exclusive lock on simulated_lock_path for their whole
// read-modify-write; the file is replaced atomically.
std::unique_ptr<ServiceManager> make_simulated_service_manager(std::filesystem::path file);
std::filesystem::path simulated_journal_path(const std::filesystem::path& file);  // <file>.journal
std::filesystem::path simulated_lock_path(const std::filesystem::path& file);     // <file>.lock

// The simulated manager selected by a setting of the form "sim:<file>", or
// null when the setting selects no simulated manager.
std::unique_ptr<ServiceManager> simulated_service_manager_from_setting(std::string_view setting);

// The program's manager: the simulated one when QUARVEL_SERVICE_MANAGER is
// "sim:<file>", else systemd (library quarvel_platform_service, on QtDBus).
std::unique_ptr<ServiceManager> service_manager_from_environment();

}  // namespace quarvel::platform
