#include "shell/guarded_page.h"

#include "core/log.h"
#include "shell/browser_links.h"
#include "shell/link_catcher.h"

#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineSettings>

#include <algorithm>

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
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        check_commit();
        apply();
        keep_on_allowed_pages(url);
    });
    // A committed document shows in the engine's history; these come as it parses.
    connect(this, &QWebEnginePage::loadProgress, this, [this] {
        check_commit();
        apply();
    });
    connect(this, &QWebEnginePage::titleChanged, this, [this] {
        check_commit();
        apply();
    });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        check_commit();
        load_.tick(PageLoad::Clock::now());
        apply();
    });
    connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        const std::string where = info.url().toString(QUrl::FullyEncoded).toStdString();
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            check_commit();
            load_.started(PageLoad::Clock::now());
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            check_commit();
            load_.ended(PageLoad::End::succeeded, info.isErrorPage(), where);
            notify({Event::Kind::loaded, url()});
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            check_commit();
            if (info.isErrorPage())
                core::log::target("quarvel_shell")
                    ->info("a page could not be loaded: {}", capped(info.errorString(), 200).toStdString());
            load_.ended(info.status() == QWebEngineLoadingInfo::LoadFailedStatus ? PageLoad::End::failed
                                                                                  : PageLoad::End::stopped,
                        info.isErrorPage(), where);
            notify({Event::Kind::failed, info.url()});
            break;
        default:
            break;
        }
        apply();
    });
}

void GuardedPage::start_load(const QUrl& target) {
    if (external_) {
        check_commit();
        asked_url_ = target;
        load_.asked(target.toString(QUrl::FullyEncoded).toStdString(), PageLoad::Clock::now());
        apply();
    }
    load(target);
}

void GuardedPage::fail_load(const std::string& reason) {
    asked_url_.reset();
    load_.could_not_ask(reason);
    apply();
}

void GuardedPage::retry() {
    if (asked_url_ && load_.address()) {
        start_load(*asked_url_);
        return;
    }
    triggerAction(Reload);
}

std::optional<QUrl> GuardedPage::asked_address() const {
    if (!asked_url_ || !load_.address()) return std::nullopt;
    return asked_url_;
}

void GuardedPage::check_commit() {
    QWebEngineHistory* log = history();
    const QWebEngineHistoryItem item = log->currentItem();
    Entry now{log->count(), log->currentItemIndex(), item.isValid() ? item.url() : QUrl(),
              item.isValid() ? item.lastVisited().toMSecsSinceEpoch() : 0};
    if (now == entry_) return;
    entry_ = std::move(now);
    if (log->count() > 0) load_.committed(entry_.url.toString(QUrl::FullyEncoded).toStdString());
}

void GuardedPage::apply() {
    if (auto warning = load_.take_warning()) core::log::target("quarvel_shell")->warn("{}", *warning);
    if (on_offer) on_offer(load_.offer());
    if (const auto due = load_.deadline()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - PageLoad::Clock::now());
        deadline_.start(std::max(wait, std::chrono::milliseconds{0}));
    } else {
        deadline_.stop();
    }
}

bool GuardedPage::navigation_pending() {
    if (external_) {
        check_commit();
        apply();
    }
    return load_.navigating();
}

std::optional<std::string> GuardedPage::loaded_page() {
    if (external_) {
        check_commit();
        apply();
    }
    if (!last_ || last_->kind != Event::Kind::loaded || load_.navigating()) return std::nullopt;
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
        const bool redirect = type == NavigationTypeRedirect;
        if (hooks_.navigation_filter && !hooks_.navigation_filter(url)) {
            load_.refused(url.toString(QUrl::FullyEncoded).toStdString(), redirect);
            apply();
            return false;
        }
        load_.accepted(url.toString(QUrl::FullyEncoded).toStdString(), redirect, PageLoad::Clock::now());
        apply();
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
