/*
 * Starts runs of the agent's Python helper and carries their output and end to the pages.
 * start_agent_run checks the mode, payload and server, writes an issue report's payload, spawns
 * the child, registers it in the run table and starts two reader threads and one reaper thread.
 * Readers split each pipe into lines with AgentLineBuffer and forward them through AgentHost,
 * whose send waits when too many events are undelivered. The reaper polls for the exit, waits
 * briefly for the readers, drops the run from the table and sends the exit event. Readers and
 * reaper share AgentRunOutput, whose mutex and ended flag keep every line ahead of the exit.
 */
#include "desktop/src/agent_cli.h"

#include "core/temporaries.h"
#include "desktop/src/feedback.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/background_threads.h"
#include "platform/thread.h"
#include "core/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace quarvel::desktop {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

auto logger() { return core::log::target("quarvel_desktop_lib::agent_cli"); }

struct ModeRow {
    AgentMode mode;
    std::string_view text;
    std::string_view flag;
};

// Join maps to the flag --json-progress rather than one named after the mode; parse_agent_mode and
// row_of both search this table.
constexpr std::array<ModeRow, 5> kModes = {{
    {AgentMode::Join, "join", "--json-progress"},
    {AgentMode::Leave, "leave", "--leave"},
    {AgentMode::ReportIssue, "report-issue", "--report-issue"},
    {AgentMode::RebootNow, "reboot-now", "--reboot-now"},
    {AgentMode::DismissReboot, "dismiss-reboot", "--dismiss-reboot"},
}};

const ModeRow& row_of(AgentMode mode) {
    for (const auto& row : kModes)
        if (row.mode == mode) return row;
    // Reached only for an enum value outside the five rows.
    return kModes[0];
}

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload returns false for a missing or unreadable path instead of throwing.
    return fs::is_regular_file(path, ec);  // links followed
}

Error failure(std::string text) { return Error::reason(std::move(text)); }

// Writes the issue report beside the agent's other temporary files.
Result<fs::path> write_payload(const fs::path& root, const std::string& run, const ordered_json& payload) {
    const fs::path folder = root / "tmp";
    std::string bytes;
    try {
        // dump throws on a string that is not valid UTF-8, which becomes an error result here.
        bytes = payload.dump();
    } catch (const nlohmann::json::exception& e) {
        return failure(e.what());
    }
    // For run "report-issue-3" and process 4121 the file is quarvel-feedback-report-issue-3.json,
    // written through quarvel-feedback-report-issue-3.json.4121.tmp, the per-process temporary
    // form.
    const std::string name = fmt::format("quarvel-feedback-{}.json", run);
    const fs::path file = folder / name;
    // The folder is made (and opened) beneath the root, so that no link planted there leads the write elsewhere.
    auto root_folder = core::open_or_create_root(root, folder);
    // A root that cannot be opened carries its error into opened, so one check covers both steps.
    auto opened = root_folder ? platform::create_folders_beneath(platform::beneath(), *root_folder, "tmp")
                              : Result<platform::Folder>(root_folder.error());
    if (!opened) return failure(fmt::format("could not create {}: {}", core::path_text(folder), opened.error().text));
    platform::AtomicWrite how;
    how.temp_name = core::temporary_name(name, static_cast<std::uint32_t>(::getpid()));
    how.clear_leftover = true;
    if (auto written = platform::write_file_atomically(*opened, name, bytes, how); !written)
        return failure(fmt::format("could not write {}: {}", core::path_text(file), written.error().text));
    return file;
}

