// The clipboard policy on a window's web view: its page may read and paste
// from the clipboard without asking while it shows a loaded page of the service.
#pragma once

namespace quarvel::shell {
class Window;
}

namespace quarvel::viewer {

// Attaches the policy to a freshly built window: a main-frame navigation that
// starts takes the page's clipboard access away; a service page whose document
// loaded gives it back. Frames not of that page's origin lose the script
// paths to the clipboard. A failure is logged; the window works on, its
// clipboard reads refused.
void install_permission_handler(shell::Window& window);

}  // namespace quarvel::viewer
