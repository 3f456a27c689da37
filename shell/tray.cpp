/*
 * Implements the Tray interface on Qt's system tray icon, with menus built from QActions, desktop
 * notifications over the session bus, and a JSON journal of applied changes when the environment
 * names a file. Qt work happens on the main thread: most public methods wrap their body in
 * on_main, which runs it directly there, or queues it to the event loop and waits up to five
 * seconds. Notifications go through a Notifier queue drained by one background thread, so a
 * stalled notification server blocks only that thread. close, run on aboutToQuit or destruction,
 * marks the tray ending, fails each caller still waiting and stops the notifier. After that,
 * on_main and notify return an error at once.
 */
#include "shell/tray.h"

#include "platform/background_threads.h"
#include "shell/main_thread.h"

#include <nlohmann/json.hpp>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <list>
#include <mutex>
#include <optional>

namespace quarvel::shell {

// Doubles every ampersand so Qt shows it literally instead of taking it as a mnemonic marker:
// "Save & Quit" becomes "Save && Quit".
std::string menu_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '&') out.push_back('&');
    }
    return out;
}

// Text that Qt might render as rich text is converted to escaped HTML that keeps its whitespace,
// so a tooltip "<b>x</b>" shows its tags. Plain text passes unchanged.
std::string tooltip_text(std::string_view text) {
    QString tip = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    if (Qt::mightBeRichText(tip)) tip = Qt::convertFromPlainText(tip, Qt::WhiteSpacePre);
    return tip.toStdString();
}

namespace {

using nlohmann::ordered_json;

// How long a call from another thread waits for the main thread.
constexpr auto kMainThreadPatience = std::chrono::seconds(5);
// Timeout of the blocking Notify call, which holds up only the notifier thread.
constexpr int kNotifyTimeoutMs = 5000;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// One JSON line per applied change, when the environment names a file.
class Journal {
public:
    // An unset or empty QUARVEL_TRAY_JOURNAL leaves path_ empty, which turns every write into a
    // no-op.
    Journal() {
        if (const char* path = std::getenv("QUARVEL_TRAY_JOURNAL"); path && *path) path_ = path;
    }
    void write(const ordered_json& line) {
        if (path_.empty()) return;
        // Serialises before taking the lock, and replaces invalid UTF-8 instead of throwing. The
        // file is opened in append mode for each line under the mutex, so lines from this
        // process's threads do not interleave. A failed open drops the line silently.
        const std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
        std::lock_guard guard(lock_);
        if (FILE* f = std::fopen(path_.c_str(), "ae")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
    }

private:
    std::string path_;
    std::mutex lock_;
};

// Sends notifications in order from a thread of the program's threads; it ends
// once closed or asked to stop. A server that does not answer holds up this
// thread only.
class Notifier {
public:
    // State shared by callers and the notifier thread. The thread's body holds its own shared_ptr,
    // so Shared outlives the Notifier while the thread runs. lock guards every field, and changed
    // wakes the thread on a new notice or on close.
    struct Shared {
        std::string app_name;
        std::shared_ptr<Journal> journal;
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::pair<std::string, std::string>> queue;
        std::function<void(const std::string&)> on_failure;
        bool closed = false;
        bool started = false;
        std::optional<bool> markup;  // the server's body-markup, once known
    };

    Notifier(std::string app_name, std::shared_ptr<Journal> journal,
             std::shared_ptr<platform::BackgroundThreads> threads)
        : shared_(std::make_shared<Shared>()), threads_(std::move(threads)) {
        shared_->app_name = std::move(app_name);
        shared_->journal = std::move(journal);
    }
    ~Notifier() { close(); }

    void on_failure(std::function<void(const std::string&)> listener) {
        std::lock_guard guard(shared_->lock);
        shared_->on_failure = std::move(listener);
    }

