#include "shell/window.h"

#include "core/openers.h"
#include "platform/opener.h"
#include "shell/bridge.h"
#include "core/log.h"
#include "shell/main_thread.h"

#include <QChildEvent>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>

namespace quarvel::shell {

namespace {

constexpr int kResizeMargin = 4;

// Hands a link that passes the web-link check to the default browser, off the
// main thread: the opener waits for the browser's launcher.
void send_to_browser(Application& app, const QUrl& url) {
    auto link = core::check_web_link(url.toString(QUrl::FullyEncoded).toStdString());
    if (!link) return;
    platform::Opener* opener = &app.opener();
    app.spawn([opener, link = std::move(*link)] { (void)opener->open(link); });
}

// How long a new window's page may wait for its first navigation.
constexpr int kLinkCatcherPatienceMs = 10'000;

// A page that exists only to catch the address of a new window the page asked
// for, hand a web link to the default browser, and go away: at its first
// navigation request, when none comes in time, or with the page that opened it.
class LinkCatcherPage : public QWebEnginePage {
public:
    LinkCatcherPage(QWebEngineProfile* profile, Application& app, QObject* opener_page)
        : QWebEnginePage(profile, opener_page), app_(app) {
        QTimer::singleShot(kLinkCatcherPatienceMs, this, &QObject::deleteLater);
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
        send_to_browser(app_, url);
        deleteLater();
        return false;
    }

private:
    Application& app_;
};

}  // namespace

// At most this many characters of a page's console message reach the log.
constexpr qsizetype kConsoleLogChars = 500;
// A page that keeps leaving for refused addresses is brought back this many
// times within the window below, then left where it went.
constexpr int kMaxRestores = 3;
constexpr qint64 kRestoreWindowMs = 10'000;

QString capped(const QString& text, qsizetype chars) {
    return text.size() <= chars ? text : text.left(chars) + QStringLiteral("…");
}

// The page of a window. The console page stays on the app scheme and sends
// web links away; a page from the network asks the window's hooks.
class GuardedPage : public QWebEnginePage {
public:
    using Event = Window::MainFrameEvent;

