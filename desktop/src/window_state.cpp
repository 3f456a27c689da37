#include "desktop/src/window_state.h"

#include "desktop/src/json_io.h"
#include "platform/atomic_file.h"
#include "shell/log.h"
#include "shell/paths.h"
#include "shell/window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <unistd.h>

namespace quarvel::desktop {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxNesting = 128;
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

std::shared_ptr<spdlog::logger> logger() { return shell::log::target("quarvel_desktop_lib::window_state"); }

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
std::string strip_exception_prefix(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

struct NestingTooDeep {};

// Follows the parse to note, per top-level section, whether some object in it
// repeats a key (the parser itself keeps the last value silently), and stops
// nesting deep enough to exhaust the stack of a later dump.
class ParseWatch {
public:
    bool on_event(nlohmann::json::parse_event_t event, const ordered_json& parsed) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start:
            case Event::array_start:
                if (levels_.size() >= kMaxNesting) throw NestingTooDeep{};
                levels_.emplace_back();
                break;
            case Event::object_end:
            case Event::array_end:
                if (!levels_.empty()) levels_.pop_back();
                break;
            case Event::key: {
                if (levels_.empty() || !parsed.is_string()) break;
                const std::string& key = parsed.get_ref<const std::string&>();
                const bool fresh = levels_.back().insert(key).second;
                if (levels_.size() == 1) {
                    section_ = key;
                    repeated_.erase(key);  // a repeated section replaces the earlier one whole
                } else if (!fresh) {
                    repeated_.insert(section_);
                }
                break;
            }
            case Event::value:
                break;
        }
        return true;
    }

    RepeatedKeys take_repeated() { return std::move(repeated_); }

private:
    std::vector<std::set<std::string>> levels_;  // the keys seen in each open object or array
    std::string section_;
    RepeatedKeys repeated_;
};

// The value of section.key, or nullptr when the section is missing or not an
// object, or the key is missing.
const ordered_json* find_key(const ordered_json& root, std::string_view section, std::string_view key) {
    auto s = root.find(section);
    if (s == root.end() || !s->is_object()) return nullptr;
    auto k = s->find(key);
    return k == s->end() ? nullptr : &*k;
}

// The file of a state with a path, read afresh.
std::optional<ordered_json> read_state_file(const LayoutState& state) {
    if (!state.path()) return std::nullopt;
    return read_layout_file(*state.path());
}

// One setter's write: the key under the write lock, the error as its text.
std::optional<std::string> write_key(LayoutState& state, std::string_view section, std::string_view key,
                                     const ordered_json& value, std::string_view error_format) {
    std::lock_guard guard(state.write_lock());
    if (auto error = update_layout_key(*state.path(), section, key, value))
        return fmt::format(fmt::runtime(error_format), *error);
    return std::nullopt;
}

std::optional<shell::Theme> forced_theme(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Dark: return shell::Theme::Dark;
        case ThemeChoice::Light: return shell::Theme::Light;
        case ThemeChoice::System: break;
    }
    return std::nullopt;
}

bool usable_scale(double scale) { return std::isfinite(scale) && scale > 0; }

bool believable_size(double value) { return std::isfinite(value) && value > 0 && value <= kMaxSavedWindowSize; }

}  // namespace

// ---- records ----

ordered_json encode_window_layout(const WindowLayout& layout) {
    ordered_json json = ordered_json::object();
    json["width"] = layout.width;
    json["height"] = layout.height;
    json["maximized"] = layout.maximized;
    return json;
}

std::optional<WindowLayout> decode_window_layout(const ordered_json& json) {
    WindowLayout layout;
    if (json.is_object()) {
        auto width = json.find("width");
        auto height = json.find("height");
        if (width == json.end() || height == json.end() || !width->is_number() || !height->is_number())
            return std::nullopt;
        layout.width = width->get<double>();
        layout.height = height->get<double>();
        if (auto maximized = json.find("maximized"); maximized != json.end()) {
            if (!maximized->is_boolean()) return std::nullopt;
            layout.maximized = maximized->get<bool>();
        }
        return layout;
    }
    if (json.is_array()) {
        if (json.size() < 2 || json.size() > 3 || !json[0].is_number() || !json[1].is_number())
            return std::nullopt;
        layout.width = json[0].get<double>();
        layout.height = json[1].get<double>();
        if (json.size() == 3) {
            if (!json[2].is_boolean()) return std::nullopt;
            layout.maximized = json[2].get<bool>();
        }
        return layout;
    }
    return std::nullopt;
}