    // The thread is started lazily by the first send, under the lock, so two racing first sends
    // start it once. If starting fails, started stays false and the next send tries again. At most
    // kMaxWaiting (16) notices wait: the seventeenth is refused, not queued.
    Result<void> send(const std::string& title, const std::string& body) {
        std::lock_guard guard(shared_->lock);
        if (shared_->closed) return Error::reason("the program is ending");
        if (shared_->queue.size() >= kMaxWaiting) return Error::reason("too many notifications are waiting");
        if (!shared_->started) {
            auto started = threads_->start("quarvel-notify", platform::BackgroundThreads::Body(
                [shared = shared_](std::stop_token ending) {
                    // A stop request on the thread's token closes the queue, which wakes run's
                    // wait so the thread returns.
                    std::stop_callback stop(ending, [&shared] { close_shared(*shared); });
                    run(*shared);
                }));
            if (!started) return started.error();
            shared_->started = true;
        }
        shared_->queue.emplace_back(title, body);
        shared_->changed.notify_all();
        return {};
    }

    void close() { close_shared(*shared_); }

private:
    // Clearing the queue drops notices not yet sent. A notice already being delivered still
    // finishes its D-Bus call.
    static void close_shared(Shared& shared) {
        {
            std::lock_guard guard(shared.lock);
            shared.closed = true;
            shared.queue.clear();
        }
        shared.changed.notify_all();
    }

    static constexpr std::size_t kMaxWaiting = 16;
    static constexpr int kCapabilitiesTimeoutMs = 2000;

    static void run(Shared& shared) {
        std::unique_lock guard(shared.lock);
        for (;;) {
            // Sleeps only while the queue is open and empty. Once closed, it returns even if items
            // remain.
            shared.changed.wait(guard, [&] { return shared.closed || !shared.queue.empty(); });
            if (shared.closed) return;
            auto [title, body] = std::move(shared.queue.front());
            shared.queue.pop_front();
            const std::optional<bool> markup = shared.markup;
            // The lock is released during delivery, so send and close are not held up by a slow
            // bus.
            guard.unlock();
            std::optional<bool> learnt;
            Result<void> sent = deliver(shared, title, body, markup, learnt);
            guard.lock();
            // The capability answer is cached, so GetCapabilities is asked once. A failed query
            // leaves markup unknown, and the next notice asks again.
            if (learnt) shared.markup = learnt;
            // Failures after close are not reported. The listener is copied and called without the
            // lock, so it can call send without deadlocking.
            if (!sent && !shared.closed && shared.on_failure) {
                auto listener = shared.on_failure;
                guard.unlock();
                listener(sent.error().text);
                guard.lock();
            }
        }
    }

    static Result<void> deliver(Shared& shared, const std::string& title, const std::string& body,
                                std::optional<bool> markup, std::optional<bool>& learnt) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return Error::reason("no session bus: " + bus.lastError().message().toStdString());
        const QString service = "org.freedesktop.Notifications";
        const QString path = "/org/freedesktop/Notifications";
        shared.journal->write({{"change", "notification_attempt"}, {"title", title}, {"body", body}});
        if (!markup) {
            // A server that does not answer this is still sent the notice: it shows it once it answers again.
            auto caps = bus.call(QDBusMessage::createMethodCall(service, path, service, "GetCapabilities"),
                                 QDBus::Block, kCapabilitiesTimeoutMs);
            if (caps.type() != QDBusMessage::ErrorMessage) {
                // True only when the server's capability list contains body-markup.
                learnt = !caps.arguments().isEmpty() && caps.arguments().first().toStringList().contains("body-markup");
                markup = learnt;
            }
        }
        QString shown_body = qs(body);
        // A server that parses markup would interpret '<' and '&' in the body, so the body is
        // escaped. An unknown capability counts as no markup, and the body is sent raw.
        if (markup.value_or(false)) shown_body = shown_body.toHtmlEscaped();
        auto call = QDBusMessage::createMethodCall(service, path, service, "Notify");
        // Notify arguments in the notification spec's order: app name, replaces-id 0 (a new
        // notice), no icon, summary, body, no actions, no hints, and expire timeout -1 (the
        // server's default).
        call << qs(shared.app_name) << uint(0) << QString() << qs(title) << shown_body << QStringList()
             << QVariantMap() << int(-1);
        auto reply = bus.call(call, QDBus::Block, kNotifyTimeoutMs);
        if (reply.type() == QDBusMessage::ErrorMessage) return Error::reason(reply.errorMessage().toStdString());
        // An attempt line without a matching notification line after it marks a send that failed.
        shared.journal->write({{"change", "notification"}, {"title", title}, {"body", body}});
        return {};
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::BackgroundThreads> threads_;
};

// Destroys a Qt object on its own thread.
void delete_later(QObject* object) {
    // The deletion runs in the event loop of the object's thread, so a wrapper released on another
    // thread does not delete a Qt object there.
    if (object) object->deleteLater();
}

class QtItem final : public TrayItem {
public:
    // The action is created without a parent. This item owns it, and its destructor hands the
    // action to delete_later.
    QtItem(std::string id, QAction* action) : action_(action), id_(std::move(id)) {}
    ~QtItem() override { delete_later(action_.data()); }
    const std::string& id() const override { return id_; }
    Result<void> set_text(const std::string& text) override;
    Result<void> set_checked(bool checked) override;

