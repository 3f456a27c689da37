// The program's root module: start-up, setup, window and run events, the
// hand-over of a second start, and the exit steps.
#pragma once

#include "shell/application.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quarvel::desktop {

// This process's own command line, the program path first, as started.
struct LaunchArgs {
    std::vector<std::string> argv;
    // Flags whose request the page has taken: launch_args leaves them out from then
    // on, so a reloaded page does not act on them again.
    std::mutex mutex;
    std::set<std::string> taken;
};

// The program entry; returns the process's exit code.
int run(int argc, char** argv);

shell::AppContext context_thread_main();
// The shell's handlers; main thread (checked).
Result<void> setup_app(shell::Application& app);
void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_run_event(shell::Application& app, shell::RunEvent& event);
void on_second_instance(shell::Application& app, const shell::Handover& handover);

// Whether an argument is exactly "--tray".
bool asks_for_tray(const std::vector<std::string>& argv);

}  // namespace quarvel::desktop