std::string_view theme_choice_text(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::Dark: return "dark";
        case ThemeChoice::Light: return "light";
        case ThemeChoice::System: break;
    }
    return "system";
}

std::optional<ThemeChoice> decode_theme_choice(const ordered_json& json) {
    if (!json.is_string()) return std::nullopt;
    const auto& text = json.get_ref<const std::string&>();
    if (text == "system") return ThemeChoice::System;
    if (text == "dark") return ThemeChoice::Dark;
    if (text == "light") return ThemeChoice::Light;
    return std::nullopt;
}

ordered_json encode_detail_sections(const DetailSections& sections) {
    ordered_json json = ordered_json::object();
    json["whatToRun"] = sections.what_to_run;
    json["whenToRun"] = sections.when_to_run;
    json["howToRun"] = sections.how_to_run;
    return json;
}

double sidebar_width_rule(double width) {
    if (!std::isfinite(width)) return kDefaultSidebarWidth;
    return std::round(std::clamp(width, kMinSidebarWidth, kMaxSidebarWidth));
}

shell::Rgba appearance_background(bool dark) {
    return dark ? shell::Rgba{2, 11, 22, 255} : shell::Rgba{244, 247, 251, 255};
}

// ---- state ----

LayoutState::LayoutState(std::optional<fs::path> path, WindowLayout window)
    : path_(std::move(path)), window_(window) {}

std::variant<WindowLayout, std::string> LayoutState::window_layout() {
    std::lock_guard guard(window_lock_);
    if (poisoned_) return *poisoned_;
    return window_;
}

bool LayoutState::update_window_layout(const std::function<void(WindowLayout&)>& change) {
    std::lock_guard guard(window_lock_);
    if (poisoned_) return false;
    try {
        change(window_);
    } catch (...) {
        poisoned_ = kPoisoned;
        throw;
    }
    return true;
}

// ---- layout.json ----

ordered_json read_layout_file(const fs::path& path, RepeatedKeys* repeated) {
    auto bytes = read_file_bytes(path);
    if (auto* error = std::get_if<std::error_code>(&bytes)) {
        if (*error != std::errc::no_such_file_or_directory)
            logger()->warn("could not read {}: {}", path_text(path), io_error_text(*error));
        return ordered_json::object();
    }
    std::string_view text = std::get<std::string>(bytes);
    if (!is_valid_utf8(text)) {
        logger()->warn("could not read {}: {}", path_text(path), "stream did not contain valid UTF-8");
        return ordered_json::object();
    }
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    ParseWatch watch;
    ordered_json root;
    try {
        root = ordered_json::parse(text, [&watch](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
            return watch.on_event(event, parsed);
        });
    } catch (const nlohmann::json::exception& e) {
        logger()->warn("ignoring {}: {}", path_text(path), strip_exception_prefix(e.what()));
        return ordered_json::object();
    } catch (const NestingTooDeep&) {
        logger()->warn("ignoring {}: nesting deeper than {} levels", path_text(path), kMaxNesting);
        return ordered_json::object();
    }
    if (!root.is_object()) {
        logger()->warn("{} is not a json object — ignoring it", path_text(path));
        return ordered_json::object();
    }
    if (repeated) *repeated = watch.take_repeated();
    return root;
}

std::optional<std::string> write_layout_file(const fs::path& path, const ordered_json& root) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return io_error_text(ec);
    }
    std::string text;
    try {
        text = root.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return strip_exception_prefix(e.what());
    }

    // layout.json -> layout.{pid}.tmp: fixed per process, and every writer holds
    // the write lock, so a leftover of an earlier run is cleared first.
    fs::path temp = path.filename();
    temp.replace_extension(fmt::format("{}.tmp", ::getpid()));
    platform::AtomicWrite how;
    how.temp_name = temp.native();
    how.clear_leftover = true;
    if (auto written = platform::write_file_atomically(path, text, how); !written) {
        return io_error_text(written.error().code);
    }
    return std::nullopt;
}

std::optional<std::string> update_layout_key(const fs::path& path, std::string_view section, std::string_view key,
                                             const ordered_json& value) {
    ordered_json root = read_layout_file(path);
    auto it = root.find(section);
    if (it != root.end() && it->is_object()) {
        (*it)[std::string(key)] = value;
    } else {
        ordered_json fresh = ordered_json::object();
        fresh[std::string(key)] = value;
        root[std::string(section)] = std::move(fresh);
    }
    return write_layout_file(path, root);
}

// ---- getters and setters ----

