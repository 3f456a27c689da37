// Runs of the agent's helper script: one child process per request, its output
// lines and its end forwarded to the page as `quarvel://agent-cli` events.
#pragma once

#include "platform/background_threads.h"
#include "platform/child_process.h"
#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarvel::desktop {

inline constexpr const char* kAgentCliEvent = "quarvel://agent-cli";

enum class AgentMode { Join, Leave, ReportIssue, RebootNow, DismissReboot };

// The mode for its exact text; nothing for any other text.
std::optional<AgentMode> parse_agent_mode(std::string_view text);
// The helper's command-line flag for the mode.
std::string_view agent_mode_flag(AgentMode mode);

struct AgentCliEvent {
    std::string run;
    std::string stream;               // "stdout", "stderr" or "exit"
    std::optional<std::string> line;  // output lines only
    std::optional<int> code;          // the exit only, when known

    nlohmann::ordered_json to_json() const;
};

// What runs need of the program: where the agent lives, how processes start,
// and the way to the pages. Once closed it sends nothing more.
class AgentHost {
public:
    using Emit = std::function<Result<void>(const std::string& event, const nlohmann::ordered_json& payload)>;

    AgentHost(Emit send, platform::ProcessLauncher& launcher, std::function<std::filesystem::path()> data_root,
              std::shared_ptr<platform::BackgroundThreads> threads)
        : send_(std::move(send)), launcher_(launcher), data_root_(std::move(data_root)), threads_(std::move(threads)) {}

    // Sends an event; does nothing once closed. While kMaxUndelivered events
    // sent earlier have not been handled by the pages yet it waits, so that a helper
    // printing faster than the pages take its lines is read only as fast as
    // they do (its pipe fills and its writes wait) and nothing piles up here.
    Result<void> send(const std::string& event, const nlohmann::ordered_json& payload);
    // No event after this returns; a send waiting for the pages returns.
    void close();

    // How many sent events may be on their way to the pages at once.
    static constexpr int kMaxUndelivered = 64;
    // Runs `delivered` once the pages have handled what has been sent so far
    // (or can no longer: reloaded, gone); unset, an event counts as delivered
    // once sent.
    std::function<void(std::function<void()> delivered)> after_delivery;

    platform::ProcessLauncher& launcher() const { return launcher_; }
    // Where the readers and reapers run.
    platform::BackgroundThreads& threads() const { return *threads_; }
    std::filesystem::path data_root() const { return data_root_(); }

    // How often the reaper asks whether a helper has ended, and how long its
    // end waits for output still held open by a process the helper left behind.
    std::chrono::milliseconds reap_interval{150};
    std::chrono::milliseconds drain_grace{2000};

private:
    // Events sent and not yet delivered; shared with the deliveries still queued.
    struct Flow {
        std::mutex mutex;
        std::condition_variable changed;
        int undelivered = 0;
        bool closed = false;
        void release();
    };

    std::shared_ptr<Flow> flow_ = std::make_shared<Flow>();
    std::mutex mutex_;
    bool closed_ = false;
    Emit send_;
    platform::ProcessLauncher& launcher_;
    std::function<std::filesystem::path()> data_root_;
    std::shared_ptr<platform::BackgroundThreads> threads_;
};

// One helper process, shared by the run table and the run's reaper.
struct AgentRun {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<platform::ChildProcess> child;
    // Done by the reaper once it has seen the process end (a report's record
    // of the files it sends goes).
    std::function<void()> at_end;
};

// The output side of one run: the readers still open, and whether the run's
// exit has been sent (after which nothing of the run is forwarded).
struct AgentRunOutput {
    std::mutex mutex;
    std::condition_variable changed;
    int open_readers = 0;
    bool ended = false;
};

// The run table, registered with the program for its whole life.
class AgentRuns {
public:
    explicit AgentRuns(std::shared_ptr<AgentHost> host) : host(std::move(host)) {}

    std::shared_ptr<AgentHost> host;
    std::atomic<std::uint64_t> next_run{0};
    std::mutex mutex;
    bool poisoned = false;
    std::unordered_map<std::string, std::shared_ptr<AgentRun>> runs;
};

// Starts the helper in a mode; the run id, or the error text for the page.
Result<std::string> start_agent_run(const std::shared_ptr<AgentRuns>& runs, std::string_view mode,
                                    const std::optional<nlohmann::ordered_json>& payload,
                                    const std::optional<std::string>& server);

// Ends a run's process: true when it was ended or had ended already, false
// for an unknown (or already reaped) run.
Result<bool> cancel_agent_run(AgentRuns& runs, const std::string& run);

// Ends every run at the program's exit and closes the way to the pages.
void kill_agent_runs(AgentRuns& runs);

void spawn_agent_reader(std::shared_ptr<AgentHost> host, std::string run, std::string stream,
                        platform::UniqueFd pipe, std::shared_ptr<AgentRunOutput> output);
void read_agent_stream(const std::shared_ptr<AgentHost>& host, const std::string& run, const std::string& stream,
                       platform::UniqueFd pipe, const std::shared_ptr<AgentRunOutput>& output);

void spawn_agent_reaper(std::shared_ptr<AgentHost> host, std::weak_ptr<AgentRuns> runs, std::string run,
                        std::shared_ptr<AgentRun> agent_run, std::shared_ptr<AgentRunOutput> output);
void reap_agent_run(const std::shared_ptr<AgentHost>& host, const std::weak_ptr<AgentRuns>& runs,
                    const std::string& run, std::shared_ptr<AgentRun> agent_run,
                    const std::shared_ptr<AgentRunOutput>& output);

void forward_agent_event(AgentHost& host, const AgentCliEvent& event);

// Splits a byte stream into lines as they arrive. A line ends at a line feed
// (a carriage return right before it goes with it); a last line without one
// counts at the end. Each line is checked for UTF-8 as it arrives but at most
// kMaxLine bytes of it are kept (a few more to finish a character), so memory
// stays bounded however long a line runs.
class AgentLineBuffer {
public:
    static constexpr std::size_t kMaxLine = 65536;

    // A finished line: its text cut to at most kMaxLine bytes on a character
    // boundary, or the reason it is not UTF-8. Returns false to stop.
    using Sink = std::function<bool(Result<std::string> line)>;

    // False when the sink asked to stop.
    bool feed(std::string_view bytes, const Sink& sink);
    // Hands on the last line when bytes without a line feed are pending.
    bool finish(const Sink& sink);
    // Bytes held for the pending line.
    std::size_t held() const { return kept_.size(); }

private:
    bool end_line(bool at_line_feed, const Sink& sink);
    void check(unsigned char byte);

    std::string kept_;
    std::size_t length_ = 0;  // bytes of the pending line, all of them
    bool last_cr_ = false;
    bool invalid_ = false;
    int need_ = 0;  // continuation bytes still expected
    unsigned char low_ = 0x80, high_ = 0xBF;
};

}  // namespace quarvel::desktop
