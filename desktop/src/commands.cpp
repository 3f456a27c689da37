/*
 * Maps command names sent by the page to handler bodies and runs each one as a task on the shell.
 * invoke_handler looks the name up in command_table and moves the shared call into a task.
 * Commands flagged waits go to spawn_waiting and the rest to spawn. The task calls run_command,
 * which resolves the call with a body's JSON or rejects it with the error text, and also turns a
 * thrown ArgumentError or std::exception into a rejection. Bodies decode their arguments with
 * Args, which reads the call's JSON args by key and reaches registered states such as LaunchArgs
 * and AgentRuns by type.
 */
#include "desktop/src/commands.h"

#include "desktop/src/agent_cli.h"
#include "desktop/src/app.h"
#include "desktop/src/feedback.h"
#include "core/files.h"
#include "desktop/src/host_name.h"
#include "core/json_io.h"
#include "core/openers.h"
#include "desktop/src/page_log.h"
#include "desktop/src/service_ctl.h"
#include "desktop/src/startup_link.h"
#include "desktop/src/terminate.h"
#include "core/text.h"
#include "desktop/src/tray.h"
#include "desktop/src/viewer_launch.h"
#include "desktop/src/window_state.h"
#include "shell/admission.h"

#include <cmath>
#include <limits>

namespace quarvel::desktop {

using nlohmann::ordered_json;

// ------------------------------------------------------------------ decoding

Args::Args(const shell::Invocation& call) : call_(call) {}

// A key that is present with a JSON null counts as absent here, so every typed getter and every
// optional_ getter treats null like a missing key.
const ordered_json* Args::find(const char* key) const {
    const auto& args = call_.args();
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

// Two messages, chosen by whether the key exists at all. An absent key gives "missing required
// key". A key that is present but null or of the wrong kind gives "expected ...". For example,
// {"flag":null} sent to take_launch_flag is rejected with "invalid args `flag` for command
// `take_launch_flag`: expected a string".
void Args::refuse(const char* key, const char* expected) const {
    const auto& args = call_.args();
    if (args.find(key) == args.end())
        throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call_.command() +
                            "`: command " + call_.command() + " missing required key " + key};
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call_.command() +
                        "`: expected " + expected};
}

// Only a JSON string passes; numbers and booleans are not turned into text.
std::string Args::text(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_string()) refuse(key, "a string");
    return v->get<std::string>();
}

// The whole value must pass shell::check_page_path, and its error text becomes the reason after
// the key and command names.
std::string Args::path(const char* key) const {
    std::string value = text(key);
    if (auto checked = shell::check_page_path(value); !checked) refuse_value(key, checked.error().text);
    return value;
}

// The message carries the checker's own reason rather than an "expected" kind, which is why it is
// separate from refuse.
void Args::refuse_value(const char* key, const std::string& why) const {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + call_.command() + "`: " + why};
}

// Only true or false pass; 0, 1 and "true" are refused.
bool Args::boolean(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_boolean()) refuse(key, "a boolean");
    return v->get<bool>();
}

// Absent or null gives nullopt, but a present value of the wrong kind still throws through
// boolean.
std::optional<bool> Args::optional_boolean(const char* key) const {
    if (!find(key)) return std::nullopt;
    return boolean(key);
}

// Any JSON number passes, integers included, and it is read as a double.
double Args::number(const char* key) const {
    const ordered_json* v = find(key);
    if (!v || !v->is_number()) refuse(key, "a number");
    return v->get<double>();
}

namespace {

// An integer value of a JSON number, also when written as a float such as 5.0.
std::optional<std::uint64_t> unsigned_of(const ordered_json& v, std::uint64_t max) {
    // Non-negative integers parsed as unsigned are checked against max directly; for u32,
    // 4294967295 passes and 4294967296 gives nullopt.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    // Signed integers reach here when they were written with a minus sign, so -1 is refused. The
    // cast only runs after n >= 0 has been checked.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional<std::uint64_t>(n) : std::nullopt;
    }
    return std::nullopt;  // fractions and floats are refused
}

}  // namespace