ThemeChoice load_appearance_theme(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return ThemeChoice::System;
    const ordered_json* theme = find_key(*root, "appearance", "theme");
    return theme ? decode_theme_choice(*theme).value_or(ThemeChoice::System) : ThemeChoice::System;
}

Saved<ThemeChoice> save_appearance_theme(LayoutState& state, ThemeChoice choice) {
    if (!state.path()) return choice;
    if (auto error = write_key(state, "appearance", "theme", std::string(theme_choice_text(choice)),
                               "could not save the appearance: {}"))
        return *error;
    return choice;
}

DetailSections load_detail_sections(const LayoutState& state) {
    DetailSections sections;
    auto root = read_state_file(state);
    if (!root) return sections;
    const auto pick = [&](const char* key, bool& field) {
        const ordered_json* value = find_key(*root, "detail", key);
        if (value && value->is_boolean()) field = value->get<bool>();
    };
    pick("whatToRun", sections.what_to_run);
    pick("whenToRun", sections.when_to_run);
    pick("howToRun", sections.how_to_run);
    return sections;
}

Saved<bool> save_detail_section(LayoutState& state, std::string_view section, bool open) {
    if (section != "whatToRun" && section != "whenToRun" && section != "howToRun")
        return fmt::format("unknown detail section: {}", section);
    if (!state.path()) return open;
    if (auto error = write_key(state, "detail", section, open, "could not save the section state: {}")) return *error;
    return open;
}

double load_sidebar_width(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return kDefaultSidebarWidth;
    const ordered_json* width = find_key(*root, "sidebar", "width");
    if (!width || !width->is_number()) return kDefaultSidebarWidth;
    return sidebar_width_rule(width->get<double>());
}

Saved<double> save_sidebar_width(LayoutState& state, double width) {
    const double ruled = sidebar_width_rule(width);
    if (!state.path()) return ruled;
    if (auto error = write_key(state, "sidebar", "width", ruled, "could not save the sidebar width: {}")) return *error;
    return ruled;
}

bool load_sidebar_collapsed(const LayoutState& state) {
    auto root = read_state_file(state);
    if (!root) return false;
    const ordered_json* collapsed = find_key(*root, "sidebar", "collapsed");
    return collapsed && collapsed->is_boolean() && collapsed->get<bool>();
}

Saved<bool> save_sidebar_collapsed(LayoutState& state, bool collapsed) {
    if (!state.path()) return collapsed;
    if (auto error = write_key(state, "sidebar", "collapsed", collapsed, "could not save the sidebar state: {}"))
        return *error;
    return collapsed;
}

void save_window_layout(LayoutState& state) {
    if (!state.path()) return;
    WindowLayout layout;
    auto copy = state.window_layout();
    if (auto* poison = std::get_if<std::string>(&copy)) {
        logger()->error("layout state lock poisoned: {}", *poison);
        layout = WindowLayout{kMinWindowWidth, kMinWindowHeight, false};
    } else {
        layout = std::get<WindowLayout>(copy);
    }

    std::lock_guard guard(state.write_lock());
    ordered_json root = read_layout_file(*state.path());
    root["window"] = encode_window_layout(layout);
    if (auto error = write_layout_file(*state.path(), root))
        logger()->warn("could not save the window layout: {}", *error);
    else
        logger()->debug("saved window layout {}x{} maximized={}", layout.width, layout.height, layout.maximized);
}

// ---- the window ----

namespace {

class ShellLayoutWindow final : public LayoutWindow {
public:
    explicit ShellLayoutWindow(shell::Window& window) : window_(window) {}

    Query<double> scale_factor() override {
        if (auto error = main_thread_widget()) return *error;
        return window_.scale_factor();
    }
    Query<PhysicalSize> inner_size() override {
        if (auto error = main_thread_widget()) return *error;
        const QSize size = window_.inner_physical_size();
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, size.width())),
                            static_cast<std::uint32_t>(std::max(0, size.height()))};
    }
    Query<bool> is_minimized() override { return window_.is_minimized(); }
    Query<bool> is_maximized() override { return window_.is_maximized(); }
    WindowError set_inner_size(double logical_width, double logical_height) override {
        if (auto error = main_thread_widget()) return error;
        window_.set_inner_size(logical_width, logical_height);
        return std::nullopt;
    }
    WindowError center() override {
        if (auto error = main_thread_widget()) return error;
        window_.center();
        return std::nullopt;
    }
    WindowError maximize() override {
        window_.maximize();
        return std::nullopt;
    }
    WindowError set_theme(std::optional<shell::Theme> forced) override {
        window_.force_theme(forced);
        return std::nullopt;
    }
    Query<shell::Theme> theme() override { return window_.theme(); }
    WindowError set_background(shell::Rgba colour) override {
        window_.set_background(colour);
        return std::nullopt;
    }
    WindowError emit_event(const std::string& event, const ordered_json& payload) override {
        return window_.app().emit_event(event, payload);
    }

