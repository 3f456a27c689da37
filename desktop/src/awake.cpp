/*
 * Runs the keep-awake holder on a background thread: each pass reads the agent's status file,
 * takes or lets go of the execution-state hold and the screensaver flag through the Power object,
 * and writes ipc/keep_awake.json. start_keep_awake builds a Shared block owned by both the thread
 * and the KeepAwake handle. The thread sets finished under the mutex once run_keep_awake returns,
 * and KeepAwake::stop requests the StopFlag and then waits on finished_changed. Holder carries the
 * state between passes: whether the first pass ran, whether it turned the saver off, and when it
 * last checked the saver and wrote the report.
 */
#include "desktop/src/awake.h"

#include "core/temporaries.h"
#include "core/files.h"
#include "desktop/src/tray_status.h"
#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "platform/service_manager.h"
#include "platform/thread.h"
#include "core/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <exception>
#include <thread>
#include <utility>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;

namespace awake {

namespace {

constexpr std::string_view kLogTarget = "quarvel_desktop_lib::awake";

auto logger() { return core::log::target(kLogTarget); }

}  // namespace

void StopFlag::request() {
    {
        // The flag is set under the mutex, so a waiter testing the predicate cannot miss it; the
        // notify follows outside the lock.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool StopFlag::requested() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

// Returns the predicate's final value: true once stop is requested, false when d runs out.
// Spurious wakeups test the predicate again.
bool StopFlag::wait_for(nanoseconds d) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, d, [this] { return stop_; });
}

// Unreadable stays apart from missing or stale so that pass() can leave the hold as it is while
// the file is torn or unreadable.
Wanted read_wanted(const fs::path& root, const WallClock& now) {
    const StatusRead read = read_status_file(root, now);
    switch (read.kind) {
        case StatusRead::Kind::Missing:
        case StatusRead::Kind::Stale:
            return Wanted::no;
        case StatusRead::Kind::Unreadable:
            return Wanted::unknown;
        case StatusRead::Kind::Value:
            break;
    }
    return status_flag(read.value, {"keep_awake", "wanted"}) ? Wanted::yes : Wanted::no;
}

// "how" and "reason" exclude each other. For example, held with text "execution_state" gives how
// "execution_state" and reason null. Epoch seconds below zero are written as 0.
std::string report_json(const HoldState& state, system_clock::time_point at) {
    ordered_json report = ordered_json::object();
    report["held"] = state.held;
    report["how"] = state.held ? ordered_json(state.text) : ordered_json(nullptr);
    report["reason"] = state.held ? ordered_json(nullptr) : ordered_json(state.text);
    const auto secs = duration_cast<seconds>(at.time_since_epoch()).count();
    report["at"] = static_cast<std::uint64_t>(secs > 0 ? secs : 0);
    return report.dump();
}

Result<void> write_report(const fs::path& root, const HoldState& state, system_clock::time_point at) {
    const fs::path target = root / "ipc" / "keep_awake.json";
    auto root_folder = core::open_or_create_root(root, target);
    if (!root_folder) return root_folder.error();
    // Beneath the root, so that a link planted at ipc cannot lead the write elsewhere.
    auto folder = platform::create_folders_beneath(platform::beneath(), *root_folder, "ipc");
    if (!folder) return folder.error();

    platform::AtomicWrite how;
    // The pid in the temporary name keeps two processes from sharing one temporary file.
    // clear_leftover removes an old one of the same name first.
    how.temp_name = core::temporary_name("keep_awake.json", static_cast<std::uint32_t>(::getpid()));
    how.clear_leftover = true;
    return platform::write_file_atomically(*folder, "keep_awake.json", report_json(state, at), how);
}

Holder::Holder(fs::path root, platform::Power& power, Clocks clocks)
    : root_(std::move(root)), power_(power), clocks_(std::move(clocks)) {}

void Holder::pass() {
    const Wanted wanted = read_wanted(root_, clocks_.wall);
    // While the wish is unknown, the hold and saver are left untouched. Only a report is tried,
    // and since it is unchanged it is throttled.
    if (wanted == Wanted::unknown) {
        report(false);
        return;
    }

    HoldState next = state_;
    // On the first pass, when the hold is not wanted, restore_saver puts the flag back to match
    // the user's setting, whatever state it starts in.
    if (!first_pass_done_) {
        first_pass_done_ = true;
        if (wanted == Wanted::yes) {
            acquire(next);
        } else {
            restore_saver();
            next = {false, std::string(kNotWanted)};
        }
    } else if (state_.held && wanted == Wanted::yes) {
        const auto now = clocks_.steady();
        // saver_checked_at_ is set by acquire, so the first re-check comes 60 s after the hold was
        // taken.
        if (!saver_checked_at_ || now - *saver_checked_at_ >= kSaverCheckInterval) {
            saver_checked_at_ = now;
            if (os::screensaver_active(power_) == os::SaverFlag::active && os::screensaver_configured(power_)) {
                os::set_screensaver_active(power_, false);
                saver_turned_off_ = true;
            }
        }
    } else if (state_.held) {
        (void)power_.set_thread_execution_state(platform::kEsRelease);
        restore_saver();
        next = {false, std::string(kNotWanted)};
    } else if (wanted == Wanted::yes) {
        acquire(next);
    } else {
        next = {false, std::string(kNotWanted)};
    }

    // The comparison covers both held and text, so a change of reason such as refused to
    // not_wanted also logs and forces a report.
    const bool changed = next != state_;
    if (changed) {
        if (next.held)
            logger()->info("keep screens awake: held by {}", next.text);
        else
            logger()->info("keep screens awake: not held ({})", next.text);
        state_ = std::move(next);
    }
    report(changed);
}

void Holder::acquire(HoldState& next) {
    // A zero return is taken as refusal. The state becomes not held with kRefused, and the saver
    // is not touched.
    if (power_.set_thread_execution_state(platform::kEsHoldAwake) == 0) {
        next = {false, std::string(kRefused)};
        return;
    }
    if (os::screensaver_configured(power_)) {
        os::set_screensaver_active(power_, false);
        saver_turned_off_ = true;
    }
    saver_checked_at_ = clocks_.steady();
    next = {true, std::string(kHeldBy)};
}

// An unknown flag never equals the wanted flag, so it is always set. saver_turned_off_ is cleared
// even when the set fails.
void Holder::restore_saver() {
    const bool configured = os::screensaver_configured(power_);
    const os::SaverFlag flag = os::screensaver_active(power_);
    const os::SaverFlag wanted = configured ? os::SaverFlag::active : os::SaverFlag::inactive;
    if (flag != wanted) os::set_screensaver_active(power_, configured);
    saver_turned_off_ = false;
}

// The hold is released only if held. The flag is restored only if this holder turned the saver
// off.
void Holder::finish() {
    if (state_.held) (void)power_.set_thread_execution_state(platform::kEsRelease);
    if (saver_turned_off_) restore_saver();
}

void Holder::report(bool changed) {
    const auto now = clocks_.steady();
    // After a failed write the report is tried again on every pass.
    if (!changed && !report_failing_ && reported_at_ && now - *reported_at_ < kReportInterval) return;
    auto written = write_report(root_, state_, clocks_.wall());
    if (written) {
        reported_at_ = now;
        report_failing_ = false;
        return;
    }
    // The warning is logged only on the first failure of a streak.
    if (!report_failing_) logger()->warn("could not write the keep-awake report: {}", written.error().text);
    report_failing_ = true;
}

void run_keep_awake(const fs::path& root, platform::Power& power, const Clocks& clocks, const StopFlag& stop) {
    Holder holder(root, power, clocks);
    bool failing = false;
    while (!stop.requested()) {
        // A failing pass is logged once per streak; the holder goes on.
        try {
            holder.pass();
            failing = false;
        } catch (const std::exception& e) {
            if (!failing) logger()->error("a keep-awake pass failed: {}", e.what());
            failing = true;
        }
        // A stop seen after the pass skips the sleep. finish() runs once the loop ends, but is
        // skipped if it throws out of the loop.
        if (stop.requested()) break;
        clocks.sleep(kPassInterval, stop);
    }
    holder.finish();
}

// Shared by the thread's lambda and the KeepAwake handle, so either one may outlive the other.
struct KeepAwake::Shared {
    fs::path root;
    std::shared_ptr<platform::Power> power;
    Clocks clocks;
    StopFlag stop;

    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
};

KeepAwake::KeepAwake(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// A thread that outlived the patience is the program's threads' to join or leave.
KeepAwake::~KeepAwake() { stop(); }

// stop can be repeated: request is idempotent and finished never goes back to false. It returns
// false when patience runs out first.
bool KeepAwake::stop(milliseconds patience) {
    shared_->stop.request();
    std::unique_lock lock(shared_->mutex);
    return shared_->finished_changed.wait_for(lock, patience, [&] { return shared_->finished; });
}

}  // namespace awake

std::unique_ptr<awake::KeepAwake> start_keep_awake(const fs::path& root, std::shared_ptr<platform::Power> power,
                                                   platform::BackgroundThreads& threads, awake::Clocks clocks) {
    auto shared = std::make_shared<awake::KeepAwake::Shared>();
    shared->root = root;
    shared->power = std::move(power);
    shared->clocks = std::move(clocks);
    // The thread owns its share of the state, so that it may outlive a stop()
    // that stopped waiting for it.
    auto started = threads.start("quarvel-awake", platform::BackgroundThreads::Body([shared](std::stop_token ending) {
        // Ties the threads' stop_token to the StopFlag, so stopping the program's threads also
        // ends the loop and wakes its sleep.
        std::stop_callback follow(ending, [shared] { shared->stop.request(); });
        try {
            awake::run_keep_awake(shared->root, *shared->power, shared->clocks, shared->stop);
        } catch (const std::exception& e) {
            awake::logger()->error("the keep-awake holder ended: {}", e.what());
        }
        {
            // finished is also set after an exception, so stop() does not wait out its whole
            // patience.
            std::lock_guard lock(shared->mutex);
            shared->finished = true;
        }
        shared->finished_changed.notify_all();
    }));
    if (!started) {
        awake::logger()->error("could not start the keep-awake holder: {}", started.error().text);
        return nullptr;
    }
    return std::make_unique<awake::KeepAwake>(std::move(shared));
}

namespace awake::os {

namespace {

constexpr std::string_view kOsLogTarget = "quarvel_desktop_lib::awake::os";

auto os_logger() { return core::log::target(kOsLogTarget); }

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Text made only of blanks gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::optional<std::string> read_desktop_setting(platform::Power& power, const std::string& name) {
    auto value = power.read_desktop_value(name);
    if (value) return std::move(*value);
    const int code = platform::windows_code(value.error());
    // A missing value (file not found) is silent. Other error codes are warned. Both give none.
    if (code != platform::kErrorFileNotFound)
        os_logger()->warn("keep screens awake: could not read the screensaver setting ({})", code);
    return std::nullopt;
}

bool screensaver_configured(platform::Power& power) {
    const auto program = read_desktop_setting(power, "SCRNSAVE.EXE");
    if (!program || trimmed(*program).empty()) return false;
    const auto active = read_desktop_setting(power, "ScreenSaveActive");
    // A missing ScreenSaveActive counts as enabled, and only "0" after trimming disables the
    // saver. For example, " 0 " gives false.
    return !active || trimmed(*active) != "0";
}

SaverFlag screensaver_active(platform::Power& power) {
    auto flag = power.screensaver_active();
    // A failed read gives unknown rather than a guess.
    if (!flag) {
        os_logger()->warn("keep screens awake: could not read the screensaver flag: {}", flag.error().text);
        return SaverFlag::unknown;
    }
    return *flag ? SaverFlag::active : SaverFlag::inactive;
}

void set_screensaver_active(platform::Power& power, bool active) {
    auto set = power.set_screensaver_active(active);
    if (!set)
        os_logger()->warn("keep screens awake: could not turn the screensaver {}: {}", active ? "on" : "off",
                          set.error().text);
}

}  // namespace awake::os

}  // namespace quarvel::desktop
