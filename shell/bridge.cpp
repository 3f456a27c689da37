#include "shell/bridge.h"

#include "shell/admission.h"
#include "core/log.h"
#include "shell/main_thread.h"
#include "shell/window.h"

#include <QFile>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <cmath>
#include <memory>

namespace quarvel::shell {

using nlohmann::ordered_json;

namespace {

// A script the shell carries as a resource; empty, with an error logged, when
// it is missing.
std::string resource_text(const QString& name, std::string_view what) {
    QFile file(name);
    if (file.open(QIODevice::ReadOnly)) return file.readAll().toStdString();
    core::log::target("quarvel_shell")->error("could not load the {} script", what);
    return {};
}

}  // namespace

Bridge::Bridge(Application& app, Window& window, QWebEnginePage* page)
    : QObject(page), app_(app), window_(window), page_(page), channel_(new QWebChannel(this)) {
    channel_->registerObject("ipc", this);
    page->setWebChannel(channel_);

    QWebEngineScript script;
    script.setName("quarvel-bridge");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(QString::fromStdString(
        bridge_bootstrap_script(app.scheme(), app.context().report_windows_platform,
                                app.context().global_script_interface, app.options().page_from_dev_server)));
    page->scripts().insert(script);

    // A new document starts with no listeners and has handled nothing; the
    // old one will handle nothing more.
    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        listeners_.clear();
        release_all();
    });
    connect(page, &QWebEnginePage::renderProcessTerminated, this, [this] { release_all(); });
}

Bridge::~Bridge() { release_all(); }

void Bridge::release_all() {
    pieces_.clear();
    pieces_size_ = 0;
    oversized_.clear();
    delivered_ = handled_ = 0;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [count, taken] : waiting) taken();
}

void Bridge::when_taken(std::function<void()> taken) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (handled_ >= delivered_) {
        taken();
        return;
    }
    waiting_.emplace_back(delivered_, std::move(taken));
}

void Bridge::taken(double total) {
    QUARVEL_ASSERT_MAIN_THREAD();
    // Counts only go up, and never past what was handed over.
    if (!std::isfinite(total) || total <= static_cast<double>(handled_)) return;
    handled_ = total >= static_cast<double>(delivered_) ? delivered_ : static_cast<std::uint64_t>(total);
    std::size_t done = 0;
    while (done < waiting_.size() && waiting_[done].first <= handled_) ++done;
    if (done == 0) return;
    std::vector<std::function<void()>> ready;
    ready.reserve(done);
    for (std::size_t i = 0; i < done; ++i) ready.push_back(std::move(waiting_[i].second));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
    for (auto& run : ready) run();
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
    QUARVEL_ASSERT_MAIN_THREAD();
    for (const auto& [id, listener] : listeners_.all()) {
        if (listener.event != event) continue;
        std::string message = "{\"event\":" + ordered_json(event).dump() + ",\"id\":" + std::to_string(id) +
                               ",\"payload\":" + payload_json + "}";
        ++delivered_;
        emit this->event(listener.handler, QString::fromStdString(message));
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

void Bridge::piece(const QString& call_id, const QString& part) {
    QUARVEL_ASSERT_MAIN_THREAD();
    if (oversized_.contains(call_id)) return;
    if (pieces_size_ + part.size() > kMaxPendingPieces) {
        pieces_size_ -= pieces_.take(call_id).size();
        oversized_.insert(call_id);
        return;
    }
    pieces_[call_id].append(part);
    pieces_size_ += part.size();
}

void Bridge::invoke(const QString& call_id, const QString& command, const QString& piece_json,
                    bool has_body, const QString& body_base64) {
    QUARVEL_ASSERT_MAIN_THREAD();
    QPointer<Bridge> self(this);
    const QString id = call_id;
    Reply reply = [self, id, &app = app_](bool ok, std::string payload) {
        if (!ok) payload = cut_message(std::move(payload));
        app.run_on_main_now_or_queued([self, id, ok, payload = std::move(payload)] {
            if (self) emit self->reply(id, ok, QString::fromStdString(payload));
        });
    };
    if (oversized_.remove(call_id)) {
        reply(false, "command " + cut_message(command.toStdString()) + " refused: its arguments are larger than " +
                         std::to_string(kMaxPendingPieces >> 20) + " Mi characters");
        return;
    }
    QString args_json = piece_json;
    if (auto it = pieces_.find(call_id); it != pieces_.end()) {
        args_json = std::move(it.value()).append(piece_json);
        pieces_.erase(it);
        pieces_size_ -= args_json.size() - piece_json.size();
    }
    // The page's address and window come from here, never from the message;
    // while a new document is on its way the old one may not speak for it.
    std::optional<AccessVerdict> verdict;
    if (const auto& check = app_.options().access_check)
        verdict = AccessVerdict{!window_.navigation_pending() &&
                                check(command.toStdString(), page_->url(), window_.label())};
    ChannelCall call{command, args_json, has_body, body_base64};
    const bool dev_server = app_.options().page_from_dev_server;
    if (call.size() <= kDecodeAtOnceUnits) {
        const CallOrigin origin{page_->url(), app_.scheme(), window_.label(), dev_server};
        dispatch(admit_channel_call(call, origin, app_.context(), verdict), std::move(reply));
        return;
    }
    // A large call is decoded beside the command bodies; the main thread takes
    // it up again only to start it.
    if (app_.exiting()) {
        reply(false, "command " + cut_message(command.toStdString()) + " not started: the program is ending");
        return;
    }
    app_.spawn_waiting([self, call = std::move(call), url = page_->url(), label = window_.label(), verdict,
                        reply = std::move(reply), &app = app_, dev_server]() mutable {
        auto admitted = std::make_shared<Result<AdmittedCall>>(
            admit_channel_call(call, CallOrigin{url, app.scheme(), label, dev_server}, app.context(), verdict));
        call = {};
        app.run_on_main_now_or_queued([self, admitted, reply = std::move(reply), &app]() mutable {
            if (!self || app.exiting()) {
                reply(false, "command not started: its page is gone or the program is ending");
                return;
            }
            self->dispatch(std::move(*admitted), std::move(reply));
        });
    });
}

void Bridge::dispatch(Result<AdmittedCall> admitted, Reply reply) {
    QUARVEL_ASSERT_MAIN_THREAD();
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
    if (!handler || !handler(call)) call->reject("command " + accepted.command + " not found");
}

std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform,
                                    bool global_script_interface, bool dev_server) {
    const std::string channel_source = resource_text(":/qtwebchannel/qwebchannel.js", "web channel");
    std::string script = resource_text(":/quarvel/shell/bridge_bootstrap.js", "bridge bootstrap");
    auto replace = [&script](const std::string& key, const std::string& value) {
        auto at = script.find(key);
        if (at != std::string::npos) script.replace(at, key.size(), value);
    };
    replace("@SCHEME@", scheme);
    replace("@DEV_ORIGIN@", dev_server ? std::string(kPageDevServer) : std::string());
    replace("@PLATFORM@", report_windows_platform
                              ? "Object.defineProperty(Navigator.prototype, 'platform', { get: function () { return 'Win32'; }, configurable: true });"
                              : "");
    replace("@ANY_ORIGIN@", global_script_interface ? "true" : "false");
    replace("@CHANNEL@", channel_source);
    replace("@GLOBAL@", global_script_interface ? resource_text(":/quarvel/shell/global_api.js", "global interface")
                                                : std::string());
    return script;
}

}  // namespace quarvel::shell