    GuardedPage(QWebEngineProfile* profile, Application& app, bool external, WindowHooks hooks, QObject* parent)
        : QWebEnginePage(profile, parent), app_(app), external_(external), hooks_(std::move(hooks)) {
        // Our own page may write the clipboard (its copy buttons); a page from the network may not.
        settings()->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, !external_);
        if (external_) {
            connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
                // Never opened here: the hook decides where the link goes.
                if (hooks_.new_window) hooks_.new_window(request.requestedUrl());
            });
            // The new document replaced the old one, or the navigation ended
            // without one.
            connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
                pending_ = false;
                keep_on_allowed_pages(url);
            });
            connect(this, &QWebEnginePage::loadFinished, this, [this] { pending_ = false; });
            connect(this, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
                switch (info.status()) {
                case QWebEngineLoadingInfo::LoadSucceededStatus:
                    error_page_ = false;
                    notify({Event::Kind::loaded, url()});
                    break;
                case QWebEngineLoadingInfo::LoadFailedStatus:
                case QWebEngineLoadingInfo::LoadStoppedStatus:
                    error_page_ = info.isErrorPage();
                    if (error_page_)
                        core::log::target("quarvel_shell")
                            ->info("a page could not be loaded: {}", capped(info.errorString(), 200).toStdString());
                    notify({Event::Kind::failed, info.url()});
                    break;
                default:
                    break;
                }
                if (on_error_page) on_error_page(error_page_);
            });
        }
    }

    bool navigation_pending() const { return pending_; }

    std::optional<std::string> loaded_page() const {
        if (!last_ || last_->kind != Event::Kind::loaded || pending_) return std::nullopt;
        return last_->url.toString(QUrl::FullyEncoded).toStdString();
    }

    void add_listener(Window::NavigationListener listener) {
        if (last_) listener(*last_, *settings());
        listeners_.push_back(std::move(listener));
    }

    // Told whether the main frame shows the engine's error page.
    std::function<void(bool)> on_error_page;

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override {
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

    QWebEnginePage* createWindow(WebWindowType) override {
        if (external_) return nullptr;
        return new LinkCatcherPage(profile(), app_, this);
    }

    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override {
        core::log::target("quarvel_shell::console")
            ->debug("{}:{} [{}] {}", capped(source, 200).toStdString(), line, static_cast<int>(level),
                    capped(message, kConsoleLogChars).toStdString());
    }

private:
    void notify(const Event& event) {
        if (event.kind != Event::Kind::frame_started) last_ = event;
        for (const auto& listener : listeners_) listener(event, *settings());
    }

    // Some navigations reach no filter (about:blank, about:srcdoc): a main
    // frame that went to an address the filter refuses loads the last address
    // it let through again.
    void keep_on_allowed_pages(const QUrl& url) {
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

    Application& app_;
    bool external_;
    WindowHooks hooks_;
    bool pending_ = false;
    bool error_page_ = false;
    std::optional<Event> last_;
    std::optional<QUrl> allowed_;
    QElapsedTimer restores_;
    int restore_count_ = 0;
    std::vector<Window::NavigationListener> listeners_;
};

namespace {

// The native top-level widget: frameless with resize edges, close refusal,
// file drops handed to the page.
class NativeWindow : public QWidget {
public:
    NativeWindow(Window& owner) : owner_(owner) { setMouseTracking(true); }

    // Every way of showing goes through here: the page gets its view first.
    void setVisible(bool visible) override {
        if (visible) owner_.attach_view();
        QWidget::setVisible(visible);
    }

    void watch_drops(QObject* target) {
        target->installEventFilter(this);
        for (QObject* child : target->children())
            if (child->isWidgetType()) watch_drops(child);
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        owner_.on_close_requested();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        if (auto inner = owner_.inner_physical_size()) owner_.on_resized(inner->width(), inner->height());
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::WindowStateChange) owner_.on_state_changed();
    }
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        owner_.on_state_changed();
    }
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        owner_.on_state_changed();
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        setCursor(cursor_for(edges_at(event->position().toPoint())));
        QWidget::mouseMoveEvent(event);
    }
    void mousePressEvent(QMouseEvent* event) override {
        const Qt::Edges edges = edges_at(event->position().toPoint());
        if (event->button() == Qt::LeftButton && edges && windowHandle()) {
            windowHandle()->startSystemResize(edges);
            return;
        }
        QWidget::mousePressEvent(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ChildAdded: {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) watch_drops(child);
            break;
        }
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            const QStringList paths = local_paths(drop->mimeData());
            if (paths.isEmpty() || !owner_.config().file_drop) break;
            const QPoint pos = drop->position().toPoint();
            nlohmann::ordered_json position = {{"x", pos.x()}, {"y", pos.y()}};
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const QString& p : paths) list.push_back(p.toStdString());
            if (event->type() == QEvent::DragEnter)
                (void)owner_.app().emit_event("shell://drag-enter", {{"paths", list}, {"position", position}});
            else if (event->type() == QEvent::DragMove)
                (void)owner_.app().emit_event("shell://drag-over", {{"position", position}});
            else
                (void)owner_.app().emit_event("shell://drag-drop", {{"paths", list}, {"position", position}});
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            return true;  // the web engine never sees file drops
        }
        case QEvent::DragLeave:
            if (dragging_files_) (void)owner_.app().emit_event("shell://drag-leave", nlohmann::ordered_json::object());
            break;
        default:
            break;
        }
        (void)watched;
        return false;
    }

private:
    QStringList local_paths(const QMimeData* data) {
        QStringList paths;
        if (data && data->hasUrls())
            for (const QUrl& url : data->urls())
                if (url.isLocalFile()) paths << url.toLocalFile();
        dragging_files_ = !paths.isEmpty();
        return paths;
    }

    Qt::Edges edges_at(QPoint p) const {
        if (!owner_.config().resizable || isMaximized()) return {};
        Qt::Edges edges;
        if (p.x() < kResizeMargin) edges |= Qt::LeftEdge;
        if (p.x() >= width() - kResizeMargin) edges |= Qt::RightEdge;
        if (p.y() < kResizeMargin) edges |= Qt::TopEdge;
        if (p.y() >= height() - kResizeMargin) edges |= Qt::BottomEdge;
        return edges;
    }

    static Qt::CursorShape cursor_for(Qt::Edges e) {
        if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
        if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
        if (e & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
        if (e & (Qt::TopEdge | Qt::BottomEdge)) return Qt::SizeVerCursor;
        return Qt::ArrowCursor;
    }

    Window& owner_;
    bool dragging_files_ = false;
};

QColor to_qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

