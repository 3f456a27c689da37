/*
 * Sends web links from pages to the default browser and keeps pages' own window opens within a
 * program-wide bound. hand_to_browser starts one thread per link through the application's opener.
 * For links a page opened by itself it takes a slot in the shared LinkHandOvers count, and frees
 * it when the opener returns or no thread starts. send_opened_link counts the link with the
 * page-open record, then calls gate_page_opens. The gate switches whether scripts may open windows
 * and, when arm_recheck allows, sets a single-shot timer to look again once the period gives room
 * back.
 */
#include "shell/browser_links.h"

#include "core/log.h"
#include "core/openers.h"
#include "platform/background_threads.h"
#include "platform/opener.h"
#include "shell/application.h"
#include "shell/main_thread.h"

#include <QTimer>

namespace quarvel::shell {

namespace {

auto logger() { return core::log::target("quarvel_shell"); }

// Lets the page-open record ask whether a window label is still open. It captures app by
// reference, so it must not outlive the application.
core::PageOpens::Exists window_exists(Application& app) {
    return [&app](const std::string& label) { return app.find_window(label) != nullptr; };
}

}  // namespace

bool LinkHandOvers::begin() {
    std::lock_guard lock(mutex_);
    // The count is checked and raised under one lock, so two concurrent callers cannot both take
    // the last of the kMaxLinkHandOvers slots.
    if (in_flight_ >= kMaxLinkHandOvers) return false;
    ++in_flight_;
    return true;
}

void LinkHandOvers::end() {
    std::lock_guard lock(mutex_);
    // The count never drops below zero, so an unmatched end leaves it at zero.
    if (in_flight_ > 0) --in_flight_;
}

Result<void> hand_to_browser(Application& app, std::string link, bool by_person, std::function<void(int)> done) {
    // The person's links never wait for room: only what pages open by themselves is held in.
    const auto hand_overs = by_person ? std::shared_ptr<LinkHandOvers>() : app.link_hand_overs();
    if (hand_overs && !hand_overs->begin())
        return Error::reason("too many links for the browser at once; one is dropped");
    platform::Opener* opener = &app.opener();
    auto started = app.threads()->start(
        "quarvel-link", [opener, hand_overs, link = std::move(link), done = std::move(done)] {
            const int code = opener->open(link);
            // The slot is freed before done runs, so a slow done callback does not hold a
            // hand-over slot.
            if (hand_overs) hand_overs->end();
            if (done) done(code);
        });
    // When no thread starts, the lambda never runs, so the slot taken above is given back here.
    if (!started && hand_overs) hand_overs->end();
    return started;
}

void send_to_browser(Application& app, const QUrl& url) {
    auto link = core::check_web_link(url.toString(QUrl::FullyEncoded).toStdString());
    if (!link) return;
    if (auto handed = hand_to_browser(app, std::move(*link), false); !handed) logger()->warn("{}", handed.error().text);
}

void send_opened_link(Application& app, const QUrl& url) {
    QUARVEL_ASSERT_MAIN_THREAD();
    auto link = core::check_web_link(url.toString(QUrl::FullyEncoded).toStdString());
    if (!link) return;
    // The link is counted before the gate runs, so the gate already sees it when deciding whether
    // scripts may open another window.
    app.page_opens()->count_link(core::PageOpens::Clock::now());
    gate_page_opens(app);
    if (auto handed = hand_to_browser(app, std::move(*link), false); !handed) logger()->warn("{}", handed.error().text);
}

void gate_page_opens(Application& app) {
    QUARVEL_ASSERT_MAIN_THREAD();
    const auto opens = app.page_opens();
    const auto now = core::PageOpens::Clock::now();
    const auto room = opens->room(now, window_exists(app));
    // The log and the setting change only when the state changes, so repeated calls while the
    // state holds stay quiet.
    if (room.now != app.scripts_open_windows()) {
        if (room.now)
            logger()->info("pages may open windows by themselves again");
        else
            logger()->warn("pages may open no more windows by themselves for now; the engine refuses their requests");
        app.set_scripts_open_windows(room.now);
    }
    // No timer is set when there is room now, when room gives no by_time, or when arm_recheck
    // returns false.
    if (room.now || !room.by_time || !opens->arm_recheck()) return;
    // The wait rounds up, so the timer never fires before by_time. For example, 1.2 ms left waits
    // 2 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*room.by_time - now);
    QTimer::singleShot(wait, &app, [&app, opens] {
        // recheck_done runs before gate_page_opens, so the gate's own arm_recheck call comes after
        // the finished recheck.
        opens->recheck_done();
        gate_page_opens(app);
    });
}

}  // namespace quarvel::shell