    // Set by create_item. The item's carried calls go through this tray's on_main.
    class QtTray* tray = nullptr;
    // A QPointer turns null when the action is deleted, which create_menu and the carried item
    // calls check.
    QPointer<QAction> action_;

private:
    std::string id_;
};

class QtMenu final : public TrayMenu {
public:
    QtMenu(QMenu* menu, std::vector<std::shared_ptr<TrayItem>> items) : menu(menu), items(std::move(items)) {}
    ~QtMenu() override { delete_later(menu.data()); }
    QPointer<QMenu> menu;
    std::vector<std::shared_ptr<TrayItem>> items;  // keep their actions alive
};

// What a waiting caller and the main thread share; either may outlive the other.
template <class T>
struct Pending {
    std::mutex lock;
    std::condition_variable done_cv;
    std::optional<Result<T>> result;
    // The first result wins. A close failure and the queued function's result can both arrive, and
    // the later one is ignored.
    void finish(Result<T> r) {
        std::lock_guard guard(lock);
        if (!result) result.emplace(std::move(r));
        done_cv.notify_all();
    }
};

class QtTray final : public Tray, public QObject {
public:
    QtTray(std::string app_name, std::shared_ptr<platform::BackgroundThreads> threads)
        : notifier_(std::move(app_name), journal_, std::move(threads)) {
        QUARVEL_ASSERT_MAIN_THREAD();
        QCoreApplication* app = QCoreApplication::instance();
        // Queued lambdas invoked on this object then run on the application's thread.
        moveToThread(app->thread());
        QObject::connect(app, &QCoreApplication::aboutToQuit, this, [this] { close(); });
        app->installEventFilter(this);
    }

    ~QtTray() override {
        close();
        // Qt objects are touched only when this tray is destroyed on the main thread.
        if (is_main_thread()) {
            if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
            delete icon_;
        }
    }

    // Runs fn on the main thread: at once there, else carried over and awaited
    // for a bounded time; an error at once once the program is ending.
    template <class T>
    Result<T> on_main(std::function<Result<T>()> fn) {
        // Checked again under waiters_lock_, which close also holds while it sets closed_. Either
        // the waiter is registered before close swaps the list, and close fails it, or this call
        // sees closed_ and returns.
        if (closed_) return Error::reason("the program is ending");
        if (is_main_thread()) return fn();
        auto pending = std::make_shared<Pending<T>>();
        {
            std::lock_guard guard(waiters_lock_);
            if (closed_) return Error::reason("the program is ending");
            waiters_.push_back([pending] { pending->finish(Error::reason("the program is ending")); });
        }
        // pending is held by shared_ptr, so a caller that timed out and returned leaves it valid
        // for the main thread.
        QMetaObject::invokeMethod(this, [this, pending, fn = std::move(fn)] {
            if (closed_) return pending->finish(Error::reason("the program is ending"));
            pending->finish(fn());
        }, Qt::QueuedConnection);
        std::unique_lock guard(pending->lock);
        // A timed-out function may still run later on the main thread, after its caller has
        // reported failure.
        if (!pending->done_cv.wait_for(guard, kMainThreadPatience, [&] { return pending->result.has_value(); }))
            return Error::reason("the tray did not answer within 5 s");
        return std::move(*pending->result);
    }

