#include "desktop/src/tray.h"

#include "desktop/src/files.h"
#include "desktop/src/host_name.h"
#include "desktop/src/pid_file.h"
#include "desktop/src/service_ctl.h"
#include "desktop/src/viewer_launch.h"
#include "platform/atomic_file.h"
#include "platform/background_threads.h"
#include "shell/application.h"
#include "shell/assets.h"
#include "shell/log.h"
#include "shell/window.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <list>
#include <limits>
#include <system_error>
#include <thread>

namespace quarvel::desktop {

// The tray images, embedded at build time.
const shell::AssetTable& tray_images();

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;

namespace {

auto logger() { return shell::log::target("quarvel_desktop_lib::tray"); }

constexpr auto kSeedPatience = nanoseconds(500'000'000);
constexpr auto kTick = nanoseconds(200'000'000);
constexpr auto kExitPause = nanoseconds(2'000'000'000);
constexpr auto kPollEvery = seconds(1);
constexpr auto kLoginEvery = seconds(30);
constexpr auto kRepaintEvery = seconds(60);
constexpr auto kTrustGoodFor = seconds(60);
constexpr auto kBlinkEvery = milliseconds(800);
constexpr std::uint32_t kFailuresBeforeThrottle = 10;
constexpr auto kThrottledPassEvery = seconds(1);
constexpr auto kQuietStart = seconds(10);
constexpr auto kAlertGrace = seconds(5);
constexpr auto kUpdateFreshFor = seconds(900);

fs::path status_file(const fs::path& root) { return root / "tmp" / "service_status.json"; }

bool service_running(const TrayApp& app, const fs::path& root) {
    auto manager = app.service_manager();
    if (!manager) return false;
    auto status = service_ctl::query_service(*manager, status_file(root), app.wall());
    return status && status->running;
}

// The same through a patient call: a late answer counts as a failed query.
bool service_running(PatientCall& call, const TrayApp& app, const fs::path& root) {
    auto running = std::make_shared<std::atomic<bool>>(false);
    const bool answered = call.run([app, root, running] { running->store(service_running(app, root)); },
                                   kServiceQueryPatience);
    return answered && running->load();
}

std::string version_line(const fs::path& root) { return "quarvel v" + read_agent_version(root); }

}  // namespace

// ------------------------------------------------------------ waiting

void TrayBell::ring() {
    {
        std::lock_guard guard(lock_);
        rung_ = true;
    }
    rung_cv_.notify_all();
}

void TrayBell::wait_for(nanoseconds d) {
    std::unique_lock guard(lock_);
    rung_cv_.wait_for(guard, d, [this] { return rung_; });
    rung_ = false;
}

void TrayFlag::store(bool value) {
    value_.store(value);
    if (value) bell_->ring();
}

bool TrayFlag::exchange(bool value) {
    const bool old = value_.exchange(value);
    if (value) bell_->ring();
    return old;
}

struct PatientCall::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false;      // a job runs or waits to run
    std::uint64_t done = 0;  // jobs finished
    bool closed = false;
};

PatientCall::~PatientCall() {
    if (!shared_) return;
    {
        std::lock_guard guard(shared_->lock);
        shared_->closed = true;
    }
    shared_->changed.notify_all();
}

bool PatientCall::run(std::function<void()> fn, nanoseconds patience) {
    if (!shared_) {
        auto shared = std::make_shared<Shared>();
        auto started = threads_->start(name_, [shared, name = name_] {
            std::unique_lock guard(shared->lock);
            for (;;) {
                shared->changed.wait(guard, [&] { return shared->closed || shared->job; });
                if (!shared->job) return;
                auto job = std::move(shared->job);
                shared->job = nullptr;
                guard.unlock();
                // A failing call is one failed call; the thread serves the next.
                try {
                    job();
                } catch (const std::exception& e) {
                    logger()->error("the {} thread failed: {}", name, e.what());
                } catch (...) {
                    logger()->error("the {} thread failed: {}", name, "unknown failure");
                }
                job = nullptr;
                guard.lock();
                shared->busy = false;
                ++shared->done;
                shared->changed.notify_all();
            }
        });
        if (!started) {
            logger()->warn("could not start the {} thread: {}", name_, started.error().text);
            return false;
        }
        shared_ = std::move(shared);
    }
    std::unique_lock guard(shared_->lock);
    if (shared_->busy) return false;  // an earlier call has not come back
    shared_->busy = true;
    shared_->job = std::move(fn);
    const std::uint64_t mine = shared_->done + 1;
    shared_->changed.notify_all();
    return shared_->changed.wait_for(guard, patience, [&] { return shared_->done >= mine; });
}

// ------------------------------------------------------------ the handle

TrayApp tray_app(shell::Application& app, std::shared_ptr<shell::Tray> tray) {
    shell::Application* a = &app;
    TrayApp t;
    t.tray = std::move(tray);
    t.states = &app.states();
    t.threads = app.threads();
    t.root = [] { return data_root(); };
    t.service_manager = [] { return platform::service_manager_from_environment(); };
    t.hostname = [] { return read_hostname(); };
    t.viewer_installed = [] { return viewer_installed(); };
    t.launch_viewer = [threads = t.threads] { return launch_viewer(*threads); };
    t.show_main_window = [a] { show_main_window(*a); };
    t.hide_main_window = [a] { hide_main_window(*a); };
    t.request_exit = [a](int code) { a->request_exit(code); };
    t.sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); };
    t.now = [] { return steady_clock::now(); };
    t.wall = [] { return system_clock::now(); };
    return t;
}

