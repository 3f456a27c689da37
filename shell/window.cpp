/*
 * Holds one top-level window: a native widget with a web page, the bridge over that page and an
 * error bar made on demand. The page exists from construction and loads without a view;
 * attach_view adds the view once, and sync_page_visibility tells the engine whether anyone can see
 * the page. Calls that touch the widget go through with_widget, which runs them on the main thread
 * and waits, and fails with "the window is gone" once teardown has cleared widget_. A render
 * process that ends goes through recover_renderer, which asks RendererBackoff how long to wait
 * before loading again. force_theme and set_theme share the theme fields under theme_lock_.
 */
#include "shell/window.h"

#include "core/log.h"
#include "shell/bridge.h"
#include "shell/error_bar.h"
#include "shell/guarded_page.h"
#include "shell/main_thread.h"
#include "shell/native_window.h"

#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>

#include <algorithm>
#include <cctype>

namespace quarvel::shell {

namespace {

QColor to_qcolor(Rgba c) { return QColor(c.r, c.g, c.b, c.a); }

// QUrl's error text up to where it quotes the address and its parts.
std::string url_error(const QUrl& url) { return url.errorString().section(QLatin1Char(';'), 0, 0).toStdString(); }

}  // namespace

// Example: "a%zb%41" becomes "a%25zb%41". The '%' before 'z' lacks two hex digits and is escaped,
// while "%41" is kept as it came.
QUrl web_url(const std::string& text) {
    // QUrl's tolerant reading escapes every "%" once one of them lacks its two
    // hex digits: only those are escaped here, so that every other escape
    // stays as it came.
    const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    QByteArray escaped;
    escaped.reserve(static_cast<qsizetype>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i) {
        escaped += text[i];
        // The i + 2 bound means both digits must exist, so a trailing "%4" becomes "%254".
        if (text[i] == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])))
            escaped += "25";
    }
    return QUrl::fromEncoded(escaped, QUrl::TolerantMode);
}

// The page is created before the bridge, which takes it. set_background runs last because its
// operation needs both widget_ and page_ to be set.
Window::Window(Application& app, const WindowConfig& config, QWebEngineProfile* profile, WindowHooks hooks)
    : app_(app), config_(config) {
    auto* native = new NativeWindow(*this);
    widget_ = native;
    native->setWindowTitle(QString::fromStdString(config.title));
    Qt::WindowFlags flags = Qt::Window;
    if (!config.decorations) flags |= Qt::FramelessWindowHint;
    native->setWindowFlags(flags);
    // Closing the widget must not delete it: deletion belongs to teardown and the destructor,
    // which hold it through widget_.
    native->setAttribute(Qt::WA_DeleteOnClose, false);

    auto* layout = new QVBoxLayout(native);
    // Only a frameless, resizable window gets the margin. With margin m, the widget is 2m larger
    // than the page area in each direction, which the sizes below, set_inner_size and
    // inner_physical_size all account for.
    const int margin = !config.decorations && config.resizable ? kResizeMargin : 0;
    margin_ = margin;
    // dark_ starts from the system theme; force_theme may override it later.
    system_dark_ = app.system_theme() == Theme::Dark;
    dark_ = system_dark_;
    layout->setContentsMargins(margin, margin, margin, margin);
    // The page loads, runs and hears events without a view; the view comes
    // with the first show, so a window never shown makes the engine draw nothing.
    page_ = new GuardedPage(profile, app, config.external_url.has_value(), std::move(hooks), nullptr);
    if (!config.zoom_hot_keys) keep_page_zoom(*page_);
    if (config.external_url) {
        // Ctrl+W closes the window the user is in, as a user's close does.
        auto* close_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), native);
        close_key->setContext(Qt::WindowShortcut);
        QObject::connect(close_key, &QShortcut::activated, native, [this] { on_close_requested(); });
    }
    // Above the page: Try again and Close when a network page brings none,
    // and on any window while its render process is down. Built when first
    // offered: most windows never need it.
    page_->on_offer = [this, layout, bar = QPointer<ErrorBar>()](PageLoad::Offer offer) mutable {
        // An offer of none before any bar exists builds nothing. Once the bar exists, every offer,
        // including none, goes to show_offer.
        if (!bar) {
            if (offer == PageLoad::Offer::none || !widget_) return;
            bar = new ErrorBar(
                widget_,
                [this] {
                    // After teardown page_ is null, so a click that arrives late does nothing.
                    if (!page_) return;
                    // A network page retries its own load; a window on the program's page goes
                    // through load(), which picks the address again.
                    if (config_.external_url) page_->retry();
                    else load();
                },
                [this] { on_close_requested(); });
            // Index 0 places the bar above the view that attach_view appends.
            layout->insertWidget(0, bar);
        }
        bar->show_offer(offer);
    };
    bridge_ = new Bridge(app, *this, page_);
    // page_ is the context object, so the connection goes away with the page.
    QObject::connect(page_, &QWebEnginePage::renderProcessTerminated, page_,
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                         recover_renderer(static_cast<int>(status), exit_code);
                     });
    (void)set_background(config.background);

    native->setMinimumSize(config.min_width + 2 * margin, config.min_height + 2 * margin);
    native->resize(config.width + 2 * margin, config.height + 2 * margin);
    // An explicit position wins over centering, and its coordinates are rounded.
    if (config.position) {
        native->move(qRound(config.position->first), qRound(config.position->second));
    } else if (config.center) {
        // Example: an 800x600 window on a 1920x1080 area lands at (560, 240). With no primary
        // screen, the window stays where it is.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect area = screen->availableGeometry();
            QRect frame(QPoint(0, 0), native->size());
            frame.moveCenter(area.center());
            native->move(frame.topLeft());
        }
    }
}

