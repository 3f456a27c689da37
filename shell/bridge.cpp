/*
 * Connects one window's page to the application over a web channel. The constructor registers the
 * bridge as "ipc" and injects a bootstrap script that carries a random key. SpeakingDocument
 * decides which document id the bridge listens to, and a change of document drops that document's
 * listeners, pending pieces and waiters. generation_ changes at each drop, so answers to calls of
 * an earlier document are discarded. Calls whose arguments come in pieces are collected first, and
 * large calls are decoded off the main thread. Each call is then admitted and dispatched to a
 * shell facility or to the program's invoke_handler. Event deliveries are counted against the
 * page's acknowledgements, which lets when_taken wait until the page has handled them.
 */
#include "shell/bridge.h"

#include "shell/admission.h"
#include "core/log.h"
#include "shell/main_thread.h"
#include "shell/window.h"

#include <QFile>
#include <QMetaMethod>
#include <QPointer>
#include <QRandomGenerator>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

namespace quarvel::shell {

using nlohmann::ordered_json;

namespace {

// A script the shell carries as a resource; empty, with an error logged, when
// it is missing.
std::string resource_text(const QString& name, std::string_view what) {
    // A Qt resource path. When the resource is missing, the placeholder it fills is left empty
    // rather than failing the bridge.
    QFile file(name);
    if (file.open(QIODevice::ReadOnly)) return file.readAll().toStdString();
    core::log::target("quarvel_shell")->error("could not load the {} script", what);
    return {};
}

}  // namespace

Bridge::Bridge(Application& app, Window& window, QWebEnginePage* page)
    : QObject(page), app_(app), window_(window), page_(page), channel_(new QWebChannel(this)) {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    // Four random 32-bit words, each written as eight zero-padded hex digits, make a 32-character
    // key. Only the injected script knows it, and opens uses it to tell a real new document from a
    // frame or page script.
    for (quint32 word : words) key_ += QString::number(word, 16).rightJustified(8, QLatin1Char('0'));
    channel_->registerObject("ipc", this);
    page->setWebChannel(channel_);

    QWebEngineScript script;
    script.setName("quarvel-bridge");
    // Injected at document creation, in the main world, top frame only. Each new document
    // therefore gets the bridge before its own scripts run.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromStdString(
        bridge_bootstrap_script(app.scheme(), app.context().report_windows_platform,
                                app.context().global_script_interface, app.options().page_from_dev_server,
                                key_.toStdString())));
    page->scripts().insert(script);

    // A new document opens as it is created (see SpeakingDocument); a load
    // that starts may yet be refused or stopped, and the document speaking
    // then stays. Until the page has a document again, no one waits on its
    // events.
    connect(page, &QWebEnginePage::loadStarted, this, [this] { release_waiting(); });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // error_page_ is set when a failed load shows the engine's error page, and cleared by the
        // next successful load.
        if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus) error_page_ = false;
        if (info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.isErrorPage()) error_page_ = true;
    });
    // A crashed renderer loses every document it had. The bridge treats that like a new document.
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this] { new_document(); });
}

Bridge::~Bridge() { release_all(); }

void SpeakingDocument::retire() {
    if (doc_.isEmpty()) return;
    retired_.push_back(std::exchange(doc_, QString()));
    // Only the last kRetiredDocuments ids are remembered. Past that, the oldest is forgotten, and
    // its messages are later refused rather than classed as earlier.
    if (retired_.size() > kRetiredDocuments) retired_.erase(retired_.begin());
}

SpeakingDocument::Claim SpeakingDocument::claim(const QString& doc, bool opening) {
    // A message from the current document is always accepted. An id that has been retired is never
    // taken up again, even with opening set. Only opening lets an unknown id replace the current
    // one.
    if (doc == doc_) return Claim::speaks;
    if (std::find(retired_.begin(), retired_.end(), doc) != retired_.end()) return Claim::earlier;
    if (!opening) return Claim::refused;
    retire();
    doc_ = doc;
    return Claim::takes_over;
}

std::optional<std::uint64_t> SpeakingDocument::refused_warning(Clock::time_point now) {
    // Every refusal is counted. A warning is given for the first one, then at most once per
    // kWarnEvery, and it reports all refusals since the last warning, the current one included.
    ++unwarned_;
    if (warned_ && now - *warned_ < kWarnEvery) return std::nullopt;
    warned_ = now;
    return std::exchange(unwarned_, 0);
}

void Bridge::new_document() {
    speaker_.renderer_gone();
    listeners_.clear();
    release_all();
}

void Bridge::opens(const QString& doc, const QString& key) {
    QUARVEL_ASSERT_MAIN_THREAD();
    (void)speaks(doc, key == key_);
}

