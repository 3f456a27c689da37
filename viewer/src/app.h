// The viewer program: start-up on the shell, the three ways a launch
// arrives (first start, later start, link), and the close protocol.
#pragma once

#include "shell/application.h"
#include "shell/context.h"

#include <functional>
#include <string>
#include <vector>

namespace quarvel::shell {
class Window;
struct WindowEvent;
}  // namespace quarvel::shell

namespace quarvel::viewer {

// The executable's entry: runs the viewer and never returns.
[[noreturn]] void viewer_main(int argc, char** argv);
// Single instance, log, states, context, then the event loop until the last
// window has closed.
[[noreturn]] void run_viewer(int argc, char** argv);

// Ends the program at once: the text on standard error, exit code 1.
[[noreturn]] void fatal(const std::string& message);
// Runs body on one of the program's background threads, joined at exit; a thread
// that cannot start is fatal.
void spawn_thread(shell::Application& app, std::string name, std::function<void()> body);

// The application context from the embedded manifest and page.
shell::AppContext build_viewer_context();

// The first start's launch on the main thread; its error ends the process.
Result<void> setup_viewer(shell::Application& app, const std::vector<std::string>& args);

// A later start: its arguments after the program path go to a launch thread.
// Main thread (checked), as the first start's launch and the window events.
void on_viewer_second_instance(shell::Application& app, const shell::Handover& handover);

// Starts launch_thread on a background thread. The application outlives it: it is
// never destroyed, and the process ends without clean-up.
void spawn_launch(shell::Application& app, std::vector<std::string> args);
void launch_thread(shell::Application& app, std::vector<std::string> args);

// Close requests and destruction of every window: the first close of a window
// is held back while its page is told; a watchdog closes it 300 ms later.
void on_viewer_window_event(shell::Window& window, shell::WindowEvent& event);

}  // namespace quarvel::viewer
