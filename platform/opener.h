// Opening a document, folder or web link with the user's default program.
#pragma once

#include <memory>
#include <string>

namespace quarvel::platform {

class BackgroundThreads;

// Both calls answer a code in the Windows style: above 32 means the request
// was handed to a program, 32 or less is a failure (2 not found, 31 nothing
// can open it).
class Opener {
public:
    virtual ~Opener() = default;
    // Opens the target with the program the desktop associates with it.
    virtual int open(const std::string& target) = 0;
    // Opens a file in the desktop's plain-text editor. An opener without one
    // answers 31.
    virtual int open_text(const std::string& path) {
        (void)path;
        return 31;
    }
};

// The desktop's default handlers (xdg-open, the text/plain handler), or the
// stand-in that QUARVEL_OPENER names, run as `<stand-in> open|text <target>`.
// The target is always one argument, never passed through a shell.
// Handlers still running when the call answers are collected on threads of
// its own, left to the process's end.
Opener& system_opener();
// The same, collecting them on the program's background threads, whose stop
// ends the wait.
std::unique_ptr<Opener> system_opener(std::shared_ptr<BackgroundThreads> threads);

}  // namespace quarvel::platform
