// Turns the Qt event loop of a test until something has happened.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace quarvel::testing {

// Runs the event loop until the condition holds; false when it still does
// not after 10 s.
inline bool run_events_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

}  // namespace quarvel::testing
