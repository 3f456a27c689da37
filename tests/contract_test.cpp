// The page, the host and the manifest agree on the command surface: every
// command the page wraps is one the host answers, with the argument names the
// host decodes; every built-in command the page calls is granted and built in.
#include "desktop/src/app.h"
#include "desktop/src/commands.h"
#include "core/openers.h"
#include "desktop/src/window_state.h"
#include "shell/application.h"
#include "tests/fakes/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace quarvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Names = std::set<std::string>;

const fs::path kSource = QUARVEL_SOURCE_DIR;

// Commands the page wraps for features the host does not have yet. A command
// leaves this list when the host gains it.
const Names kNotYetOnHost = {
    "service_restart",
};

// Host commands the page never calls (other programs may).
const Names kHostOnly = {"quarvel_data_root"};

// The shell's built-in commands, by facility.
const std::map<std::string, Names> kBuiltIn = {
    {"app", {"identifier", "name", "version"}},
    {"dialog", {"open"}},
    {"event", {"listen", "unlisten"}},
    {"fs", {"exists", "read_dir", "stat"}},
    {"path", {"resolve_directory"}},
    {"window",
     {"close", "internal_toggle_maximize", "is_maximized", "is_minimized", "is_visible", "minimize", "scale_factor",
      "start_dragging", "theme", "title", "toggle_maximize"}},
};

// What the manifest grants beyond the built-in commands: asking for it gets
// "not found" rather than "not allowed".
const std::map<std::string, Names> kGrantedNotBuiltIn = {
    {"app", {"bundle_type", "register_listener", "remove_listener", "shell_version", "supports_multiple_windows"}},
    {"event", {"emit", "emit_to"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_minimizable", "is_resizable", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scene_identifier"}},
};

// A value of the kind the host decodes, for every argument name the page sends.
const std::map<std::string, ordered_json> kSampleArgument = {
    {"path", "tmp/contract.json"}, {"json", ordered_json::object()},
    {"level", "debug"},            {"message", "contract"},
    {"width", 240},                {"collapsed", true},
    {"section", "whatToRun"},       {"open", true},
    {"theme", "dark"},
    {"allowElevation", false},      {"enabled", false},
    {"mode", "join"},              {"payload", nullptr},
    {"server", "prod"},            {"run", "join-0"},
    {"url", "https://docs.quarvel.example/contract"},
    {"room", 0},                   {"ids", ordered_json::array()},
    {"pid", 0},                    {"expectedExe", "player.exe"},
    {"gracefulTimeoutMs", nullptr}, {"flag", "--restart-prompt"},
    {"answerRefusals", true},
};

// Arguments that may be left out: an absent key means not given.
const Names kOptionalArgument = {"payload", "server", "gracefulTimeoutMs", "answerRefusals"};

// Commands that take either arguments or a binary body: without the argument
// the body refuses the call with its own text.
const std::map<std::string, std::string> kArgumentsOrBody = {
    {"stage_issue_screenshot", "expected a file path or image bytes"},
};

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The argument names of an object literal: "{ path, json: x, 'a': 1 }".
Names object_keys(const std::string& literal) {
    Names keys;
    std::string part;
    int depth = 0;
    const auto take = [&] {
        std::string key = trim(part.substr(0, part.find(':')));
        if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'')) key = key.substr(1, key.size() - 2);
        if (!key.empty()) keys.insert(key);
        part.clear();
    };
    for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
        const char c = literal[i];
        if (c == '{' || c == '[' || c == '(') ++depth;
        if (c == '}' || c == ']' || c == ')') --depth;
        if (c == ',' && depth == 0) take();
        else part += c;
    }
    take();
    return keys;
}