    Result<std::shared_ptr<TrayItem>> create_item(const TrayItemSpec& spec) override {
        return on_main<std::shared_ptr<TrayItem>>([this, spec]() -> Result<std::shared_ptr<TrayItem>> {
            auto* action = new QAction();
            if (spec.kind == TrayItemSpec::Kind::Separator) {
                action->setSeparator(true);
            } else {
                action->setText(qs(menu_text(spec.text)));
                action->setEnabled(spec.enabled);
                if (spec.kind == TrayItemSpec::Kind::Check) {
                    action->setCheckable(true);
                    action->setChecked(spec.checked);
                }
                // These properties keep the id and the unescaped text for the journal.
                action->setProperty("quarvel_id", qs(spec.id));
                action->setProperty("quarvel_text", qs(spec.text));
                const std::string id = spec.id;
                // The id is captured by value, so the handler does not depend on spec after the
                // call returns.
                QObject::connect(action, &QAction::triggered, this, [this, id] {
                    if (menu_listener_) menu_listener_(id);
                });
            }
            auto item = std::make_shared<QtItem>(spec.id, action);
            item->tray = this;
            return std::shared_ptr<TrayItem>(item);
        });
    }

    Result<std::shared_ptr<TrayMenu>> create_menu(const std::vector<std::shared_ptr<TrayItem>>& items) override {
        return on_main<std::shared_ptr<TrayMenu>>([this, items]() -> Result<std::shared_ptr<TrayMenu>> {
            auto* menu = new QMenu();
            for (const auto& item : items) {
                auto* qt_item = dynamic_cast<QtItem*>(item.get());
                // An item from another tray, or one whose action is gone, rejects the whole menu,
                // and the half-built QMenu is deleted.
                if (!qt_item || !qt_item->action_) {
                    delete menu;
                    return Error::reason("a menu item of another tray");
                }
                menu->addAction(qt_item->action_);
            }
            // Watching the menu lets eventFilter track showing and hiding for menu_open and the
            // journal.
            menu->installEventFilter(this);
            return std::shared_ptr<TrayMenu>(std::make_shared<QtMenu>(menu, items));
        });
    }