bool snapshot_changed(const TraySnapshot& a, const TraySnapshot& b) {
    if (a.lines != b.lines || a.kelpo_line != b.kelpo_line || a.start_on_login != b.start_on_login) return true;
    if (a.kelpo_line && b.kelpo_line)
        return a.kelpo_since != b.kelpo_since || a.kelpo_tray_indicator != b.kelpo_tray_indicator;
    return false;
}

shell::TrayImage tray_image(TrayIconState state) {
    static const std::string online = *tray_images().read("/tray-online.png");
    static const std::string dim = *tray_images().read("/tray-dim.png");
    static const std::string alert = *tray_images().read("/tray-alert.png");
    switch (state) {
    case TrayIconState::online: return {"online", online};
    case TrayIconState::alert: return {"alert", alert};
    default: return {"dim", dim};
    }
}

// ------------------------------------------------------------ icon and menu

Result<TrayMenuHandles> build_tray_menu(const TrayApp& app, const TraySnapshot& snapshot) {
    using Spec = shell::TrayItemSpec;
    const fs::path root = app.root();
    std::vector<std::shared_ptr<shell::TrayItem>> items;
    TrayMenuHandles handles;
    auto add = [&](Spec spec) -> Result<std::shared_ptr<shell::TrayItem>> {
        auto item = app.tray->create_item(spec);
        if (item) items.push_back(*item);
        return item;
    };
    auto text = [](std::string id, std::string text, bool enabled) {
        return Spec{.kind = Spec::Kind::Text, .id = std::move(id), .text = std::move(text), .enabled = enabled};
    };
#define QUARVEL_ADD(spec, keep)                    \
    do {                                           \
        auto made = add(spec);                     \
        if (!made) return made.error();            \
        keep = *made;                              \
    } while (0)
    std::shared_ptr<shell::TrayItem> unused;
    QUARVEL_ADD(text("version", version_line(root), false), unused);
    QUARVEL_ADD(text("hostname", "hostname: " + shown_text(app.hostname()), false), unused);
    QUARVEL_ADD(text("service", snapshot.lines.service, false), handles.service);
    QUARVEL_ADD(text("status", snapshot.lines.status, false), handles.status);
    if (snapshot.lines.detail) QUARVEL_ADD(text("health", *snapshot.lines.detail, false), handles.health);
    if (snapshot.kelpo_line) {
        QUARVEL_ADD(text("kelpo", *snapshot.kelpo_line, false), handles.kelpo);
        QUARVEL_ADD(text("kelpo_kill", "kill all kelpo sessions on this machine", true), unused);
    }
    QUARVEL_ADD(Spec{.kind = Spec::Kind::Separator}, unused);
    QUARVEL_ADD(text("open_kelpo", "kelpo", app.viewer_installed()), unused);
    QUARVEL_ADD(text("open", "open quarvel", true), unused);
    QUARVEL_ADD(text("restart", "restart service", true), unused);
    QUARVEL_ADD((Spec{.kind = Spec::Kind::Check, .id = "start_on_login", .text = "start on login",
                      .enabled = true, .checked = snapshot.start_on_login}),
                handles.start_on_login);
    QUARVEL_ADD(text("exit", "exit", true), unused);
#undef QUARVEL_ADD
    auto menu = app.tray->create_menu(items);
    if (!menu) return menu.error();
    handles.menu = *menu;
    return handles;
}

