#include "shell/guarded_page.h"

#include "core/log.h"
#include "shell/browser_links.h"
#include "shell/link_catcher.h"

#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>

#include <fmt/format.h>

namespace quarvel::shell {

namespace {

// At most this many characters of a page's console message reach the log.
constexpr qsizetype kConsoleLogChars = 500;
// A page that keeps leaving for refused addresses is brought back this many
// times within the window below, then left where it went.
constexpr int kMaxRestores = 3;
constexpr qint64 kRestoreWindowMs = 10'000;

QString capped(const QString& text, qsizetype chars) {
    return text.size() <= chars ? text : text.left(chars) + QStringLiteral("…");
}

}  // namespace

GuardedPage::GuardedPage(QWebEngineProfile* profile, Application& app, bool external, WindowHooks hooks,
                         QObject* parent)
    : QWebEnginePage(profile, parent), app_(app), external_(external), hooks_(std::move(hooks)) {
    // Our own page may write the clipboard (its copy buttons); a page from the network may not.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, !external_);
    if (!external_) return;
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        // Never opened here: the hook decides where the link goes.
        if (hooks_.new_window) hooks_.new_window(request.requestedUrl(), request.isUserInitiated());
    });
    // The new document replaced the old one, or the navigation ended
    // without one.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        pending_ = false;
        keep_on_allowed_pages(url);
    });
    connect(this, &QWebEnginePage::loadFinished, this, [this] { pending_ = false; });
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, [this] { on_watchdog(); });
    connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            if (requested_ && !started_) {
                started_ = true;
                watchdog_.start(kEndLimit);
            }
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            error_page_ = false;
            requested_.reset();
            stalled_ = false;
            watchdog_.stop();
            notify({Event::Kind::loaded, url()});
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            error_page_ = info.isErrorPage();
            if (error_page_) {
                requested_.reset();
                stalled_ = false;
                watchdog_.stop();
                core::log::target("quarvel_shell")
                    ->info("a page could not be loaded: {}", capped(info.errorString(), 200).toStdString());
            } else if (requested_ && started_ && !stalled_ && info.url() == *requested_) {
                stall("its load ended without a page");
            }
            notify({Event::Kind::failed, info.url()});
            break;
        default:
            break;
        }
        if (on_error_page) on_error_page(error_page_ || stalled_);
    });
}

void GuardedPage::start_load(const QUrl& target) {
    if (external_) {
        requested_ = target;
        started_ = false;
        watchdog_.start(kStartLimit);
    }
    load(target);
}

void GuardedPage::fail_load(const std::string& reason) {
    requested_.reset();
    stall(reason);
}

void GuardedPage::retry() {
    if (error_page_ || !requested_) {
        triggerAction(Reload);
        return;
    }
    start_load(*requested_);
}

void GuardedPage::on_watchdog() {
    if (!requested_) return;
    const auto seconds = [](std::chrono::milliseconds limit) {
        return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    };
    if (!started_) {
        if (pending_) {
            // Let through but never started: nothing is under way any more.
            pending_ = false;
            notify({Event::Kind::failed, *requested_});
        }
        stall(fmt::format("the engine did not start loading it within {} s", seconds(kStartLimit)));
    } else if (pending_) {
        stall(fmt::format("it did not load within {} s", seconds(kEndLimit)));
    } else {
        // Its document is there and only slow to finish.
        requested_.reset();
    }
}

void GuardedPage::stall(const std::string& reason) {
    core::log::target("quarvel_shell")->warn("a page could not be loaded: {}", reason);
    watchdog_.stop();
    stalled_ = true;
    show_error();
}

void GuardedPage::show_error() {
    if (on_error_page) on_error_page(true);
}

std::optional<std::string> GuardedPage::loaded_page() const {
    if (!last_ || last_->kind != Event::Kind::loaded || pending_) return std::nullopt;
    return last_->url.toString(QUrl::FullyEncoded).toStdString();
}

void GuardedPage::add_listener(Window::NavigationListener listener) {
    if (last_) listener(*last_, *settings());
    listeners_.push_back(std::move(listener));
}

bool GuardedPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) {
    if (external_) {
        if (!main_frame) {
            notify({Event::Kind::frame_started, url});
            return true;
        }
        if (hooks_.navigation_filter && !hooks_.navigation_filter(url)) return false;
        pending_ = true;
        notify({Event::Kind::started, url});
        return true;
    }
    if (app_.is_app_url(url)) return true;
    if (type == NavigationTypeLinkClicked) send_to_browser(app_, url);
    core::log::target("quarvel_shell")->debug("refused navigation to {}", capped(url.toString(), 200).toStdString());
    return false;
}

QWebEnginePage* GuardedPage::createWindow(WebWindowType) {
    if (external_) return nullptr;
    return new LinkCatcherPage(profile(), app_, this);
}

void GuardedPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                           const QString& source) {
    core::log::target("quarvel_shell::console")
        ->debug("{}:{} [{}] {}", capped(source, 200).toStdString(), line, static_cast<int>(level),
                capped(message, kConsoleLogChars).toStdString());
}

void GuardedPage::notify(const Event& event) {
    if (event.kind != Event::Kind::frame_started) last_ = event;
    for (const auto& listener : listeners_) listener(event, *settings());
}

// Some navigations reach no filter (about:blank, about:srcdoc): a main
// frame that went to an address the filter refuses loads the last address
// it let through again.
void GuardedPage::keep_on_allowed_pages(const QUrl& url) {
    if (url.isEmpty() || !hooks_.navigation_filter) return;
    if (hooks_.navigation_filter(url)) {
        allowed_ = url;
        return;
    }
    if (!allowed_) return;
    if (!restores_.isValid() || restores_.hasExpired(kRestoreWindowMs)) {
        restores_.start();
        restore_count_ = 0;
    }
    const auto log = core::log::target("quarvel_shell");
    if (++restore_count_ > kMaxRestores) {
        log->warn("a page keeps leaving for refused addresses; it is left where it went");
        return;
    }
    log->warn("a page went to a refused address; it is taken back to its last page");
    QTimer::singleShot(0, this, [this, back = *allowed_] { load(back); });
}

}  // namespace quarvel::shell
