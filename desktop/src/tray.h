// The tray module's main-window helpers: the only ways the program shows or
// hides the console window, keeping tmp/gui.pid in step with it.
#pragma once

namespace quarvel::shell {
class Application;
}

namespace quarvel::desktop {

// Unminimises, shows and focuses the window "main", then writes tmp/gui.pid.
void show_main_window(shell::Application& app);
// Hides the window "main" and removes tmp/gui.pid.
void hide_main_window(shell::Application& app);
// Removes tmp/gui.pid and tmp/tray.pid when they hold this process's id.
void remove_pid_files();

}  // namespace quarvel::desktop