private:
    // Sizes are read and set on the main thread, synchronously.
    WindowError main_thread_widget() const {
        if (!window_.app().on_main_thread()) return std::string("the window can only be sized on the main thread");
        if (!window_.widget()) return std::string("the window is gone");
        return std::nullopt;
    }

    shell::Window& window_;
};

UserFolder user_folder(const shell::Application& app) {
    const std::string& identifier = app.context().identity.identifier;
    if (identifier.empty()) return std::string("the application has no identifier");
    try {
        return shell::app_config_dir(identifier);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

}  // namespace

std::unique_ptr<LayoutWindow> layout_window(shell::Window& window) {
    return std::make_unique<ShellLayoutWindow>(window);
}

std::shared_ptr<LayoutState> restore_layout(const UserFolder& folder, LayoutWindow* window) {
    std::optional<fs::path> path;
    if (auto* error = std::get_if<std::string>(&folder))
        logger()->warn("no per-user app data directory ({}) — layout memory is off", *error);
    else
        path = std::get<fs::path>(folder) / "layout.json";

    const WindowLayout floor{kMinWindowWidth, kMinWindowHeight, false};
    if (!window) {
        logger()->warn("no main window to restore a layout onto");
        return std::make_shared<LayoutState>(path, floor);
    }

    // Appearance: a saved dark or light is forced; else the background
    // follows the window's own theme, and the page asks for it.
    const ThemeChoice choice = load_appearance_theme(LayoutState(path, floor));
    if (choice != ThemeChoice::System) {
        apply_theme_choice(*window, choice);
    } else {
        auto theme = window->theme();
        const bool dark = !std::holds_alternative<shell::Theme>(theme) || std::get<shell::Theme>(theme) == shell::Theme::Dark;
        if (auto error = window->set_background(appearance_background(dark)))
            logger()->warn("could not paint the window background: {}", *error);
    }

    double scale = 1.0;
    if (auto got = window->scale_factor(); auto* value = std::get_if<double>(&got))
        if (usable_scale(*value)) scale = *value;
    WindowLayout current = floor;
    auto size = window->inner_size();
    if (auto* error = std::get_if<std::string>(&size)) {
        logger()->warn("could not read the window size: {}", *error);
    } else {
        current.width = std::get<PhysicalSize>(size).width / scale;
        current.height = std::get<PhysicalSize>(size).height / scale;
    }
    if (!path) return std::make_shared<LayoutState>(path, current);

    RepeatedKeys repeated;
    const ordered_json root = read_layout_file(*path, &repeated);
    std::optional<WindowLayout> saved;
    if (auto entry = root.find("window"); entry != root.end() && !repeated.contains("window"))
        saved = decode_window_layout(*entry);
    if (!saved || !believable_size(saved->width) || !believable_size(saved->height))
        return std::make_shared<LayoutState>(path, current);

    const WindowLayout restored{std::max(saved->width, kMinWindowWidth), std::max(saved->height, kMinWindowHeight),
                                saved->maximized};
    if (auto error = window->set_inner_size(restored.width, restored.height)) {
        logger()->warn("could not restore the window size: {}", *error);
        return std::make_shared<LayoutState>(path, current);
    }
    if (auto error = window->center()) logger()->warn("could not centre the window: {}", *error);
    if (restored.maximized)
        if (auto error = window->maximize()) logger()->warn("could not restore the maximised window: {}", *error);
    logger()->info("restored window layout {}x{} maximized={}", restored.width, restored.height, restored.maximized);
    return std::make_shared<LayoutState>(path, restored);
}

std::shared_ptr<LayoutState> restore_layout(shell::Application& app) {
    shell::Window* main = app.window("main");
    std::unique_ptr<LayoutWindow> window = main ? layout_window(*main) : nullptr;
    return restore_layout(user_folder(app), window.get());
}

void track_resize(LayoutWindow& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height) {
    if (auto minimized = window.is_minimized(); std::holds_alternative<bool>(minimized) && std::get<bool>(minimized))
        return;
    double scale = 1.0;
    if (auto got = window.scale_factor(); auto* value = std::get_if<double>(&got))
        if (usable_scale(*value)) scale = *value;
    bool maximized = false;
    if (auto got = window.is_maximized(); auto* value = std::get_if<bool>(&got)) maximized = *value;

    const double width = physical_width / scale;
    const double height = physical_height / scale;
    const bool updated = state.update_window_layout([&](WindowLayout& layout) {
        layout.maximized = maximized;
        if (!maximized && width >= kMinWindowWidth && height >= kMinWindowHeight) {
            layout.width = width;
            layout.height = height;
        }
    });
    if (!updated) logger()->error("layout state lock poisoned");
}

void track_resize(shell::Window& window, LayoutState& state, std::uint32_t physical_width,
                  std::uint32_t physical_height) {
    ShellLayoutWindow target(window);
    track_resize(target, state, physical_width, physical_height);
}

void apply_resolved_appearance(LayoutWindow& window, bool dark) {
    if (auto error = window.set_background(appearance_background(dark)))
        logger()->warn("could not paint the window background: {}", *error);
    if (auto error = window.emit_event("appearance-resolved", dark ? "dark" : "light"))
        logger()->warn("could not tell the page the appearance: {}", *error);
}

void apply_resolved_appearance(shell::Window& window, bool dark) {
    ShellLayoutWindow target(window);
    apply_resolved_appearance(target, dark);
}

void apply_theme_choice(LayoutWindow& window, ThemeChoice choice) {
    if (auto error = window.set_theme(forced_theme(choice)))
        logger()->warn("could not set the window theme: {}", *error);
    auto theme = window.theme();
    const bool dark = !std::holds_alternative<shell::Theme>(theme) || std::get<shell::Theme>(theme) == shell::Theme::Dark;
    apply_resolved_appearance(window, dark);
}

void apply_theme_choice(shell::Window& window, ThemeChoice choice) {
    ShellLayoutWindow target(window);
    apply_theme_choice(target, choice);
}

// ---- command bodies ----

namespace {

template <class T>
Outcome saved_outcome(Saved<T> saved, const std::function<ordered_json(const T&)>& encode) {
    if (auto* error = std::get_if<std::string>(&saved)) return Failure{std::move(*error)};
    return encode(std::get<T>(saved));
}

ordered_json theme_json(const ThemeChoice& choice) { return std::string(theme_choice_text(choice)); }
ordered_json bool_json(const bool& value) { return value; }
ordered_json number_json(const double& value) { return value; }

ThemeChoice theme_argument(const Args& args, const shell::Invocation& call) {
    const std::string text = args.text("theme");
    if (auto choice = decode_theme_choice(text)) return *choice;
    throw ArgumentError{"invalid args `theme` for command `" + call.command() + "`: unknown variant `" + text +
                        "`, expected one of `system`, `dark`, `light`"};
}

}  // namespace

Outcome sidebar_width(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return ordered_json(load_sidebar_width(*layout));
}

Outcome set_sidebar_width(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const double width = args.number("width");
    return saved_outcome<double>(save_sidebar_width(*layout, width), number_json);
}

Outcome sidebar_collapsed(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return ordered_json(load_sidebar_collapsed(*layout));
}

Outcome set_sidebar_collapsed(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const bool collapsed = args.boolean("collapsed");
    return saved_outcome<bool>(save_sidebar_collapsed(*layout, collapsed), bool_json);
}

Outcome detail_sections(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return encode_detail_sections(load_detail_sections(*layout));
}

Outcome set_detail_section(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");
    const std::string section = args.text("section");
    const bool open = args.boolean("open");
    return saved_outcome<bool>(save_detail_section(*layout, section, open), bool_json);
}

Outcome appearance_theme(shell::Invocation& call) {
    auto layout = Args(call).state<LayoutState>("layout");
    return theme_json(load_appearance_theme(*layout));
}

Outcome set_appearance_theme(shell::Invocation& call) {
    Args args(call);
    auto layout = args.state<LayoutState>("layout");  // the program's own app comes with it
    const ThemeChoice theme = theme_argument(args, call);
    if (shell::Window* window = call.app().window("main"))
        apply_theme_choice(*window, theme);
    else
        shell::log::target("quarvel_desktop_lib::commands")->warn("no main window to apply the appearance to");
    return saved_outcome<ThemeChoice>(save_appearance_theme(*layout, theme), theme_json);
}

Outcome resolved_appearance(shell::Invocation& call) {
    shell::Window* window = call.has_app() ? call.app().window("main") : nullptr;
    if (!window) return ordered_json("dark");
    return ordered_json(window->theme() == shell::Theme::Light ? "light" : "dark");
}

}  // namespace quarvel::desktop
