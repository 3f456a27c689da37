// The page bridge: the one object the console page reaches over the web
// channel. Calls come in as (id, command, JSON arguments, optional base64
// body); each gets exactly one reply. Events go out to registered listeners.
#pragma once

#include "shell/application.h"
#include "shell/admission.h"
#include "shell/builtins.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QWebEnginePage;
class QWebChannel;

namespace quarvel::shell {

class Window;

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Application& app, Window& window, QWebEnginePage* page);
    ~Bridge() override;

    // Delivers an event to this page's listeners of it. Main thread.
    void deliver(const std::string& event, const std::string& payload_json);

    // Runs `taken` once the page has handled every event delivered so far, at
    // once when it has. A new document, a dead renderer or the bridge's end
    // runs it as well: what the old document held will never be handled.
    // Main thread.
    void when_taken(std::function<void()> taken);

    // Called by the page's bridge script: it has handled `total` events since
    // its document began. Main thread.
    Q_INVOKABLE void taken(double total);

    // Called by the page's bridge script for a large argument text: one piece
    // of call `call_id`'s arguments, the rest following in later pieces and in
    // its invoke. Main thread.
    Q_INVOKABLE void piece(const QString& call_id, const QString& part);

    // Called by the web channel. Main thread.
    Q_INVOKABLE void invoke(const QString& call_id, const QString& command, const QString& args_json,
                            bool has_body, const QString& body_base64);

signals:
    void reply(const QString& call_id, bool ok, const QString& payload);
    void event(int handler, const QString& message);

private:
    using Reply = std::function<void(bool, std::string)>;

    // Starts an admitted call, or answers its refusal. Main thread.
    void dispatch(Result<AdmittedCall> admitted, Reply reply);

    Application& app_;
    Window& window_;
    QWebEnginePage* page_;
    QWebChannel* channel_;
    EventListeners listeners_;
    // Events handed to this document and handled by it, and who waits for which.
    std::uint64_t delivered_ = 0;
    std::uint64_t handled_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
    // Argument pieces of calls not yet invoked, their size in UTF-16 units, and
    // the calls whose pieces went past kMaxPendingPieces.
    QHash<QString, QString> pieces_;
    qsizetype pieces_size_ = 0;
    QSet<QString> oversized_;

    void release_all();
};

// What a document's argument pieces not yet invoked may hold, in UTF-16 units.
inline constexpr qsizetype kMaxPendingPieces = qsizetype{128} << 20;

// Runs `taken` once every bridge has handled what it was handed so far.
// Main thread.
void when_all_taken(const std::vector<Bridge*>& bridges, std::function<void()> taken);

// The script the shell puts into the console page at document creation.
// With the global interface, pages of any origin get it (the access check
// decides what they may call), with the global object and the drag region.
// A development build's page on its development server gets it too.
std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform,
                                    bool global_script_interface, bool dev_server = false);

}  // namespace quarvel::shell