bool Bridge::speaks(const QString& doc, bool opening) {
    // Empty or over-long ids are rejected before they can touch the speaker state.
    if (doc.isEmpty() || doc.size() > kMaxDocumentUnits) return false;
    const bool had_one = !speaker_.current().isEmpty();
    switch (speaker_.claim(doc, opening)) {
    case SpeakingDocument::Claim::speaks:
        return true;
    case SpeakingDocument::Claim::takes_over:
        // The document heard so far has gone: what it held goes with it.
        if (had_one) {
            listeners_.clear();
            release_all();
        }
        return true;
    case SpeakingDocument::Claim::earlier:
        core::log::target("quarvel_shell")->debug("dropped a message of an earlier document of window {}",
                                                  window_.label());
        return false;
    case SpeakingDocument::Claim::refused:
        if (auto count = speaker_.refused_warning(SpeakingDocument::Clock::now()))
            core::log::target("quarvel_shell")
                ->warn("refused {} message(s) of window {} that named a new document without being one (a "
                       "frame or a script of the page)",
                       *count, window_.label());
        return false;
    }
    return false;
}

void Bridge::release_all() {
    ++generation_;
    pieces_.clear();
    // Large calls still being decoded count for the program until they are done.
    app_.held_call_units() -= held_ - decoding_;
    held_ = decoding_ = 0;
    // Delivery counts restart with the document, and release_waiting then runs every waiter, since
    // nothing will acknowledge the old deliveries.
    delivered_ = handled_ = 0;
    release_waiting();
}

void Bridge::release_waiting() {
    // The list is moved out before the callbacks run. A callback that calls when_taken adds to the
    // fresh list instead of the one being walked.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [count, taken] : waiting) taken();
}

void Bridge::hold(qsizetype units) {
    // Negative units release what was held. Each hold is mirrored in the program-wide count.
    held_ += units;
    app_.held_call_units() += units;
}

bool Bridge::room_for(qsizetype units) const {
    // Both this bridge and the program as a whole must stay within kMaxPendingPieces.
    return held_ + units <= kMaxPendingPieces && app_.held_call_units() + units <= kMaxPendingPieces;
}

qsizetype Bridge::pieces_cost(const QString& call_id, qsizetype text_units) {
    // An entry costs its id, a fixed overhead and its collected text.
    return call_id.size() + kPieceEntryUnits + text_units;
}

std::optional<AccessVerdict> Bridge::verdict_for(const QString& command) const {
    // While a new document is on its way the old one may not speak for it.
    const auto& check = app_.options().access_check;
    // With no access check set, nothing is given here and admission falls back to the context's
    // own origin and grant rules.
    if (!check) return std::nullopt;
    // Any command is refused while the window has a navigation pending.
    return AccessVerdict{!window_.navigation_pending() && check(command.toStdString(), page_->url(), window_.label())};
}

bool Bridge::may_call(const QString& command) const {
    const QUrl url = page_->url();
    return admit_caller(command.toStdString(), CallOrigin{url, app_.scheme(), window_.label(), dev_server()},
                        app_.context(), verdict_for(command))
        .ok();
}

void Bridge::when_taken(std::function<void()> taken) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // When every delivered event has been acknowledged, the callback runs at once. Otherwise it
    // waits until handled_ reaches the current delivered_ count.
    if (handled_ >= delivered_) {
        taken();
        return;
    }
    waiting_.emplace_back(delivered_, std::move(taken));
}

void Bridge::taken(const QString& doc, double total) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!speaks(doc)) return;
    // Counts only go up, and never past what was handed over.
    if (!std::isfinite(total) || total <= static_cast<double>(handled_)) return;
    // The total is capped at delivered_. With delivered_ 10 and handled_ 4, a total of 12 sets
    // handled_ to 10.
    handled_ = total >= static_cast<double>(delivered_) ? delivered_ : static_cast<std::uint64_t>(total);
    std::size_t done = 0;
    while (done < waiting_.size() && waiting_[done].first <= handled_) ++done;
    if (done == 0) return;
    std::vector<std::function<void()>> ready;
    ready.reserve(done);
    // Due callbacks are moved out and erased before any of them runs, so a callback that re-enters
    // the bridge sees a consistent list.
    for (std::size_t i = 0; i < done; ++i) ready.push_back(std::move(waiting_[i].second));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
    for (auto& run : ready) run();
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
    QUARVEL_ASSERT_MAIN_THREAD();
    for (const auto& [id, listener] : listeners_.all()) {
        if (listener.event != event) continue;
        // Each matching listener gets its own message with its id, and each message counts as one
        // delivery to be acknowledged.
        std::string message = "{\"event\":" + ordered_json(event).dump() + ",\"id\":" + std::to_string(id) +
                               ",\"payload\":" + payload_json + "}";
        ++delivered_;
        // The message is tagged with the current document so that only that document takes it.
        emit this->event(speaker_.current(), listener.handler, QString::fromStdString(message));
    }
}