std::string tray_tooltip(const TrayApp& app, const TraySnapshot& snapshot) {
    std::string tip = version_line(app.root()) + "\nhostname: " + shown_text(app.hostname()) + "\n" +
                      snapshot.lines.service + "\n" + snapshot.lines.status;
    if (snapshot.kelpo_line) tip += "\n" + *snapshot.kelpo_line;
    return tip;
}

Result<void> paint_tray_icon(const TrayApp& app, TrayIconState state) {
    const std::string id(kTrayIconId);
    if (!app.tray->has_icon(id)) return Error::reason("no tray icon to paint");
    if (auto set = app.tray->set_icon_image(id, tray_image(state)); !set)
        return Error::reason("could not set the tray icon: " + set.error().text);
    return {};
}

Result<void> set_tray_tooltip(const TrayApp& app, const std::string& text) {
    const std::string id(kTrayIconId);
    if (!app.tray->has_icon(id)) return Error::reason("no tray icon to paint");
    if (auto set = app.tray->set_icon_tooltip(id, text); !set)
        return Error::reason("could not set the tray tooltip: " + set.error().text);
    return {};
}

Result<void> build_tray(const TrayApp& app) {
    const fs::path root = app.root();

    // A first reading, waited for briefly: a hung service manager must not hold up start-up.
    auto promise = std::make_shared<std::promise<TrayStatusLines>>();
    auto answer = promise->get_future();
    const TrayApp seed_app = app;
    auto spawned = app.threads->start("quarvel-tray-seed", [seed_app, root, promise] {
        PatientCall query("quarvel-tray-query", seed_app.threads);
        const bool running = service_running(query, seed_app, root);
        const StatusRead read = read_status_file(root, seed_app.wall);
        try {
            promise->set_value(status_lines(read, running));
        } catch (const std::future_error&) {
        }
    });
    TrayStatusLines lines;
    if (!spawned) {
        logger()->warn("could not spawn the tray seed read: {}", spawned.error().text);
        lines = placeholder_status_lines();
    } else if (answer.wait_for(kSeedPatience) == std::future_status::ready) {
        try {
            lines = answer.get();
        } catch (const std::exception& e) {  // the seed thread failed before it answered
            logger()->warn("the tray seed read failed: {}", e.what());
            lines = placeholder_status_lines();
        }
    } else {
        logger()->warn("the tray seed read did not answer in {} ms; building the tray from a placeholder", 500);
        lines = placeholder_status_lines();
    }

    TraySnapshot snapshot{.lines = lines, .start_on_login = shortcut_enabled(app.startup)};
    auto handles = build_tray_menu(app, snapshot);
    if (!handles) return handles.error();

    shell::TrayIconSpec icon{.id = std::string(kTrayIconId),
                             .image = tray_image(lines.state),
                             .tooltip = tray_tooltip(app, snapshot),
                             .menu = handles->menu,
                             .menu_on_left_click = false};
    app.tray->on_menu_event([app](const std::string& id) { on_tray_menu_event(app, id); });
    app.tray->on_icon_event([app](const shell::TrayIconEvent& e) { on_tray_icon_event(app, e); });
    app.tray->on_notify_failure(
        [](const std::string& error) { logger()->warn("could not show the tray notification: {}", error); });
    if (auto made = app.tray->create_icon(icon); !made) return made.error();

    auto state = std::make_shared<TrayState>();
    state->menu = *handles;
    state->tray = app.tray;
    if (app.states) app.states->manage(state);
    auto stop = state->stop;
    auto refresh = state->refresh_now;
    auto done = std::make_shared<std::promise<void>>();
    state->monitor_done = done->get_future().share();
    // Past its loop the thread only lets go of what it holds; the program's threads join it.
    auto started = app.threads->start("quarvel-tray", [app, stop, refresh, done]() mutable {
        run_tray_monitor(std::move(app), stop, refresh);
        done->set_value();
    });
    if (!started) {
        state->monitor_done = {};
        return started.error();
    }
    return {};
}

