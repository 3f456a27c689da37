// The shell's own commands a page may call once granted
// ("plugin:{facility}|{name}"): window, event, fs, dialog and app.
#pragma once

#include "shell/application.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::shell {

class Window;

// The event listeners a page registered; a new document starts with none.
class EventListeners {
public:
    struct Listener {
        std::string event;
        int handler;
    };

    // The listener's id.
    int add(std::string event, int handler);
    void remove(int id);
    void clear();
    const std::map<int, Listener>& all() const { return listeners_; }

private:
    std::map<int, Listener> listeners_;
    int next_id_ = 1;
};

// Runs one shell command for the page in window; answers call. Main thread.
void run_builtin(Application& app, Window& window, EventListeners& listeners, const std::shared_ptr<Invocation>& call,
                 std::string_view facility, std::string_view name);

}  // namespace quarvel::shell