// Shown above a network page whose main frame shows the engine's error page,
// so that a frameless window is never a dead end: it can be dragged by the
// bar, loaded again or closed.
class ErrorBar : public QWidget {
public:
    ErrorBar(QWidget* parent, std::function<void()> retry, std::function<void()> close) : QWidget(parent) {
        setObjectName(QStringLiteral("quarvel-error-bar"));
        setAttribute(Qt::WA_StyledBackground, true);
        setStyleSheet(QStringLiteral("#quarvel-error-bar { background-color: #2d2d30; }"
                                     "#quarvel-error-bar QLabel { color: #ffffff; }"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 6, 6, 6);
        auto* text = new QLabel(QStringLiteral("This page could not be loaded."), this);
        auto* again = new QPushButton(QStringLiteral("Try again"), this);
        auto* shut = new QPushButton(QStringLiteral("Close"), this);
        again->setObjectName(QStringLiteral("quarvel-error-retry"));
        shut->setObjectName(QStringLiteral("quarvel-error-close"));
        row->addWidget(text, 1);
        row->addWidget(again);
        row->addWidget(shut);
        connect(again, &QPushButton::clicked, this, std::move(retry));
        connect(shut, &QPushButton::clicked, this, std::move(close));
        hide();
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && window()->windowHandle()) {
            window()->windowHandle()->startSystemMove();
            return;
        }
        QWidget::mousePressEvent(event);
    }
};

}  // namespace

Window::Window(Application& app, const WindowConfig& config, QWebEngineProfile* profile, WindowHooks hooks)
    : app_(app), config_(config) {
    auto* native = new NativeWindow(*this);
    widget_ = native;
    native->setWindowTitle(QString::fromStdString(config.title));
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    native->setWindowFlags(flags);
    native->setAttribute(Qt::WA_DeleteOnClose, false);

    auto* layout = new QVBoxLayout(native);
    const int margin = !config.decorations && config.resizable ? kResizeMargin : 0;
    margin_ = margin;
    system_dark_ = app.system_theme() == Theme::Dark;
    dark_ = system_dark_;
    layout->setContentsMargins(margin, margin, margin, margin);
    // The page loads, runs and hears events without a view; the view comes
    // with the first show, so a window never shown makes the engine draw nothing.
    page_ = new GuardedPage(profile, app, config.external_url.has_value(), std::move(hooks), nullptr);
    if (config.external_url) {
        // Ctrl+W closes the window the user is in, as a user's close does.
        auto* close_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), native);
        close_key->setContext(Qt::WindowShortcut);
        QObject::connect(close_key, &QShortcut::activated, native, [this] { on_close_requested(); });
        auto* bar = new ErrorBar(
            native, [this] { if (page_) page_->triggerAction(QWebEnginePage::Reload); },
            [this] { on_close_requested(); });
        layout->addWidget(bar);
        page_->on_error_page = [bar](bool shown) { bar->setVisible(shown); };
    }
    bridge_ = new Bridge(app, *this, page_);
    QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                         recover_renderer(static_cast<int>(status), exit_code);
                     });
    (void)set_background(config.background);

    native->setMinimumSize(config.min_width + 2 * margin, config.min_height + 2 * margin);
    native->resize(config.width + 2 * margin, config.height + 2 * margin);
    if (config.position) {
        native->move(qRound(config.position->first), qRound(config.position->second));
    } else if (config.center) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            QRect frame(QPoint(0, 0), native->size());
            frame.moveCenter(area.center());
            native->move(frame.topLeft());
        }
    }
}

Window::~Window() {
    delete widget_.data();
    delete page_.data();
}

void Window::teardown(bool now) {
    QUARVEL_ASSERT_MAIN_THREAD();
    QWidget* widget = widget_.data();
    GuardedPage* page = page_.data();
    widget_ = nullptr;
    page_ = nullptr;
    view_ = nullptr;
    if (now) {
        delete widget;
        delete page;
        return;
    }
    // Later: this may run inside the widget's or the bridge's own handler,
    // and both refer to this window until they are gone.
    if (widget) {
        widget->hide();
        widget->deleteLater();
    }
    if (page) {
        QObject::connect(page, &QObject::destroyed, [self = shared_from_this()] {});
        page->deleteLater();
    }
}

bool Window::navigation_pending() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return page_ && page_->navigation_pending();
}

void Window::attach_view() {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (view_ || !widget_ || !page_) return;
    auto* native = static_cast<NativeWindow*>(widget_.data());
    view_ = new QWebEngineView(native);
    view_->setMouseTracking(false);
    view_->setAcceptDrops(config_.file_drop);
    view_->setPage(page_);
    static_cast<QVBoxLayout*>(native->layout())->addWidget(view_, 1);
    native->watch_drops(view_);
}

QWidget* Window::widget() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return widget_.data();
}

QWebEngineView* Window::view() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return view_;
}

Bridge* Window::bridge() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return bridge_;
}

