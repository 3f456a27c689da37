// The desktop's top-level windows: which process owns each, whether it is
// shown, and asking one to close as its close button would.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quarvel::platform {

using WindowId = std::uint32_t;

struct TopLevelWindow {
    WindowId id = 0;
    std::optional<std::uint32_t> pid;  // the owning process, when the window names it
    bool visible = false;
};

class TopWindows {
public:
    virtual ~TopWindows() = default;
    // Calls `visit` for each top-level window until it returns false.
    virtual Result<void> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) = 0;
    // Asks the window to close; the answer says only whether the request went out.
    virtual Result<void> request_close(WindowId window) = 0;
};

// The windows of the desktop session in DISPLAY, through a connection of the
// object's own opened on first use. Without a display there are no windows.
std::unique_ptr<TopWindows> desktop_top_windows();

}  // namespace quarvel::platform