// An issue report names the files the helper uploads by their attachment ids:
// any other value there could name a file outside the attachments folder.
Result<void> refuse_unstaged(const ordered_json& payload) {
    // A non-object names no attachment lists, so there is nothing to check.
    if (!payload.is_object()) return {};
    const auto shown = [](const ordered_json& value) {
        // Strings are shown raw; other values are dumped compactly with invalid UTF-8 replaced, so
        // the error text itself cannot throw.
        return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    };
    std::size_t named = 0;
    for (const char* key : {"screenshots", "videos"}) {
        const auto list = payload.find(key);
        if (list == payload.end()) continue;
        if (!list->is_array()) return failure(fmt::format("not a staged attachment: {}", shown(*list)));
        for (const auto& id : *list) {
            if (!id.is_string() || !is_attachment_id(id.get_ref<const std::string&>()))
                return failure(fmt::format("not a staged attachment: {}", shown(id)));
        }
        // The limit covers both lists together: three screenshots and two videos count as five.
        named += list->size();
    }
    if (named > kMaxReportAttachments)
        return failure(fmt::format("an issue report names at most {} attachments", kMaxReportAttachments));
    return {};
}

// The attachment ids an accepted report names, screenshots first.
std::vector<std::string> attachment_ids(const ordered_json& payload) {
    // Relies on refuse_unstaged having accepted the payload: get<std::string> would throw on a
    // non-string entry.
    std::vector<std::string> ids;
    if (!payload.is_object()) return ids;
    for (const char* key : {"screenshots", "videos"}) {
        const auto list = payload.find(key);
        if (list == payload.end()) continue;
        for (const auto& id : *list) ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace

std::optional<AgentMode> parse_agent_mode(std::string_view text) {
    for (const auto& row : kModes)
        if (row.text == text) return row.mode;
    return std::nullopt;
}

std::string_view agent_mode_flag(AgentMode mode) { return row_of(mode).flag; }

ordered_json AgentCliEvent::to_json() const {
    ordered_json out = ordered_json::object();
    out["run"] = run;
    out["stream"] = stream;
    // Absent values become null so the page always sees all four keys, in the order run, stream,
    // line, code.
    out["line"] = line ? ordered_json(*line) : ordered_json(nullptr);
    out["code"] = code ? ordered_json(*code) : ordered_json(nullptr);
    return out;
}

// ----------------------------------------------------------------- the host

void AgentHost::Flow::release() {
    std::lock_guard lock(mutex);
    // Frees one slot and wakes any sender waiting for it.
    --undelivered;
    changed.notify_all();
}

Result<void> AgentHost::send(const std::string& event, const ordered_json& payload) {
    {
        std::unique_lock lock(flow_->mutex);
        // With 64 events undelivered the next sender blocks here until a delivery is released or
        // the host closes.
        flow_->changed.wait(lock, [&] { return flow_->closed || flow_->undelivered < kMaxUndelivered; });
        if (flow_->closed) return {};
        // The slot is taken before sending; every path below gives it back exactly once.
        ++flow_->undelivered;
    }
    Result<void> sent;
    try {
        // mutex_ serialises send_ with the closed_ flag, so once close() has set closed_ no send_
        // call starts.
        std::lock_guard lock(mutex_);
        if (!closed_ && send_) sent = send_(event, payload);
    } catch (...) {
        // A throwing send_ still returns its slot before the exception propagates.
        flow_->release();
        throw;
    }
    if (sent && after_delivery) {
        // The slot stays taken until the pages report handling; the lambda owns a reference to the
        // Flow, so the release works even after the host is gone. A failed send, or no
        // after_delivery, frees it at once.
        after_delivery([flow = flow_] { flow->release(); });
    } else {
        flow_->release();
    }
    return sent;
}

void AgentHost::close() {
    {
        std::lock_guard lock(mutex_);
        // Setting closed_ under mutex_ first waits out a send_ in progress; only then are blocked
        // senders woken to return.
        closed_ = true;
    }
    std::lock_guard lock(flow_->mutex);
    flow_->closed = true;
    flow_->changed.notify_all();
}

void forward_agent_event(AgentHost& host, const AgentCliEvent& event) {
    Result<void> sent = Error::reason("");
    try {
        // Exceptions from sending become a logged warning, so a reader or reaper thread is not
        // torn down by them.
        sent = host.send(kAgentCliEvent, event.to_json());
    } catch (const std::exception& e) {
        sent = Error::reason(e.what());
    }
    if (!sent) logger()->warn("could not forward an agent helper event: {}", sent.error().text);
}

// ------------------------------------------------------------------ a start

Result<std::string> start_agent_run(const std::shared_ptr<AgentRuns>& runs, std::string_view mode_text,
                                    const std::optional<ordered_json>& payload,
                                    const std::optional<std::string>& server) {
    const auto mode = parse_agent_mode(mode_text);
    if (!mode) return failure(fmt::format("unknown agent mode: {}", mode_text));

    // Everything is checked before anything is written or started.
    const fs::path root = runs->host->data_root();
    const fs::path python = root / "python/python.exe";
    if (!names_regular_file(python))
        return failure(fmt::format(
            "the bundled python interpreter is missing ({}) — reinstall the quarvel agent", core::path_text(python)));
    const fs::path script = root / "agent/src/configure_site.py";
    if (!names_regular_file(script))
        return failure(
            fmt::format("the agent scripts are missing ({}) — reinstall the quarvel agent", core::path_text(script)));

    // The counter is shared by all modes: "join-0" may be followed by "leave-1".
    const std::string run = fmt::format("{}-{}", mode_text, runs->next_run.fetch_add(1));

    std::vector<std::string> arguments = {core::path_text(script), std::string(agent_mode_flag(*mode))};
    if (*mode == AgentMode::ReportIssue) {
        if (!payload) return failure("a feedback report needs a payload");
        // The payload's attachment ids are checked before the payload reaches disk.
        if (auto accepted = refuse_unstaged(*payload); !accepted) return accepted.error();
        auto file = write_payload(root, run, *payload);
        if (!file) return file.error();
        arguments.push_back(core::path_text(*file));
    } else if (payload) {
        return failure(fmt::format("the {} mode takes no payload", mode_text));
    }

    if (*mode == AgentMode::Join) {
        if (server) {
            // Only "prod" and "dev" pass; any other modes refuse a server.
            if (*server != "prod" && *server != "dev") return failure(fmt::format("unknown server: {}", *server));
            arguments.push_back("--server");
            arguments.push_back(*server);
        }
    } else if (server) {
        return failure(fmt::format("the {} mode takes no server", mode_text));
    }

    // Each argument is its own argv entry: nothing passes through a shell.
    platform::SpawnRequest request{python, std::move(arguments), root / "agent" / "src"};
    // A report's helper holds the files of its attachments for as long as it runs.
    SendingHold sending;
    if (*mode == AgentMode::ReportIssue) {
        // Problems holding the attachments are only logged; the helper starts regardless.
        if (auto folder = core::confine(root, kAttachmentsFolder))
            sending = hold_for_sending(*folder, attachment_ids(*payload));
        else
            sending.problems.push_back(folder.error().text);
        for (const auto& problem : sending.problems)
            logger()->warn("the issue report's helper starts without a hold on its attachments: {}", problem);
        for (const auto& file : sending.files) request.inherited.push_back(file.get());
    }
    auto spawned = runs->host->launcher().spawn(request);
    sending.files.clear();  // the helper's copies hold them from here
    if (!spawned) return failure(fmt::format("could not start the agent helper: {}", spawned.error().text));

    auto agent_run = std::make_shared<AgentRun>();
    agent_run->child = std::move(spawned->process);
    // The names it sends are kept by a record too, also for a later run of
    // the program, until the reaper has seen the helper end. The helper is
    // not collected before the reaper starts: its id is still its own here.
    if (*mode == AgentMode::ReportIssue) {
        if (auto folder = core::confine(root, kAttachmentsFolder)) {
            auto record = record_sending(*folder, run, static_cast<std::uint32_t>(agent_run->child->id()),
                                         attachment_ids(*payload));
            // An error is logged; an empty record means nothing was recorded, so no at_end is set.
            if (!record) {
                logger()->warn("the issue report's helper starts without a record of its attachments: {}",
                               record.error().text);
            } else if (*record) {
                // The record is copied into at_end, which the reaper runs once it sees the helper
                // exit.
                agent_run->at_end = [folder = *folder, record = **record] {
                    if (auto gone = forget_sending(folder, record); !gone)
                        logger()->warn("{}", gone.error().text);
                };
            }
        }
    }
    {
        std::lock_guard lock(runs->mutex);
        bool registered = false;
        // Once the table is poisoned no run registers; an emplace that throws poisons it for every
        // later start and cancel.
        if (!runs->poisoned) {
            try {
                runs->runs.emplace(run, agent_run);
                registered = true;
            } catch (const std::exception&) {
                runs->poisoned = true;
            }
        }
        if (!registered) {
            // Unregistered, nobody could stop it or see its end: it ends now.
            (void)agent_run->child->kill();
            return failure("the agent run table is poisoned");
        }
    }

    auto output = std::make_shared<AgentRunOutput>();
    // Both readers are counted before either starts, so the reaper's wait for zero cannot end
    // early.
    output->open_readers = 2;
    spawn_agent_reader(runs->host, run, "stdout", std::move(spawned->stdout_pipe), output);
    spawn_agent_reader(runs->host, run, "stderr", std::move(spawned->stderr_pipe), output);
    // The reaper gets the table as a weak reference, so it does not keep the table alive.
    spawn_agent_reaper(runs->host, runs, run, agent_run, output);
    return run;
}

// ------------------------------------------------------------------ readers

namespace {

void reader_done(AgentRunOutput& output) {
    std::lock_guard lock(output.mutex);
    --output.open_readers;
    output.changed.notify_all();
}

}  // namespace

void spawn_agent_reader(std::shared_ptr<AgentHost> host, std::string run, std::string stream,
                        platform::UniqueFd pipe, std::shared_ptr<AgentRunOutput> output) {
    // The pipe moves into the thread only once it runs; a failed start closes it here.
    auto held = std::make_shared<platform::UniqueFd>(std::move(pipe));
    // The system keeps 15 bytes of a name: "quarvel-agt-out" and "quarvel-agt-err".
    const std::string name = "quarvel-agt-" + stream.substr(3, 3);
    auto started = host->threads().start(name, [host, run, stream, held, output] {
        read_agent_stream(host, run, stream, std::move(*held), output);
    });
    if (!started) {
        logger()->error("could not read the agent helper's {}: {}", stream, started.error().text);
        held->reset();
        // A reader that never started counts as done, so the reaper's drain wait need not run out
        // its grace.
        reader_done(*output);
    }
}

void read_agent_stream(const std::shared_ptr<AgentHost>& host, const std::string& run, const std::string& stream,
                       platform::UniqueFd pipe, const std::shared_ptr<AgentRunOutput>& output) {
    AgentLineBuffer lines;
    // Unreadable lines are logged and skipped and empty lines dropped; neither stops the reading.
    const AgentLineBuffer::Sink forward = [&](Result<std::string> line) {
        if (!line) {
            logger()->debug("unreadable {} line from agent run {}: {}", stream, run, line.error().text);
            return true;
        }
        if (line->empty()) return true;
        // ended is checked and the event sent under the same lock the reaper holds while sending
        // the exit, so no line can follow it.
        std::lock_guard lock(output->mutex);
        if (output->ended) return false;  // nothing of the run follows its exit
        forward_agent_event(*host, {run, stream, std::move(*line), std::nullopt});
        return true;
    };

    std::array<char, 8192> buffer;
    bool going = true;
    while (going) {
        const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; end of file or any other error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        going = lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), forward);
    }
    // The last unterminated line goes out only if the sink has not asked to stop.
    if (going) lines.finish(forward);
    pipe.reset();
    // The pipe is closed before the run learns this reader is done.
    reader_done(*output);
}

