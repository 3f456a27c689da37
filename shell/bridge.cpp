#include "shell/bridge.h"

#include "shell/log.h"
#include "shell/window.h"

#include <QByteArray>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <chrono>
#include <filesystem>

namespace quarvel::shell {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

std::string text_arg(const ordered_json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        throw std::invalid_argument(std::string("invalid args `") + key + "`: expected a string");
    return it->get<std::string>();
}

std::optional<std::int64_t> mtime_ms(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

std::string io_error(const fs::path& path, const std::error_code& ec) {
    return path.string() + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// File-system queries: whether a path exists, a folder's entries, a stat.
ordered_json fs_query(std::string_view name, const ordered_json& args) {
    const fs::path path = text_arg(args, "path");
    std::error_code ec;
    if (name == "exists") return fs::exists(path, ec);
    if (name == "read_dir") {
        ordered_json entries = ordered_json::array();
        fs::directory_iterator it(path, ec), end;
        if (ec) throw std::runtime_error(io_error(path, ec));
        for (; it != end; it.increment(ec)) {
            if (ec) throw std::runtime_error(io_error(path, ec));
            const auto& entry = *it;
            std::error_code e2;
            entries.push_back({{"name", entry.path().filename().string()},
                               {"isDirectory", entry.is_directory(e2)},
                               {"isFile", entry.is_regular_file(e2)},
                               {"isSymlink", entry.is_symlink(e2)}});
        }
        return entries;
    }
    // stat
    auto link = fs::symlink_status(path, ec);
    if (ec) throw std::runtime_error(io_error(path, ec));
    auto target = fs::status(path, ec);
    const bool is_file = fs::is_regular_file(target);
    ordered_json result = {{"isFile", is_file},
                           {"isDirectory", fs::is_directory(target)},
                           {"isSymlink", fs::is_symlink(link)},
                           {"size", is_file ? static_cast<std::uint64_t>(fs::file_size(path, ec)) : 0u}};
    if (auto m = mtime_ms(path)) result["mtime"] = *m;
    else result["mtime"] = nullptr;
    return result;
}

QString dialog_filter(const ordered_json& filters) {
    QStringList parts;
    if (!filters.is_array()) return {};
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        QStringList patterns;
        for (const auto& ext : f.value("extensions", ordered_json::array()))
            if (ext.is_string()) patterns << (ext.get<std::string>() == "*" ? QString("*") : "*." + QString::fromStdString(ext.get<std::string>()));
        parts << QString::fromStdString(f.value("name", std::string("files"))) + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

constexpr int kMaxDepth = 128;

// The page's argument object; discarded when it is not JSON or nests deeper
// than the host ever needs (deep values would exhaust the stack later on).
ordered_json parse_page_json(const std::string& text) {
    struct TooDeep {};
    try {
        return ordered_json::parse(text, [](int depth, ordered_json::parse_event_t, ordered_json&) {
            if (depth > kMaxDepth) throw TooDeep{};
            return true;
        }, false);
    } catch (const TooDeep&) {
        return ordered_json(ordered_json::value_t::discarded);
    }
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
        bridge_bootstrap_script(app.scheme(), app.context().report_windows_platform)));
    page->scripts().insert(script);

    // A new document starts with no listeners.
    connect(page, &QWebEnginePage::loadStarted, this, [this] { listeners_.clear(); });
}

bool Bridge::page_is_trusted() const {
    return app_.is_app_url(page_->url());
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
    for (const auto& [id, listener] : listeners_) {
        if (listener.event != event) continue;
        std::string message = "{\"event\":" + ordered_json(event).dump() + ",\"id\":" + std::to_string(id) +
                               ",\"payload\":" + payload_json + "}";
        emit this->event(listener.handler, QString::fromStdString(message));
    }
}

void Bridge::invoke(const QString& call_id, const QString& command, const QString& args_json,
                    bool has_body, const QString& body_base64) {
    QPointer<Bridge> self(this);
    const QString id = call_id;
    auto reply = [self, id, &app = app_](bool ok, std::string payload) {
        app.run_on_main([self, id, ok, payload = std::move(payload)] {
            if (self) emit self->reply(id, ok, QString::fromStdString(payload));
        });
    };
    if (!page_is_trusted()) {
        reply(false, "this page may not call the host");
        return;
    }
    const std::string name = command.toStdString();
    ordered_json args = parse_page_json(args_json.toStdString());
    if (args.is_discarded() || !args.is_object()) {
        reply(false, "invalid args for command " + name + ": expected an object");
        return;
    }
    std::optional<std::string> body;
    if (has_body) {
        auto decoded = QByteArray::fromBase64Encoding(body_base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
            reply(false, "invalid body for command " + name + ": not base64");
            return;
        }
        body = decoded.decoded.toStdString();
    }
    auto call = std::make_shared<Invocation>(&app_, &window_, name, std::move(args), std::move(body), reply);

    constexpr std::string_view kPlugin = "plugin:";
    if (name.rfind(kPlugin, 0) == 0) {
        const std::string_view rest = std::string_view(name).substr(kPlugin.size());
        const auto bar = rest.find('|');
        const std::string_view facility = rest.substr(0, bar);
        const std::string_view cmd = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        const auto& ctx = app_.context();
        const bool window_granted =
            std::find(ctx.granted_windows.begin(), ctx.granted_windows.end(), window_.label()) != ctx.granted_windows.end();
        if (!window_granted || !ctx.grant.allows(facility, cmd)) {
            call->reject(std::string(facility) + "." + std::string(cmd) + " not allowed on window \"" +
                         window_.label() + "\"");
            return;
        }
        run_builtin(call, facility, cmd);
        return;
    }
    auto& handler = app_.handlers().invoke_handler;
    if (!handler || !handler(call)) call->reject("command " + name + " not found");
}

void Bridge::run_builtin(const std::shared_ptr<Invocation>& call, std::string_view facility,
                         std::string_view name) {
    const ordered_json& args = call->args();
    try {
        if (facility == "window") {
            Window* target = &window_;
            if (auto it = args.find("label"); it != args.end() && it->is_string())
                target = app_.window(it->get<std::string>());
            if (!target) return call->reject("window not found");
            if (name == "close") target->request_close();
            else if (name == "minimize") target->minimize();
            else if (name == "toggle_maximize" || name == "internal_toggle_maximize") target->toggle_maximize();
            else if (name == "start_dragging") target->start_dragging();
            else if (name == "is_maximized") return call->resolve(target->is_maximized());
            else if (name == "is_minimized") return call->resolve(target->is_minimized());
            else if (name == "is_visible") return call->resolve(target->is_visible());
            else if (name == "scale_factor") return call->resolve(target->widget() ? target->widget()->devicePixelRatioF() : 1.0);
            else if (name == "title") return call->resolve(target->config().title);
            else if (name == "theme") return call->resolve(target->theme() == Theme::Dark ? "dark" : "light");
            else return call->reject("command window." + std::string(name) + " not found");
            return call->resolve(nullptr);
        }
        if (facility == "event") {
            if (name == "listen") {
                const std::string event = text_arg(args, "event");
                auto handler = args.find("handler");
                if (handler == args.end() || !handler->is_number_integer())
                    return call->reject("invalid args `handler` for command listen: expected an integer");
                const int id = next_listener_++;
                listeners_[id] = Listener{event, handler->get<int>()};
                return call->resolve(id);
            }
            if (name == "unlisten") {
                auto id = args.find("eventId");
                if (id == args.end() || !id->is_number_integer())
                    return call->reject("invalid args `eventId` for command unlisten: expected an integer");
                listeners_.erase(id->get<int>());
                return call->resolve(nullptr);
            }
            return call->reject("command event." + std::string(name) + " not found");
        }
        if (facility == "fs") {
            if (name != "exists" && name != "read_dir" && name != "stat")
                return call->reject("command fs." + std::string(name) + " not found");
            app_.spawn([call, cmd = std::string(name)] {
                try {
                    call->resolve(fs_query(cmd, call->args()));
                } catch (const std::exception& e) {
                    call->reject(e.what());
                }
            });
            return;
        }
        if (facility == "dialog" && name == "open") {
            const ordered_json options = args.value("options", ordered_json::object());
            auto* dialog = new QFileDialog(window_.widget());
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowTitle(QString::fromStdString(options.value("title", std::string())));
            const bool directory = options.value("directory", false);
            const bool multiple = options.value("multiple", false);
            dialog->setFileMode(directory ? QFileDialog::Directory
                                          : multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
            if (auto filter = dialog_filter(options.value("filters", ordered_json())); !filter.isEmpty())
                dialog->setNameFilter(filter);
            if (auto path = options.value("defaultPath", std::string()); !path.empty())
                dialog->setDirectory(QString::fromStdString(path));
            QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, call, multiple](int result) {
                if (result != QDialog::Accepted) return call->resolve(nullptr);
                const QStringList files = dialog->selectedFiles();
                if (files.isEmpty()) return call->resolve(nullptr);
                if (!multiple) return call->resolve(files.front().toStdString());
                ordered_json list = ordered_json::array();
                for (const QString& f : files) list.push_back(f.toStdString());
                call->resolve(list);
            });
            dialog->open();
            return;
        }
        if (facility == "app") {
            const auto& id = app_.context().identity;
            if (name == "version") return call->resolve(id.version);
            if (name == "name") return call->resolve(id.product_name);
            if (name == "identifier") return call->resolve(id.identifier);
        }
        call->reject("command " + std::string(facility) + "." + std::string(name) + " not found");
    } catch (const std::exception& e) {
        call->reject(e.what());
    }
}

std::string bridge_bootstrap_script(const std::string& scheme, bool report_windows_platform) {
    QFile channel_js(":/qtwebchannel/qwebchannel.js");
    std::string channel_source;
    if (channel_js.open(QIODevice::ReadOnly)) channel_source = channel_js.readAll().toStdString();
    else log::target("quarvel_shell")->error("could not load the web channel script");

    std::string script = R"JS((function () {
  'use strict';
  if (window !== window.top) return;
  if (location.protocol !== '@SCHEME@:' || location.host !== 'localhost') return;
  var transport = window.qt && window.qt.webChannelTransport;
  if (!transport) return;
  @PLATFORM@
  @CHANNEL@
  var callbacks = new Map(), pending = new Map(), queued = [];
  var nextCallback = 1, nextCall = 1, ipc = null;
  new QWebChannel(transport, function (channel) {
    ipc = channel.objects.ipc;
    ipc.reply.connect(function (id, ok, payload) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) { call.reject(payload); return; }
      if (call.raw) { call.resolve(payload); return; }
      var value;
      try { value = JSON.parse(payload); } catch (e) { call.reject('the host sent an unreadable answer'); return; }
      call.resolve(value);
    });
    ipc.event.connect(function (handler, message) {
      var fn = callbacks.get(handler);
      if (!fn) return;
      try { fn(JSON.parse(message)); } catch (e) { console.error(e); }
    });
    var waiting = queued; queued = [];
    waiting.forEach(function (send) { send(ipc); });
  });
  function toBase64(body) {
    var bytes = body instanceof Uint8Array ? body : new Uint8Array(body);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  var api = {
    invoke: function (cmd, args, options) {
      return new Promise(function (resolve, reject) {
        var json, body = '', hasBody = false;
        try {
          // rawArgs: args is already the argument object's JSON text.
          json = options && options.rawArgs ? String(args)
               : JSON.stringify(args === undefined || args === null ? {} : args);
          if (options && options.body != null) { body = toBase64(options.body); hasBody = true; }
        } catch (e) { reject(String(e)); return; }
        var id = String(nextCall++);
        // raw: resolve with the result's JSON text, unparsed.
        pending.set(id, { resolve: resolve, reject: reject, raw: !!(options && options.raw) });
        var send = function (o) { o.invoke(id, String(cmd), json, hasBody, body); };
        if (ipc) send(ipc); else queued.push(send);
      });
    },
    transformCallback: function (fn) { var id = nextCallback++; callbacks.set(id, fn); return id; },
    unregisterCallback: function (id) { callbacks.delete(id); }
  };
  Object.defineProperty(window, '__QUARVEL_IPC__', { value: Object.freeze(api) });
})();
)JS";
    auto replace = [&script](const std::string& key, const std::string& value) {
        auto at = script.find(key);
        if (at != std::string::npos) script.replace(at, key.size(), value);
    };
    replace("@SCHEME@", scheme);
    replace("@PLATFORM@", report_windows_platform
                              ? "Object.defineProperty(Navigator.prototype, 'platform', { get: function () { return 'Win32'; }, configurable: true });"
                              : "");
    replace("@CHANNEL@", channel_source);
    return script;
}

}  // namespace quarvel::shell