void when_all_taken(const std::vector<Bridge*>& bridges, std::function<void()> taken) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // One count for each bridge and one for this call, so it runs once after all.
    auto left = std::make_shared<std::size_t>(bridges.size() + 1);
    auto shared = std::make_shared<std::function<void()>>(std::move(taken));
    auto one_done = [left, shared] {
        if (--*left == 0) (*shared)();
    };
    for (Bridge* bridge : bridges) bridge->when_taken(one_done);
    one_done();
}

void Bridge::piece(const QString& doc, const QString& call_id, const QString& command, const QString& part) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // A piece is dropped silently. Its invoke will then find the collected text short and answer
    // the refusal.
    if (!speaks(doc) || call_id.isEmpty() || call_id.size() > kMaxCallIdUnits) return;
    // Pieces are kept only where their call could start; its invoke, by the
    // same check, answers the refusal.
    if (!may_call(command)) return;
    auto it = pieces_.find(call_id);
    if (it == pieces_.end()) {
        // Past the number of calls, the piece is dropped: its invoke finds
        // fewer units than it sent and is refused.
        if (pieces_.size() >= kMaxPieceCalls || !room_for(pieces_cost(call_id, 0))) return;
        // The entry's fixed cost is held from the moment it is created until its invoke removes
        // it.
        it = pieces_.insert(call_id, Pieces{});
        hold(pieces_cost(call_id, 0));
    }
    Pieces& pieces = it.value();
    if (pieces.refused) return;
    if (!room_for(part.size())) {
        // Once a call overflows, its text is released and later pieces are ignored. The entry
        // itself stays, so that its invoke reports the size refusal.
        hold(-pieces.text.size());
        pieces.text = QString();
        pieces.refused = true;
        return;
    }
    pieces.text.append(part);
    hold(part.size());
}

void Bridge::invoke(const QString& doc, const QString& call_id, const QString& command, const QString& piece_json,
                    double pieces_units, bool has_body, const QString& body_base64) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (!speaks(doc)) return;
    if (call_id.isEmpty() || call_id.size() > kMaxCallIdUnits) {
        core::log::target("quarvel_shell")->warn("refused a call whose id has {} characters", call_id.size());
        return;
    }
    QPointer<Bridge> self(this);
    const QString id = call_id;
    const std::uint64_t generation = generation_;
    // Answers may come from any thread, so they are sent back to the main thread. There they are
    // dropped if the bridge is gone or a new document has replaced the caller's (the generation
    // changed). Rejection texts are shortened by cut_message.
    Reply reply = [self, doc, id, generation, &app = app_](bool ok, std::string payload) {
        if (!ok) payload = cut_message(std::move(payload));
        // An answer reaches only the document that made the call.
        app.run_on_main_now_or_queued([self, doc, id, generation, ok, payload = std::move(payload)] {
            if (self && self->generation_ == generation) emit self->reply(doc, id, ok, QString::fromStdString(payload));
        });
    };
    const std::string name = cut_message(command.toStdString());
    QString args_json = piece_json;
    const bool in_pieces = std::isfinite(pieces_units) && pieces_units > 0;
    if (auto it = pieces_.find(call_id); it != pieces_.end()) {
        Pieces pieces = std::move(it.value());
        pieces_.erase(it);
        // Removing the entry releases its fixed cost and its text together.
        hold(-pieces_cost(call_id, pieces.text.size()));
        if (pieces.refused) {
            reply(false, "command " + name + " refused: its arguments are larger than " +
                             std::to_string(kMaxPendingPieces >> 20) + " Mi characters");
            return;
        }
        // The page states how many units it sent in pieces, and the collected text must match that
        // exactly. One dropped piece makes the call fail.
        if (!in_pieces || static_cast<double>(pieces.text.size()) != pieces_units) {
            reply(false, "command " + name + " refused: its arguments did not arrive whole");
            return;
        }
        // The final fragment sent with invoke completes the pieced text.
        args_json = std::move(pieces.text).append(piece_json);
    } else if (in_pieces || pieces_units != 0) {
        reply(false, "command " + name + " refused: " +
                         (pieces_.size() >= kMaxPieceCalls ? "the page has too many large calls under way"
                                                           : "its arguments did not arrive whole"));
        return;
    }
    // The page's address and window come from here, never from the message.
    const std::optional<AccessVerdict> verdict = verdict_for(command);
    ChannelCall call{command, std::move(args_json), has_body, body_base64};
    // Small calls are admitted and dispatched on the main thread right away.
    if (call.size() <= kDecodeAtOnceUnits) {
        const QUrl url = page_->url();
        dispatch(admit_channel_call(call, CallOrigin{url, app_.scheme(), window_.label(), dev_server()}, app_.context(),
                                    verdict),
                 std::move(reply));
        return;
    }
    // A large call is decoded beside the command bodies; the main thread takes
    // it up again only to start it. Its text counts as held until then.
    if (app_.exiting()) {
        reply(false, "command " + name + " not started: the program is ending");
        return;
    }
    const auto units = static_cast<qsizetype>(call.size());
    if (!room_for(units)) {
        reply(false, "command " + name + " refused: the calls under way hold more than " +
                         std::to_string(kMaxPendingPieces >> 20) + " Mi characters");
        return;
    }
    // The call's text counts as held on both this bridge and the program until the main thread
    // picks the call up again. decoding_ marks the part that release_all must leave on the
    // program's count.
    hold(units);
    decoding_ += units;
    app_.spawn_waiting([self, call = std::move(call), url = page_->url(), label = window_.label(), verdict,
                        reply = std::move(reply), &app = app_, dev = dev_server(), generation, units]() mutable {
        auto admitted = std::make_shared<Result<AdmittedCall>>(
            admit_channel_call(call, CallOrigin{url, app.scheme(), label, dev}, app.context(), verdict));
        // The call's text is freed on the worker before the hop back to the main thread.
        call = {};
        app.run_on_main_now_or_queued([self, admitted, reply = std::move(reply), &app, generation, units]() mutable {
            // The program counts the call until here, whatever became of its document.
            app.held_call_units() -= units;
            if (self && self->generation_ == generation) {
                self->held_ -= units;
                self->decoding_ -= units;
            }
            if (!self || app.exiting()) {
                reply(false, "command not started: its page is gone or the program is ending");
                return;
            }
            // Of a document that has gone, the program's own work still runs
            // (its answer reaches no one); a shell command, which acts on the
            // document and its window, does not.
            if (self->generation_ != generation && *admitted && admitted->value().facility) return;
            // The admission result, an error included, is passed on, and dispatch answers an error
            // with its text.
            self->dispatch(std::move(*admitted), std::move(reply));
        });
    });
}

