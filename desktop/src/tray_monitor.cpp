// The monitor: a clock-injected policy that polls the service (on the query
// runner) and its status file, keeps the icon, menu and tooltip in step and
// decides the notices.
#include "desktop/src/tray.h"

#include "desktop/src/tray_parts.h"
#include "shell/states.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace quarvel::desktop {

namespace fs = std::filesystem;
using namespace std::chrono;
using tray_parts::logger;
using nlohmann::ordered_json;

namespace {

// Runs the tray's background loop: run_tray_monitor calls Monitor::tick again and again and waits
// for the pause each tick returns, or for stop. Each tick polls at most once a second. A poll
// reads start on login, collects the service query's answer and asks again, reads the status file
// and folds both into a TraySnapshot that drives the menu, the tooltip and the notices. Between
// polls a tick only paints, flipping the alert icon's blink and pushing any icon or tooltip the
// tray has not yet taken. A refresh flag forces a repaint, a fresh query and a fresh login read at
// the next poll.
constexpr auto kTick = nanoseconds(200'000'000);
constexpr auto kPollEvery = seconds(1);
constexpr auto kLoginEvery = seconds(30);
constexpr auto kRepaintEvery = seconds(60);
constexpr auto kTrustGoodFor = seconds(60);
constexpr auto kBlinkEvery = milliseconds(800);
// After ten failed paint passes in a row, the tray is tried at most once per kThrottledPassEvery
// instead of every kTick.
constexpr std::uint32_t kFailuresBeforeThrottle = 10;
constexpr auto kThrottledPassEvery = seconds(1);
// For the first 10 s after the monitor starts, notices are held back or dropped, so states seen
// while everything starts up give no notice.
constexpr auto kQuietStart = seconds(10);
// An alert must persist over polls for 5 s before its notice shows.
constexpr auto kAlertGrace = seconds(5);
constexpr auto kUpdateFreshFor = seconds(900);

}  // namespace

// Returns nothing unless kelpo.active is a JSON true. Counts that are missing or not unsigned
// integers read as 0; e.g. viewers 2 and controllers 1 give "kelpo: 2 viewers watching, 1 in
// control", while viewers 0 gives "kelpo: capture active" whatever the controllers count.
std::optional<KelpoInfo> kelpo_info(const ordered_json& document) {
    if (!status_flag(document, {"kelpo", "active"})) return std::nullopt;
    const std::uint64_t viewers = status_count(document, {"kelpo", "viewers"});
    const std::uint64_t controllers = status_count(document, {"kelpo", "controllers"});
    KelpoInfo info;
    if (viewers == 0) {
        info.line = "kelpo: capture active";
    } else {
        const char* word = viewers == 1 ? "viewer" : "viewers";
        info.line = controllers == 0
                        ? fmt::format("kelpo: {} {} watching", viewers, word)
                        : fmt::format("kelpo: {} {} watching, {} in control", viewers, word, controllers);
    }
    // The monitor shows a new-session notice when since changes; the indicator must be exactly the
    // string "tray" for that notice to show.
    info.since = status_count(document, {"kelpo", "since"});
    info.tray_indicator = status_text(document, {"kelpo", "indicator"}) == std::optional<std::string>("tray");
    return info;
}

