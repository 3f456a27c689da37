// The D-Bus calls of the systemd backend, and the choice of backend.
#include "platform/linux/systemd_service.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusVariant>

#include <cstdlib>
#include <utility>

namespace quarvel::platform::systemd {
namespace {

// systemd's manager is reached under this well-known bus name and manager object; each unit has
// its own object, which differs only by path and answers the Unit and Properties interfaces.
const QString kDestination = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The error code is mapped from the D-Bus error name, and the text reads "name: message", so
// callers can tell failures apart by code while people still see systemd's own wording.
Error dbus_error(const QDBusMessage& reply) {
    return windows_error(windows_code_from_dbus_error(reply.errorName().toStdString()),
                         (reply.errorName() + QStringLiteral(": ") + reply.errorMessage()).toStdString());
}

// Sends one method call and blocks until the answer arrives. Any reply that is not a method return
// (an error reply, or a call that could not be delivered) becomes an Error through dbus_error.
Result<QDBusMessage> call(const QDBusConnection& bus, const QString& path, const QString& interface,
                          const QString& method, const QList<QVariant>& args) {
    QDBusMessage message = QDBusMessage::createMethodCall(kDestination, path, interface, method);
    message.setArguments(args);
    QDBusMessage reply = bus.call(message, QDBus::Block);
    if (reply.type() != QDBusMessage::ReplyMessage) return dbus_error(reply);
    return reply;
}

// Properties.Get returns the value wrapped in a D-Bus variant, which is unwrapped and converted to
// text. An answer with no arguments is reported as kErrorGenFailure rather than read as an empty
// string.
Result<std::string> unit_property(const QDBusConnection& bus, const QString& path, const char* name) {
    auto reply = call(bus, path, kProperties, QStringLiteral("Get"), {kUnitInterface, QString::fromLatin1(name)});
    if (!reply) return reply.error();
    const auto args = reply->arguments();
    if (args.isEmpty()) return windows_error(kErrorGenFailure, std::string("no value for ") + name);
    return args.first().value<QDBusVariant>().variant().toString().toStdString();
}

// Status and start type are read as properties on the unit's object path, while start and stop are
// asked of the manager by unit name, so the handle keeps both.
class SystemdHandle final : public ServiceHandle {
public:
    SystemdHandle(QDBusConnection bus, QString unit, QString path)
        : bus_(std::move(bus)), unit_(std::move(unit)), path_(std::move(path)) {}

    // The translation from systemd's wording to a service state value lives in
    // state_from_active_state, which keeps this method free of any mapping.
    Result<std::uint32_t> query_status() override {
        auto state = unit_property(bus_, path_, "ActiveState");
        if (!state) return state.error();
        return state_from_active_state(*state);
    }
    Result<std::uint32_t> query_start_type() override {
        auto state = unit_property(bus_, path_, "UnitFileState");
        if (!state) return state.error();
        return start_type_from_unit_file_state(*state);
    }
    Result<void> start() override { return job(QStringLiteral("StartUnit")); }
    Result<void> stop() override { return job(QStringLiteral("StopUnit")); }

private:
    // The mode "replace" lets the new job take the place of a conflicting queued one. The returned
    // job path is discarded, so success means systemd accepted the job, not that the unit has
    // reached the requested state.
    Result<void> job(const QString& method) {
        auto reply = call(bus_, kManagerPath, kManagerInterface, method, {unit_, QStringLiteral("replace")});
        if (!reply) return reply.error();
        return {};
    }

    QDBusConnection bus_;
    QString unit_;
    QString path_;
};

class SystemdConnection final : public ServiceManagerConnection {
public:
    SystemdConnection(QDBusConnection bus, std::string service, std::string unit)
        : bus_(std::move(bus)), service_(std::move(service)), unit_(std::move(unit)) {}

    // Rights are checked by systemd when a call is made, so opening asks for
    // none; a refused start or stop reports access denied then.
    Result<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, std::uint32_t) override {
        // This backend plays exactly one service, so any other name is answered as
        // ServiceDoesNotExist without touching the bus.
        if (name != service_) return windows_error(kErrorServiceDoesNotExist, name + " is no unit of this backend");
        const QString unit = QString::fromStdString(unit_);
        // LoadUnit returns an object path for the name. The LoadState read below, judged by
        // unit_missing, decides whether the unit really exists; LoadUnit's answer alone does not.
        auto reply = call(bus_, kManagerPath, kManagerInterface, QStringLiteral("LoadUnit"), {unit});
        if (!reply) return reply.error();
        const auto args = reply->arguments();
        if (args.isEmpty()) return windows_error(kErrorGenFailure, "LoadUnit returned no object");
        const QString path = args.first().value<QDBusObjectPath>().path();
        auto load = unit_property(bus_, path, "LoadState");
        if (!load) return load.error();
        if (unit_missing(*load)) return windows_error(kErrorServiceDoesNotExist, unit_ + " not found");
        // The unused access argument is not kept; a refused call is reported when start or stop is
        // made.
        return std::unique_ptr<ServiceHandle>(std::make_unique<SystemdHandle>(bus_, unit, path));
    }

private:
    QDBusConnection bus_;
    std::string service_;
    std::string unit_;
};

class SystemdManager final : public ServiceManager {
public:
    SystemdManager(std::string service, std::string unit, Spawner spawner)
        : service_(std::move(service)), unit_(std::move(unit)), spawner_(std::move(spawner)) {}

    Result<std::unique_ptr<ServiceManagerConnection>> connect() override {
        // A fresh connection object is taken on every connect call. When the system bus cannot be
        // reached, the bus's last error text goes into the kErrorServerUnavailable message.
        QDBusConnection bus = QDBusConnection::systemBus();
        if (!bus.isConnected())
            return windows_error(kErrorServerUnavailable, "no system bus: " + bus.lastError().message().toStdString());
        return std::unique_ptr<ServiceManagerConnection>(std::make_unique<SystemdConnection>(bus, service_, unit_));
    }

    int run_elevated(ElevatedControl control, const std::string& service) override {
        // A name other than the configured service answers kElevationNotStarted without spawning
        // anything. Otherwise the fixed argv from elevation_argv is run by the spawner, and its
        // wait status is classified by elevation_result.
        if (service != service_) return kElevationNotStarted;
        return elevation_result(spawner_(elevation_argv(control, unit_)));
    }

private:
    std::string service_;
    std::string unit_;
    Spawner spawner_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager(std::string service, std::string unit,
                                                             Spawner spawner) {
    return std::make_unique<SystemdManager>(std::move(service), std::move(unit), std::move(spawner));
}

}  // namespace quarvel::platform::systemd

namespace quarvel::platform {

std::unique_ptr<ServiceManager> service_manager_from_environment() {
    const char* setting = std::getenv("QUARVEL_SERVICE_MANAGER");
    // The simulated manager is tried only when the variable is set and non-empty. A non-empty
    // setting that selects none, for example "foo", falls through to systemd, just as an unset
    // variable does.
    if (setting && *setting) {
        if (auto simulated = simulated_service_manager_from_setting(setting)) return simulated;
    }
    // The service name is fixed as QuarvelService, played by the unit that QUARVEL_SERVICE_UNIT
    // names.
    return systemd::make_systemd_service_manager("QuarvelService", QUARVEL_SERVICE_UNIT);
}

}  // namespace quarvel::platform
