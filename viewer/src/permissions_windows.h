// The clipboard policy on a window's web view: its page may read and paste
// from the clipboard without asking while it shows a page of the service.
#pragma once

namespace quarvel::shell {
class Window;
}

namespace quarvel::viewer {

// Attaches the policy to a freshly built window: each main-frame address the
// window accepts sets the page's clipboard access before the new document
// runs a script. Frames share their page's access. A failure is logged; the
// window works on, its clipboard reads refused.
void install_permission_handler(shell::Window& window);

}  // namespace quarvel::viewer