// Every leading "status: " prefix is stripped, so "status: status: fatal_error" matches
// fatal_error. The five error codes win over the running flag; only for other texts does a stopped
// service give the stopped notice. E.g. ("status: disabled", true) gives the not-joined notice,
// but ("status: disabled", false) gives service stopped.
std::pair<std::string, std::string> alert_notification(std::string_view status_line, bool service_running) {
    constexpr std::string_view prefix = "status: ";
    while (status_line.substr(0, prefix.size()) == prefix) status_line.remove_prefix(prefix.size());
    if (status_line == "auth_error")
        return {"quarvel — not registered", "no authentication token found. please run the installer again."};
    if (status_line == "fatal_error")
        return {"quarvel — fatal error", "a fatal connection error occurred. check service logs."};
    if (status_line == "config_error")
        return {"quarvel — config error", "config file missing or corrupted. please reinstall quarvel."};
    if (status_line == "network_error")
        return {"quarvel — network unreachable", "network was not reachable at startup. check internet connection."};
    if (status_line == "connection_failure")
        return {"quarvel — connection failed", "persistent connection failures. check service logs."};
    if (!service_running)
        return {"quarvel — service stopped", "the service is not running.\nclick 'restart service' to start it again."};
    // Running, yet in alert: restarting would not help, so the notice says what the service reports.
    if (status_line == "disabled")
        return {"quarvel — not joined to a site",
                "the service is running but is not joined to a site, or its site is disabled. join a site in quarvel."};
    // An empty remainder gets a generic text; any other text, such as "not responding", is quoted
    // into both title and body.
    if (status_line.empty())
        return {"quarvel — service error", "the service is running but reports an error. check service logs."};
    return {fmt::format("quarvel — service {}", status_line),
            fmt::format("the service is running but reports \"{}\". check service logs.", status_line)};
}

// A notice the tray refuses is only logged, and the caller goes on as if it had been shown.
void show_tray_notification(const TrayApp& app, const std::string& title, const std::string& body) {
    if (auto shown = app.tray->notify(title, body); !shown)
        logger()->warn("could not show the tray notification: {}", shown.error().text);
}

namespace {

using Instant = steady_clock::time_point;

// An update marker younger than 900 s; one dated in the future counts as none.
bool update_in_progress(const fs::path& root, system_clock::time_point now) {
    std::error_code error;
    const auto modified = fs::last_write_time(root / "logs" / "update_in_progress.json", error);
    // A missing marker or any error reading its time counts as no update.
    if (error) return false;
    // The file clock is converted to system time so it can be compared with the injected wall
    // clock.
    const auto modified_sys = time_point_cast<nanoseconds>(file_clock::to_sys(modified));
    const auto now_ns = time_point_cast<nanoseconds>(now);
    if (modified_sys > now_ns) return false;
    return now_ns - modified_sys < kUpdateFreshFor;
}

// Holds all state between passes, is driven only through tick, and reads time only through
// app_.now and app_.wall.
class Monitor {
public:
    // start_ anchors the quiet start; repaint_mark_ and blink_at_ also begin at construction, so
    // the first forced repaint falls 60 s later.
    Monitor(TrayApp app, std::shared_ptr<TrayFlag> refresh)
        : app_(std::move(app)), refresh_(std::move(refresh)), start_(app_.now()), repaint_mark_(start_),
          blink_at_(start_) {}

    // One pass; returns how long the monitor may sleep before the next thing is due.
    nanoseconds tick() {
        const Instant now = app_.now();
        // exchange reads and clears the flag in one step, so a refresh raised after this line is
        // kept for the next tick.
        const bool refresh = refresh_->exchange(false);
        // A refresh, or 60 s without one, forgets what was painted, so the next paint resends both
        // the icon and the tooltip even when they are unchanged.
        if (refresh || now - repaint_mark_ >= kRepaintEvery) {
            repaint_mark_ = now;
            painted_ = kNonePainted;
            applied_tooltip_.reset();
        }
        // A refresh waits for the next poll, so that start on login is read again for it.
        refresh_pending_ = refresh_pending_ || refresh;
        // The first tick always polls because last_poll_ is empty; a pending refresh is handed to
        // the next poll and then cleared.
        if (!last_poll_ || now - *last_poll_ >= kPollEvery) {
            poll(now, refresh_pending_);
            refresh_pending_ = false;
        }
        // Nothing is painted before the first poll has made a snapshot.
        if (snapshot_) paint(now);
        return until_due(now);
    }

private:
    static constexpr std::uint8_t kNonePainted = 255;

