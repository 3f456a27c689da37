/*
 * Simulates a Windows-style service control manager for one service described by a JSON file, so
 * Linux builds and tests can drive the service-control code. The manager, connection and handle
 * objects keep only the file path, service name and access mask. Each call is one transaction: it
 * locks the file's .lock companion, reads and validates the document, lets the call's step decide
 * and possibly change it, writes it back atomically, and appends a request-and-answer entry to the
 * .journal companion before unlocking. Other processes, including tests through
 * update_simulated_manager_file, change the service by editing the same file under the same lock.
 */
#include "platform/linux/simulated_service_manager.h"

#include "platform/atomic_file.h"
#include "platform/folder.h"
#include "platform/json_nesting.h"
#include "platform/linux/call_journal.h"
#include "platform/service_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace quarvel::platform {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Gives simulated errors their own category, so windows_code can tell a Windows code from an OS
// errno with the same number and reports 0 for the latter.
class WindowsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override { return "Windows error " + std::to_string(code); }
};

constexpr std::string_view kDefaultService = "QuarvelService";

// A file names a state by its position here, and the stored state is that position plus one, e.g.
// "running" becomes 4; state_name maps it back.
constexpr std::array<std::string_view, 7> kStateNames = {
    "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"};
// Start types are stored as the position itself, e.g. "on_demand" becomes 3.
constexpr std::array<std::string_view, 5> kStartTypeNames = {"boot_start", "system_start", "auto_start",
                                                              "on_demand", "disabled"};

template <std::size_t N>
std::optional<std::uint32_t> index_of(const std::array<std::string_view, N>& names, const ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<std::uint32_t>(i);
    return std::nullopt;
}

// The service as the file describes it; a field of the wrong kind is an error
// so that a mistyped file is reported, never rewritten.
struct Service {
    std::string name{kDefaultService};
    bool installed = true;
    std::uint32_t state = kServiceStopped;
    std::uint32_t start_type = kServiceDemandStart;
    bool access_denied = false;
    bool elevation_accepted = true;
};

Error file_error(const fs::path& file, const std::string& what) {
    return windows_error(kErrorGenFailure, "simulated service manager " + file.string() + ": " + what);
}

// Every key is optional and keeps the default above when absent, so an empty or missing file
// describes an installed service named kDefaultService with the default state and start type. Only
// the shape of fail is checked here; failing reads its entries.
Result<Service> read_service(const fs::path& file, const ordered_json& doc) {
    Service s;
    const auto boolean = [&](const char* key, bool& out) -> std::optional<Error> {
        if (!doc.contains(key)) return std::nullopt;
        if (!doc[key].is_boolean()) return file_error(file, std::string(key) + " is not true or false");
        out = doc[key].get<bool>();
        return std::nullopt;
    };
    if (doc.contains("name")) {
        if (!doc["name"].is_string()) return file_error(file, "name is not text");
        s.name = doc["name"].get<std::string>();
    }
    if (auto e = boolean("installed", s.installed)) return *e;
    if (auto e = boolean("access_denied", s.access_denied)) return *e;
    if (doc.contains("state")) {
        auto i = index_of(kStateNames, doc["state"]);
        if (!i) return file_error(file, "state is not a known state");
        s.state = *i + 1;
    }
    if (doc.contains("start_type")) {
        auto i = index_of(kStartTypeNames, doc["start_type"]);
        if (!i) return file_error(file, "start_type is not a known start type");
        s.start_type = *i;
    }
    if (doc.contains("elevation")) {
        const auto& e = doc["elevation"];
        // Comparing a non-text value with a string is false, so any value other than these two
        // strings is an error.
        if (e == "accept") s.elevation_accepted = true;
        else if (e == "decline") s.elevation_accepted = false;
        else return file_error(file, "elevation is neither \"accept\" nor \"decline\"");
    }
    if (doc.contains("fail") && !doc["fail"].is_object()) return file_error(file, "fail is not an object");
    return s;
}

