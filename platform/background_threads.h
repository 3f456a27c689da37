// The program's background threads: each started by name, a body that fails is
// reported and only its thread ends, and at exit every thread is asked to stop
// and joined within the exit's time budget. A thread still blocked past it (in
// a peer that does not answer) is left behind and named; it keeps the facility
// alive, never its owner.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::platform {

class BackgroundThreads : public std::enable_shared_from_this<BackgroundThreads> {
public:
    // Told the thread's name and what escaped its body.
    using Report = std::function<void(const std::string& thread, const std::string& failure)>;
    using Body = std::function<void(std::stop_token)>;

    static std::shared_ptr<BackgroundThreads> create(Report report);
    ~BackgroundThreads();
    BackgroundThreads(const BackgroundThreads&) = delete;
    BackgroundThreads& operator=(const BackgroundThreads&) = delete;

    // Runs body on a new thread of that name; the token is set once the threads
    // are asked to stop. Fails when the thread cannot be created, or once the
    // threads have been joined.
    Result<void> start(std::string name, Body body);
    Result<void> start(std::string name, std::function<void()> body);

    // Asks every body to stop and waits, calling between() meanwhile, until all
    // have ended or the deadline has passed. Answers the names of the threads
    // still running, left behind. Later starts are refused.
    std::vector<std::string> join_all(std::chrono::steady_clock::time_point deadline,
                                      const std::function<void()>& between = {});

    // The threads started and not yet ended.
    std::size_t running();

private:
    explicit BackgroundThreads(Report report) : report_(std::move(report)) {}

    struct Entry {
        std::string name;
        std::thread thread;
        bool ended = false;
    };
    // Joins the threads past their body; the caller holds lock_.
    void reap();

    Report report_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::list<Entry> entries_;
    std::stop_source stop_;
    bool joined_ = false;
};

}  // namespace quarvel::platform
