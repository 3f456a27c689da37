// A private D-Bus daemon for one test: started on a socket in its own folder,
// ended with the object.
#pragma once

#include "tests/fakes/test_files.h"

#include <QProcess>
#include <QString>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace quarvel::testing {

class PrivateBusDaemon {
public:
    static bool available() { return ::access("/usr/bin/dbus-daemon", X_OK) == 0; }

    // Starts the daemon; the bus address, or an empty text when it did not start.
    QString start(const std::filesystem::path& folder) {
        const std::filesystem::path config = folder / "bus.conf";
        write_bytes(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>session</type><listen>unix:dir=" + folder.string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.start("/usr/bin/dbus-daemon",
                      {"--nofork", "--print-address=1", QString::fromStdString("--config-file=" + config.string())});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) return {};
        return QString::fromUtf8(daemon_.readLine()).trimmed();
    }

    void stop() {
        if (daemon_.state() == QProcess::NotRunning) return;
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }

    ~PrivateBusDaemon() { stop(); }

private:
    QProcess daemon_;
};

}  // namespace quarvel::testing