// The code a call is told to fail with, or 0.
int failing(const ordered_json& doc, const char* call) {
    // A true value fails with a general failure and an integer fails with that code; false, 0 and
    // any other value mean no failure. For example {"fail": {"start": true}} makes only start
    // fail.
    if (!doc.contains("fail")) return 0;
    const auto& fail = doc["fail"];
    if (!fail.is_object() || !fail.contains(call)) return 0;
    const auto& code = fail[call];
    if (code.is_number_integer()) return code.get<int>();
    return code.is_boolean() && code.get<bool>() ? kErrorGenFailure : 0;
}

// at throws, instead of reading past the table, for a state outside 1 to 7.
std::string state_name(std::uint32_t state) { return std::string(kStateNames.at(state - 1)); }

// How long a call waits for another holder of the lock before it gives up.
constexpr std::chrono::milliseconds kLockPatience{2000};
// Polling interval while another process holds the lock.
constexpr std::chrono::milliseconds kLockRetry{1};

class LockedFile {
public:
    // O_NOFOLLOW makes the open fail if the lock path is a symbolic link, and O_CREAT lets the
    // first caller create it. The lock is tried without blocking every kLockRetry until
    // kLockPatience passes, so a stuck holder ends in timed_out rather than an endless wait.
    // Interruptions are retried; any other failure is kept in error_ and the object stays
    // unlocked.
    explicit LockedFile(const fs::path& lock_path) {
        do {
            fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    timed_out_ = true;
                    return;
                }
                std::this_thread::sleep_for(kLockRetry);
            } else if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
    }
    ~LockedFile() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    // Not copyable, so the descriptor, and the lock with it, is closed once.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    int error() const { return error_; }
    bool timed_out() const { return timed_out_; }

private:
    int fd_ = -1;
    int error_ = 0;
    bool timed_out_ = false;
};

