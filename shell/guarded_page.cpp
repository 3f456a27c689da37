#include "shell/guarded_page.h"

#include "core/log.h"
#include "shell/browser_links.h"
#include "shell/link_catcher.h"

#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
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
// The longest a page taken back waits for the engine to end the load that
// left it, before it is loaded all the same.
constexpr int kTakeBackWaitMs = 2'000;

QString capped(const QString& text, qsizetype chars) {
    return text.size() <= chars ? text : text.left(chars) + QStringLiteral("…");
}

}  // namespace

GuardedPage::GuardedPage(QWebEngineProfile* profile, Application& app, bool external, WindowHooks hooks,
                         QObject* parent)
    : QWebEnginePage(profile, parent), app_(app), external_(external), hooks_(std::move(hooks)) {
    // Our own page may write the clipboard (its copy buttons); a page from the network may not.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, !external_);
    load_again_.setSingleShot(true);
    if (!external_) return;
    // A new document announces itself from a world of its own, which the
    // page's scripts cannot reach: a move within the page never does.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    for (quint32 word : words) document_mark_ += QString::number(word, 16).rightJustified(8, QLatin1Char('0'));
    document_mark_ += QLatin1Char(' ');
    QWebEngineScript announce;
    announce.setName(QStringLiteral("quarvel-new-document"));
    announce.setInjectionPoint(QWebEngineScript::DocumentCreation);
    announce.setWorldId(QWebEngineScript::UserWorld);
    announce.setRunsOnSubFrames(false);
    announce.setSourceCode(QStringLiteral("console.debug('%1' + location.href);").arg(document_mark_));
    scripts().insert(announce);
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        // Never opened here: the hook decides where the link goes.
        if (hooks_.new_window) hooks_.new_window(request.requestedUrl(), request.isUserInitiated());
    });
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        check_history();
        apply();
        keep_on_allowed_pages(url);
    });
    take_back_wait_.setSingleShot(true);
    connect(&take_back_wait_, &QTimer::timeout, this, [this] {
        const auto back = std::exchange(take_back_, std::nullopt);
        // Not if the page went on meanwhile to a page it may show.
        if (back && !hooks_.navigation_filter(url())) start_load(*back);
    });
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        load_.tick(PageLoad::Clock::now());
        apply();
    });
    connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        const std::string where = info.url().toString(QUrl::FullyEncoded).toStdString();
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            load_.started(PageLoad::Clock::now());
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            load_.ended(PageLoad::End::succeeded, info.isErrorPage(), where);
            notify({Event::Kind::loaded, url()});
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
        case QWebEngineLoadingInfo::LoadStoppedStatus:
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
        if (take_back_ && info.status() != QWebEngineLoadingInfo::LoadStartedStatus) take_back_wait_.start(0);
    });
}

void GuardedPage::start_load(const QUrl& target) {
    load_again_.stop();
    take_back_.reset();
    take_back_wait_.stop();
    if (external_) {
        check_history();
        asked_url_ = target;
        load_.asked(target.toString(QUrl::FullyEncoded).toStdString(), PageLoad::Clock::now());
    } else {
        load_.loads_own_page();
    }
    apply();
    load(target);
}

void GuardedPage::fail_load(const std::string& reason) {
    asked_url_.reset();
    load_.could_not_ask(reason);
    apply();
}

void GuardedPage::retry() {
    // Without an address (one that was no URL) the bar stays: Close is the way on.
    if (const auto again = again_address()) start_load(*again);
}

std::optional<QUrl> GuardedPage::again_address() const {
    if (asked_url_ && load_.address()) return asked_url_;
    const QUrl shown = shown_address();
    if (!shown.isEmpty() && (!hooks_.navigation_filter || hooks_.navigation_filter(shown))) return shown;
    return asked_url_;
}

QUrl GuardedPage::shown_address() const {
    QWebEngineHistory* log = history();
    if (log->count() == 0) return {};
    const QWebEngineHistoryItem item = log->currentItem();
    return item.isValid() ? item.url() : QUrl();
}

std::string GuardedPage::address_bar() const {
    const QUrl shown = shown_address();
    return load_.address_bar(shown.isEmpty() ? std::string() : shown.toString(QUrl::FullyEncoded).toStdString());
}

void GuardedPage::load_again_in(std::chrono::milliseconds delay, std::function<void()> load) {
    load_.renderer_ended();
    apply();
    load_again_.disconnect();
    connect(&load_again_, &QTimer::timeout, this, std::move(load));
    load_again_.start(delay);
}

void GuardedPage::check_history() {
    QWebEngineHistory* log = history();
    const QWebEngineHistoryItem item = log->currentItem();
    Entry now{log->count(), log->currentItemIndex(), item.isValid() ? item.url() : QUrl()};
    if (now == entry_) return;
    entry_ = std::move(now);
    if (log->count() > 0) load_.moved_within(entry_.url.toString(QUrl::FullyEncoded).toStdString());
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

bool GuardedPage::navigation_pending() const { return load_.navigating(); }

std::optional<std::string> GuardedPage::loaded_page() const {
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
    if (!document_mark_.isEmpty() && message.startsWith(document_mark_)) {
        const QUrl at(message.mid(document_mark_.size()));
        // The engine may tell a load ended and then create its document
        // (a load another replaced): no end of this one follows.
        if (load_.committed(at.toString(QUrl::FullyEncoded).toStdString())) notify({Event::Kind::loaded, at});
        apply();
        return;
    }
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
    if (++restore_count_ > kMaxRestores) {
        // Left where it went, with the bar: Try again takes it back once more.
        load_.gave_up("it keeps leaving for addresses the viewer does not show");
        apply();
        return;
    }
    core::log::target("quarvel_shell")->warn("a page went to a refused address; it is taken back to its last page");
    // Once the engine ended the load that went there: a load started before
    // shares that end, told at the address left, and no end of its own.
    take_back_ = *allowed_;
    take_back_wait_.start(isLoading() ? kTakeBackWaitMs : 0);
}

}  // namespace quarvel::shell
