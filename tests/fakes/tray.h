// A tray facility that keeps what it is asked to show and can refuse updates.
#pragma once

#include "shell/tray.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

// Everything shown is kept in fields that tests read, guarded by lock; changed wakes image calls
// that are held, and listeners are stored so a test can call them itself.
class FakeTray final : public shell::Tray {
public:
    struct Item final : shell::TrayItem {
        // The item keeps a reference to the tray and writes its changes and log lines under the
        // tray's lock, so the tray must outlive it.
        Item(FakeTray& tray, shell::TrayItemSpec spec) : tray(tray), spec(std::move(spec)) {}
        const std::string& id() const override { return spec.id; }
        Result<void> set_text(const std::string& text) override {
            std::lock_guard guard(tray.lock);
            spec.text = text;
            tray.log.push_back("text " + spec.id + " " + text);
            return {};
        }
        Result<void> set_checked(bool checked) override {
            std::lock_guard guard(tray.lock);
            spec.checked = checked;
            tray.log.push_back("check " + spec.id + " " + (checked ? "true" : "false"));
            return {};
        }
        FakeTray& tray;
        shell::TrayItemSpec spec;
    };
    // Keeps only its items, so that items() can read back the specs of the menu that is shown.
    struct Menu final : shell::TrayMenu {
        std::vector<std::shared_ptr<shell::TrayItem>> items;
    };

    // Image changes wait until close(), as a call waits for a busy main thread.
    bool hold_images = false;
    // Raised and announced on changed as each image call starts to wait, so a test can block until
    // a call is known to be held.
    int held_calls = 0;
    // Once set by close() it never resets, and every image change after that fails.
    bool closed = false;
    std::condition_variable changed;

    // Refusals.
    std::optional<std::string> fail_item;  // create_item of this id fails
    bool refuse_updates = false;           // image and tooltip changes fail
    bool refuse_notifications = false;
    bool menu_is_open = false;  // the user has the menu open

    // What is shown.
    mutable std::mutex lock;
    bool icon = false;
    std::string image;
    std::string tooltip;
    std::string first_image, first_tooltip;  // as the icon was made
    std::shared_ptr<shell::TrayMenu> menu;
    bool menu_on_left_click = true;
    std::vector<std::pair<std::string, std::string>> notifications;
    // Counted before the refusal check, so with refuse_updates set the count still rises while
    // image and tooltip stay as they were.
    int update_calls = 0;          // image and tooltip changes asked for, refused ones too
    std::vector<std::string> log;  // "image NAME", "tooltip TEXT", "menu", "text ID TEXT", "check ID B"
    std::function<void(const std::string&)> menu_listener;
    std::function<void(const shell::TrayIconEvent&)> icon_listener;

    Result<std::shared_ptr<shell::TrayItem>> create_item(const shell::TrayItemSpec& spec) override {
        // Only an item with the matching id fails; the other items are still made.
        if (fail_item && spec.id == *fail_item) return Error::reason("no item " + spec.id);
        return std::shared_ptr<shell::TrayItem>(std::make_shared<Item>(*this, spec));
    }
    Result<std::shared_ptr<shell::TrayMenu>> create_menu(const std::vector<std::shared_ptr<shell::TrayItem>>& items) override {
        auto m = std::make_shared<Menu>();
        m->items = items;
        return std::shared_ptr<shell::TrayMenu>(m);
    }
    Result<void> create_icon(const shell::TrayIconSpec& spec) override {
        std::lock_guard guard(lock);
        icon = true;
        // first_image and first_tooltip are set only here, so they keep what the icon was made
        // with after later changes.
        image = first_image = spec.image.name;
        tooltip = first_tooltip = spec.tooltip;
        menu = spec.menu;
        menu_on_left_click = spec.menu_on_left_click;
        return {};
    }
    bool has_icon(const std::string& id) override {
        std::lock_guard guard(lock);
        // True only after create_icon and only for the id "quarvel".
        return icon && id == "quarvel";
    }
    Result<void> set_icon_image(const std::string&, const shell::TrayImage& img) override {
        std::unique_lock guard(lock);
        // With hold_images set, a call counts itself in held_calls, wakes waiters and sleeps until
        // close(); then the closed check below fails it, and update_calls is left unchanged.
        if (hold_images && !closed) {
            ++held_calls;
            changed.notify_all();
            changed.wait(guard, [&] { return closed; });
        }
        if (closed) return Error::reason("the program is ending");
        ++update_calls;
        if (refuse_updates) return Error::reason("refused");
        image = img.name;
        log.push_back("image " + img.name);
        return {};
    }
    // Tooltip changes are neither held nor stopped by close(); only refuse_updates fails them.
    Result<void> set_icon_tooltip(const std::string&, const std::string& text) override {
        std::lock_guard guard(lock);
        ++update_calls;
        if (refuse_updates) return Error::reason("refused");
        tooltip = text;
        log.push_back("tooltip " + text);
        return {};
    }
    Result<void> set_icon_menu(const std::string&, std::shared_ptr<shell::TrayMenu> m) override {
        std::lock_guard guard(lock);
        menu = std::move(m);
        log.push_back("menu");
        return {};
    }
    void on_menu_event(std::function<void(const std::string&)> l) override { menu_listener = std::move(l); }
    void on_icon_event(std::function<void(const shell::TrayIconEvent&)> l) override { icon_listener = std::move(l); }
    Result<void> notify(const std::string& title, const std::string& body) override {
        std::lock_guard guard(lock);
        if (refuse_notifications) return Error::reason("no notification server");
        notifications.emplace_back(title, body);
        return {};
    }

    bool menu_open() override {
        std::lock_guard guard(lock);
        return menu_is_open;
    }

    // Wakes every image call held in set_icon_image, which then fails with "the program is
    // ending".
    void close() override {
        std::lock_guard guard(lock);
        closed = true;
        changed.notify_all();
    }

    // The shown menu's items: id (or "-") and text, in order.
    std::vector<shell::TrayItemSpec> items() const {
        std::lock_guard guard(lock);
        std::vector<shell::TrayItemSpec> out;
        // A menu not made by create_menu fails the dynamic_cast and gives an empty list; the
        // static_cast needs every item to have come from create_item.
        if (auto* m = dynamic_cast<Menu*>(menu.get()))
            for (const auto& i : m->items) out.push_back(static_cast<Item&>(*i).spec);
        return out;
    }
    std::vector<std::string> titles() const {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        // Titles come back in the order notify accepted them; refused notifications are not kept.
        for (const auto& n : notifications) out.push_back(n.first);
        return out;
    }
};

}  // namespace quarvel::testing