// After teardown both pointers are null, so these deletes do nothing.
Window::~Window() {
    delete widget_.data();
    delete page_.data();
}

// The members are cleared before anything is deleted, so every later call sees the window as gone.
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
        // The lambda holds a shared pointer to this Window until the page is destroyed, so the
        // page's pending handlers never outlive the object they refer to.
        QObject::connect(page, &QObject::destroyed, [self = shared_from_this()] {});
        page->deleteLater();
    }
}

bool Window::navigation_pending() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    return page_ && page_->navigation_pending();
}

// Idempotent: at most one view is made, and none is made after teardown. The view is a child of
// the native widget, so it goes with it.
void Window::attach_view() {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (view_ || !widget_ || !page_) return;
    auto* native = static_cast<NativeWindow*>(widget_.data());
    view_ = new QWebEngineView(native);
    view_->setMouseTracking(false);
    view_->setAcceptDrops(config_.file_drop);
    view_->setPage(page_);
    // The static_cast relies on the layout being the QVBoxLayout made in the constructor. Stretch
    // 1 gives the view all the space left over by the error bar.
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

// A load counts as "soon" when it comes within kSteadyAfter of the previous one. The first load in
// a streak gets 0; the second waits kFirstDelay; the third waits twice that; the fourth four
// times, capped at kLongestDelay.
std::chrono::milliseconds RendererBackoff::next(Clock::time_point now) {
    const bool soon = last_load_ && now - *last_load_ < kSteadyAfter;
    in_a_row_ = soon ? in_a_row_ + 1 : 1;
    std::chrono::milliseconds delay{0};
    if (in_a_row_ > 1) {
        delay = kFirstDelay;
        // For the n-th load in a row, the delay is doubled n-2 times. The loop stops as soon as
        // the cap is reached, so a long streak cannot keep growing the value.
        for (int i = 2; i < in_a_row_ && delay < kLongestDelay; ++i) delay *= 2;
        delay = std::min(delay, kLongestDelay);
    }
    // Storing now + delay makes the next streak window count from when the reload actually
    // happens.
    last_load_ = now + delay;
    return delay;
}

namespace {

// Any status outside the four known ones falls through to "ended".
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
    // While the program exits, no reload is scheduled.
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
    // Meanwhile the window offers Try again (at once) and Close.
    page_->load_again_in(delay, [this] {
        if (!app_.exiting()) load();
    });
}

// Picks the address in this order: the program's page for a window without an external URL; then,
// after a render process ended, the address to load again; then the configured external URL.
void Window::load() {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!config_.external_url) {
        page_->start_load(app_.page_url(config_.url));
    } else if (auto again = page_->again_address()) {
        // Loaded again (its render process ended): what Try again loads.
        page_->start_load(*again);
    } else if (const QUrl target = web_url(*config_.external_url); target.isValid()) {
        page_->start_load(target);
    } else {
        // Nothing to load: the window says so, and the user can close it.
        page_->fail_load("not a URL: " + url_error(target));
    }
    // A window that is hidden or minimized keeps its page marked unseen after a new load starts.
    sync_page_visibility();
}

// A page in a window nobody sees is hidden to the engine: it stays loaded and
// keeps receiving events, but is told that nobody looks at it until the window shows.
void Window::sync_page_visibility() {
    if (!widget_ || !page_) return;
    // A minimized window counts as unseen even though isVisible is true.
    const bool seen = widget_->isVisible() && !widget_->isMinimized();
    if (page_->isVisible() != seen) page_->setVisible(seen);
}

// out is always filled once the main-thread run succeeds. A failed run returns its own error, and
// out is never read.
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

// A variant for operations without a result; a missing widget becomes the same "gone" error.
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
        // Only the minimized bit is cleared, so a window that was maximized comes back maximized.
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
        // Without a native window handle there is nothing to move, and the call succeeds doing
        // nothing.
        if (widget.windowHandle()) widget.windowHandle()->startSystemMove();
    });
}

Result<void> Window::request_close() {
    // This takes the same path as a user's close, so the window event handler can still prevent
    // it.
    return with_widget([this](QWidget&) { on_close_requested(); });
}

Result<std::string> Window::shown_url() {
    return with_widget<std::string>([this](QWidget&) -> Result<std::string> {
        // When the address bar is empty, an external window reports its configured URL, fully
        // encoded. A window on the program's page reports the empty string.
        std::string shown = page_->address_bar();
        if (shown.empty() && config_.external_url)
            shown = web_url(*config_.external_url).toString(QUrl::FullyEncoded).toStdString();
        return shown;
    });
}

