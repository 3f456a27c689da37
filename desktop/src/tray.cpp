#include "desktop/src/tray.h"

#include "desktop/src/json_io.h"
#include "desktop/src/pid_file.h"
#include "shell/application.h"
#include "shell/log.h"
#include "shell/window.h"

namespace quarvel::desktop {
namespace {

auto logger() { return shell::log::target("quarvel_desktop_lib::tray"); }

}  // namespace

void show_main_window(shell::Application& app) {
    shell::Window* window = app.window("main");
    if (!window) {
        logger()->warn("no main window to show");
        return;
    }
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    auto written = write_pid_file(data_root(), "tmp/gui.pid");
    if (auto* path = std::get_if<std::filesystem::path>(&written))
        logger()->info("wrote {}", path_text(*path));
    else
        logger()->warn("could not write the gui pid file: {}", io_error_text(std::get<std::error_code>(written)));
}

void hide_main_window(shell::Application& app) {
    if (shell::Window* window = app.window("main")) (void)window->hide();
    remove_pid_file(data_root(), "tmp/gui.pid");
}

void remove_pid_files() {
    const auto root = data_root();
    remove_pid_file(root, "tmp/gui.pid");
    remove_pid_file(root, "tmp/tray.pid");
}

std::string read_hostname(const EnvReader& env, const std::function<platform::HostNameResult()>& system) {
    // The name without surrounding blanks; empty when it is not usable text.
    const auto usable = [](const std::string& name) {
        return is_valid_utf8(name) ? std::string(trim_unicode_whitespace(name)) : std::string();
    };
    if (auto name = env("COMPUTERNAME")) {
        if (std::string trimmed = usable(*name); !trimmed.empty()) return trimmed;
    }
    if (system) {
        auto name = system();
        if (auto* text = std::get_if<std::string>(&name)) {
            if (std::string trimmed = usable(*text); !trimmed.empty()) return trimmed;
        }
    }
    return "unknown";
}

}  // namespace quarvel::desktop