std::uint32_t Args::u32(const char* key) const {
    const ordered_json* v = find(key);
    // A missing or null key and an out-of-range value all end in the same "from 0 to 4294967295"
    // refusal.
    auto n = v ? unsigned_of(*v, std::numeric_limits<std::uint32_t>::max()) : std::nullopt;
    if (!n) refuse(key, "an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*n);
}

std::uint64_t Args::u64(const char* key) const {
    const ordered_json* v = find(key);
    // With max as the bound the range check cannot fail, so only negatives, fractions and
    // non-numbers are refused.
    auto n = v ? unsigned_of(*v, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
    if (!n) refuse(key, "an integer of 0 or more");
    return *n;
}

// Like the other optional getters: absent or null gives nullopt, and a present bad value throws.
std::optional<std::uint64_t> Args::optional_u64(const char* key) const {
    if (!find(key)) return std::nullopt;
    return u64(key);
}

std::optional<std::string> Args::optional_text(const char* key) const {
    if (!find(key)) return std::nullopt;
    return text(key);
}

// An empty array gives an empty vector. One non-string item refuses the whole list, for example
// ["a", 3].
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

// Every item is decoded first and then checked in order; the first one that fails check_page_path
// throws.
std::vector<std::string> Args::paths(const char* key) const {
    std::vector<std::string> out = texts(key);
    for (const auto& item : out)
        if (auto checked = shell::check_page_path(item); !checked) refuse_value(key, checked.error().text);
    return out;
}

// Unlike find, this returns a present JSON null as it is; only a key missing from the args is
// refused.
const ordered_json& Args::value(const char* key) const {
    const auto& args = call_.args();
    auto it = args.find(key);
    if (it == args.end()) refuse(key, "a JSON value");
    return *it;
}

// Copies the value out, so the result outlives the call's args.
std::optional<ordered_json> Args::optional_value(const char* key) const {
    const ordered_json* v = find(key);
    if (!v) return std::nullopt;
    return *v;
}

// -------------------------------------------------------------------- bodies

namespace {

Outcome launch_args(shell::Invocation& call) {
    // The mutex on the shared LaunchArgs state is also taken by take_launch_flag, so listing never
    // sees a half-inserted flag.
    auto launch = Args(call).state<LaunchArgs>("launch");
    std::lock_guard lock(launch->mutex);
    ordered_json list = ordered_json::array();
    for (const auto& a : launch->argv)
        if (!launch->taken.contains(a)) list.push_back(core::lossy_utf8(a));
    return list;
}

Outcome take_launch_flag(shell::Invocation& call) {
    Args args(call);
    const std::string flag = args.text("flag");
    auto launch = args.state<LaunchArgs>("launch");
    std::lock_guard lock(launch->mutex);
    // Only argument texts equal to flag are hidden from later launch_args calls; argv itself is
    // not changed.
    launch->taken.insert(flag);
    return ordered_json(nullptr);
}

// Answers of the settings that only another system has.
Outcome granted(shell::Invocation&) { return ordered_json(nullptr); }
// These fail with a fixed text, while the "granted" queries answer null.
Outcome accessibility_setting(shell::Invocation&) { return Failure{"accessibility is a macos setting"}; }
Outcome screen_recording_setting(shell::Invocation&) { return Failure{"screen recording is a macos setting"}; }
Outcome clipboard_setting(shell::Invocation&) { return Failure{"clipboard sharing is a macos setting"}; }

Outcome log_event(shell::Invocation& call) {
    Args args(call);
    // Both keys are decoded before anything is logged, so a bad call logs nothing.
    const std::string level = args.text("level");  // decoded first: its error is the one the page sees
    const std::string message = args.text("message");
    log_page_event(level, message);
    return ordered_json(nullptr);
}

Outcome hostname(shell::Invocation&) { return ordered_json(read_hostname()); }

Outcome quarvel_data_root(shell::Invocation&) { return ordered_json(core::path_text(core::data_root())); }

Outcome read_quarvel_json(shell::Invocation& call) {
    return core::read_quarvel_json(core::data_root(), Args(call).path("path"));
}

Outcome write_quarvel_json(shell::Invocation& call) {
    Args args(call);
    const std::string path = args.path("path");
    // A present null is accepted here and written as the value null.
    const ordered_json& json = args.value("json");  // not copied: it may be large
    auto report = core::write_quarvel_json(core::data_root(), path, json);
    if (!report) return report.error();
    return ordered_json(*report);
}

// The runtime_error reaches run_command, which rejects the call as "command <name> failed: no
// service manager".
std::unique_ptr<platform::ServiceManager> service_manager() {
    auto manager = platform::service_manager_from_environment();
    if (!manager) throw std::runtime_error("no service manager");
    return manager;
}

Outcome service_status(shell::Invocation&) {
    // The status query is given a path under the data root's tmp folder as its file to work with.
    auto status = service_ctl::query_service(*service_manager(), core::data_root() / "tmp" / "service_status.json");
    if (!status) return status.error();
    return service_ctl::to_json(*status);
}

Outcome service_start(shell::Invocation& call) {
    const bool allow_elevation = Args(call).boolean("allowElevation");
    auto action = service_ctl::start_service(*service_manager(), allow_elevation);
    if (!action) return action.error();
    return service_ctl::to_json(*action);
}

Outcome service_stop(shell::Invocation&) {
    auto action = service_ctl::stop_service(*service_manager());
    if (!action) return action.error();
    return service_ctl::to_json(*action);
}

Outcome startup_link_enabled(shell::Invocation&) { return ordered_json(shortcut_enabled()); }

Outcome set_startup_link(shell::Invocation& call) {
    const bool enabled = Args(call).boolean("enabled");
    if (enabled) {
        // Creating or removing the shortcut fails fast with its error; in that case the tray is
        // not asked to refresh.
        if (auto created = create_shortcut(); !created) return created.error();
    } else if (auto removed = remove_shortcut(); !removed) {
        return removed.error();
    }
    // Without an app, or without a registered TrayState, the change still happens and only the
    // tray refresh is skipped.
    if (call.has_app())
        if (auto tray = call.app().states().get<TrayState>()) tray->refresh_now->store(true);
    // The answer is read back from the system after the change, not echoed from enabled.
    return ordered_json(shortcut_enabled());
}

Outcome kelpo_viewer_installed(shell::Invocation&) { return ordered_json(viewer_installed()); }

Outcome open_kelpo_viewer(shell::Invocation& call) {
    // The viewer is launched on the app's threads, so a call without an app is refused before
    // anything starts.
    if (!call.has_app()) return Error::reason("no program to start quarvel kelpo from");
    if (auto launched = launch_viewer(*call.app().threads()); !launched) return launched.error();
    return ordered_json(nullptr);
}

platform::Opener& opener_of(shell::Invocation& call) {
    // Falls back to the system opener when the call has no app.
    return call.has_app() ? call.app().opener() : platform::system_opener();
}

Outcome open_quarvel_path(shell::Invocation& call) {
    const std::string path = Args(call).path("path");
    // The path is taken relative to the data root; open_data_path decides whether it can be
    // opened.
    if (auto opened = core::open_data_path(opener_of(call), core::data_root(), path); !opened) return opened.error();
    return ordered_json(nullptr);
}

Outcome open_external_url(shell::Invocation& call) {
    const std::string url = Args(call).text("url");
    // The url is only checked to be a string here; open_web_link accepts or refuses it.
    if (auto opened = core::open_web_link(opener_of(call), url); !opened) return opened.error();
    return ordered_json(nullptr);
}

Outcome agent_cli_start(shell::Invocation& call) {
    Args args(call);
    const std::string mode = args.text("mode");
    const auto payload = args.optional_value("payload");
    const auto server = args.optional_text("server");
    // The "AgentRuns" text is only used in the error message; Args::state finds the state by its
    // type.
    auto run = start_agent_run(args.state<AgentRuns>("AgentRuns"), mode, payload, server);
    if (!run) return run.error();
    return ordered_json(*run);
}

Outcome agent_cli_cancel(shell::Invocation& call) {
    Args args(call);
    const std::string run = args.text("run");
    auto cancelled = cancel_agent_run(*args.state<AgentRuns>("AgentRuns"), run);
    if (!cancelled) return cancelled.error();
    return ordered_json(*cancelled);
}

Outcome stage_issue_screenshot(shell::Invocation& call) {
    // Screenshots, videos and discards all work inside the attachments folder confined under the
    // data root, and fail before decoding anything else when it cannot be confined.
    auto folder = core::confine(core::data_root(), kAttachmentsFolder);
    if (!folder) return folder.error();
    Result<StagedScreenshot> staged = Failure{"expected a file path or image bytes"};
    // Raw body bytes take precedence over any path argument. A path key that is absent or not a
    // string leaves the initial "expected a file path or image bytes" failure in place instead of
    // throwing ArgumentError.
    if (call.body()) {
        staged = stage_screenshot_bytes(*folder, *call.body());
    } else if (auto path = call.args().find("path"); path != call.args().end() && path->is_string()) {
        staged = stage_screenshot_file(*folder, Args(call).path("path"));
    }
    if (!staged) return staged.error();
    return ordered_json(*staged);
}

Outcome stage_issue_video(shell::Invocation& call) {
    Args args(call);
    const std::string path = args.path("path");
    // room is the space the page still allows for attachments; stage_video caps the copy at the
    // smaller of it and the overall limit.
    const std::uint64_t room = args.u64("room");
    auto folder = core::confine(core::data_root(), kAttachmentsFolder);
    if (!folder) return folder.error();
    auto staged = stage_video(*folder, path, room);
    if (!staged) return staged.error();
    return ordered_json(*staged);
}

Outcome discard_issue_screenshots(shell::Invocation& call) {
    // The ids are first checked as page paths; discard_attachments then refuses any that do not
    // have the staged id form.
    const std::vector<std::string> ids = Args(call).paths("ids");
    auto folder = core::confine(core::data_root(), kAttachmentsFolder);
    if (!folder) return folder.error();
    auto removed = discard_attachments(*folder, ids);
    if (!removed) return removed.error();
    return ordered_json(*removed);
}

// Process termination.
Outcome terminate_pid(shell::Invocation& call) {
    Args args(call);
    // pid must fit in 32 bits, and expectedExe must pass the page path check, before any window or
    // process lookup happens.
    const std::uint32_t pid = args.u32("pid");
    const std::string expected = args.path("expectedExe");
    const std::uint64_t grace_ms = args.optional_u64("gracefulTimeoutMs").value_or(kDefaultGraceMs);
    auto windows = platform::desktop_top_windows();
    TerminateContext context{platform::system_process_table(), *windows};
    // A caller that asks for it gets a refusal as an answer with its stable name.
    const bool answer_refusals = args.optional_boolean("answerRefusals").value_or(false);
    // A refusal is answered as a value only when the caller set answerRefusals and the error code
    // has a refusal name. Otherwise the call is rejected with the error text.
    auto outcome = terminate_process(context, pid, expected, grace_ms);
    if (!outcome) {
        const std::string_view refusal = refusal_name(outcome.error().code);
        if (!answer_refusals || refusal.empty()) return outcome.error();
        // The answer has the shape {"method":"refused","refusal":<name>,"error":<text>}.
        ordered_json refused;
        refused["method"] = "refused";
        refused["refusal"] = refusal;
        refused["error"] = outcome.error().text;
        return refused;
    }
    return to_json(*outcome);
}

}  // namespace

const std::vector<Command>& command_table() {
    // Built once on first use. Names are matched in order and the first equal entry wins; the
    // entries marked true are the ones that go to spawn_waiting.
    static const std::vector<Command> table = {
        {"log_event", log_event},
        {"hostname", hostname},
        {"launch_args", launch_args},
        {"take_launch_flag", take_launch_flag},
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
        {"service_status", service_status, true},
        {"service_start", service_start, true},
        {"service_stop", service_stop, true},
        {"startup_link_enabled", startup_link_enabled},
        {"set_startup_link", set_startup_link},
        {"kelpo_viewer_installed", kelpo_viewer_installed},
        {"open_kelpo_viewer", open_kelpo_viewer},
        {"open_quarvel_path", open_quarvel_path},
        {"open_external_url", open_external_url},
        {"agent_cli_start", agent_cli_start},
        {"agent_cli_cancel", agent_cli_cancel},
        {"stage_issue_screenshot", stage_issue_screenshot},
        {"stage_issue_video", stage_issue_video},
        {"discard_issue_screenshots", discard_issue_screenshots},
        {"terminate_pid", terminate_pid, true},
    };
    return table;
}

void run_command(Body body, shell::Invocation& call) {
    // Both a returned failure and a thrown error end as a rejection, so the page always gets an
    // answer for exceptions of these kinds.
    try {
        Outcome outcome = body(call);
        if (outcome) call.resolve(*outcome);
        else call.reject(outcome.error().text);
    } catch (const ArgumentError& e) {
        // An ArgumentError already names the key and the command, so its text is sent as it is.
        call.reject(e.message);
    } catch (const std::exception& e) {
        // Other exceptions are wrapped with the command name, as in "command service_status
        // failed: no service manager".
        call.reject(std::string("command ") + call.command() + " failed: " + e.what());
    }
}

bool invoke_handler(std::shared_ptr<shell::Invocation> call) {
    // The lookup is a linear scan of the table for each call.
    const std::string& name = call->command();
    for (const Command& command : command_table()) {
        if (command.name != name) continue;
        // The app reference is taken before the lambda captures call by move, because call is
        // empty afterwards.
        shell::Application& app = call->app();
        auto task = [call = std::move(call), body = command.body] { run_command(body, *call); };
        if (command.waits) app.spawn_waiting(std::move(task));
        else app.spawn(std::move(task));
        return true;
    }
    // False tells the shell that the name is not one of these commands.
    return false;
}

}  // namespace quarvel::desktop
