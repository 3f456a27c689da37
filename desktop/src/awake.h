// The keep-awake holder: while the agent's status file asks for it
// (keep_awake.wanted), the display and the system are kept awake and a
// configured screensaver is kept from starting; when it stops asking, the hold
// is let go and the screensaver flag put back. What is held is reported in
// ipc/keep_awake.json. One thread, "quarvel-awake", passing every 5 s.
#pragma once

#include "desktop/src/freshness.h"
#include "platform/background_threads.h"
#include "platform/power.h"
#include "platform/result.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>

namespace quarvel::desktop {

namespace awake {

inline constexpr std::chrono::seconds kPassInterval{5};
inline constexpr std::chrono::seconds kSaverCheckInterval{60};
inline constexpr std::chrono::seconds kReportInterval{60};

inline constexpr std::string_view kHeldBy = "execution_state";
inline constexpr std::string_view kNotWanted = "not_wanted";
inline constexpr std::string_view kRefused = "windows refused the execution state";

// Asked to end; wakes a sleeper at once.
class StopFlag {
public:
    void request();
    bool requested() const;
    // Waits up to d or until stop is requested; true when it is.
    bool wait_for(std::chrono::nanoseconds d) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
};

struct Clocks {
    WallClock wall = std::chrono::system_clock::now;
    std::function<std::chrono::steady_clock::time_point()> steady = std::chrono::steady_clock::now;
    // The pause between passes; returns early once stop is requested.
    std::function<void(std::chrono::nanoseconds, const StopFlag&)> sleep =
        [](std::chrono::nanoseconds d, const StopFlag& stop) { stop.wait_for(d); };
};

// The hold as reported: held by a mechanism, or not held for a reason.
struct HoldState {
    bool held = false;
    std::string text{kNotWanted};  // the mechanism when held, else the reason

    bool operator==(const HoldState&) const = default;
};

// What the status file says this pass.
enum class Wanted { yes, no, unknown };

// root/tmp/service_status.json: missing or stale is not wanted, a torn or
// unreadable file unknown, else keep_awake.wanted being JSON true.
Wanted read_wanted(const std::filesystem::path& root, const WallClock& now);

// The report's bytes: {"held":…,"how":…,"reason":…,"at":…} without white space.
std::string report_json(const HoldState& state, std::chrono::system_clock::time_point at);

// Writes root/ipc/keep_awake.json (folders created) through a new temporary
// file keep_awake.json.<pid>.tmp, a leftover there removed first.
Result<void> write_report(const std::filesystem::path& root, const HoldState& state,
                          std::chrono::system_clock::time_point at);

// The holder's state and one pass of its loop. Every call on the power object
// is made on the thread that calls pass() and finish().
class Holder {
public:
    Holder(std::filesystem::path root, platform::Power& power, Clocks clocks = {});

    // One pass: read the wish, acquire, check or release, report.
    void pass();
    // At the end of the holder: the hold is let go and, when the holder turned
    // the screensaver off, the flag is put back to the user's setting.
    void finish();

    const HoldState& state() const { return state_; }

private:
    void acquire(HoldState& next);
    void restore_saver();
    void report(bool changed);

    std::filesystem::path root_;
    platform::Power& power_;
    Clocks clocks_;

    HoldState state_;
    bool first_pass_done_ = false;
    bool saver_turned_off_ = false;
    std::optional<std::chrono::steady_clock::time_point> saver_checked_at_;
    std::optional<std::chrono::steady_clock::time_point> reported_at_;
    bool report_failing_ = false;
};

// The thread body: passes every 5 s until stop is requested, then finish().
void run_keep_awake(const std::filesystem::path& root, platform::Power& power, const Clocks& clocks,
                    const StopFlag& stop);

// The running holder on the program's threads; stop() ends it, and so does
// their stop.
class KeepAwake {
public:
    struct Shared;
    explicit KeepAwake(std::shared_ptr<Shared> shared);
    ~KeepAwake();
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Asks the thread to end and waits up to `patience` for it to let go of the
    // hold and put the screensaver flag back; true when it has (the program's
    // threads join what is left of it). Repeatable.
    bool stop(std::chrono::milliseconds patience = std::chrono::seconds(3));

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace awake

// Starts "quarvel-awake" on the data root, on the program's threads; null
// (after an error line) when the thread cannot be started.
std::unique_ptr<awake::KeepAwake> start_keep_awake(const std::filesystem::path& root,
                                                   std::shared_ptr<platform::Power> power,
                                                   platform::BackgroundThreads& threads, awake::Clocks clocks = {});

// The screensaver setting and flag, logged under quarvel_desktop_lib::awake::os.
namespace awake::os {

enum class SaverFlag { active, inactive, unknown };

// A REG_SZ value of the user's desktop settings, none when missing or unreadable.
std::optional<std::string> read_desktop_setting(platform::Power& power, const std::string& name);
// SCRNSAVE.EXE set and not blank, and ScreenSaveActive not "0".
bool screensaver_configured(platform::Power& power);
SaverFlag screensaver_active(platform::Power& power);
void set_screensaver_active(platform::Power& power, bool active);

}  // namespace awake::os

}  // namespace quarvel::desktop