std::chrono::milliseconds RendererBackoff::next(Clock::time_point now) {
    const bool soon = last_load_ && now - *last_load_ < kSteadyAfter;
    in_a_row_ = soon ? in_a_row_ + 1 : 1;
    std::chrono::milliseconds delay{0};
    if (in_a_row_ > 1) {
        delay = kFirstDelay;
        for (int i = 2; i < in_a_row_ && delay < kLongestDelay; ++i) delay *= 2;
        delay = std::min(delay, kLongestDelay);
    }
    last_load_ = now + delay;
    return delay;
}

namespace {

const char* termination_text(int status) {
    switch (static_cast<QWebEnginePage::RenderProcessTerminationStatus>(status)) {
    case QWebEnginePage::NormalTerminationStatus: return "ended normally";
    case QWebEnginePage::AbnormalTerminationStatus: return "ended abnormally";
    case QWebEnginePage::CrashedTerminationStatus: return "crashed";
    case QWebEnginePage::KilledTerminationStatus: return "was killed";
    }
    return "ended";
}

}  // namespace

void Window::recover_renderer(int status, int exit_code) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (app_.exiting()) return;
    const auto delay = renderer_backoff_.next(RendererBackoff::Clock::now());
    auto logger = core::log::target("quarvel_shell");
    if (delay.count() == 0) {
        logger->warn("the render process of window \"{}\" {} (exit code {}); loading its page again", config_.label,
                     termination_text(status), exit_code);
    } else {
        logger->warn("the render process of window \"{}\" {} (exit code {}), {} times in a row; loading its page "
                     "again in {} s",
                     config_.label, termination_text(status), exit_code, renderer_backoff_.ends_in_a_row(),
                     std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    }
    QTimer::singleShot(delay, page_, [this] {
        if (!app_.exiting()) load();
    });
}

void Window::load() {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (config_.external_url) page_->load(QUrl(QString::fromStdString(*config_.external_url), QUrl::StrictMode));
    else page_->load(QUrl(QString::fromStdString(app_.scheme() + "://localhost/" + config_.url)));
    sync_page_visibility();
}

// A page in a window nobody sees is hidden to the engine: it stays loaded and
// keeps receiving events, but is told that nobody looks at it until the window shows.
void Window::sync_page_visibility() {
    if (!widget_ || !page_) return;
    const bool seen = widget_->isVisible() && !widget_->isMinimized();
    if (page_->isVisible() != seen) page_->setVisible(seen);
}

template <class T>
Result<T> Window::with_widget(const std::function<Result<T>(QWidget&)>& op) {
    std::optional<Result<T>> out;
    auto ran = app_.run_on_main_and_wait([&] {
        if (widget_) out.emplace(op(*widget_));
        else out.emplace(Error::reason("the window is gone"));
    });
    if (!ran) return ran.error();
    return std::move(*out);
}

Result<void> Window::with_widget(const std::function<void(QWidget&)>& op) {
    bool gone = false;
    auto ran = app_.run_on_main_and_wait([&] {
        if (widget_) op(*widget_);
        else gone = true;
    });
    if (!ran) return ran.error();
    if (gone) return Error::reason("the window is gone");
    return {};
}

Result<void> Window::show() {
    return with_widget([](QWidget& widget) { widget.show(); });
}

Result<void> Window::hide() {
    return with_widget([](QWidget& widget) { widget.hide(); });
}

Result<void> Window::unminimize() {
    return with_widget([](QWidget& widget) {
        if (widget.isMinimized()) widget.setWindowState(widget.windowState() & ~Qt::WindowMinimized);
    });
}

Result<void> Window::set_focus() {
    return with_widget([this](QWidget& widget) {
        widget.raise();
        widget.activateWindow();
        if (view_) view_->setFocus();
    });
}

Result<void> Window::minimize() {
    return with_widget([](QWidget& widget) { widget.showMinimized(); });
}

Result<void> Window::toggle_maximize() {
    return with_widget([](QWidget& widget) {
        if (widget.isMaximized()) widget.showNormal();
        else widget.showMaximized();
    });
}

Result<void> Window::start_dragging() {
    return with_widget([](QWidget& widget) {
        if (widget.windowHandle()) widget.windowHandle()->startSystemMove();
    });
}

Result<void> Window::request_close() {
    return with_widget([this](QWidget&) { on_close_requested(); });
}

Result<std::string> Window::current_url() {
    return with_widget<std::string>([this](QWidget&) -> Result<std::string> {
        return page_->url().toString(QUrl::FullyEncoded).toStdString();
    });
}

Result<void> Window::load_url(const std::string& url) {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid()) return Error::reason("not a URL: " + target.errorString().toStdString());
    return with_widget([this, target](QWidget&) { page_->load(target); });
}

