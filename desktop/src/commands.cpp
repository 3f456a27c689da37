#include "desktop/src/commands.h"

#include "desktop/src/app.h"
#include "desktop/src/json_io.h"
#include "desktop/src/tray.h"
#include "desktop/src/window_state.h"
#include "shell/log.h"

#include <cmath>
#include <limits>

namespace quarvel::desktop {

using nlohmann::ordered_json;

// ------------------------------------------------------------------ decoding

Args::Args(const shell::Invocation& call) : call_(call) {}

const ordered_json* Args::find(const char* key) const {
    const auto& args = call_.args();
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

void Args::refuse(const char* key, const char* expected) const {
    const auto& args = call_.args();
    if (args.find(key) == args.end())
        throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call_.command() +
                            "`: command " + call_.command() + " missing required key " + key};
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call_.command() +
                        "`: expected " + expected};
}

std::string Args::text(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_string()) refuse(key, "a string");
    return v->get<std::string>();
}

bool Args::boolean(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_boolean()) refuse(key, "a boolean");
    return v->get<bool>();
}

double Args::number(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_number()) refuse(key, "a number");
    return v->get<double>();
}

namespace {

// An integer value of a JSON number, also when written as a float such as 5.0.
std::optional<std::uint64_t> unsigned_of(const ordered_json& v, std::uint64_t max) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional<std::uint64_t>(n) : std::nullopt;
    }
    return std::nullopt;  // fractions and floats are refused
}

}  // namespace

std::uint32_t Args::u32(const char* key) const {
    const ordered_json* v = find(key);
    auto n = v ? unsigned_of(*v, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
    if (!n) refuse(key, "an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*n);
}

std::uint64_t Args::u64(const char* key) const {
    const ordered_json* v = find(key);
    auto n = v ? unsigned_of(*v, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
    if (!n) refuse(key, "an integer of 0 or more");
    return *n;
}

std::optional<std::uint64_t> Args::optional_u64(const char* key) const {
    if (!find(key)) return std::nullopt;
    return u64(key);
}

std::optional<std::string> Args::optional_text(const char* key) const {
    if (!find(key)) return std::nullopt;
    return text(key);
}

std::vector<std::string> Args::texts(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_array()) refuse(key, "a list of strings");
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) refuse(key, "a list of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

ordered_json Args::value(const char* key) const {
    const auto& args = call_.args();
    auto it = args.find(key);
    if (it == args.end()) refuse(key, "a JSON value");
    return *it;
}

std::optional<ordered_json> Args::optional_value(const char* key) const {
    const ordered_json* v = find(key);
    if (!v) return std::nullopt;
    return *v;
}

// -------------------------------------------------------------------- bodies

namespace {

auto logger() { return shell::log::target("quarvel_desktop_lib::commands"); }

// The longest prefix of at most max bytes that ends on a UTF-8 character boundary.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The text with every control character (C0, DEL, C1) and the Unicode line
// and paragraph separators written as an escape, so that one record stays one
// line: "\n", "\r", "\t", else "\u{hex}". Everything else is kept.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
        };
        if (byte == '\n') out += "\\n";
        else if (byte == '\r') out += "\\r";
        else if (byte == '\t') out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            out += fmt::format("\\u{{{:x}}}", next(1));
            i += 1;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += fmt::format("\\u{{{:x}}}", 0x2000 | (next(2) & 0x3F));
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

Outcome log_event(shell::Invocation& call) {
    Args args(call);
    const std::string level = args.text("level");
    const std::string message = args.text("message");
    const std::string line = "[ui] " + escape_controls(cut_utf8(message, 4096));
    auto log = logger();
    if (level == "error") log->error("{}", line);
    else if (level == "warn") log->warn("{}", line);
    else if (level == "debug") log->debug("{}", line);
    else log->info("{}", line);
    return ordered_json(nullptr);
}

Outcome hostname(shell::Invocation&) { return read_hostname(); }

Outcome launch_args(shell::Invocation& call) {
    auto launch = Args(call).state<LaunchArgs>("launch");
    ordered_json list = ordered_json::array();
    for (const auto& a : launch->argv) list.push_back(lossy_utf8(a));
    return list;
}

Outcome quarvel_data_root(shell::Invocation&) { return path_text(data_root()); }

Outcome read_quarvel_json(shell::Invocation& call) {
    const std::string path = Args(call).text("path");
    auto confined = confine(data_root(), path);
    if (!confined) return Failure{confined.error().text};
    auto result = read_json_file(*confined);
    if (auto* error = std::get_if<JsonFileError>(&result)) return Failure{error->text()};
    return std::get<ordered_json>(std::move(result));
}

Outcome write_quarvel_json(shell::Invocation& call) {
    Args args(call);
    const std::string path = args.text("path");
    ordered_json json = args.value("json");
    auto confined = confine(data_root(), path);
    if (!confined) return Failure{confined.error().text};
    auto result = write_json_file(*confined, json);
    if (auto* error = std::get_if<JsonFileError>(&result)) return Failure{error->text()};
    return ordered_json(std::get<WriteReport>(result));
}

Outcome granted(shell::Invocation&) { return ordered_json(nullptr); }
Outcome accessibility_setting(shell::Invocation&) { return Failure{"accessibility is a macos setting"}; }
Outcome screen_recording_setting(shell::Invocation&) { return Failure{"screen recording is a macos setting"}; }
Outcome clipboard_setting(shell::Invocation&) { return Failure{"clipboard sharing is a macos setting"}; }

}  // namespace

const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"log_event", log_event},
        {"hostname", hostname},
        {"launch_args", launch_args},
        {"quarvel_data_root", quarvel_data_root},
        {"read_quarvel_json", read_quarvel_json},
        {"write_quarvel_json", write_quarvel_json},
        {"accessibility_granted", granted},
        {"screen_recording_granted", granted},
        {"clipboard_sharing", granted},
        {"request_accessibility", accessibility_setting},
        {"open_screen_recording_settings", screen_recording_setting},
        {"request_clipboard_sharing", clipboard_setting},
        {"resolved_appearance", resolved_appearance},
        {"appearance_theme", appearance_theme},
        {"set_appearance_theme", set_appearance_theme},
        {"detail_sections", detail_sections},
        {"set_detail_section", set_detail_section},
        {"sidebar_width", sidebar_width},
        {"set_sidebar_width", set_sidebar_width},
        {"sidebar_collapsed", sidebar_collapsed},
        {"set_sidebar_collapsed", set_sidebar_collapsed},
    };
    return table;
}

void run_command(Body body, shell::Invocation& call) {
    try {
        Outcome outcome = body(call);
        if (auto* value = std::get_if<ordered_json>(&outcome)) call.resolve(*value);
        else call.reject(std::get<Failure>(outcome).message);
    } catch (const ArgumentError& e) {
        call.reject(e.message);
    } catch (const std::exception& e) {
        call.reject(std::string("command ") + call.command() + " failed: " + e.what());
    }
}

bool invoke_handler(std::shared_ptr<shell::Invocation> call) {
    const std::string& name = call->command();
    if (name.size() < 8 || name.size() > 30) return false;
    for (const Command& command : command_table()) {
        if (command.name.size() != name.size() || command.name != name) continue;
        shell::Application& app = call->app();
        app.spawn([call = std::move(call), body = command.body] { run_command(body, *call); });
        return true;
    }
    return false;
}

}  // namespace quarvel::desktop
