// Power and screensaver: the execution state that keeps the display and the
// system awake, the session's screensaver-active flag, and the user's desktop
// settings that say whether a screensaver is configured. Failures carry the
// Windows error code in Error::code (windows_error_category).
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::platform {

// Execution state flags (combine with |).
inline constexpr std::uint32_t kEsSystemRequired = 0x00000001;
inline constexpr std::uint32_t kEsDisplayRequired = 0x00000002;
inline constexpr std::uint32_t kEsContinuous = 0x80000000;

// The hold, and its release.
inline constexpr std::uint32_t kEsHoldAwake = kEsContinuous | kEsDisplayRequired | kEsSystemRequired;
inline constexpr std::uint32_t kEsRelease = kEsContinuous;

// A registry value or key that does not exist.
inline constexpr int kErrorFileNotFound = 2;        // ERROR_FILE_NOT_FOUND
// A registry value of another type than asked for.
inline constexpr int kErrorUnsupportedType = 1630;  // ERROR_UNSUPPORTED_TYPE

class Power {
public:
    virtual ~Power() = default;

    // SetThreadExecutionState: sets the calling thread's execution state to
    // flags and returns the previous one, or 0 when the state was refused.
    // With kEsContinuous the state lasts until the next call.
    virtual std::uint32_t set_thread_execution_state(std::uint32_t flags) = 0;

    // SystemParametersInfoW(SPI_GETSCREENSAVEACTIVE): whether the session's
    // screensaver may start.
    virtual Result<bool> screensaver_active() = 0;

    // SystemParametersInfoW(SPI_SETSCREENSAVEACTIVE) for this session only:
    // not written to the user's profile and not broadcast.
    virtual Result<void> set_screensaver_active(bool active) = 0;

    // RegGetValueW on HKEY_CURRENT_USER\Control Panel\Desktop, REG_SZ only:
    // the value's text up to its first NUL. A missing key or value fails with
    // kErrorFileNotFound, a value of another type with kErrorUnsupportedType.
    virtual Result<std::string> read_desktop_value(const std::string& name) = 0;
};

// The recording stand-in, over files in a folder:
//   desktop.json               object: value name -> text (another type reads
//                              as kErrorUnsupportedType); missing: no values
//   screensaver_active         "1" or "0" (white space around allowed); missing
//                              reads as "0", anything else fails
//   refuse_execution_state     while it exists, every execution state is refused
//   journal.jsonl              one JSON line per call with its answer (appended)
// set_screensaver_active rewrites screensaver_active atomically.
std::unique_ptr<Power> make_simulated_power(std::filesystem::path folder);
std::filesystem::path simulated_power_journal_path(const std::filesystem::path& folder);

// The stand-in selected by a setting of the form "sim:<folder>", or null when
// the setting selects none.
std::unique_ptr<Power> simulated_power_from_setting(std::string_view setting);

// The session's own power services: the hold is the session's screensaver
// inhibit plus the login manager's idle and sleep inhibitor (refused only when
// neither takes it); the screensaver flag reads inactive and is never changed,
// and no desktop value exists, so the user's settings are never touched.
struct SessionBuses {
    std::string session_address;  // empty: the user's session bus
    std::string system_address;   // empty: the system bus
};
std::unique_ptr<Power> make_session_power(SessionBuses buses = {});

// The program's power object: the stand-in when QUARVEL_POWER is
// "sim:<folder>", else the session's (library quarvel_platform_power, on QtDBus).
std::unique_ptr<Power> power_from_environment();

}  // namespace quarvel::platform
