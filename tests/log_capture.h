// Captures every log line, as "level|target|message", while it lives.
#pragma once

#include "shell/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>
#include <vector>

namespace quarvel::testing {

// Installs a debug-level sink that writes into stream_ for the object's lifetime. The sink holds
// the stream by reference, which is why copying is deleted.
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l|%n|%v");
        shell::log::set_sinks({sink}, spdlog::level::debug);
    }
    // Runs before stream_ is destroyed, so no sink is left writing into it.
    ~LogCapture() { shell::log::set_sinks({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        // A trailing newline gives no empty last line.
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream stream_;
};

}  // namespace quarvel::testing
