// The notification-area facility: one icon with an image, a plain-text tooltip
// and a menu of text items, check items and separators, click events, and
// desktop notifications. Every call may come from any thread; the Qt side runs
// it on the main thread.
#pragma once

#include "platform/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {
class BackgroundThreads;
}

namespace quarvel::shell {

struct TrayItemSpec {
    enum class Kind { Text, Check, Separator };
    Kind kind = Kind::Text;
    std::string id;    // none for a separator
    std::string text;  // shown as written: no accelerator, no markup
    bool enabled = true;
    bool checked = false;  // Check only
};

// An item of a menu, kept by its owner to change it in place.
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual const std::string& id() const = 0;
    virtual Result<void> set_text(const std::string& text) = 0;
    virtual Result<void> set_checked(bool checked) = 0;
};

class TrayMenu {
public:
    virtual ~TrayMenu() = default;
};

// An embedded image: a name for the journal and its PNG bytes.
struct TrayImage {
    std::string name;
    std::string_view png;
};

struct TrayIconSpec {
    std::string id;
    TrayImage image;
    std::string tooltip;
    std::shared_ptr<TrayMenu> menu;
    bool menu_on_left_click = false;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Down, Up };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
    std::string icon_id;
};

class Tray {
public:
    virtual ~Tray() = default;

    virtual Result<std::shared_ptr<TrayItem>> create_item(const TrayItemSpec& spec) = 0;
    virtual Result<std::shared_ptr<TrayMenu>> create_menu(const std::vector<std::shared_ptr<TrayItem>>& items) = 0;

    virtual Result<void> create_icon(const TrayIconSpec& spec) = 0;
    virtual bool has_icon(const std::string& id) = 0;
    virtual Result<void> set_icon_image(const std::string& id, const TrayImage& image) = 0;
    virtual Result<void> set_icon_tooltip(const std::string& id, const std::string& text) = 0;
    virtual Result<void> set_icon_menu(const std::string& id, std::shared_ptr<TrayMenu> menu) = 0;

    // Listeners run on the main thread; set them before the icon is shown.
    virtual void on_menu_event(std::function<void(const std::string& item_id)> listener) = 0;
    virtual void on_icon_event(std::function<void(const TrayIconEvent&)> listener) = 0;

    // A desktop notification with a plain-text title and body. It may be sent
    // after the call returns; a failure found then goes to the failure listener.
    virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    virtual void on_notify_failure(std::function<void(const std::string& error)>) {}

    // Whether the icon's menu is open on the screen now.
    virtual bool menu_open() { return false; }

    // Ends the facility for the program's exit: calls waiting for the main
    // thread fail at once, later calls fail. Main thread; repeatable.
    virtual void close() {}
};

// The facility on QSystemTrayIcon and QMenu, notifications over the session
// bus, sent in order from a thread "quarvel-notify" of the program's threads so
// that a server that does not answer holds up no caller; the thread ends when
// the facility is closed or the threads are asked to stop. Create it on the
// main thread with the application object existing.
// The journal (QUARVEL_TRAY_JOURNAL) records each applied change as a line.
std::shared_ptr<Tray> make_qt_tray(std::string app_name, std::shared_ptr<platform::BackgroundThreads> threads);

// A menu text shown as written: each '&' doubled.
std::string menu_text(std::string_view text);
// A tooltip text shown as written: text Qt would take for rich text is escaped.
std::string tooltip_text(std::string_view text);

}  // namespace quarvel::shell
