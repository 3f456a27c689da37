/*
 * Works out whether the desktop prefers a light or dark look and reports each change to a
 * listener. A fixed theme from the environment wins outright. Otherwise the constructor asks the
 * desktop portal over D-Bus for its colour-scheme and subscribes to its SettingChanged signal,
 * while an application event filter watches palette changes. Every source ends in settle, which
 * takes the fixed theme, then the portal's preference, then the palette, and calls the listener
 * only when the result differs from current_.
 */
#include "shell/theme.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace quarvel::shell {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

auto logger() { return core::log::target("quarvel_shell::theme"); }

}  // namespace

std::optional<Theme> parse_theme_name(std::string_view text) {
    if (text == "dark") return Theme::Dark;
    if (text == "light") return Theme::Light;
    return std::nullopt;
}

std::optional<Theme> theme_from_color_scheme(const QVariant& value) {
    QVariant inner = value;
    // Unwraps at most four layers of QDBusVariant. A Read answer arrives as a variant inside a
    // variant, so a reply v(v(1)) becomes the plain number 1 after two passes.
    for (int depth = 0; depth < 4 && inner.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        inner = inner.value<QDBusVariant>().variant();
    const int type = inner.metaType().id();
    // Only integer kinds count, so a string "1" or a double gives no preference.
    if (type != QMetaType::UInt && type != QMetaType::Int) return std::nullopt;
    // The value 0 (no preference) and any other number fall to nothing.
    switch (inner.toUInt()) {
        case 1: return Theme::Dark;
        case 2: return Theme::Light;
        default: return std::nullopt;
    }
}

Theme theme_from_palette(const QPalette& palette) {
    // With a window colour of lightness 30 and text of lightness 220 this gives Dark. Equal
    // lightness gives Light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness()
               ? Theme::Dark
               : Theme::Light;
}

SystemTheme::Options SystemTheme::from_environment() {
    Options options;
    const QByteArray fixed = qgetenv("QUARVEL_SYSTEM_THEME");
    // An unset or empty variable falls through to the portal. An unparsable one is warned about
    // and also falls through, rather than fixing a theme.
    if (!fixed.isEmpty()) {
        options.fixed = parse_theme_name(fixed.toStdString());
        if (options.fixed) return options;
        logger()->warn("ignoring QUARVEL_SYSTEM_THEME={}: expected dark or light", fixed.toStdString());
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // A disconnected bus leaves options.bus empty, so the constructor skips the portal entirely.
    if (bus.isConnected()) options.bus = bus;
    return options;
}

SystemTheme::SystemTheme(Options options, Listener on_change, QObject* parent)
    : QObject(parent), fixed_(options.fixed), bus_(std::move(options.bus)), on_change_(std::move(on_change)) {
    // The starting theme is known at once from the fixed value or the palette. The portal's answer
    // arrives later and may change it through settle.
    current_ = fixed_ ? *fixed_ : palette_theme();
    // A fixed theme needs no watching: no filter and no bus subscription, so current_ never
    // changes.
    if (fixed_) return;
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    if (!bus_ || !bus_->isConnected()) return;
    qRegisterMetaType<QDBusVariant>();  // the slot's argument type must be known before connecting
    if (!bus_->connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                       SLOT(on_setting_changed(QString, QString, QDBusVariant))))
        logger()->debug("could not follow the desktop portal's settings: {}",
                        bus_->lastError().message().toStdString());
    // Starts with the version-2 method. on_portal_answer falls back to Read when the portal does
    // not know ReadOne.
    ask_portal(true);
}

SystemTheme::~SystemTheme() {
    if (bus_ && bus_->isConnected())
        bus_->disconnect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
                         SLOT(on_setting_changed(QString, QString, QDBusVariant)));
}

// ReadOne (portal version 2) answers the value itself; Read (version 1) wraps
// it in one more variant.
void SystemTheme::ask_portal(bool read_one) {
    QDBusMessage message = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                          read_one ? "ReadOne" : "Read");
    message << QString(kAppearance) << QString(kColorScheme);
    // Parenting the watcher to this frees it with the object if no answer ever comes.
    auto* watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, read_one](QDBusPendingCallWatcher* call) { on_portal_answer(call, read_one); });
}

void SystemTheme::on_portal_answer(QDBusPendingCallWatcher* call, bool read_one) {
    // deleteLater rather than delete, because the watcher is still emitting finished while this
    // runs.
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // Only the ReadOne attempt falls back, so a portal lacking both methods is asked at most
        // twice.
        if (read_one && reply.errorName() == "org.freedesktop.DBus.Error.UnknownMethod") {
            ask_portal(false);
            return;
        }
        logger()->debug("no colour scheme from the desktop portal: {}", reply.errorMessage().toStdString());
        return;
    }
    if (reply.arguments().isEmpty()) return;
    // A value stating no preference resets portal_ to nothing, so settle falls back to the
    // palette.
    portal_ = theme_from_color_scheme(reply.arguments().constFirst());
    settle();
}

void SystemTheme::on_setting_changed(const QString& group, const QString& key, const QDBusVariant& value) {
    // Other settings carried on the same signal are ignored.
    if (group != kAppearance || key != kColorScheme) return;
    portal_ = theme_from_color_scheme(QVariant::fromValue(value));
    settle();
}

bool SystemTheme::eventFilter(QObject* watched, QEvent* event) {
    // Palette changes matter only while the portal states no preference, because a stated portal
    // preference outranks the palette.
    if (event->type() == QEvent::ApplicationPaletteChange && watched == QCoreApplication::instance() && !portal_)
        settle();
    return QObject::eventFilter(watched, event);
}

Theme SystemTheme::palette_theme() const {
    // Without a GUI application there is no palette to read, so the result is Dark.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Theme::Dark;
    return theme_from_palette(QGuiApplication::palette());
}

void SystemTheme::settle() {
    const Theme next = fixed_ ? *fixed_ : portal_ ? *portal_ : palette_theme();
    // The listener runs only on an actual change, so repeated identical portal signals cause no
    // calls.
    if (next == current_) return;
    current_ = next;
    logger()->debug("desktop theme is now {}", next == Theme::Dark ? "dark" : "light");
    if (on_change_) on_change_(next);
}

}  // namespace quarvel::shell
