// The desktop's light or dark preference: the desktop portal's colour-scheme
// setting, followed as it changes, else the lightness of the application
// palette. QUARVEL_SYSTEM_THEME=dark|light fixes it (tests, demos).
#pragma once

#include "shell/application.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <optional>
#include <string_view>

class QDBusPendingCallWatcher;
class QDBusVariant;
class QPalette;
class QVariant;

namespace quarvel::shell {

// "dark" or "light"; nothing for any other text.
std::optional<Theme> parse_theme_name(std::string_view text);
// The portal's color-scheme value (also wrapped in variants): 1 prefers dark,
// 2 prefers light; nothing for no preference or a value of another kind.
std::optional<Theme> theme_from_color_scheme(const QVariant& value);
// Dark when the palette's window colour is darker than its text colour.
Theme theme_from_palette(const QPalette& palette);

class SystemTheme : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(Theme)>;

    struct Options {
        std::optional<Theme> fixed;          // no portal, no palette: this theme
        std::optional<QDBusConnection> bus;  // where to find the portal; nothing: none
    };
    // QUARVEL_SYSTEM_THEME for the fixed theme, else the session bus.
    static Options from_environment();

    // on_change runs on the main thread after the theme changed.
    SystemTheme(Options options, Listener on_change, QObject* parent = nullptr);
    ~SystemTheme() override;

    Theme current() const { return current_; }

private slots:
    void on_setting_changed(const QString& group, const QString& key, const QDBusVariant& value);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void ask_portal(bool read_one);
    void on_portal_answer(QDBusPendingCallWatcher* call, bool read_one);
    void settle();
    Theme palette_theme() const;

    std::optional<Theme> fixed_;
    std::optional<QDBusConnection> bus_;
    std::optional<Theme> portal_;  // the portal's preference, when it states one
    Theme current_ = Theme::Dark;
    Listener on_change_;
};

}  // namespace quarvel::shell
