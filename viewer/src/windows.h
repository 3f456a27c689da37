// The viewer's windows on the shell: building one, raising one, the picker in
// the main window, routing a page to its window, session windows in the
// cascade, and a page's requests for a new window.
#pragma once

#include "platform/result.h"
#include "viewer/src/launch.h"
#include "viewer/src/url.h"
#include "viewer/src/window_rules.h"

#include <memory>
#include <optional>
#include <string>

class QUrl;

namespace quarvel::shell {
class Application;
class Window;
}  // namespace quarvel::shell

namespace quarvel::viewer {

// The rules' view of the shell's windows, by label, from any thread.
class ShellWindowLookup final : public WindowLookup {
public:
    explicit ShellWindowLookup(shell::Application& app) : app_(app) {}
    bool exists(const std::string& label) override;
    Result<std::string> current_url(const std::string& label) override;
    Result<bool> page_came(const std::string& label) override;
    Result<bool> is_minimized(const std::string& label) override;
    Result<double> scale_factor(const std::string& label) override;
    Result<PhysicalPoint> outer_position(const std::string& label) override;

private:
    Result<std::shared_ptr<shell::Window>> find(const std::string& label);
    shell::Application& app_;
};

// Every viewer window: title, sizes, no frame, user agent, navigation filter,
// new-window handler, then the clipboard policy. The shell's error unchanged
// when it refuses the window.
Result<std::shared_ptr<shell::Window>> build_viewer_window(shell::Application& app, const std::string& label,
                                                           Url url, double width, double height,
                                                           std::optional<LogicalPoint> position);

// Unminimise, show, focus; the first error ends it.
Result<void> raise_window(shell::Window& window);

// The picker in the main window: raises main when it exists (its page kept),
// else builds it centred.
Result<void> open_home(shell::Application& app, Url picker);

// An accepted page to the main window or to its session's own window.
Result<void> open_url(shell::Application& app, Url url);

// Raises the session's window (loading the URL when it shows another path),
// or builds one in the cascade.
Result<void> open_session_window(shell::Application& app, const std::string& label, const std::string& path,
                                 Url url);

// A page asked for a new window (`by_person`: the user's click or key made
// the request): a session page is queued for its window, another web link goes
// to the default browser. The user's requests always open or raise their
// window, or reach the browser; a new window or a link a page asks for by
// itself passes within the program-wide bound (core::PageOpens), the first
// one dropped in a burst logged. The web view itself opens nothing, and the
// page's call never waits for a window or the browser. Main thread (checked).
void on_new_window(shell::Application& app, const QUrl& url, bool by_person);

// The body of the thread that opens the queued session windows, one at a time.
void open_queued_sessions(shell::Application& app);

// Opens one queued session's window, logging what fails.
void open_session_thread(shell::Application& app, Url url, std::string label, std::string path);

// launch's way to the windows.
class ShellLaunchWindows final : public LaunchWindows {
public:
    explicit ShellLaunchWindows(shell::Application& app) : app_(app) {}
    Result<std::filesystem::path> app_folder() override;
    Result<void> open_url(Url page) override;
    Result<void> open_home(Url picker) override;

private:
    shell::Application& app_;
};

}  // namespace quarvel::viewer