    // The time to the next poll, blink flip, forced repaint or paint retry.
    nanoseconds until_due(Instant now) const {
        // Starts from the forced repaint, then takes the earliest of the next poll, the next blink
        // flip while in alert, and a paint retry; e.g. a tick at t whose last poll was at t-0.3 s,
        // with no failures, returns 0.7 s.
        Instant due = repaint_mark_ + kRepaintEvery;
        if (last_poll_) due = std::min(due, *last_poll_ + kPollEvery);
        if (snapshot_ && snapshot_->lines.state == TrayIconState::alert) due = std::min(due, blink_at_ + kBlinkEvery);
        // While paints fail, a retry is due one kTick (200 ms) later for the first ten failures,
        // then 1 s after the last attempt; e.g. the twelfth failure at t makes the retry due at
        // t+1 s.
        if (failures_ > 0) {
            const Instant retry = failures_ >= kFailuresBeforeThrottle && paint_at_ ? *paint_at_ + kThrottledPassEvery
                                                                                   : now + kTick;
            due = std::min(due, retry);
        }
        // Clamped at zero when something is already overdue, so the loop passes again at once.
        return std::max(nanoseconds::zero(), duration_cast<nanoseconds>(due - now));
    }

    void poll(Instant now, bool refresh) {
        const fs::path root = app_.root();
        // Start on login is read on the first poll, on a refresh, and otherwise every 30 s;
        // login_read_at_ is set together with start_on_login_, so its dereference holds.
        if (!start_on_login_ || refresh || now - *login_read_at_ >= kLoginEvery) {
            start_on_login_ = shortcut_enabled(app_.startup);
            login_read_at_ = now;
        }
        // The answer to the query asked at the last poll; the first poll and a refresh ask afresh and wait.
        if (refresh || !query_.asked()) {
            (void)query_.answer();
            query_.ask(app_, root);
        }
        // A failed, late or missing answer reads as not running, which shows the service as
        // stopped.
        const bool running = query_.answer();
        const StatusRead raw = read_status_file(root, app_.wall);
        const TrayStatusLines lines = status_lines(raw, running);

        // A valid read is remembered; an unreadable read within 60 s of the last valid one reuses
        // it for the icon, so a torn read does not change the icon. Missing and stale reads, and
        // unreadable ones after 60 s, drop the memory.
        StatusRead icon_read;
        switch (raw.kind) {
        case StatusRead::Kind::Value:
            last_good_ = raw;
            last_good_at_ = app_.now();
            icon_read = raw;
            break;
        case StatusRead::Kind::Unreadable:
            if (last_good_ && app_.now() - *last_good_at_ < kTrustGoodFor) {
                icon_read = *last_good_;
            } else {
                last_good_.reset();
                icon_read = raw;
            }
            break;
        default:
            last_good_.reset();
            icon_read = raw;
            break;
        }
        // The icon and the notices follow the smoothed read; the menu's texts the raw one.
        const TrayStatusLines icon_lines = status_lines(icon_read, running);
        notice_status_ = icon_lines.status;
        // The notice treats the service as stopped when the query says so or when a valid status
        // file reports service.running as false.
        notice_running_ = running && icon_lines.service != "service: stopped";

        TraySnapshot next{.lines = lines, .start_on_login = *start_on_login_};
        // The menu shows the raw lines but the icon state comes from the smoothed read, so during
        // a torn read the menu may say starting while the icon stays online.
        next.lines.state = icon_lines.state;
        // Kelpo lines come only from a fresh valid read while the service runs; the smoothed read
        // is not used for them.
        if (running && raw.kind == StatusRead::Kind::Value) {
            if (auto kelpo = kelpo_info(raw.value)) {
                next.kelpo_line = kelpo->line;
                next.kelpo_since = kelpo->since;
                next.kelpo_tray_indicator = kelpo->tray_indicator;
            }
        }

        // Menu and tooltip are redone only on a change; the blink restarts when the icon state
        // changes, so a new alert first shows the alert image for 800 ms.
        if (!snapshot_ || snapshot_changed(*snapshot_, next)) {
            if (!snapshot_ || snapshot_->lines.state != next.lines.state) {
                blink_on_ = false;
                blink_at_ = now;
            }
            snapshot_ = next;
            update_menu();
            wanted_tooltip_ = tray_tooltip(app_, *snapshot_);
        } else if (rebuild_pending_) {
            update_menu();
        }
        notify(now, root);
        last_poll_ = now;
        // The next query is asked now, so its answer has until the next poll to come back.
        query_.ask(app_, root);
    }

