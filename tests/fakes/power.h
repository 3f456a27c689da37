// A scripted power object that records every call that changes something,
// with the name of the thread that made it.
#pragma once

#include "platform/power.h"
#include "platform/service_manager.h"

#include <pthread.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

class FakePower final : public platform::Power {
public:
    struct Call {
        std::string what;    // "es 0x80000003", "saver off", "saver on"
        std::string thread;  // the calling thread's name
    };

    // What the power object answers.
    void refuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    // The session's flag; none makes reading it fail.
    void set_flag(std::optional<bool> flag) {
        std::lock_guard lock(mutex_);
        flag_ = flag;
    }
    std::optional<bool> flag() const {
        std::lock_guard lock(mutex_);
        return flag_;
    }
    // Desktop values; a name missing here does not exist.
    void set_settings(std::map<std::string, std::string> settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The changes made since the last take, without thread names.
    std::vector<std::string> take_changes() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> changes;
        for (std::size_t i = taken_; i < calls_.size(); ++i) changes.push_back(calls_[i].what);
        taken_ = calls_.size();
        return changes;
    }

    std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        record(fmt::format("es 0x{:08X}", flags));
        if (refuse_) return 0;
        return std::exchange(state_, flags);
    }

    Result<bool> screensaver_active() override {
        std::lock_guard lock(mutex_);
        if (!flag_) return Error::os(EIO);
        return *flag_;
    }

    Result<void> set_screensaver_active(bool active) override {
        std::lock_guard lock(mutex_);
        record(active ? "saver on" : "saver off");
        flag_ = active;
        return {};
    }

    Result<std::string> read_desktop_value(const std::string& name) override {
        std::lock_guard lock(mutex_);
        const auto found = settings_.find(name);
        if (found == settings_.end()) return platform::windows_error(platform::kErrorFileNotFound, "missing");
        return found->second;
    }

private:
    void record(std::string what) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        calls_.push_back({std::move(what), name});
    }

    mutable std::mutex mutex_;
    bool refuse_ = false;
    std::optional<bool> flag_ = false;
    std::map<std::string, std::string> settings_;
    std::uint32_t state_ = platform::kEsContinuous;
    std::vector<Call> calls_;
    std::size_t taken_ = 0;
};

}  // namespace quarvel::testing
