// The page bridge: the one object the console page reaches over the web
// channel. Calls come in as (id, command, JSON arguments, optional base64
// body); each gets exactly one reply. Events go out to registered listeners.
#pragma once

#include "shell/application.h"
#include "shell/admission.h"
#include "shell/builtins.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QWebEnginePage;
class QWebChannel;

namespace quarvel::shell {

class Window;

// Which of a page's documents speaks on its channel. Every message names its
// document, but a name is only a claim: any frame or script that reaches the
// channel can send one. A document takes over only when it opens with the
// page's key, which only the bridge script has, and which it sends as the
// engine creates a new top-level document (the script runs in the main frame
// only, and keeps the channel to itself). Documents that spoke before never
// speak again.
class SpeakingDocument {
public:
    using Clock = std::chrono::steady_clock;
    enum class Claim {
        speaks,      // the document speaking
        takes_over,  // a new document: the one speaking so far has gone
        earlier,     // a document that spoke before
        refused,     // a new name without the key, or a wrong key
    };

    // A message of `doc`; `opening` when it opens the document with the
    // page's key.
    Claim claim(const QString& doc, bool opening = false);
    // The renderer ended: its document has gone.
    void renderer_gone() { retire(); }
    const QString& current() const { return doc_; }

    // Counts a refused claim at `now`; the number refused since the last
    // warning when one is due now: the first of a burst, then at most one
    // every kWarnEvery.
    std::optional<std::uint64_t> refused_warning(Clock::time_point now);
    static constexpr std::chrono::seconds kWarnEvery{10};

private:
    void retire();

    QString doc_;
    std::vector<QString> retired_;
    std::uint64_t unwarned_ = 0;
    std::optional<Clock::time_point> warned_;
};

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(Application& app, Window& window, QWebEnginePage* page);
    ~Bridge() override;

    // Whether the page's last load ended on the engine's error page (its
    // address is then the one that failed). Main thread.
    bool on_error_page() const { return error_page_; }

    // Delivers an event to this page's listeners of it. Main thread.
    void deliver(const std::string& event, const std::string& payload_json);

    // Runs `taken` once the page has handled every event delivered so far, at
    // once when it has. A new document, a dead renderer or the bridge's end
    // runs it as well: what the old document held will never be handled.
    // Main thread.
    void when_taken(std::function<void()> taken);

    // Every message of the page's bridge script names its document (`doc`, a
    // random text each document makes for itself); what an earlier document of
    // this page sends is dropped, and replies and events carry the document
    // they belong to.

    // Called by the page's bridge script as the engine creates a new top-level
    // document: `doc` opens with the page's key. Main thread.
    Q_INVOKABLE void opens(const QString& doc, const QString& key);

    // Called by the page's bridge script: it has handled `total` events since
    // its document began. Main thread.
    Q_INVOKABLE void taken(const QString& doc, double total);

    // Called by the page's bridge script for a large argument text: one piece
    // of call `call_id`'s arguments, the rest following in later pieces and in
    // its invoke. Taken only where the page may call `command`. Main thread.
    Q_INVOKABLE void piece(const QString& doc, const QString& call_id, const QString& command, const QString& part);

    // Called by the web channel: a call whose arguments are the pieces sent
    // before it, `pieces_units` UTF-16 units in all, followed by `args_json`.
    // Main thread.
    Q_INVOKABLE void invoke(const QString& doc, const QString& call_id, const QString& command,
                            const QString& args_json, double pieces_units, bool has_body,
                            const QString& body_base64);

signals:
    void reply(const QString& doc, const QString& call_id, bool ok, const QString& payload);
    void event(const QString& doc, int handler, const QString& message);

private:
    using Reply = std::function<void(bool, std::string)>;

    // Starts an admitted call, or answers its refusal. Main thread.
    void dispatch(Result<AdmittedCall> admitted, Reply reply);

    // Whether `doc` may speak, by the page's SpeakingDocument; a document
    // that takes over releases what the one before it held.
    bool speaks(const QString& doc, bool opening = false);
    // The page's document has gone: what it held is released, its listeners
    // dropped, its replies and events never sent.
    void new_document();
    // Whether the page may call `command`, by the same check as its calls.
    bool may_call(const QString& command) const;
    // The program's verdict on `command` from the page's address and window
    // as the host knows them.
    std::optional<AccessVerdict> verdict_for(const QString& command) const;
    bool dev_server() const { return app_.options().page_from_dev_server; }
    // Counts units this document's calls hold, in its own count and the
    // program's; whether `units` more fit in both.
    void hold(qsizetype units);
    bool room_for(qsizetype units) const;
    // What a call's pieces hold in the host: their text, their id and the entry.
    static qsizetype pieces_cost(const QString& call_id, qsizetype text_units);

    Application& app_;
    Window& window_;
    QWebEnginePage* page_;
    QWebChannel* channel_;
    EventListeners listeners_;
    // Events handed to this document and handled by it, and who waits for which.
    std::uint64_t delivered_ = 0;
    std::uint64_t handled_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
    // The document speaking, and a count that changes with each.
    SpeakingDocument speaker_;
    // The page's key: random, in the bridge script's text and nowhere else.
    QString key_;
    std::uint64_t generation_ = 0;
    bool error_page_ = false;
    // Argument pieces of calls not yet invoked; a call whose pieces went past
    // kMaxPendingPieces keeps only its entry, refused.
    struct Pieces {
        QString text;
        bool refused = false;
    };
    QHash<QString, Pieces> pieces_;
    // What the document's calls hold before they start, in UTF-16 units: the
    // pieces with their ids and entries, and the large calls being decoded.
    qsizetype held_ = 0;
    // Of held_, the large calls being decoded.
    qsizetype decoding_ = 0;

    void release_all();
    // Runs what waits on the document's events now.
    void release_waiting();
};

// What a document's calls, and the calls of all the program's pages together,
// may hold before they start (argument pieces not yet invoked, their ids, and
// large calls being decoded), in UTF-16 units.
inline constexpr qsizetype kMaxPendingPieces = qsizetype{128} << 20;
// Calls of one document with pieces not yet invoked, at most.
inline constexpr qsizetype kMaxPieceCalls = 64;
// What one such call's entry counts beside its id and text, in UTF-16 units.
inline constexpr qsizetype kPieceEntryUnits = 64;
// A call id is short (the bridge script counts calls); a document's name is
// the script's random text. Longer ones are refused.
inline constexpr qsizetype kMaxCallIdUnits = 32;
inline constexpr qsizetype kMaxDocumentUnits = 64;
// Documents that spoke before the present one, kept to refuse them.
inline constexpr std::size_t kRetiredDocuments = 8;

// Runs `taken` once every bridge has handled what it was handed so far.
// Main thread.
void when_all_taken(const std::vector<Bridge*>& bridges, std::function<void()> taken);

// The script the shell puts into the console page at document creation.
// With the global interface, pages of any origin get it (the access check
// decides what they may call), with the global object and the drag region.
// A development build's page on its development server gets it too.
std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform,
                                    bool global_script_interface, bool dev_server = false,
                                    const std::string& key = {});

}  // namespace quarvel::shell