bool stop_tray_monitor(TrayState& state, milliseconds patience) {
    state.stop->store(true);
    if (state.tray) state.tray->close();
    if (!state.monitor_done.valid()) return true;
    if (state.monitor_done.wait_for(patience) != std::future_status::ready) {
        logger()->warn("the tray monitor did not stop within {} ms", patience.count());
        return false;
    }
    return true;
}

// ------------------------------------------------------------ the monitor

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
    info.since = status_count(document, {"kelpo", "since"});
    info.tray_indicator = status_text(document, {"kelpo", "indicator"}) == std::optional<std::string>("tray");
    return info;
}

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
    if (status_line.empty())
        return {"quarvel — service error", "the service is running but reports an error. check service logs."};
    return {fmt::format("quarvel — service {}", status_line),
            fmt::format("the service is running but reports \"{}\". check service logs.", status_line)};
}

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
    if (error) return false;
    const auto modified_sys = time_point_cast<nanoseconds>(file_clock::to_sys(modified));
    const auto now_ns = time_point_cast<nanoseconds>(now);
    if (modified_sys > now_ns) return false;
    return now_ns - modified_sys < kUpdateFreshFor;
}

class Monitor {
public:
    Monitor(TrayApp app, std::shared_ptr<TrayFlag> refresh)
        : app_(std::move(app)), refresh_(std::move(refresh)), start_(app_.now()), repaint_mark_(start_),
          blink_at_(start_) {}

    // One pass; returns how long the monitor may sleep before the next thing is due.
    nanoseconds tick() {
        const Instant now = app_.now();
        const bool refresh = refresh_->exchange(false);
        if (refresh || now - repaint_mark_ >= kRepaintEvery) {
            repaint_mark_ = now;
            painted_ = kNonePainted;
            applied_tooltip_.reset();
        }
        // A refresh waits for the next poll, so that start on login is read again for it.
        refresh_pending_ = refresh_pending_ || refresh;
        if (!last_poll_ || now - *last_poll_ >= kPollEvery) {
            poll(now, refresh_pending_);
            refresh_pending_ = false;
        }
        if (snapshot_) paint(now);
        return until_due(now);
    }

private:
    static constexpr std::uint8_t kNonePainted = 255;

    // The time to the next poll, blink flip, forced repaint or paint retry.
    nanoseconds until_due(Instant now) const {
        Instant due = repaint_mark_ + kRepaintEvery;
        if (last_poll_) due = std::min(due, *last_poll_ + kPollEvery);
        if (snapshot_ && snapshot_->lines.state == TrayIconState::alert) due = std::min(due, blink_at_ + kBlinkEvery);
        if (failures_ > 0) {
            const Instant retry = failures_ >= kFailuresBeforeThrottle && paint_at_ ? *paint_at_ + kThrottledPassEvery
                                                                                   : now + kTick;
            due = std::min(due, retry);
        }
        return std::max(nanoseconds::zero(), duration_cast<nanoseconds>(due - now));
    }