    Result<void> create_icon(const TrayIconSpec& spec) override {
        return on_main<void>([this, spec]() -> Result<void> {
            // A tray holds one icon, so a second create_icon fails whatever id it names.
            if (icon_) return Error::reason("the tray icon " + icon_id_ + " exists already");
            auto* menu = dynamic_cast<QtMenu*>(spec.menu.get());
            QPixmap pixmap;
            // The PNG is checked before the icon is created, so a bad image leaves no icon behind.
            if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(spec.image.png.data()),
                                     static_cast<uint>(spec.image.png.size()), "PNG"))
                return Error::reason("the image " + spec.image.name + " is not a PNG");
            icon_ = new QSystemTrayIcon();
            icon_id_ = spec.id;
            icon_->setIcon(QIcon(pixmap));
            apply_tooltip(spec.tooltip);
            // Holding the TrayMenu keeps its QMenu alive while it serves as the context menu.
            menu_ = spec.menu;
            menu_on_left_ = spec.menu_on_left_click;
            if (menu && menu->menu) icon_->setContextMenu(menu->menu);
            QObject::connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
                // Only hosts that report activations (not clicks on our own window) get here.
                TrayIconEvent e{.icon_id = icon_id_};
                // Trigger sends an event with only the icon id set. A Context activation sends
                // nothing here.
                if (r == QSystemTrayIcon::Trigger) send_icon_event(e);
                else if (r == QSystemTrayIcon::DoubleClick) send_icon_event({.kind = TrayIconEvent::Kind::DoubleClick, .icon_id = icon_id_});
                else if (r == QSystemTrayIcon::MiddleClick) send_icon_event({.button = TrayIconEvent::Button::Middle, .icon_id = icon_id_});
            });
            icon_->show();  // with no host yet, it appears once one does
            journal_->write({{"change", "image"}, {"icon", spec.id}, {"image", spec.image.name}});
            journal_->write({{"change", "tooltip"}, {"icon", spec.id}, {"text", spec.tooltip}});
            journal_menu(spec.menu);
            return {};
        });
    }

    bool has_icon(const std::string& id) override {
        auto found = on_main<bool>([this, id]() -> Result<bool> { return icon_ != nullptr && icon_id_ == id; });
        // A timeout, or a tray that is ending, counts as no icon.
        return found && *found;
    }

    Result<void> set_icon_image(const std::string& id, const TrayImage& image) override {
        return on_main<void>([this, id, image]() -> Result<void> {
            // find fails for any id other than the one icon's.
            if (auto found = find(id); !found) return found;
            QPixmap pixmap;
            if (!pixmap.loadFromData(reinterpret_cast<const uchar*>(image.png.data()),
                                     static_cast<uint>(image.png.size()), "PNG"))
                return Error::reason("the image " + image.name + " is not a PNG");
            icon_->setIcon(QIcon(pixmap));
            journal_->write({{"change", "image"}, {"icon", id}, {"image", image.name}});
            return {};
        });
    }

    Result<void> set_icon_tooltip(const std::string& id, const std::string& text) override {
        return on_main<void>([this, id, text]() -> Result<void> {
            if (auto found = find(id); !found) return found;
            apply_tooltip(text);
            journal_->write({{"change", "tooltip"}, {"icon", id}, {"text", text}});
            return {};
        });
    }

    Result<void> set_icon_menu(const std::string& id, std::shared_ptr<TrayMenu> menu) override {
        return on_main<void>([this, id, menu]() -> Result<void> {
            if (auto found = find(id); !found) return found;
            auto* qt_menu = dynamic_cast<QtMenu*>(menu.get());
            if (!qt_menu || !qt_menu->menu) return Error::reason("a menu of another tray");
            icon_->setContextMenu(qt_menu->menu);
            menu_ = menu;
            journal_menu(menu);
            return {};
        });
    }

    void on_menu_event(std::function<void(const std::string&)> listener) override {
        (void)on_main<void>([this, listener]() -> Result<void> {
            menu_listener_ = listener;
            return {};
        });
    }

    void on_icon_event(std::function<void(const TrayIconEvent&)> listener) override {
        (void)on_main<void>([this, listener]() -> Result<void> {
            icon_listener_ = listener;
            return {};
        });
    }

    Result<void> notify(const std::string& title, const std::string& body) override {
        // Skips on_main, because the Notifier has its own lock and thread.
        if (closed_) return Error::reason("the program is ending");
        return notifier_.send(title, body);
    }

    void on_notify_failure(std::function<void(const std::string&)> listener) override {
        notifier_.on_failure(std::move(listener));
    }

    // Atomic, so any thread can read it without going to the main thread.
    bool menu_open() override { return menu_open_.load(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The filter sits on the application as well as on menus, so it sees Show and Hide for any
        // QMenu.
        if (auto* menu = qobject_cast<QMenu*>(watched); menu && event->type() == QEvent::Hide) {
            menu_open_.store(false);
            return false;
        }
        if (auto* menu = qobject_cast<QMenu*>(watched); menu && event->type() == QEvent::Show) {
            menu_open_.store(true);
            QPointer<QMenu> shown(menu);
            // Journals on the next pass of the event loop, after the show has been handled. The
            // QPointer skips a menu deleted in between.
            QTimer::singleShot(0, this, [this, shown] {
                if (shown) journal_open(*shown);
            });
            return false;
        }
        // The icon's own window under an XEmbed host: Qt acts on presses there,
        // the tray acts on releases.
        if (!watched->isWidgetType() || std::strcmp(watched->metaObject()->className(), "QSystemTrayIconSys") != 0)
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            // Swallowing presses keeps Qt's own press handling from acting.
            return true;
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton)
                send_icon_event({.kind = TrayIconEvent::Kind::DoubleClick, .icon_id = icon_id_});
            return true;
        }
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            TrayIconEvent e{.icon_id = icon_id_};
            if (mouse->button() == Qt::RightButton) e.button = TrayIconEvent::Button::Right;
            else if (mouse->button() == Qt::MiddleButton) e.button = TrayIconEvent::Button::Middle;
            else if (mouse->button() != Qt::LeftButton) return true;
            // Right always opens the context menu, left only when menu_on_left_ is set, and middle
            // never does.
            const bool opens = e.button == TrayIconEvent::Button::Right ||
                               (e.button == TrayIconEvent::Button::Left && menu_on_left_);
            if (opens && icon_ && icon_->contextMenu())
                icon_->contextMenu()->popup(mouse->globalPosition().toPoint());
            send_icon_event(e);
            return true;
        }
        default:
            return false;
        }
    }

public:
    void close() override {
    QUARVEL_ASSERT_MAIN_THREAD();
        std::list<std::function<void()>> waiters;
        {
            std::lock_guard guard(waiters_lock_);
            closed_ = true;
            // The list is swapped under the lock and run outside it, so a failing waiter cannot
            // deadlock against on_main.
            waiters.swap(waiters_);
        }
        notifier_.close();
        // Each waiting caller wakes at once with an ending error, instead of waiting out its five
        // seconds.
        for (auto& fail : waiters) fail();
    }

