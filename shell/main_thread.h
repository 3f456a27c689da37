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

}  // namespace quarvel::shell

// Stops a debug build where a main-thread-only member is called from another
// thread; compiles to nothing in release builds.
#define QUARVEL_ASSERT_MAIN_THREAD() \
    Q_ASSERT_X(::quarvel::shell::is_main_thread(), __func__, "called off the main thread")