Result<bool> Window::shows_asked_page() {
    return with_widget<bool>([this](QWidget&) -> Result<bool> { return page_->has_own_document(); });
}

Result<void> Window::load_url(const std::string& url) {
    // The address is checked on the calling thread; an invalid one fails without waiting for the
    // main thread.
    const QUrl target = web_url(url);
    if (!target.isValid()) return Error::reason("not a URL: " + url_error(target));
    return with_widget([this, target](QWidget&) { page_->start_load(target); });
}

Result<void> Window::evaluate_script(const std::string& source) {
    // The script's result is not waited for or returned.
    return with_widget([this, source](QWidget&) { page_->runJavaScript(QString::fromStdString(source)); });
}

Result<bool> Window::minimized() {
    return with_widget<bool>([](QWidget& widget) -> Result<bool> { return widget.isMinimized(); });
}

Result<QPoint> Window::outer_position() {
    // Example: a frame at (100, 50) on a 1.5 ratio screen gives (150, 75).
    return with_widget<QPoint>([](QWidget& widget) -> Result<QPoint> {
        const qreal ratio = widget.devicePixelRatioF();
        const QPoint at = widget.frameGeometry().topLeft();
        return QPoint(qRound(at.x() * ratio), qRound(at.y() * ratio));
    });
}

Result<void> Window::on_main_frame_navigation(NavigationListener listener) {
    // Capturing listener by reference works because with_widget waits until the operation has run.
    return with_widget([this, &listener](QWidget&) { page_->add_listener(std::move(listener)); });
}

Result<void> Window::add_document_start_script(const std::string& source) {
    return with_widget([this, &source](QWidget&) {
        QWebEngineScript script;
        script.setSourceCode(QString::fromStdString(source));
        // Injected at document creation in the main world, including subframes, so the script runs
        // before any page script in every frame.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(true);
        page_->scripts().insert(script);
    });
}

// This is false while the window waits to load again, and true before any URL is set. A match
// ignores the fragment, so "index.html#a" counts as "index.html". The bridge's error page counts
// as not the window's own page.
bool Window::on_own_page() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    // Its render process ended: nothing of the page is there until it loads again.
    if (!page_ || page_->waits_to_load_again()) return false;
    const QUrl at = page_->url();
    if (at.isEmpty()) return true;
    const QUrl own = config_.external_url ? web_url(*config_.external_url) : app_.page_url(config_.url);
    if (at.adjusted(QUrl::RemoveFragment) != own.adjusted(QUrl::RemoveFragment)) return false;
    return !(bridge_ && bridge_->on_error_page());
}

std::optional<std::string> Window::loaded_page() const {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!page_) return std::nullopt;
    return page_->loaded_page();
}

Result<void> Window::set_background(Rgba colour) {
    // Both the widget palette, seen in the margins and before any view, and the page background
    // get the colour.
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
        // Example: 800.4 x 600 with a margin of 4 gives a widget of 808 x 608.
        widget.resize(qRound(logical_width) + 2 * margin_, qRound(logical_height) + 2 * margin_);
    });
}

Result<void> Window::center() {
    return with_widget([](QWidget& widget) {
        // frameGeometry includes the decorations, so the whole frame is centered on the window's
        // current screen, or on the primary screen.
        QScreen* screen = widget.screen() ? widget.screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        QRect frame(QPoint(0, 0), widget.frameGeometry().size());
        frame.moveCenter(screen->availableGeometry().center());
        widget.move(frame.topLeft());
    });
}

Result<void> Window::maximize() {
    return with_widget([](QWidget& widget) {
        // Minimized and full-screen bits are cleared, and any other state bits are kept.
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
        // Example: width 808, margin 4 and ratio 2 give 1600. A widget smaller than its margins
        // gives 0 rather than a negative size.
        return QSize(qRound(std::max(0, widget.width() - 2 * margin_) * ratio),
                     qRound(std::max(0, widget.height() - 2 * margin_) * ratio));
    });
}

// The override emits no ThemeChanged; clearing it returns dark_ to the last system theme recorded.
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
        // The system theme is always recorded. The event is sent only when no theme is forced and
        // dark_ actually flips.
        if (forced_theme_ || dark_.exchange(dark) == dark) return;
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::ThemeChanged;
    event.theme = theme;
    // The handler runs after the lock is released.
    if (auto& handler = app_.handlers().on_window_event) handler(*this, event);
}

void Window::on_close_requested() {
    QUARVEL_ASSERT_MAIN_THREAD();
    bool prevent = false;
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    event.prevent_close = &prevent;
    if (auto& handler = app_.handlers().on_window_event) handler(*this, event);
    // The handler may prevent the close, or the window may have been torn down while it ran.
    if (prevent || !widget_) return;
    if (config_.destroy_on_close) app_.destroy_window(*this);
    else widget_->hide();
}

void Window::on_resized(int physical_width, int physical_height) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // State is refreshed first, so the handler sees the new visible, maximized and minimized
    // values.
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
