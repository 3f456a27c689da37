// Captures every log line, as "level|target|message", while it lives; safe to
// read while other threads log.
#pragma once

#include "core/log.h"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::testing {

// While it lives, core log output is routed to its own sink; the destructor hands set_sinks an
// empty list, and copying is deleted so only one object does that.
class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
        : sink_(std::make_shared<Sink>()) {
        core::log::set_sinks({sink_}, level);
    }
    ~LogCapture() { core::log::set_sinks({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy taken under the sink's mutex, so the caller can walk it while other threads
    // keep logging.
    std::vector<std::string> lines() const { return sink_->lines(); }

    // Waits until a line starting with prefix has been logged; false when
    // none has after `patience`.
    bool wait_for_line(const std::string& prefix,
                       std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + patience;
        for (;;) {
            // The lines are scanned before the deadline is checked, so even a zero patience looks
            // once; between scans it sleeps 10 ms.
            for (const auto& line : lines())
                if (line.starts_with(prefix)) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard guard(mutex_);
            return lines_;
        }

    protected:
        // spdlog's base_sink holds its mutex while calling sink_it_, so this push and lines()
        // never overlap; the level is spelled as spdlog names it, such as "warning" for warn.
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back(fmt::format("{}|{}|{}", spdlog::level::to_string_view(msg.level), msg.logger_name,
                                         msg.payload));
        }
        // Lines are kept in memory as they arrive, so there is nothing to flush.
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
};

}  // namespace quarvel::testing