// ------------------------------------------------------------------- reaper

void spawn_agent_reaper(std::shared_ptr<AgentHost> host, std::weak_ptr<AgentRuns> runs, std::string run,
                        std::shared_ptr<AgentRun> agent_run, std::shared_ptr<AgentRunOutput> output) {
    auto started = host->threads().start("quarvel-agt-end", [host, runs, run, agent_run, output]() mutable {
        reap_agent_run(host, runs, run, std::move(agent_run), output);
    });
    if (!started) logger()->error("could not watch the agent helper: {}", started.error().text);
}

void reap_agent_run(const std::shared_ptr<AgentHost>& host, const std::weak_ptr<AgentRuns>& runs,
                    const std::string& run, std::shared_ptr<AgentRun> agent_run,
                    const std::shared_ptr<AgentRunOutput>& output) {
    std::optional<int> code;
    for (;;) {
        // The run's lock is held only around try_wait, so a cancel can kill between polls; the
        // sleep happens unlocked.
        std::unique_lock lock(agent_run->mutex);
        if (agent_run->poisoned) break;
        auto ended = agent_run->child->try_wait();
        lock.unlock();
        if (!ended) {
            // A failed wait ends the loop without a code, so the exit event carries null.
            logger()->warn("could not reap agent run {}: {}", run, ended.error().text);
            break;
        }
        if (*ended) {
            code = (*ended)->code;
            // exchange clears at_end as it runs, so it runs at most once.
            if (agent_run->at_end) std::exchange(agent_run->at_end, nullptr)();
            break;
        }
        std::this_thread::sleep_for(host->reap_interval);
    }

    // The last lines still in the pipes go before the exit; a process the
    // helper left behind holding them open delays it only so long.
    {
        std::unique_lock lock(output->mutex);
        // Waits at most drain_grace for both readers; a reader still blocked afterwards finds
        // ended set and drops what it reads.
        output->changed.wait_for(lock, host->drain_grace, [&] { return output->open_readers <= 0; });
    }

    // The table may already be gone. The run leaves it before the exit event, so a cancel arriving
    // after that event gets false.
    if (auto table = runs.lock()) {
        std::lock_guard lock(table->mutex);
        if (!table->poisoned) table->runs.erase(run);
    }

    {
        std::lock_guard lock(output->mutex);
        // Setting ended and forwarding the exit under the readers' lock makes the exit the last
        // event of the run.
        output->ended = true;
        forward_agent_event(*host, {run, "exit", std::nullopt, code});
    }
    agent_run.reset();
}