Result<void> Window::evaluate_script(const std::string& source) {
    return with_widget([this, source](QWidget&) { page_->runJavaScript(QString::fromStdString(source)); });
}

Result<bool> Window::minimized() {
    return with_widget<bool>([](QWidget& widget) -> Result<bool> { return widget.isMinimized(); });
}

Result<QPoint> Window::outer_position() {
    return with_widget<QPoint>([](QWidget& widget) -> Result<QPoint> {
        const qreal ratio = widget.devicePixelRatioF();
        const QPoint at = widget.frameGeometry().topLeft();
        return QPoint(qRound(at.x() * ratio), qRound(at.y() * ratio));
    });
}

Result<void> Window::on_main_frame_navigation(NavigationListener listener) {
    return with_widget([this, &listener](QWidget&) { page_->add_listener(std::move(listener)); });
}

Result<void> Window::add_document_start_script(const std::string& source) {
    return with_widget([this, &source](QWidget&) {
        QWebEngineScript script;
        script.setSourceCode(QString::fromStdString(source));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(true);
        page_->scripts().insert(script);
    });
}

std::optional<std::string> Window::loaded_page() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!page_) return std::nullopt;
    return page_->loaded_page();
}

Result<void> Window::set_background(Rgba colour) {
    return with_widget([this, colour](QWidget& widget) {
        const QColor c = to_qcolor(colour);
        QPalette palette = widget.palette();
        palette.setColor(QPalette::Window, c);
        widget.setPalette(palette);
        widget.setAutoFillBackground(true);
        page_->setBackgroundColor(c);
    });
}

Result<void> Window::set_inner_size(double logical_width, double logical_height) {
    return with_widget([this, logical_width, logical_height](QWidget& widget) {
        widget.resize(qRound(logical_width) + 2 * margin_, qRound(logical_height) + 2 * margin_);
    });
}

Result<void> Window::center() {
    return with_widget([](QWidget& widget) {
        QScreen* screen = widget.screen() ? widget.screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        QRect frame(QPoint(0, 0), widget.frameGeometry().size());
        frame.moveCenter(screen->availableGeometry().center());
        widget.move(frame.topLeft());
    });
}

Result<void> Window::maximize() {
    return with_widget([](QWidget& widget) {
        widget.setWindowState((widget.windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)) |
                              Qt::WindowMaximized);
    });
}

Result<double> Window::scale_factor() {
    return with_widget<double>([](QWidget& widget) -> Result<double> { return widget.devicePixelRatioF(); });
}

Result<QSize> Window::inner_physical_size() {
    return with_widget<QSize>([this](QWidget& widget) -> Result<QSize> {
        const qreal ratio = widget.devicePixelRatioF();
        return QSize(qRound(std::max(0, widget.width() - 2 * margin_) * ratio),
                     qRound(std::max(0, widget.height() - 2 * margin_) * ratio));
    });
}

void Window::force_theme(std::optional<Theme> theme) {
    std::lock_guard guard(theme_lock_);
    forced_theme_ = theme;
    dark_ = theme ? *theme == Theme::Dark : system_dark_;
}

void Window::set_theme(Theme theme) {
    QUARVEL_ASSERT_MAIN_THREAD();
    const bool dark = theme == Theme::Dark;
    {
        std::lock_guard guard(theme_lock_);
        system_dark_ = dark;
        if (forced_theme_ || dark_.exchange(dark) == dark) return;
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::ThemeChanged;
    event.theme = theme;
    if (auto& handler = app_.handlers().on_window_event) handler(*this, event);
}

void Window::on_close_requested() {
    QUARVEL_ASSERT_MAIN_THREAD();
    bool prevent = false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    event.prevent_close = &prevent;
    if (auto& handler = app_.handlers().on_window_event) handler(*this, event);
    if (prevent || !widget_) return;
    if (config_.destroy_on_close) app_.destroy_window(*this);
    else widget_->hide();
}

void Window::on_resized(int physical_width, int physical_height) {
    QUARVEL_ASSERT_MAIN_THREAD();
    on_state_changed();
    WindowEvent event;
    event.kind = WindowEvent::Kind::Resized;
    event.width = physical_width;
    event.height = physical_height;
    if (auto& handler = app_.handlers().on_window_event) handler(*this, event);
}

void Window::on_state_changed() {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!widget_ || !page_) return;
    visible_ = widget_->isVisible();
    maximized_ = widget_->isMaximized();
    minimized_ = widget_->isMinimized();
    sync_page_visibility();
}

}  // namespace quarvel::shell