private:
    Result<void> find(const std::string& id) {
        if (!icon_ || icon_id_ != id) return Error::reason("no tray icon " + id);
        return {};
    }

    void apply_tooltip(const std::string& text) {
        icon_->setToolTip(qs(tooltip_text(text)));
    }

    void send_icon_event(const TrayIconEvent& event) {
        if (icon_listener_) icon_listener_(event);
    }

    void journal_menu(const std::shared_ptr<TrayMenu>& menu) {
        auto* qt_menu = dynamic_cast<QtMenu*>(menu.get());
        if (!qt_menu || !qt_menu->menu) return;
        // Records every action in menu order, with its check state only when it is checkable.
        ordered_json items = ordered_json::array();
        for (QAction* a : qt_menu->menu->actions()) {
            if (a->isSeparator()) {
                items.push_back({{"kind", "separator"}});
                continue;
            }
            ordered_json item = {{"id", a->property("quarvel_id").toString().toStdString()},
                                 {"text", a->property("quarvel_text").toString().toStdString()},
                                 {"enabled", a->isEnabled()}};
            if (a->isCheckable()) item["checked"] = a->isChecked();
            items.push_back(item);
        }
        journal_->write({{"change", "menu"}, {"icon", icon_id_}, {"items", items}});
    }

    void journal_open(QMenu& menu) {
        ordered_json items = ordered_json::array();
        for (QAction* a : menu.actions()) {
            // Separators and hidden actions are skipped. Positions are given in global
            // coordinates.
            if (a->isSeparator() || !a->isVisible()) continue;
            const QRect r = menu.actionGeometry(a);
            const QPoint at = menu.mapToGlobal(r.topLeft());
            items.push_back({{"id", a->property("quarvel_id").toString().toStdString()},
                             {"text", a->property("quarvel_text").toString().toStdString()},
                             {"enabled", a->isEnabled()},
                             {"x", at.x()}, {"y", at.y()}, {"width", r.width()}, {"height", r.height()}});
        }
        journal_->write({{"change", "menu_open"}, {"items", items}});
    }

public:
    // Declared before notifier_, which the constructor hands it to, so member order initialises it
    // first. It is public so QtItem's carried calls can write through their tray pointer.
    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();

private:
    Notifier notifier_;
    std::atomic<bool> menu_open_{false};
    std::atomic<bool> closed_{false};
    std::mutex waiters_lock_;
    std::list<std::function<void()>> waiters_;
    QSystemTrayIcon* icon_ = nullptr;
    std::string icon_id_;
    std::shared_ptr<TrayMenu> menu_;
    bool menu_on_left_ = false;
    std::function<void(const std::string&)> menu_listener_;
    std::function<void(const TrayIconEvent&)> icon_listener_;
};

// The carried calls hold the action by a guarded pointer, not the item: a
// caller that gave up waiting may drop the item before the call runs.
Result<void> QtItem::set_text(const std::string& text) {
    // Captures the tray pointer and the guarded action, not the item.
    return tray->on_main<void>([t = tray, action = action_, id = id_, text]() -> Result<void> {
        if (!action) return Error::reason("the menu item " + id + " is gone");
        action->setText(qs(menu_text(text)));
        action->setProperty("quarvel_text", qs(text));
        t->journal_->write({{"change", "text"}, {"id", id}, {"text", text}});
        return {};
    });
}

Result<void> QtItem::set_checked(bool checked) {
    return tray->on_main<void>([t = tray, action = action_, id = id_, checked]() -> Result<void> {
        if (!action) return Error::reason("the menu item " + id + " is gone");
        action->setChecked(checked);
        t->journal_->write({{"change", "check"}, {"id", id}, {"checked", checked}});
        return {};
    });
}

}  // namespace

// Returns the Qt implementation as the abstract Tray. It must be called on the main thread, which
// the constructor asserts.
std::shared_ptr<Tray> make_qt_tray(std::string app_name, std::shared_ptr<platform::BackgroundThreads> threads) {
    return std::make_shared<QtTray>(std::move(app_name), std::move(threads));
}

}  // namespace quarvel::shell