// ------------------------------------------------------------ cancel, kill

Result<bool> cancel_agent_run(AgentRuns& runs, const std::string& run) {
    std::shared_ptr<AgentRun> agent_run;
    {
        std::lock_guard lock(runs.mutex);
        if (runs.poisoned) return failure("the agent run table is poisoned");
        auto it = runs.runs.find(run);
        if (it == runs.runs.end()) return false;
        // The run is copied out and the table lock released before the run's lock is taken.
        agent_run = it->second;
    }
    std::lock_guard lock(agent_run->mutex);
    if (agent_run->poisoned) return failure("the agent child lock is poisoned");
    auto killed = agent_run->child->kill();
    if (killed) return true;
    // A kill failing with invalid_argument answers false, as an unknown run does; other failures
    // are errors.
    if (killed.error().code == std::errc::invalid_argument) return false;
    return failure(fmt::format("could not stop the agent helper: {}", killed.error().text));
}

void kill_agent_runs(AgentRuns& runs) {
    {
        std::lock_guard lock(runs.mutex);
        if (!runs.poisoned) {
            // The map is moved out and then cleared, since a moved-from map's contents are
            // unspecified; a reaper's later erase finds nothing.
            auto taken = std::move(runs.runs);
            runs.runs.clear();
            for (auto& [id, agent_run] : taken) {
                std::lock_guard run_lock(agent_run->mutex);
                if (agent_run->poisoned) continue;
                if (auto killed = agent_run->child->kill(); !killed)
                    logger()->debug("could not stop agent run {}: {}", id, killed.error().text);
            }
        }
    }
    // The program is ending: nothing of the runs reaches a page any more.
    runs.host->close();
}