Result<ordered_json> read_document(const fs::path& file) {
    auto bytes = read_regular_file(file);
    if (!bytes) {
        // A missing file reads as an empty object, so a fresh setup behaves as the default
        // service.
        if (bytes.error().code == std::errc::no_such_file_or_directory) return ordered_json::object();
        return file_error(file, bytes.error().text);
    }
    struct TooDeep {};
    ordered_json doc;
    try {
        // The callback throws on any object or array opened at depth kMaxJsonNesting or deeper,
        // which stops deeply nested input before it is built. Because exceptions are off, syntax
        // errors come back as a discarded value instead.
        doc = ordered_json::parse(*bytes, [](int depth, ordered_json::parse_event_t event, ordered_json&) {
            if ((event == ordered_json::parse_event_t::object_start ||
                 event == ordered_json::parse_event_t::array_start) &&
                static_cast<std::size_t>(depth) >= kMaxJsonNesting)
                throw TooDeep{};
            return true;
        }, false);
    } catch (const TooDeep&) {
        return file_error(file, "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    }
    if (doc.is_discarded() || !doc.is_object()) return file_error(file, "not a JSON object");
    return doc;
}

Result<void> write_document(const fs::path& file, const ordered_json& doc) {
    AtomicWrite how;
    how.temp_name = file.filename().string() + "." + std::to_string(::getpid()) + ".tmp";
    how.clear_leftover = true;  // only this process writes that name, and only under the lock
    // Pretty-printed with a two-space indent and a final newline, so the file stays easy to edit
    // by hand.
    auto written = write_file_atomically(file, doc.dump(2) + "\n", how);
    if (!written) return file_error(file, written.error().text);
    return {};
}

void append_journal(const fs::path& file, const ordered_json& entry) {
    append_call_journal(simulated_journal_path(file), entry);
}

ordered_json journal_entry(std::string_view call) { return call_journal_entry(call); }

// Journals only the numeric code, which windows_code reports as 0 for errors outside the Windows
// category.
ordered_json error_answer(const Error& error) {
    ordered_json answer = ordered_json::object();
    answer["error"] = windows_code(error);
    return answer;
}

// Holds the file's lock while change runs on the document, the document is
// written back (when change returns true) and finish sees the outcome.
Result<void> locked_update(const fs::path& file, const std::function<bool(ordered_json&)>& change,
                           const std::function<void(const Result<void>&)>& finish) {
    // The lock is held until this function returns, so finish, and any journal entry it appends,
    // runs before another process can change the file.
    LockedFile lock(simulated_lock_path(file));
    Result<void> outcome;
    // A lock that could not be taken, an unreadable document or a failed write each becomes the
    // outcome; when change returns false nothing is written and the outcome stays success.
    if (lock.timed_out()) {
        // With the 2000 ms patience, the message reads "gave up after 2 s".
        outcome = windows_error(kErrorServiceDatabaseLocked,
                                "simulated service manager " + file.string() +
                                    ": its lock is held by another process; gave up after " +
                                    std::to_string(kLockPatience.count() / 1000) + " s");
    } else if (lock.error()) {
        outcome = file_error(file, "could not lock: " + Error::os(lock.error()).text);
    } else if (auto doc = read_document(file); !doc) {
        outcome = doc.error();
    } else if (change(*doc)) {
        outcome = write_document(file, *doc);
    }
    if (finish) finish(outcome);
    return outcome;
}

// One call: under the lock, reads the file, lets step decide (and change the
// document), writes it back when changed and journals the request with its
// answer, so the journal's order is the order of the changes. step returns
// the call's result and may fill the answer.
template <class T, class Step>
Result<T> transact(const fs::path& file, ordered_json entry, Step step) {
    // Stays empty when locking or reading fails before change runs; finish then fills it with that
    // failure.
    std::optional<Result<T>> result;
    const auto change = [&](ordered_json& doc) {
        auto service = read_service(file, doc);
        if (!service) {
            result.emplace(service.error());
            return false;
        }
        bool changed = false;
        result.emplace(step(doc, *service, entry, changed));
        return changed;
    };
    const auto finish = [&](const Result<void>& updated) {
        // A failed write overrides a step that succeeded, so the caller never sees success for a
        // change that was not saved.
        if (!result || (!updated && result->ok())) result.emplace(updated.error());
        // The step's own answer is kept only when the update succeeded; otherwise, or when the
        // step wrote none, the answer is rebuilt from the final result.
        if (!entry.contains("answer") || !updated)
            entry["answer"] = result->ok() ? ordered_json{{"ok", true}} : error_answer(result->error());
        append_journal(file, entry);
    };
    (void)locked_update(file, change, finish);
    return std::move(*result);
}

class SimulatedHandle final : public ServiceHandle {
public:
    SimulatedHandle(fs::path file, std::string name, std::uint32_t access)
        : file_(std::move(file)), name_(std::move(name)), access_(access) {}

    Result<std::uint32_t> query_status() override {
        return call<std::uint32_t>("query_status", [](ordered_json&, const Service& s, ordered_json& entry, bool&)
                                                       -> Result<std::uint32_t> {
            entry["answer"] = {{"state", state_name(s.state)}};
            return s.state;
        });
    }

    // Journaled and failed under the name query_config, so a fail entry for this call must use
    // that key.
    Result<std::uint32_t> query_start_type() override {
        return call<std::uint32_t>("query_config", [](ordered_json&, const Service& s, ordered_json& entry, bool&)
                                                       -> Result<std::uint32_t> {
            entry["answer"] = {{"start_type", std::string(kStartTypeNames.at(s.start_type))}};
            return s.start_type;
        });
    }

    Result<void> start() override {
        // Access is checked before any transaction, so a call the handle was not opened for leaves
        // no journal entry.
        if (!(access_ & kServiceStart)) return denied("start");
        auto started = call<bool>("start", [](ordered_json& doc, const Service& s, ordered_json& entry,
                                      bool& changed) -> Result<bool> {
                   // The checks run in this order, so a disabled service that is running reports
                   // disabled. Only the document's state changes, to start_pending; moving it on
                   // is left to whoever edits the file.
                   if (s.start_type == kServiceDisabled) return windows_error(kErrorServiceDisabled, "disabled");
                   if (s.state != kServiceStopped)
                       return windows_error(kErrorServiceAlreadyRunning, "already running");
                   doc["state"] = "start_pending";
                   changed = true;
                   entry["answer"] = {{"ok", true}, {"state", "start_pending"}};
                   return true;
               });
        if (!started) return started.error();
        return {};
    }

    Result<void> stop() override {
        if (!(access_ & kServiceStop)) return denied("stop");
        auto stopped = call<bool>("stop", [](ordered_json& doc, const Service& s, ordered_json& entry,
                                     bool& changed) -> Result<bool> {
                   // A stopped service reports not active and one already stopping is refused; any
                   // other state, start_pending included, moves to stop_pending.
                   if (s.state == kServiceStopped) return windows_error(kErrorServiceNotActive, "not active");
                   if (s.state == kServiceStopPending)
                       return windows_error(1061, "cannot accept the control now");  // SERVICE_CANNOT_ACCEPT_CTRL
                   doc["state"] = "stop_pending";
                   changed = true;
                   entry["answer"] = {{"ok", true}, {"state", "stop_pending"}};
                   return true;
               });
        if (!stopped) return stopped.error();
        return {};
    }

private:
    Error denied(const char* what) {
        // Windows refuses a call the handle was not opened for.
        return windows_error(kErrorAccessDenied, std::string("handle not opened to ") + what);
    }

    template <class T, class Step>
    Result<T> call(const char* name, Step step) {
        ordered_json entry = journal_entry(name);
        entry["service"] = name_;
        return transact<T>(file_, std::move(entry), [&](ordered_json& doc, const Service& s,
                                                               ordered_json& e, bool& changed) -> Result<T> {
            // Injected failures are checked before existence, so a fail entry works even when the
            // file describes no such service. Otherwise the service must be installed and carry
            // exactly the handle's name.
            if (int code = failing(doc, name)) return windows_error(code, std::string(name) + " set to fail");
            if (!s.installed || s.name != name_) return windows_error(kErrorServiceDoesNotExist, "not installed");
            return step(doc, s, e, changed);
        });
    }

    fs::path file_;
    std::string name_;
    std::uint32_t access_;
};

class SimulatedConnection final : public ServiceManagerConnection {
public:
    explicit SimulatedConnection(fs::path file) : file_(std::move(file)) {}

    Result<std::unique_ptr<ServiceHandle>> open_service(const std::string& name, std::uint32_t access) override {
        ordered_json entry = journal_entry("open");
        entry["service"] = name;
        entry["access"] = access;
        auto opened = transact<bool>(file_, std::move(entry), [&](ordered_json& doc, const Service& s,
                                                                  ordered_json&, bool&) -> Result<bool> {
            if (int code = failing(doc, "open")) return windows_error(code, "open set to fail");
            if (!s.installed || s.name != name) return windows_error(kErrorServiceDoesNotExist, "not installed");
            // Only opens asking for start or stop are refused, so a query-only open still succeeds
            // when access_denied is set.
            if (s.access_denied && (access & (kServiceStart | kServiceStop)))
                return windows_error(kErrorAccessDenied, "access denied");
            return true;
        });
        if (!opened) return opened.error();
        // The handle keeps the requested access mask and re-reads the file on every call, so it
        // sees later edits.
        return std::unique_ptr<ServiceHandle>(std::make_unique<SimulatedHandle>(file_, name, access));
    }

private:
    fs::path file_;
};

class SimulatedManager final : public ServiceManager {
public:
    explicit SimulatedManager(fs::path file) : file_(std::move(file)) {}

    Result<std::unique_ptr<ServiceManagerConnection>> connect() override {
        // Succeeds unless connect is set to fail or the file cannot be locked, read or validated;
        // whether the service is installed does not matter here.
        auto connected = transact<bool>(file_, journal_entry("connect"), [](ordered_json& doc, const Service&,
                                                                            ordered_json&, bool&) -> Result<bool> {
            if (int code = failing(doc, "connect")) return windows_error(code, "connect set to fail");
            return true;
        });
        if (!connected) return connected.error();
        return std::unique_ptr<ServiceManagerConnection>(std::make_unique<SimulatedConnection>(file_));
    }

    int run_elevated(ElevatedControl control, const std::string& service) override {
        ordered_json entry = journal_entry("run_elevated");
        entry["action"] = control == ElevatedControl::Start ? "start" : "stop";
        entry["service"] = service;
        int code = kElevationNotStarted;
        auto done = transact<bool>(file_, std::move(entry), [&](ordered_json& doc, const Service& s,
                                                                ordered_json& e, bool& changed) -> Result<bool> {
            // An injected failure code is returned as is; otherwise the answer is declined or
            // launched, and only a launch may move the state.
            if (int fail = failing(doc, "run_elevated")) {
                code = fail;
            } else if (!s.elevation_accepted) {
                code = kElevationDeclined;
            } else {
                code = kElevationLaunched;
                // The elevated command does what it can; like `net start`, it
                // changes nothing when the service is not in a state to move.
                if (s.installed && s.name == service) {
                    if (control == ElevatedControl::Start && s.state == kServiceStopped &&
                        s.start_type != kServiceDisabled) {
                        doc["state"] = "start_pending";
                        changed = true;
                    } else if (control == ElevatedControl::Stop && s.state != kServiceStopped &&
                               s.state != kServiceStopPending) {
                        doc["state"] = "stop_pending";
                        changed = true;
                    }
                }
            }
            // Any code above 32 is journaled as accepted, so an injected code of 32 or less is
            // recorded as declined.
            e["answer"] = {{"code", code}, {"elevation", code > 32 ? "accepted" : "declined"}};
            return true;
        });
        // Any transaction failure, even a write failing after the step set code, is reported as
        // not started.
        if (!done) return kElevationNotStarted;
        return code;
    }

private:
    fs::path file_;
};

}  // namespace

const std::error_category& windows_error_category() {
    static const WindowsCategory category;
    return category;
}

// Wraps code in the Windows category; windows_code reverses this and yields 0 for errors of any
// other category.
Error windows_error(int code, std::string text) {
    return Error::reason(std::move(text), std::error_code(code, windows_error_category()));
}

int windows_code(const Error& error) {
    return error.code.category() == windows_error_category() ? error.code.value() : 0;
}

fs::path simulated_journal_path(const fs::path& file) { return fs::path(file.string() + ".journal"); }
fs::path simulated_lock_path(const fs::path& file) { return fs::path(file.string() + ".lock"); }

Result<void> update_simulated_manager_file(const fs::path& file,
                                           const std::function<bool(ordered_json&)>& change) {
    // Passing no finish step means edits made through this function are not journaled.
    return locked_update(file, change, nullptr);
}

std::unique_ptr<ServiceManager> make_simulated_service_manager(fs::path file) {
    return std::make_unique<SimulatedManager>(std::move(file));
}

std::unique_ptr<ServiceManager> simulated_service_manager_from_setting(std::string_view setting) {
    constexpr std::string_view prefix = "sim:";
    // Same rule as the power setting: "sim:" followed by a non-empty path, otherwise nullptr.
    if (setting.substr(0, prefix.size()) != prefix || setting.size() == prefix.size()) return nullptr;
    return make_simulated_service_manager(fs::path(std::string(setting.substr(prefix.size()))));
}

}  // namespace quarvel::platform
