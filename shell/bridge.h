// The page bridge: the one object the console page reaches over the web
// channel. Calls come in as (id, command, JSON arguments, optional base64
// body); each gets exactly one reply. Events go out to registered listeners.
#pragma once

#include "shell/application.h"
#include "shell/builtins.h"

#include <QObject>
#include <QString>

#include <string>

class QWebEnginePage;
class QWebChannel;

namespace quarvel::shell {

class Window;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Application& app, Window& window, QWebEnginePage* page);

    // Delivers an event to this page's listeners of it. Main thread.
    void deliver(const std::string& event, const std::string& payload_json);

    // Called by the web channel. Main thread.
    Q_INVOKABLE void invoke(const QString& call_id, const QString& command, const QString& args_json,
                            bool has_body, const QString& body_base64);

signals:
    void reply(const QString& call_id, bool ok, const QString& payload);
    void event(int handler, const QString& message);

private:
    Application& app_;
    Window& window_;
    QWebEnginePage* page_;
    QWebChannel* channel_;
    EventListeners listeners_;
};

// The script the shell puts into the console page at document creation.
// With the global interface, pages of any origin get it (the access check
// decides what they may call), with the global object and the drag region.
std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform,
                                    bool global_script_interface = false);

}  // namespace quarvel::shell