// -------------------------------------------------------------- line buffer

void AgentLineBuffer::check(unsigned char b) {
    // Validates UTF-8 one byte at a time across chunk boundaries; once invalid, the line stays
    // invalid until end_line resets it.
    if (invalid_) return;
    if (need_ == 0) {
        if (b < 0x80) return;
        if (b >= 0xC2 && b <= 0xDF) {
            need_ = 1;
        } else if (b == 0xE0) {
            // As in decode_utf8, low_ and high_ narrow only the first continuation byte: after ED,
            // A0 falls above 9F and marks a surrogate.
            need_ = 2, low_ = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need_ = 2;
        } else if (b == 0xED) {
            need_ = 2, high_ = 0x9F;
        } else if (b == 0xF0) {
            need_ = 3, low_ = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need_ = 3;
        } else if (b == 0xF4) {
            need_ = 3, high_ = 0x8F;
        } else {
            invalid_ = true;
        }
        return;
    }
    // While a sequence is open, any byte outside the range, a line-start ASCII byte included,
    // makes the line invalid.
    if (b < low_ || b > high_) {
        invalid_ = true;
        return;
    }
    --need_;
    // The bounds widen back to 80..BF after each continuation byte.
    low_ = 0x80, high_ = 0xBF;
}

bool AgentLineBuffer::feed(std::string_view bytes, const Sink& sink) {
    // Enough to finish the character that crosses the cut.
    constexpr std::size_t kKeep = kMaxLine + 3;
    while (!bytes.empty()) {
        const auto* lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
        const std::size_t part = lf ? static_cast<std::size_t>(lf - bytes.data()) : bytes.size();
        // Every byte is checked, also those past the kept limit, so validity covers the whole
        // line.
        for (std::size_t i = 0; i < part; ++i) check(static_cast<unsigned char>(bytes[i]));
        if (part > 0) {
            // When a chunk ends in a CR and the next starts with the LF, part is 0 there and the
            // flag from the earlier chunk stays.
            last_cr_ = bytes[part - 1] == '\r';
            // kept_ stops at kKeep, 65539 bytes, while length_ counts every byte of the line.
            if (kept_.size() < kKeep) kept_.append(bytes.data(), std::min(part, kKeep - kept_.size()));
            length_ += part;
        }
        if (!lf) break;
        if (!end_line(true, sink)) return false;
        bytes.remove_prefix(part + 1);
    }
    return true;
}

bool AgentLineBuffer::finish(const Sink& sink) {
    // A stream ending right after a line feed has nothing pending.
    if (length_ == 0) return true;
    return end_line(false, sink);
}

bool AgentLineBuffer::end_line(bool at_line_feed, const Sink& sink) {
    // A sequence still open at the line's end makes it invalid too.
    const bool invalid = invalid_ || need_ != 0;
    std::string line = std::move(kept_);
    std::size_t length = length_;
    // Only a line feed takes the carriage return with it; a last line ending in CR keeps it.
    if (at_line_feed && last_cr_) --length;
    kept_.clear();
    length_ = 0;
    last_cr_ = invalid_ = false;
    need_ = 0;
    low_ = 0x80, high_ = 0xBF;

    if (invalid) return sink(Error::reason("stream did not contain valid UTF-8"));
    // For "ab\r\n" kept_ is "ab\r" and length 2, so the CR goes; a kept_ capped short of length is
    // left alone.
    if (line.size() > length) line.resize(length);
    // A line of 70000 bytes keeps 65539, cut here back to at most 65536 on a character boundary.
    line.resize(core::cut_utf8(line, kMaxLine).size());
    return sink(std::move(line));
}

}  // namespace quarvel::desktop