// Every command the page's host module calls, with the argument names it
// sends: from invoke("name", { keys }) and its variants (raw answer, JSON
// text arguments, binary body).
std::map<std::string, Names> page_commands() {
    const std::string text = testing::read_bytes(kSource / "web/src/lib/host.ts");
    const std::regex call(R"re(\binvoke(?:Raw|WithBody|WithJsonArgs)?\s*(?:<[^()"]*>)?\s*\(\s*"([a-z_]+)"\s*)re");
    std::map<std::string, Names> commands;
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
        Names& keys = commands[(*it)[1]];
        std::size_t at = static_cast<std::size_t>(it->position() + it->length());
        if (at >= text.size() || text[at] != ',') continue;
        at = text.find_first_not_of(" \t\r\n", at + 1);
        if (at == std::string::npos) continue;
        if (text[at] == '{') {
            int depth = 0;
            std::size_t end_at = at;
            for (; end_at < text.size(); ++end_at) {
                if (text[end_at] == '{') ++depth;
                if (text[end_at] == '}' && --depth == 0) break;
            }
            keys.merge(object_keys(text.substr(at, end_at - at + 1)));
        } else if (text[at] == '`') {
            const std::string json = text.substr(at + 1, text.find('`', at + 1) - at - 1);
            const std::regex key(R"re("(\w+)"\s*:)re");
            for (std::sregex_iterator k(json.begin(), json.end(), key), kend; k != kend; ++k) keys.insert((*k)[1]);
        }
        // Anything else is a binary body: no argument names.
    }
    return commands;
}

Names host_commands() {
    Names names;
    for (const Command& command : command_table()) names.insert(std::string(command.name));
    return names;
}

std::map<std::string, Names> granted() {
    const auto manifest = ordered_json::parse(testing::read_bytes(kSource / "desktop/manifest.json"));
    std::map<std::string, Names> grant;
    for (const auto& [facility, names] : manifest.at("capability").at("permissions").items())
        for (const auto& name : names) grant[facility].insert(name.get<std::string>());
    return grant;
}

// The join dialog offers only a link the host opens: both follow one table.
TEST(WebLinkContract, TheHostOpensExactlyTheLinksThePageOffers) {
    const auto cases = ordered_json::parse(testing::read_bytes(kSource / "web/src/models/webLink.cases.json"));
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto text = c.at("text").get<std::string>();
        const auto link = c.at("link").get<std::string>();
        SCOPED_TRACE(text);
        const auto checked = core::check_web_link(text);
        EXPECT_EQ(checked.ok(), !link.empty());
        if (checked) {
            EXPECT_EQ(*checked, link);
        }
    }
}

TEST(CommandContract, ThePageWrapsExactlyTheHostsCommandsAndTheOnesNotYetBuilt) {
    const auto page = page_commands();
    ASSERT_FALSE(page.empty()) << "no command calls found in web/src/lib/host.ts";
    Names page_names;
    for (const auto& [name, keys] : page) page_names.insert(name);

    Names expected = host_commands();
    for (const auto& name : kHostOnly) {
        EXPECT_TRUE(expected.contains(name)) << name << " is no longer on the host: take it off the host-only list";
        expected.erase(name);
    }
    for (const auto& name : kNotYetOnHost) {
        EXPECT_FALSE(expected.contains(name)) << name << " is on the host now: take it off the not-yet list";
        expected.insert(name);
    }
    EXPECT_EQ(page_names, expected);
}

