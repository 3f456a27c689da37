// The hold on a Linux desktop: the session's screensaver inhibit and the login
// manager's idle and sleep inhibitor. The user's screensaver settings are left
// alone: the flag reads inactive and no desktop value exists.
#include "platform/power.h"
#include "platform/service_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <QVariant>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace quarvel::platform {

namespace {

// Bounds each blocking D-Bus call, so a hung screensaver or login manager holds the mutex in
// set_thread_execution_state for at most five seconds per call.
constexpr int kCallTimeoutMs = 5000;
const char* const kApplication = "quarvel";
const char* const kReason = "the monitoring agent keeps the screens awake";

// A bus by address, or the default one; each power object has its own
// connections to named addresses.
class Bus {
public:
    // Each Bus takes a distinct connection name from the process-wide counter, so two power
    // objects given the same address open separate connections and one's destructor cannot close
    // the other's.
    Bus(std::string address, QDBusConnection::BusType type) : address_(std::move(address)), type_(type) {
        static std::atomic<int> next{0};
        name_ = QStringLiteral("quarvel-power-%1").arg(next++);
    }
    // Only addressed connections are opened under name_; the default session and system buses are
    // shared and stay open.
    ~Bus() {
        if (!address_.empty()) QDBusConnection::disconnectFromBus(name_);
    }
    QDBusConnection connection() const {
        if (address_.empty()) return type_ == QDBusConnection::SessionBus ? QDBusConnection::sessionBus()
                                                                          : QDBusConnection::systemBus();
        // connectToBus returns the connection already open under name_ when there is one, so
        // repeated calls reuse it rather than reconnecting.
        return QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
    }

private:
    std::string address_;
    QDBusConnection::BusType type_;
    QString name_;
};

class SessionPower final : public Power {
public:
    explicit SessionPower(SessionBuses buses)
        : session_(std::move(buses.session_address), QDBusConnection::SessionBus),
          system_(std::move(buses.system_address), QDBusConnection::SystemBus) {}
    ~SessionPower() override { release(); }

    // A request with either required flag takes both holds, each only if not already held. Any
    // other flags release both.
    std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        const std::uint32_t previous = state_;
        if (flags & (kEsDisplayRequired | kEsSystemRequired)) {
            if (!cookie_) cookie_ = inhibit_screensaver();
            if (!inhibitor_.isValid()) inhibitor_ = inhibit_idle_and_sleep();
            // The call counts as failed only when neither hold could be taken; it then returns 0
            // and leaves state_ unchanged.
            if (!cookie_ && !inhibitor_.isValid()) return 0;
        } else {
            release();
        }
        // Only a request carrying kEsContinuous is stored as given; any other request stores just
        // kEsContinuous, and the next call returns that as the previous state.
        state_ = flags & kEsContinuous ? flags : kEsContinuous;
        return previous;
    }

    Result<bool> screensaver_active() override { return false; }

    Result<void> set_screensaver_active(bool) override { return {}; }

    Result<std::string> read_desktop_value(const std::string& name) override {
        return windows_error(kErrorFileNotFound, "no desktop value " + name);
    }

private:
    // Returns the cookie needed to undo the inhibit. It returns nullopt when the bus is down, when
    // the call errors or times out, or when the reply is not a single unsigned value.
    std::optional<quint32> inhibit_screensaver() {
        auto bus = session_.connection();
        if (!bus.isConnected()) return std::nullopt;
        auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                   "org.freedesktop.ScreenSaver", "Inhibit");
        call << QString::fromLatin1(kApplication) << QString::fromLatin1(kReason);
        const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
        bool ok = false;
        const quint32 cookie = reply.arguments().first().toUInt(&ok);
        if (!ok) return std::nullopt;
        return cookie;
    }

    // Best effort: the reply is ignored, and with the session bus down nothing is attempted.
    void uninhibit_screensaver(quint32 cookie) {
        auto bus = session_.connection();
        if (!bus.isConnected()) return;
        auto call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                                   "org.freedesktop.ScreenSaver", "UnInhibit");
        call << cookie;
        bus.call(call, QDBus::Block, kCallTimeoutMs);
    }

    // The inhibitor lasts while its file descriptor is open.
    QDBusUnixFileDescriptor inhibit_idle_and_sleep() {
        // Asks the login manager for a blocking hold on both idle and sleep; an invalid descriptor
        // stands for failure, matching the isValid check in set_thread_execution_state.
        auto bus = system_.connection();
        if (!bus.isConnected()) return {};
        auto call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Inhibit");
        call << QStringLiteral("idle:sleep") << QString::fromLatin1(kApplication) << QString::fromLatin1(kReason)
             << QStringLiteral("block");
        const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return {};
        return qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    }

    // Runs both with the mutex held and from the destructor; after one run cookie_ is empty and
    // the descriptor invalid, so a second run sends nothing.
    void release() {
        if (cookie_) uninhibit_screensaver(*cookie_);
        cookie_.reset();
        inhibitor_ = QDBusUnixFileDescriptor();  // closes our copy: the inhibitor ends
    }

    Bus session_;
    Bus system_;
    std::mutex mutex_;
    std::uint32_t state_ = kEsContinuous;
    std::optional<quint32> cookie_;
    QDBusUnixFileDescriptor inhibitor_;
};

}  // namespace

std::unique_ptr<Power> make_session_power(SessionBuses buses) {
    return std::make_unique<SessionPower>(std::move(buses));
}

// A non-empty QUARVEL_POWER that parses as a simulated setting, such as "sim:/tmp/power", selects
// the simulated backend; an unset, empty or unparsable value falls back to the real session.
std::unique_ptr<Power> power_from_environment() {
    const char* setting = std::getenv("QUARVEL_POWER");
    if (setting && *setting) {
        if (auto simulated = simulated_power_from_setting(setting)) return simulated;
    }
    return make_session_power();
}

}  // namespace quarvel::platform
