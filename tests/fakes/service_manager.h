// A scripted service manager that records every call it gets.
#pragma once

#include "platform/service_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarvel::testing {

// Connections and handles it hands out keep a reference back to it, record into its calls and read
// its scripted fields, so it must outlive all of them.
class FakeServiceManager final : public platform::ServiceManager {
public:
    // What the manager answers; a non-zero *_error is the Windows code the call fails with.
    // The two a test may change while the tray's query thread reads them.
    std::atomic<int> connect_error = 0;
    // When false, open_service fails with kErrorServiceDoesNotExist, just as it does for any name
    // other than "QuarvelService".
    bool installed = true;
    int open_query_error = 0;    // opens with query rights only
    int open_control_error = 0;  // opens with start or stop rights
    // Read through load() by query_status, so a test can change it while another thread queries.
    std::atomic<std::uint32_t> state = platform::kServiceStopped;
    int query_status_error = 0;
    std::uint32_t start_type = platform::kServiceDemandStart;
    int query_config_error = 0;
    int start_error = 0;
    int stop_error = 0;
    // Returned unchanged by run_elevated, whatever the control or service.
    int elevation_code = platform::kElevationLaunched;

    // "connect", "open <access>", "query_status", "query_config", "start", "stop",
    // "elevated start" / "elevated stop".
    std::vector<std::string> calls;
    // Each Handle adds one when made and takes one away when destroyed, so a test can check it is
    // back at zero to see that every handle was released.
    int open_handles = 0;

    Result<std::unique_ptr<platform::ServiceManagerConnection>> connect() override {
        calls.push_back("connect");
        // The call is recorded before the error check, so a failed connect still appears in calls.
        if (connect_error) return platform::windows_error(connect_error, "connect");
        return std::unique_ptr<platform::ServiceManagerConnection>(std::make_unique<Connection>(*this));
    }

    int run_elevated(platform::ElevatedControl control, const std::string& service) override {
        // For example, ElevatedControl::Stop on "QuarvelService" records "elevated stop
        // QuarvelService".
        calls.push_back(std::string("elevated ") + (control == platform::ElevatedControl::Start ? "start" : "stop") +
                        " " + service);
        return elevation_code;
    }

    // Compares whole entries, so "open" alone never matches, since open entries carry the access
    // number.
    bool called(const std::string& call) const {
        for (const auto& c : calls)
            if (c == call) return true;
        return false;
    }

private:
    class Handle final : public platform::ServiceHandle {
    public:
        explicit Handle(FakeServiceManager& m) : m_(m) { ++m_.open_handles; }
        ~Handle() override { --m_.open_handles; }
        Result<std::uint32_t> query_status() override {
            m_.calls.push_back("query_status");
            // As in the other handle methods, a non-zero code fails the call only after it has
            // been recorded.
            if (m_.query_status_error) return platform::windows_error(m_.query_status_error, "query");
            return m_.state.load();
        }
        Result<std::uint32_t> query_start_type() override {
            m_.calls.push_back("query_config");
            if (m_.query_config_error) return platform::windows_error(m_.query_config_error, "config");
            return m_.start_type;
        }
        Result<void> start() override {
            m_.calls.push_back("start");
            if (m_.start_error) return platform::windows_error(m_.start_error, "start");
            return {};
        }
        Result<void> stop() override {
            m_.calls.push_back("stop");
            if (m_.stop_error) return platform::windows_error(m_.stop_error, "stop");
            return {};
        }

    private:
        FakeServiceManager& m_;
    };

    class Connection final : public platform::ServiceManagerConnection {
    public:
        explicit Connection(FakeServiceManager& m) : m_(m) {}
        Result<std::unique_ptr<platform::ServiceHandle>> open_service(const std::string& name,
                                                                      std::uint32_t access) override {
            // The access mask is recorded as a decimal number.
            m_.calls.push_back("open " + std::to_string(access));
            // The name and installed check comes before the access check, so a missing service
            // fails with that error even when an open error is also set.
            if (!m_.installed || name != "QuarvelService")
                return platform::windows_error(platform::kErrorServiceDoesNotExist, "missing");
            // Any start or stop bit in the access selects open_control_error, and anything else
            // selects open_query_error; a zero code lets the open succeed.
            const bool control = access & (platform::kServiceStart | platform::kServiceStop);
            if (int code = control ? m_.open_control_error : m_.open_query_error)
                return platform::windows_error(code, "open");
            return std::unique_ptr<platform::ServiceHandle>(std::make_unique<Handle>(m_));
        }

    private:
        FakeServiceManager& m_;
    };
};

}  // namespace quarvel::testing