    void update_menu() {
        // Without the shared TrayState or the icon nothing is updated, and rebuild_pending_ keeps
        // its earlier value.
        if (!app_.states || !app_.tray->has_icon(std::string(kTrayIconId))) return;
        auto state = app_.states->get<TrayState>();
        if (!state) return;
        std::lock_guard guard(state->menu_lock);
        TrayMenuHandles& menu = state->menu;
        const TraySnapshot& s = *snapshot_;
        // Only a change in which optional items exist needs a rebuild; all other changes are set
        // in place on the existing items.
        const bool rebuild = bool(menu.health) != bool(s.lines.detail) || bool(menu.kelpo) != bool(s.kelpo_line);
        // A rebuild would close the menu the user has open: it waits until the menu closes.
        rebuild_pending_ = rebuild && app_.tray->menu_open();
        if (rebuild && !rebuild_pending_) {
            auto rebuilt = build_tray_menu(app_, s);
            if (!rebuilt) {
                logger()->warn("could not rebuild the tray menu: {}", rebuilt.error().text);
                return;
            }
            if (auto swapped = app_.tray->set_icon_menu(std::string(kTrayIconId), rebuilt->menu); !swapped)
                logger()->warn("could not swap the tray menu: {}", swapped.error().text);
            // The new handles replace the old ones even when attaching the menu failed, so the
            // next poll compares against the new item set.
            menu = *rebuilt;
            return;
        }
        if (menu.service) (void)menu.service->set_text(s.lines.service);
        if (menu.status) (void)menu.status->set_text(s.lines.status);
        if (s.lines.detail && menu.health) (void)menu.health->set_text(*s.lines.detail);
        if (s.kelpo_line && menu.kelpo) (void)menu.kelpo->set_text(*s.kelpo_line);
        if (menu.start_on_login) (void)menu.start_on_login->set_checked(s.start_on_login);
    }

    void notify(Instant now, const fs::path& root) {
        const TraySnapshot& s = *snapshot_;
        // Before 10 s an alert notice waits and shows once settled if the alert lasts, whereas a
        // kelpo session first seen then is marked seen and gets no notice.
        const bool settled = now - start_ > kQuietStart;
        switch (s.lines.state) {
        case TrayIconState::online:
            // Back online shows only when an alert notice was shown before.
            if (alerted_ && settled) show_tray_notification(app_, "quarvel — back online", "service running normally.");
            alerted_ = false;
            stopped_since_.reset();
            break;
        // Dim resets the alert timer but keeps alerted_, so alert, dim and alert again gives no
        // second alert notice until the icon has been online.
        case TrayIconState::dim:
            stopped_since_.reset();
            break;
        case TrayIconState::alert:
            // During a fresh update the alert timer is held at zero, so the 5 s grace starts only
            // once the marker is gone or 900 s old.
            if (update_in_progress(root, app_.wall())) {
                stopped_since_.reset();
                break;
            }
            if (!stopped_since_) stopped_since_ = now;
            // E.g. an alert first seen at t with polls every second gives its notice at the first
            // poll at or after t+5 s, and only once per streak.
            if (!alerted_ && now - *stopped_since_ >= kAlertGrace && settled) {
                auto [title, body] = alert_notification(notice_status_, notice_running_);
                show_tray_notification(app_, title, body);
                alerted_ = true;
            }
            break;
        }
        // A kelpo notice is considered once per since value; a later session with a different
        // since is caught even if no poll saw the earlier one end.
        if (s.kelpo_line && (!kelpo_seen_ || s.kelpo_since != kelpo_seen_since_)) {
            if (s.kelpo_tray_indicator && settled)
                show_tray_notification(app_, "quarvel — kelpo session started", "someone is viewing this screen.");
            kelpo_seen_ = true;
            kelpo_seen_since_ = s.kelpo_since;
        }
    }