    void poll(Instant now, bool refresh) {
        const fs::path root = app_.root();
        if (!start_on_login_ || refresh || now - *login_read_at_ >= kLoginEvery) {
            start_on_login_ = shortcut_enabled(app_.startup);
            login_read_at_ = now;
        }
        const bool running = service_running(query_, app_, root);
        const StatusRead raw = read_status_file(root, app_.wall);
        const TrayStatusLines lines = status_lines(raw, running);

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
        notice_running_ = running && icon_lines.service != "service: stopped";

        TraySnapshot next{.lines = lines, .start_on_login = *start_on_login_};
        next.lines.state = icon_lines.state;
        if (running && raw.kind == StatusRead::Kind::Value) {
            if (auto kelpo = kelpo_info(raw.value)) {
                next.kelpo_line = kelpo->line;
                next.kelpo_since = kelpo->since;
                next.kelpo_tray_indicator = kelpo->tray_indicator;
            }
        }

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
    }

    void update_menu() {
        if (!app_.states || !app_.tray->has_icon(std::string(kTrayIconId))) return;
        auto state = app_.states->get<TrayState>();
        if (!state) return;
        std::lock_guard guard(state->menu_lock);
        TrayMenuHandles& menu = state->menu;
        const TraySnapshot& s = *snapshot_;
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
        const bool settled = now - start_ > kQuietStart;
        switch (s.lines.state) {
        case TrayIconState::online:
            if (alerted_ && settled) show_tray_notification(app_, "quarvel — back online", "service running normally.");
            alerted_ = false;
            stopped_since_.reset();
            break;
        case TrayIconState::dim:
            stopped_since_.reset();
            break;
        case TrayIconState::alert:
            if (update_in_progress(root, app_.wall())) {
                stopped_since_.reset();
                break;
            }
            if (!stopped_since_) stopped_since_ = now;
            if (!alerted_ && now - *stopped_since_ >= kAlertGrace && settled) {
                auto [title, body] = alert_notification(notice_status_, notice_running_);
                show_tray_notification(app_, title, body);
                alerted_ = true;
            }
            break;
        }
        if (s.kelpo_line && (!kelpo_seen_ || s.kelpo_since != kelpo_seen_since_)) {
            if (s.kelpo_tray_indicator && settled)
                show_tray_notification(app_, "quarvel — kelpo session started", "someone is viewing this screen.");
            kelpo_seen_ = true;
            kelpo_seen_since_ = s.kelpo_since;
        }
    }

    void paint(Instant now) {
        const TrayIconState state = snapshot_->lines.state;
        if (state == TrayIconState::alert) {
            if (now - blink_at_ >= kBlinkEvery) {
                blink_on_ = !blink_on_;
                blink_at_ = now;
            }
        } else {
            blink_on_ = false;
        }
        if (failures_ >= kFailuresBeforeThrottle && paint_at_ && now - *paint_at_ < kThrottledPassEvery) return;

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
        if (wanted_tooltip_ && applied_tooltip_ != wanted_tooltip_) {
            called = true;
            if (auto set = set_tray_tooltip(app_, *wanted_tooltip_))
                applied_tooltip_ = wanted_tooltip_;
            else if (!failure)
                failure = set.error().text;
        }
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
    PatientCall query_{"quarvel-tray-query", app_.threads};
    bool refresh_pending_ = false;
    bool rebuild_pending_ = false;
    std::string notice_status_;
    bool notice_running_ = false;
    Instant start_, repaint_mark_;
    std::optional<Instant> last_poll_;
    std::optional<bool> start_on_login_;
    std::optional<Instant> login_read_at_;
    std::optional<StatusRead> last_good_;
    std::optional<Instant> last_good_at_;
    std::optional<TraySnapshot> snapshot_;
    std::optional<std::string> wanted_tooltip_, applied_tooltip_;
    std::uint8_t painted_ = kNonePainted;
    bool blink_on_ = false;
    Instant blink_at_;
    std::uint32_t failures_ = 0;
    std::optional<Instant> paint_at_;
    bool alerted_ = false;
    std::optional<Instant> stopped_since_;
    bool kelpo_seen_ = false;
    std::uint64_t kelpo_seen_since_ = 0;
};

}  // namespace