// The host's program commands run against a data root and a layout file of
// their own, with the states the running program registers.
class HostDecoding : public ::testing::Test {
protected:
    HostDecoding() {
        ::setenv("QUARVEL_DATA_ROOT", (dir_.path() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        ::setenv("QUARVEL_SERVICE_MANAGER", ("sim:" + (dir_.path() / "manager.json").string()).c_str(), 1);
        ::setenv("QUARVEL_OPENER", "true", 1);  // opens nothing
        fs::create_directories(dir_.path() / "data" / "tmp");
        shell::AppContext context;
        context.identity.identifier = "app.quarvel.desktop";
        app_ = std::make_unique<shell::Application>(std::move(context), shell::Handlers{}, shell::Options{}, nullptr);
        app_->states().manage(std::make_shared<LayoutState>(dir_.path() / "layout.json", WindowLayout{}));
        app_->states().manage(std::make_shared<LaunchArgs>());
    }
    ~HostDecoding() override {
        ::unsetenv("QUARVEL_DATA_ROOT");
        ::unsetenv("QUARVEL_SERVICE_MANAGER");
        ::unsetenv("QUARVEL_OPENER");
    }

    // The answer's text when the call is refused, else "".
    std::string refusal(const Command& command, ordered_json args) {
        std::string refused;
        shell::Invocation call(app_.get(), nullptr, std::string(command.name), std::move(args), std::nullopt,
                               [&](bool ok, std::string payload) { refused = ok ? "" : payload; });
        run_command(command.body, call);
        return refused;
    }

    testing::TempDir dir_{"quarvel-contract"};
    std::unique_ptr<shell::Application> app_;
};

TEST_F(HostDecoding, TheHostDecodesExactlyTheArgumentNamesThePageSends) {
    const auto page = page_commands();
    for (const Command& command : command_table()) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        const auto wrapped = page.find(name);
        if (wrapped == page.end()) continue;  // the page's wrappers are checked above

        ordered_json args = ordered_json::object();
        bool sampled = true;
        for (const auto& key : wrapped->second) {
            if (kSampleArgument.contains(key)) {
                args[key] = kSampleArgument.at(key);
            } else {
                ADD_FAILURE() << "no sample value for the argument " << key;
                sampled = false;
            }
        }
        if (!sampled) continue;
        // All that the page sends: nothing further is missing.
        EXPECT_THAT(refusal(command, args), ::testing::Not(::testing::HasSubstr("invalid args")));
        // Each name the page sends is one the host needs.
        for (const auto& key : wrapped->second) {
            ordered_json without = args;
            without.erase(key);
            if (kArgumentsOrBody.contains(name))
                EXPECT_EQ(refusal(command, without), kArgumentsOrBody.at(name)) << key;
            else if (kOptionalArgument.contains(key))
                EXPECT_THAT(refusal(command, without), ::testing::Not(::testing::HasSubstr("invalid args"))) << key;
            else
                EXPECT_THAT(refusal(command, without), ::testing::HasSubstr("missing required key " + key)) << key;
        }
    }
}

TEST_F(HostDecoding, ATakenLaunchFlagIsLeftOutOfLaterLaunchArguments) {
    app_->states().get<LaunchArgs>()->argv = {"/opt/quarvel", "--restart-prompt", "--pair", "--restart-prompt=1"};
    const auto answer = [&](const std::string& name, ordered_json args) {
        std::string answered;
        shell::Invocation call(app_.get(), nullptr, name, std::move(args), std::nullopt,
                               [&](bool, std::string payload) { answered = std::move(payload); });
        for (const Command& command : command_table())
            if (command.name == name) run_command(command.body, call);
        return answered;
    };
    EXPECT_EQ(answer("launch_args", ordered_json::object()),
              R"(["/opt/quarvel","--restart-prompt","--pair","--restart-prompt=1"])");
    EXPECT_EQ(answer("take_launch_flag", {{"flag", "--restart-prompt"}}), "null");
    EXPECT_EQ(answer("launch_args", ordered_json::object()), R"(["/opt/quarvel","--pair","--restart-prompt=1"])");
}

TEST(CommandContract, EveryBuiltInIsGrantedAndEveryGrantIsAccountedFor) {
    const auto grant = granted();
    std::map<std::string, Names> expected = kBuiltIn;
    for (const auto& [facility, names] : kGrantedNotBuiltIn) {
        for (const auto& name : names) {
            EXPECT_FALSE(kBuiltIn.contains(facility) && kBuiltIn.at(facility).contains(name))
                << facility << "|" << name << " is built in now: take it off the not-built-in list";
            expected[facility].insert(name);
        }
    }
    EXPECT_EQ(grant, expected);
}

TEST(CommandContract, EveryBuiltInThePageCallsIsGrantedAndBuiltIn) {
    const auto grant = granted();
    const std::regex plugin(R"re("plugin:([a-z_]+)\|([a-z_]+)")re");
    int seen = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "web/src")) {
        const std::string file = entry.path().filename().string();
        if (!entry.is_regular_file() || file.find(".test.") != std::string::npos) continue;
        if (!file.ends_with(".ts") && !file.ends_with(".tsx")) continue;
        const std::string text = testing::read_bytes(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), plugin), end; it != end; ++it, ++seen) {
            const std::string facility = (*it)[1], name = (*it)[2];
            SCOPED_TRACE(entry.path().string() + ": " + facility + "|" + name);
            EXPECT_TRUE(grant.contains(facility) && grant.at(facility).contains(name)) << "not granted";
            EXPECT_TRUE(kBuiltIn.contains(facility) && kBuiltIn.at(facility).contains(name)) << "not built in";
        }
    }
    EXPECT_GT(seen, 0) << "no built-in calls found under web/src";
}

}  // namespace
}  // namespace quarvel::desktop