void Bridge::dispatch(Result<AdmittedCall> admitted, Reply reply) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // A refused call is answered with admission's own message.
    if (!admitted) {
        reply(false, admitted.error().text);
        return;
    }
    AdmittedCall& accepted = admitted.value();
    auto call = std::make_shared<Invocation>(&app_, &window_, accepted.command, std::move(accepted.args),
                                             std::move(accepted.body), std::move(reply));
    if (accepted.facility) {
        run_builtin(app_, window_, listeners_, call, *accepted.facility, accepted.name);
        return;
    }
    auto& handler = app_.handlers().invoke_handler;
    // A program without a handler, or one that does not take the command, gets a "not found"
    // rejection.
    if (!handler || !handler(call)) call->reject("command " + accepted.command + " not found");
}

std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform,
                                    bool global_script_interface, bool dev_server, const std::string& key) {
    std::string script = resource_text(":/quarvel/shell/bridge_bootstrap.js", "bridge bootstrap");
    auto replace = [&script](const std::string& key, const std::string& value) {
        auto at = script.find(key);
        // Only the first occurrence of each placeholder is replaced.
        if (at != std::string::npos) script.replace(at, key.size(), value);
    };
    replace("@SCHEME@", scheme);
    replace("@KEY@", key);
    // The script connects to the bridge's signals by their indices in its
    // class, as the web channel names them.
    replace("@REPLY_SIGNAL@", std::to_string(QMetaMethod::fromSignal(&Bridge::reply).methodIndex()));
    replace("@EVENT_SIGNAL@", std::to_string(QMetaMethod::fromSignal(&Bridge::event).methodIndex()));
    replace("@DEV_ORIGIN@", dev_server ? std::string(kPageDevServer) : std::string());
    // When report_windows_platform is set, the script redefines navigator.platform to report
    // 'Win32'.
    replace("@PLATFORM@", report_windows_platform
                              ? "Object.defineProperty(Navigator.prototype, 'platform', { get: function () { return 'Win32'; }, configurable: true });"
                              : "");
    replace("@ANY_ORIGIN@", global_script_interface ? "true" : "false");
    // Without the global interface, the placeholder becomes empty. If the resource is missing, it
    // is also empty, and an error is logged.
    replace("@GLOBAL@", global_script_interface ? resource_text(":/quarvel/shell/global_api.js", "global interface")
                                                : std::string());
    return script;
}

}  // namespace quarvel::shell
