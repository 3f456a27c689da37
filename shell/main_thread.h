// Which thread runs the Qt application: widgets, web views and the bridge
// live there.
#pragma once

#include <QCoreApplication>
#include <QThread>

namespace quarvel::shell {

// True on the thread of the Qt application object (and before one exists).
inline bool is_main_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// Logs that `function` ran off the main thread, naming the calling thread,
// and aborts.
[[noreturn]] void main_thread_violated(const char* function);

}  // namespace quarvel::shell

// Stops the program where a main-thread-only function is called from another
// thread, in every build.
#define QUARVEL_ASSERT_MAIN_THREAD()                                               \
    do {                                                                           \
        if (!::quarvel::shell::is_main_thread()) ::quarvel::shell::main_thread_violated(__func__); \
    } while (false)
