// The desktop's light or dark preference: the portal's colour-scheme value,
// the palette, and the portal followed on a private bus.
#include "shell/theme.h"
#include "tests/fakes/event_loop.h"
#include "tests/fakes/private_bus.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <stdlib.h>
#include <unistd.h>

namespace quarvel::shell {
namespace {

using quarvel::testing::run_events_until;

namespace fs = std::filesystem;
using quarvel::testing::TempDir;
using quarvel::testing::write_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// theme_from_color_scheme must accept the scheme bare, or wrapped once or twice in QDBusVariant. 1
// gives Dark and 2 gives Light. 0, which means no preference, gives no theme, and so does the
// string "1", because the value must be an unsigned number. parse_theme_name matches only the
// lower-case names.
TEST(DesktopTheme, ReadsThePortalsColourSchemeAndThePalette) {
    // Wraps v in a QDBusVariant `times` times over. One level is the shape FakePortal sends for
    // ReadOne, two levels the shape it sends for Read.
    const auto wrapped = [](QVariant v, int times) {
        for (int i = 0; i < times; ++i) v = QVariant::fromValue(QDBusVariant(v));
        return v;
    };
    EXPECT_EQ(theme_from_color_scheme(QVariant(1u)), Theme::Dark);
    EXPECT_EQ(theme_from_color_scheme(wrapped(QVariant(2u), 1)), Theme::Light);
    EXPECT_EQ(theme_from_color_scheme(wrapped(QVariant(1u), 2)), Theme::Dark);
    EXPECT_EQ(theme_from_color_scheme(QVariant(0u)), std::nullopt);
    EXPECT_EQ(theme_from_color_scheme(QVariant(QString("1"))), std::nullopt);
    EXPECT_EQ(parse_theme_name("dark"), Theme::Dark);
    EXPECT_EQ(parse_theme_name("light"), Theme::Light);
    EXPECT_EQ(parse_theme_name("Dark"), std::nullopt);

    // The two palettes differ only in their Window and WindowText colours: dark window with light
    // text, then light window with dark text.
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(30, 30, 30));
    palette.setColor(QPalette::WindowText, QColor(230, 230, 230));
    EXPECT_EQ(theme_from_palette(palette), Theme::Dark);
    palette.setColor(QPalette::Window, QColor(240, 240, 240));
    palette.setColor(QPalette::WindowText, QColor(10, 10, 10));
    EXPECT_EQ(theme_from_palette(palette), Theme::Light);
}

// A settings portal on a private bus: answers color-scheme with ReadOne (or,
// as an older portal, only with Read) and announces changes.
class FakePortal : public QDBusVirtualObject {
public:
    // Empty makes every read fail with the portal's NotFound error; otherwise this value is the
    // answer, whatever namespace and key were asked for.
    std::optional<uint> scheme;
    // False makes ReadOne fail with UnknownMethod, so only Read works, as with an older portal.
    bool has_read_one = true;
    // Counts every call on the Settings interface, rejected ones included, so a test can tell
    // whether and how often the client asked.
    int asked = 0;

    QString introspect(const QString&) const override { return {}; }
    // Messages for other interfaces are declined by returning false. Each Settings call gets
    // exactly one reply, an error or a value, and is reported as handled.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != "org.freedesktop.portal.Settings") return false;
        ++asked;
        const bool read_one = message.member() == "ReadOne" && has_read_one;
        const bool read = message.member() == "Read";
        if (!read_one && !read) {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, "no such method"));
        } else if (!scheme) {
            connection.send(message.createErrorReply("org.freedesktop.portal.Error.NotFound", "not set"));
        } else {
            QVariant value = QVariant::fromValue(QDBusVariant(QVariant::fromValue(*scheme)));
            // A Read answer carries one more variant level than a ReadOne answer.
            if (read) value = QVariant::fromValue(QDBusVariant(value));
            connection.send(message.createReply(value));
        }
        return true;
    }
};

