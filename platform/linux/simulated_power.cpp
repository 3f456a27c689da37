/*
 * Stands in for the power backend with files in one folder, so tests can steer and observe it. The
 * screensaver flag lives in screensaver_active and desktop values in desktop.json, and a
 * refuse_execution_state file makes execution-state requests fail. Every public call takes the
 * mutex, does its work, then appends one entry with its arguments and answer to journal.jsonl in
 * the same folder. The journal therefore records calls in the order they were served. Only the
 * execution state is kept in memory.
 */
#include "platform/linux/call_journal.h"
#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "platform/power.h"
#include "platform/service_manager.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <utility>

namespace quarvel::platform {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Formats as eight upper-case hex digits after 0x, e.g. 2 becomes "0x00000002"; the buffer holds
// those ten characters and the terminator.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Strips spaces, tabs and line ends at both ends, e.g. " 1\n" becomes "1"; an empty or all-blank
// input gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

ordered_json error_answer(const Error& error) {
    return ordered_json{{"error", windows_code(error)}, {"text", error.text}};
}

class SimulatedPower final : public Power {
public:
    explicit SimulatedPower(fs::path folder) : folder_(std::move(folder)) {}

    std::uint32_t set_thread_execution_state(std::uint32_t flags) override {
        std::lock_guard lock(mutex_);
        std::uint32_t answer = 0;
        std::error_code error;
        // An error from exists counts as no refusal file. When refused, the answer is 0 and state_
        // is left unchanged.
        if (!fs::exists(folder_ / "refuse_execution_state", error)) {
            answer = state_;
            state_ = flags & kEsContinuous ? flags : kEsContinuous;
        }
        ordered_json entry = journal_entry("set_thread_execution_state");
        entry["flags"] = hex(flags);
        entry["answer"] = hex(answer);
        append(entry);
        return answer;
    }

    Result<bool> screensaver_active() override {
        std::lock_guard lock(mutex_);
        ordered_json entry = journal_entry("screensaver_active");
        auto flag = read_flag();
        entry["answer"] = flag ? ordered_json(*flag) : error_answer(flag.error());
        append(entry);
        return flag;
    }

    Result<void> set_screensaver_active(bool active) override {
        std::lock_guard lock(mutex_);
        ordered_json entry = journal_entry("set_screensaver_active");
        entry["active"] = active;
        AtomicWrite how;
        how.temp_name = "screensaver_active." + std::to_string(::getpid()) + ".tmp";
        how.clear_leftover = true;
        // Written under a per-process temporary name and then put in place, so a reader never sees
        // a half-written flag; any write failure is reported as access denied.
        Result<void> written = write_file_atomically(folder_ / "screensaver_active", active ? "1" : "0", how);
        if (!written) written = windows_error(kErrorAccessDenied, written.error().text);
        entry["answer"] = written ? ordered_json{{"ok", true}} : error_answer(written.error());
        append(entry);
        return written;
    }

    Result<std::string> read_desktop_value(const std::string& name) override {
        std::lock_guard lock(mutex_);
        ordered_json entry = journal_entry("read_desktop_value");
        entry["name"] = name;
        auto value = read_value(name);
        entry["answer"] = value ? ordered_json(*value) : error_answer(value.error());
        append(entry);
        return value;
    }

private:
    // A missing file means inactive; any other read error is access denied, and content other than
    // 0 or 1 after trimming is a general failure.
    Result<bool> read_flag() const {
        const fs::path path = folder_ / "screensaver_active";
        auto bytes = read_regular_file(path);
        if (!bytes) {
            if (bytes.error().code == std::errc::no_such_file_or_directory) return false;
            return windows_error(kErrorAccessDenied, bytes.error().text);
        }
        const auto text = trimmed(*bytes);
        if (text == "1") return true;
        if (text == "0") return false;
        return windows_error(kErrorGenFailure, path.string() + " holds neither 0 nor 1");
    }

    Result<std::string> read_value(const std::string& name) const {
        const fs::path path = folder_ / "desktop.json";
        auto bytes = read_regular_file(path);
        if (!bytes) {
            if (bytes.error().code == std::errc::no_such_file_or_directory)
                return windows_error(kErrorFileNotFound, "no desktop settings");
            return windows_error(kErrorAccessDenied, bytes.error().text);
        }
        // Parsing without exceptions yields a discarded value on bad JSON, which is reported below
        // instead of thrown.
        const ordered_json doc = ordered_json::parse(*bytes, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            return windows_error(kErrorGenFailure, path.string() + " is not a JSON object");
        const auto found = doc.find(name);
        if (found == doc.end()) return windows_error(kErrorFileNotFound, "no value " + name);
        if (!found->is_string()) return windows_error(kErrorUnsupportedType, name + " is not text");
        const auto& text = found->get_ref<const std::string&>();
        // Cuts the value at its first NUL, e.g. "abc\0def" gives "abc"; a value without one is
        // returned whole.
        return text.substr(0, text.find('\0'));
    }

    ordered_json journal_entry(std::string_view call) const { return call_journal_entry(call); }

    void append(const ordered_json& entry) const {
        append_call_journal(simulated_power_journal_path(folder_), entry);
    }

    fs::path folder_;
    std::mutex mutex_;
    std::uint32_t state_ = kEsContinuous;
};

}  // namespace

fs::path simulated_power_journal_path(const fs::path& folder) { return folder / "journal.jsonl"; }

std::unique_ptr<Power> make_simulated_power(fs::path folder) {
    return std::make_unique<SimulatedPower>(std::move(folder));
}

// "sim:/tmp/p" gives a backend on /tmp/p; a bare "sim:" or any other text gives nullptr so the
// caller can fall back.
std::unique_ptr<Power> simulated_power_from_setting(std::string_view setting) {
    constexpr std::string_view prefix = "sim:";
    if (!setting.starts_with(prefix) || setting.size() == prefix.size()) return nullptr;
    return make_simulated_power(fs::path(std::string(setting.substr(prefix.size()))));
}

}  // namespace quarvel::platform