    void paint(Instant now) {
        const TrayIconState state = snapshot_->lines.state;
        // In alert the image alternates every 800 ms; blink_on_ picks the online image for the off
        // half.
        if (state == TrayIconState::alert) {
            if (now - blink_at_ >= kBlinkEvery) {
                blink_on_ = !blink_on_;
                blink_at_ = now;
            }
        } else {
            blink_on_ = false;
        }
        // When throttled, passes within 1 s of the last attempt skip the tray entirely, though the
        // blink has already advanced.
        if (failures_ >= kFailuresBeforeThrottle && paint_at_ && now - *paint_at_ < kThrottledPassEvery) return;

        // The enum's value is the painted_ index; kNonePainted marks nothing painted, so after a
        // reset the icon is sent again.
        const auto index = static_cast<std::uint8_t>(
            state == TrayIconState::alert && blink_on_ ? TrayIconState::online : state);
        bool called = false;
        std::optional<std::string> failure;
        if (index != painted_) {
            called = true;
            if (auto painted = paint_tray_icon(app_, static_cast<TrayIconState>(index)))
                painted_ = index;
            else
                failure = painted.error().text;
        }
        // The tooltip is sent when the wanted text differs from the applied one; a failed send
        // leaves applied_tooltip_ unchanged, so it is tried again on the next pass.
        if (wanted_tooltip_ && applied_tooltip_ != wanted_tooltip_) {
            called = true;
            if (auto set = set_tray_tooltip(app_, *wanted_tooltip_))
                applied_tooltip_ = wanted_tooltip_;
            else if (!failure)
                failure = set.error().text;
        }
        // A failure of either call counts as one failed pass; only the first of a streak is logged
        // and the count stops at its maximum instead of wrapping. A pass that called the tray with
        // no failure ends the streak.
        if (failure) {
            if (failures_ == 0) logger()->warn("the notification area refused a tray update: {}", *failure);
            if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
            paint_at_ = now;
        } else if (called) {
            if (failures_ > 0) logger()->info("the notification area is taking tray updates again");
            failures_ = 0;
            paint_at_ = now;
        }
    }

    TrayApp app_;
    std::shared_ptr<TrayFlag> refresh_;
    tray_parts::ServiceQuery query_{app_};
    bool refresh_pending_ = false;
    bool rebuild_pending_ = false;
    std::string notice_status_;
    bool notice_running_ = false;
    // start_ is fixed at construction; repaint_mark_ moves on each forced repaint.
    Instant start_, repaint_mark_;
    std::optional<Instant> last_poll_;
    std::optional<bool> start_on_login_;
    std::optional<Instant> login_read_at_;
    // The last valid status read and when it was taken, for the 60 s smoothing.
    std::optional<StatusRead> last_good_;
    std::optional<Instant> last_good_at_;
    std::optional<TraySnapshot> snapshot_;
    // wanted is what the snapshot calls for, applied what the tray last accepted; a forced repaint
    // clears applied.
    std::optional<std::string> wanted_tooltip_, applied_tooltip_;
    std::uint8_t painted_ = kNonePainted;
    bool blink_on_ = false;
    Instant blink_at_;
    std::uint32_t failures_ = 0;
    std::optional<Instant> paint_at_;
    // alerted_ is true from a shown alert notice until the icon goes online.
    bool alerted_ = false;
    std::optional<Instant> stopped_since_;
    bool kelpo_seen_ = false;
    std::uint64_t kelpo_seen_since_ = 0;
};

}  // namespace

// The stop flag is checked before each pass, and the pause is handed to app.wait together with
// stop's bell.
void run_tray_monitor(TrayApp app, std::shared_ptr<TrayFlag> stop, std::shared_ptr<TrayFlag> refresh_now) {
    Monitor monitor(app, std::move(refresh_now));
    bool failing = false;
    while (true) {
        if (stop->load()) {
            logger()->debug("tray monitor stopped");
            return;
        }
        // A pass that throws waits the default 1 s instead of a computed pause.
        nanoseconds pause = kPollEvery;
        // A failing pass is logged once per streak; the loop goes on.
        try {
            pause = monitor.tick();
            failing = false;
        } catch (const std::exception& e) {
            if (!failing) logger()->error("a tray monitor pass failed: {}", e.what());
            failing = true;
        }
        app.wait(pause, stop->bell());
    }
}

}  // namespace quarvel::desktop