// Starts a dbus-daemon in a temporary folder and opens two named connections to it. "portal"
// serves FakePortal under the desktop portal's path and name; "client" is handed to SystemTheme,
// so the two sides talk over a real bus.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(quarvel::testing::PrivateBusDaemon::available())
            << "these tests need /usr/bin/dbus-daemon (Debian package dbus)";
        // An empty address means the daemon did not start.
        const QString address = daemon_.start(dir_.path());
        ASSERT_FALSE(address.isEmpty());
        portal_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "portal"));
        client_bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "client"));
        ASSERT_TRUE(portal_bus_->isConnected());
        ASSERT_TRUE(client_bus_->isConnected());
        ASSERT_TRUE(portal_bus_->registerVirtualObject("/org/freedesktop/portal/desktop", &portal_));
        ASSERT_TRUE(portal_bus_->registerService("org.freedesktop.portal.Desktop"));
    }
    // theme_ goes first because it was built from the client connection. The named connections are
    // then dropped and closed by name before the daemon stops.
    void TearDown() override {
        theme_.reset();
        portal_bus_.reset();
        client_bus_.reset();
        QDBusConnection::disconnectFromBus("portal");
        QDBusConnection::disconnectFromBus("client");
        daemon_.stop();
    }

    // Every change the theme reports is appended to changes_ in order.
    void start_theme(std::optional<Theme> fixed = std::nullopt) {
        theme_ = std::make_unique<SystemTheme>(SystemTheme::Options{fixed, *client_bus_},
                                                      [this](Theme t) { changes_.push_back(t); });
    }

    // Sends SettingChanged from the portal connection with namespace, key, and the scheme in a
    // single variant, as a portal announces a change.
    void announce(uint scheme) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/portal/desktop",
                                                         "org.freedesktop.portal.Settings", "SettingChanged");
        signal << QString("org.freedesktop.appearance") << QString("color-scheme")
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme)));
        portal_bus_->send(signal);
    }

    // dir_ is declared before daemon_, so it outlives the daemon that runs in it.
    TempDir dir_;
    quarvel::testing::PrivateBusDaemon daemon_;
    std::unique_ptr<QDBusConnection> portal_bus_, client_bus_;
    FakePortal portal_;
    std::unique_ptr<SystemTheme> theme_;
    std::vector<Theme> changes_;
};

TEST_F(PrivateBus, FollowsThePortalsColourScheme) {
    portal_.scheme = 1;
    start_theme();
    // The palette theme is taken once. A change callback is awaited only when the palette is not
    // already Dark, since the test expects none when the portal's theme equals the palette's.
    const Theme palette = theme_from_palette(QGuiApplication::palette());
    if (palette != Theme::Dark) {
        ASSERT_TRUE(run_events_until([&] { return !changes_.empty(); }));
        EXPECT_THAT(changes_, ElementsAre(Theme::Dark));
    }
    ASSERT_TRUE(run_events_until([&] { return portal_.asked > 0 && theme_->current() == Theme::Dark; }));

    // Cleared so that only the change caused by the announcement is checked.
    changes_.clear();
    announce(2);
    ASSERT_TRUE(run_events_until([&] { return !changes_.empty(); }));
    EXPECT_THAT(changes_, ElementsAre(Theme::Light));
    EXPECT_EQ(theme_->current(), Theme::Light);

    // No preference: the palette decides.
    announce(0);
    // Only current() is awaited here, because whether a callback comes depends on whether the
    // palette theme differs from Light.
    ASSERT_TRUE(run_events_until([&] { return theme_->current() == palette; }));
}

// asked >= 2 counts the rejected ReadOne and the Read that follows it. Reaching Dark shows that
// the doubly wrapped Read answer was unwrapped.
TEST_F(PrivateBus, AsksAnOlderPortalWithRead) {
    portal_.scheme = 1;
    portal_.has_read_one = false;
    start_theme();
    ASSERT_TRUE(run_events_until([&] { return portal_.asked >= 2 && theme_->current() == Theme::Dark; }));
}

// With a fixed theme the portal is never asked, and an announcement is ignored. processEvents runs
// for up to 200 ms so that the signal has a chance to arrive before the checks.
TEST_F(PrivateBus, AFixedThemeIgnoresThePortal) {
    portal_.scheme = 2;
    start_theme(Theme::Dark);
    EXPECT_EQ(theme_->current(), Theme::Dark);
    announce(2);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(portal_.asked, 0);
    EXPECT_EQ(theme_->current(), Theme::Dark);
    EXPECT_THAT(changes_, IsEmpty());
}

}  // namespace
}  // namespace quarvel::shell
