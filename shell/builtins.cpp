/*
 * Runs the shell's own commands for a page: window queries and actions, event listener
 * registration, file-system queries, a directory lookup, an open-file dialog and the program's
 * identity. run_builtin picks a branch by facility and name, then answers the shared Invocation by
 * resolve or reject. File-system queries run in a task given to app.spawn, and the dialog answers
 * from its finished signal, so those calls are answered after run_builtin returns. Exceptions
 * thrown while handling, including those from the JSON library, become rejections.
 */
#include "shell/builtins.h"

#include "shell/admission.h"
#include "shell/main_thread.h"
#include "shell/paths.h"
#include "shell/window.h"
#include "platform/result.h"

#include <QFileDialog>

#include <chrono>
#include <filesystem>

namespace quarvel::shell {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// A missing key and a non-string value, such as {"path": 3}, are rejected with the same message.
Result<std::string> text_arg(const ordered_json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return Error::reason(std::string("invalid args `") + key + "`: expected a string");
    return it->get<std::string>();
}

std::optional<std::int64_t> mtime_ms(const fs::path& path) {
    std::error_code ec;
    auto t = fs::last_write_time(path, ec);
    // A time that cannot be read gives no value, and stat then reports mtime as null.
    if (ec) return std::nullopt;
    // The file clock is converted to the system clock first, so the count is milliseconds since
    // the system clock's epoch.
    auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

Error io_error(const fs::path& path, const std::error_code& ec) {
    // The code and path are kept alongside the readable text.
    return Error::reason(path.string() + ": " + Error::os(ec.value()).text, ec, path);
}

// File-system queries: whether a path exists, a folder's entries, a stat.
Result<ordered_json> fs_query(std::string_view name, const ordered_json& args) {
    auto path_text = text_arg(args, "path");
    if (!path_text) return path_text.error();
    // The path check runs before any file-system access, so a refused path is never touched.
    if (auto checked = check_page_path(*path_text); !checked) return checked.error();
    const fs::path path = *path_text;
    std::error_code ec;
    // ec is not examined here, so a failed existence check answers false instead of rejecting.
    if (name == "exists") return ordered_json(fs::exists(path, ec));
    if (name == "read_dir") {
        ordered_json entries = ordered_json::array();
        fs::directory_iterator it(path, ec), end;
        if (ec) return io_error(path, ec);
        // increment(ec) sets ec instead of throwing, so ec is checked at each step. A failure
        // partway through the listing rejects the whole call rather than returning part of it.
        for (; it != end; it.increment(ec)) {
            if (ec) return io_error(path, ec);
            const auto& entry = *it;
            // e2 is not examined, so an entry whose type cannot be read shows false for that flag
            // instead of failing the listing.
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
    if (ec) return io_error(path, ec);
    // status follows links, while symlink_status above does not. Its ec is not examined, so a link
    // whose target cannot be read reports neither file nor directory.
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

// The page's numbers for the folders it may ask about.
constexpr int kLocalDataDirectory = 5;

// A per-user folder named by the page's number for it.
Result<ordered_json> resolve_directory(const ordered_json& args) {
    auto directory = args.find("directory");
    if (directory == args.end() || !directory->is_number_integer())
        return Error::reason("invalid args `directory` for command resolve_directory: expected an integer");
    // Only the local-data number is served. Any other integer, for example 3, is refused with its
    // JSON text in the message.
    if (directory->get<std::int64_t>() != kLocalDataDirectory)
        return Error::reason("unsupported directory " + directory->dump());
    return ordered_json(user_local_data_dir().string());
}

QString dialog_filter(const ordered_json& filters) {
    QStringList parts;
    // A value that is not an array gives an empty filter, which the dialog code then leaves unset.
    if (!filters.is_array()) return {};
    for (const auto& f : filters) {
        if (!f.is_object()) continue;
        QStringList patterns;
        // "*" stays a bare wildcard, and any other extension gets "*." in front. For example, name
        // "Images" with ["png","jpg"] gives "Images (*.png *.jpg)", and entries are joined with
        // Qt's ";;" separator. A missing name becomes "files".
        for (const auto& ext : f.value("extensions", ordered_json::array()))
            if (ext.is_string()) patterns << (ext.get<std::string>() == "*" ? QString("*") : "*." + QString::fromStdString(ext.get<std::string>()));
        parts << QString::fromStdString(f.value("name", std::string("files"))) + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

}  // namespace

int EventListeners::add(std::string event, int handler) {
    // Ids rise from 1 and clear does not reset them, so an id handed out before clear never
    // matches a listener added after it.
    const int id = next_id_++;
    listeners_[id] = Listener{std::move(event), handler};
    return id;
}

// An unknown id is ignored, so removing the same id twice still succeeds.
void EventListeners::remove(int id) { listeners_.erase(id); }

void EventListeners::clear() { listeners_.clear(); }

void run_builtin(Application& app, Window& window, EventListeners& listeners, const std::shared_ptr<Invocation>& call,
                 std::string_view facility, std::string_view name) {
    QUARVEL_ASSERT_MAIN_THREAD();
    const ordered_json& args = call->args();
    try {
        if (facility == "window") {
            // Without a string label the command acts on the calling page's own window. A string
            // label looks up that window in the application.
            Window* target = &window;
            if (auto it = args.find("label"); it != args.end() && it->is_string())
                target = app.window(it->get<std::string>());
            // A string label that names no window is rejected.
            if (!target) return call->reject("window not found");
            Result<void> done;
            if (name == "close") done = target->request_close();
            else if (name == "minimize") done = target->minimize();
            else if (name == "toggle_maximize" || name == "internal_toggle_maximize") done = target->toggle_maximize();
            else if (name == "start_dragging") done = target->start_dragging();
            else if (name == "is_maximized") return call->resolve(target->is_maximized());
            else if (name == "is_minimized") return call->resolve(target->is_minimized());
            else if (name == "is_visible") return call->resolve(target->is_visible());
            else if (name == "scale_factor") {
                auto scale = target->scale_factor();
                // Falls back to 1.0 when the window reports no scale.
                return call->resolve(scale ? *scale : 1.0);
            }
            else if (name == "title") return call->resolve(target->config().title);
            else if (name == "theme") return call->resolve(target->theme() == Theme::Dark ? "dark" : "light");
            else return call->reject("command window." + std::string(name) + " not found");
            // The action commands resolve null on success and reject with the window's error text
            // on failure.
            if (!done) return call->reject(done.error().text);
            return call->resolve(nullptr);
        }
        if (facility == "event") {
            if (name == "listen") {
                auto event = text_arg(args, "event");
                if (!event) return call->reject(event.error().text);
                auto handler = args.find("handler");
                if (handler == args.end() || !handler->is_number_integer())
                    return call->reject("invalid args `handler` for command listen: expected an integer");
                return call->resolve(listeners.add(std::move(event.value()), handler->get<int>()));
            }
            if (name == "unlisten") {
                auto id = args.find("eventId");
                if (id == args.end() || !id->is_number_integer())
                    return call->reject("invalid args `eventId` for command unlisten: expected an integer");
                listeners.remove(id->get<int>());
                return call->resolve(nullptr);
            }
            return call->reject("command event." + std::string(name) + " not found");
        }
        if (facility == "fs") {
            if (name != "exists" && name != "read_dir" && name != "stat")
                return call->reject("command fs." + std::string(name) + " not found");
            // call is held by shared pointer, so it stays alive until the task answers it. The
            // name is copied into a string because the string_view argument belongs to this call.
            app.spawn([call, cmd = std::string(name)] {
                try {
                    auto answer = fs_query(cmd, call->args());
                    if (answer) call->resolve(*answer);
                    else call->reject(answer.error().text);
                } catch (const std::exception& e) {
                    call->reject(e.what());
                }
            });
            return;
        }
        if (facility == "path" && name == "resolve_directory") {
            auto answer = resolve_directory(args);
            if (!answer) return call->reject(answer.error().text);
            return call->resolve(*answer);
        }
        if (facility == "dialog" && name == "open") {
            const ordered_json options = args.value("options", ordered_json::object());
            // The dialog is parented to the window and deletes itself on close. open() does not
            // block, so the call is answered later in the finished handler.
            auto* dialog = new QFileDialog(window.widget());
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowTitle(QString::fromStdString(options.value("title", std::string())));
            const bool directory = options.value("directory", false);
            const bool multiple = options.value("multiple", false);
            // directory takes precedence over multiple. For example, {directory: true, multiple:
            // true} picks one folder but still answers with a list, because multiple is true.
            dialog->setFileMode(directory ? QFileDialog::Directory
                                          : multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
            if (auto filter = dialog_filter(options.value("filters", ordered_json())); !filter.isEmpty())
                dialog->setNameFilter(filter);
            if (auto path = options.value("defaultPath", std::string()); !path.empty())
                dialog->setDirectory(QString::fromStdString(path));
            QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, call, multiple](int result) {
                // Cancel and an empty selection both resolve null rather than reject.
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
        // An app name other than these three falls through to the not-found rejection below.
        if (facility == "app") {
            const auto& id = app.context().identity;
            if (name == "version") return call->resolve(id.version);
            if (name == "name") return call->resolve(id.product_name);
            if (name == "identifier") return call->resolve(id.identifier);
        }
        // Reached by any facility or name not matched above, including path and dialog commands
        // other than the two handled.
        call->reject("command " + std::string(facility) + "." + std::string(name) + " not found");
    } catch (const std::exception& e) {
        call->reject(e.what());
    }
}

}  // namespace quarvel::shell
