// Ending a supervised process by its id: the id must still run the expected
// executable, its windows are asked to close first, and it is killed only
// when it is still running after the grace period.
#pragma once

#include "platform/process.h"
#include "platform/result.h"
#include "platform/top_windows.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::desktop {

struct TerminateOutcome {
    std::string method;  // "not_found", "wm_close" or "terminated"
    std::uint64_t waited_ms = 0;
    std::uint64_t windows_closed = 0;
    std::optional<std::string> image_path;
};

// Keys in the order the page reads them.
nlohmann::ordered_json to_json(const TerminateOutcome& outcome);

// Why a running process is left alone: its id cannot be taken for the
// expected program. The code of such an Error; callers pass over the id.
enum class TerminateRefusal {
    OwnProcess = 1,  // this program itself or one it started
    OtherProgram,    // the id runs another executable
    Unidentified,    // the process could not be opened, or its image or parents read
};

const std::error_category& terminate_refusal_category();
std::error_code make_error_code(TerminateRefusal refusal);

// The stable name of a refusal's code ("own_process", "other_program",
// "unidentified"); empty for a code of another kind.
std::string_view refusal_name(const std::error_code& code);

// The grace period when the caller gives none.
inline constexpr std::uint64_t kDefaultGraceMs = 5000;
// The longest grace period waited; longer ones are cut to it. A program whose
// windows have not closed in 30 s will not close them.
inline constexpr std::uint64_t kLongestGraceMs = 30'000;
// How long a killed process is given to go.
inline constexpr std::chrono::milliseconds kKillWait{3000};

struct TerminateContext {
    platform::ProcessTable& processes;
    platform::TopWindows& windows;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The comparison form of an executable path: trimmed of white space, then of
// double quotes at both ends, "/" turned into "\", lower-cased when names
// do not differ by case.
std::string normalize_exe_path(std::string_view path, bool case_sensitive);

// Whether an image path is the expected executable, named as `system` names
// files. An expected path with a folder matches only the file it names, links
// resolved; a bare name matches the image's file name or the program that
// name starts through the search path; an application bundle matches the
// programs inside it.
bool exe_matches(std::string_view image_path, std::string_view expected, platform::ProcessTable& system);

// Whether `pid` is this program's own process or one it started (directly or
// further down).
Result<bool> is_own_process(platform::ProcessTable& system, std::uint32_t pid);

// Adds the window to `found` when it is a shown window of `pid`; always asks
// for the next window.
bool collect_process_windows(const platform::TopLevelWindow& window, std::uint32_t pid,
                             std::vector<platform::WindowId>& found);

Result<TerminateOutcome> terminate_process(TerminateContext& context, std::uint32_t pid, std::string_view expected,
                                           std::uint64_t grace_ms);

}  // namespace quarvel::desktop