void run_tray_monitor(TrayApp app, std::shared_ptr<TrayFlag> stop, std::shared_ptr<TrayFlag> refresh_now) {
    Monitor monitor(app, std::move(refresh_now));
    bool failing = false;
    while (true) {
        if (stop->load()) {
            logger()->debug("tray monitor stopped");
            return;
        }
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

// ------------------------------------------------------------ the actions

void on_tray_menu_event(const TrayApp& app, const std::string& id) {
    spawn_tray_action(app, "menu", [app, id] { handle_tray_menu(app, id); });
}

void on_tray_icon_event(const TrayApp& app, const shell::TrayIconEvent& event) {
    using E = shell::TrayIconEvent;
    if (event.kind != E::Kind::Click || event.button != E::Button::Left || event.state != E::State::Up) return;
    spawn_tray_action(app, "open", [app] { app.show_main_window(); });
}

void spawn_tray_action(const TrayApp& app, std::string_view kind, std::function<void()> work) {
    if (auto started = app.threads->start("quarvel-tray-" + std::string(kind), std::move(work)); !started)
        logger()->error("could not run the {} tray action: {}", kind, started.error().text);
}

Result<fs::path> write_flag(const fs::path& root, std::string_view name, std::string_view bytes) {
    const fs::path target = root / "tmp" / std::string(name);
    static std::atomic<unsigned> serial{0};
    auto written = write_beneath_root(
        root, fs::path("tmp") / std::string(name), bytes, {.temp_name = std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp"});
    if (!written) return written.error();
    return target;
}

namespace {

void restart(const TrayApp& app) {
    const fs::path root = app.root();
    auto manager = app.service_manager();
    std::optional<bool> running;
    if (manager) {
        auto status = service_ctl::query_service(*manager, status_file(root), app.wall());
        if (status) running = status->running;
    }
    if (running && *running) {
        auto written = write_flag(root, "restart.flag", kRestartFlag);
        if (written) {
            logger()->info("restart flag written — quarvel-host will relaunch the agent");
            show_tray_notification(app, "quarvel — restarting", "restarting service — will return momentarily");
        } else {
            logger()->error("could not write {}: {}", path_text(root / "tmp" / "restart.flag"), written.error().text);
            show_tray_notification(app, "restart failed", written.error().text);
        }
        return;
    }
    logger()->info("service is stopped — starting it instead of writing the restart flag");
    auto started = manager ? service_ctl::start_service(*manager, true)
                           : Result<service_ctl::ServiceAction>(Error::reason("no service manager"));
    if (started) {
        logger()->info("service start issued ({})", started->method);
        show_tray_notification(app, "quarvel — starting", "starting service — will return momentarily");
    } else {
        logger()->error("could not start the service: {}", started.error().text);
        show_tray_notification(app, "restart failed", started.error().text);
    }
}

void kelpo_kill(const TrayApp& app) {
    const fs::path root = app.root();
    auto written = write_flag(root, "kelpo_kill.flag", kKelpoKillFlag);
    if (written) {
        logger()->info("kelpo kill flag written — the service will end every kelpo session");
        show_tray_notification(app, "quarvel — kelpo", "ending every kelpo session on this machine");
    } else {
        logger()->error("could not write {}: {}", path_text(root / "tmp" / "kelpo_kill.flag"), written.error().text);
        show_tray_notification(app, "kelpo kill failed", written.error().text);
    }
}

void toggle_start_on_login(const TrayApp& app) {
    Result<void> changed;
    if (shortcut_enabled(app.startup)) {
        changed = remove_shortcut(app.startup);
    } else {
        auto created = create_shortcut(app.startup);
        if (created) logger()->info("wrote {}", path_text(*created));
        else changed = created.error();
    }
    if (!changed) {
        logger()->error("could not change the start-on-login shortcut: {}", changed.error().text);
        show_tray_notification(app, "quarvel — start on login", changed.error().text);
    }
    if (!app.states) return;
    auto state = app.states->get<TrayState>();
    if (!state) return;
    {
        std::lock_guard guard(state->menu_lock);
        if (state->menu.start_on_login) (void)state->menu.start_on_login->set_checked(shortcut_enabled(app.startup));
    }
    state->refresh_now->store(true);
}

void open_kelpo(const TrayApp& app) {
    auto launched = app.launch_viewer ? app.launch_viewer() : Result<void>(Error::reason("quarvel kelpo is not installed"));
    if (!launched) logger()->warn("could not open quarvel kelpo: {}", launched.error().text);
}

void exit_program(const TrayApp& app) {
    app.hide_main_window();
    // The stop and the 2 s pause share one deadline, so that a service manager
    // that does not answer cannot hold up the exit.
    const auto started = app.now();
    auto stopped = std::make_shared<std::optional<Result<service_ctl::ServiceAction>>>();
    PatientCall call("quarvel-tray-stop", app.threads);
    const bool answered = call.run([app, stopped] {
        auto manager = app.service_manager();
        *stopped = manager ? service_ctl::stop_service(*manager)
                           : Result<service_ctl::ServiceAction>(Error::reason("no service manager"));
    }, kExitPause);
    if (!answered)
        logger()->error("could not stop the service on exit: {}", "the service manager did not answer within 2 s");
    else if (**stopped)
        logger()->info("service stop issued ({})", (**stopped)->method);
    else
        logger()->error("could not stop the service on exit: {}", (*stopped)->error().text);
    const auto left = kExitPause - duration_cast<nanoseconds>(app.now() - started);
    if (left > nanoseconds::zero()) app.sleep(left);
    app.request_exit(0);
}

}  // namespace

void handle_tray_menu(const TrayApp& app, const std::string& id) {
    if (id == "open") app.show_main_window();
    else if (id == "open_kelpo") open_kelpo(app);
    else if (id == "restart") restart(app);
    else if (id == "kelpo_kill") kelpo_kill(app);
    else if (id == "start_on_login") toggle_start_on_login(app);
    else if (id == "exit") exit_program(app);
    else logger()->debug("unhandled tray menu id: {}", id);
}

// ------------------------------------------------------------ the main window

void show_main_window(shell::Application& app) {
    auto shown = app.run_on_main_and_wait([&app] {
        shell::Window* window = app.window("main");
        if (!window) {
            logger()->warn("no main window to show");
            return;
        }
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
        auto written = write_pid_file(data_root(), "tmp/gui.pid");
        if (written)
            logger()->info("wrote {}", path_text(*written));
        else
            logger()->warn("could not write the gui pid file: {}", written.error().text);
    });
    (void)shown;  // the program is ending: nothing to show
}

void hide_main_window(shell::Application& app) {
    auto hidden = app.run_on_main_and_wait([&app] {
        if (shell::Window* window = app.window("main")) (void)window->hide();
        remove_pid_file(data_root(), "tmp/gui.pid");
    });
    if (!hidden) remove_pid_file(data_root(), "tmp/gui.pid");
}

void remove_pid_files() {
    const auto root = data_root();
    remove_pid_file(root, "tmp/gui.pid");
    remove_pid_file(root, "tmp/tray.pid");
}

}  // namespace quarvel::desktop
