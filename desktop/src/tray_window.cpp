// The main-window helpers: show and hide the console window and keep
// tmp/gui.pid and tmp/tray.pid in step with it and with the program.
#include "desktop/src/tray.h"

#include "core/files.h"
#include "desktop/src/pid_file.h"
#include "desktop/src/tray_parts.h"
#include "shell/application.h"
#include "shell/window.h"

namespace quarvel::desktop {

using tray_parts::logger;

void show_main_window(shell::Application& app) {
    auto shown = app.run_on_main_and_wait([&app] {
        // Once the program is ending nothing is shown: the window would go again
        // at once, and a show run by the exit's clean-up would leave tmp/gui.pid behind.
        if (app.ending()) return;
        shell::Window* window = app.window("main");
        if (!window) {
            logger()->warn("no main window to show");
            return;
        }
        // Every show comes here: a console sent away from its page (another
        // address, or the engine's error page) is given its page again.
        if (!window->on_own_page()) {
            logger()->warn("the console window was not on its page: loading it again");
            window->load();
        }
        (void)window->unminimize();
        (void)window->show();
        (void)window->set_focus();
        auto written = write_pid_file(core::data_root(), "tmp/gui.pid");
        if (written)
            logger()->info("wrote {}", core::path_text(*written));
        else
            logger()->warn("could not write the gui pid file: {}", written.error().text);
    });
    (void)shown;  // the program is ending: nothing to show
}

void hide_main_window(shell::Application& app) {
    auto hidden = app.run_on_main_and_wait([&app] {
        if (shell::Window* window = app.window("main")) (void)window->hide();
        remove_pid_file(core::data_root(), "tmp/gui.pid");
    });
    if (!hidden) remove_pid_file(core::data_root(), "tmp/gui.pid");
}

void remove_pid_files() {
    const auto root = core::data_root();
    remove_pid_file(root, "tmp/gui.pid");
    remove_pid_file(root, "tmp/tray.pid");
}

}  // namespace quarvel::desktop
