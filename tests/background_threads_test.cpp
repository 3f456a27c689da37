/*
 * Tests a facility that runs named bodies on background threads. A Report callback gets each
 * body's failure, and join_all takes a deadline and gives back the names of the threads still
 * running when it ends. The first test checks that failures are reported while the other bodies go
 * on, and that start fails once the threads are joined. The second checks the stop request a body
 * can listen for, and that a hung thread keeps the facility alive after its owner lets go. The
 * third checks that a body may start another body.
 */
#include "platform/background_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Gathers "thread: failure" lines; the lock is needed because the callback runs on the worker
// threads while the test reads the lines.
struct Reports {
    std::mutex lock;
    std::vector<std::string> lines;
    // The callback captures this, so Reports must outlive every thread that may report; here the
    // threads are joined before it goes out of scope.
    BackgroundThreads::Report report() {
        return [this](const std::string& thread, const std::string& failure) {
            std::lock_guard guard(lock);
            lines.push_back(thread + ": " + failure);
        };
    }
    // Returns a copy taken under the lock, so later reports cannot change what the test compares.
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return lines;
    }
};

TEST(BackgroundThreads, ABodyThatFailsIsReportedAndTheOthersGoOn) {
    Reports reports;
    auto threads = BackgroundThreads::create(reports.report());
    std::promise<void> later_ran;
    ASSERT_TRUE(threads->start("quarvel-throws", [] { throw std::runtime_error("the file vanished"); }));
    ASSERT_TRUE(threads->start("quarvel-odd", [] { throw 7; }));
    ASSERT_TRUE(threads->start("quarvel-later", [&] { later_ran.set_value(); }));
    EXPECT_EQ(later_ran.get_future().wait_for(10s), std::future_status::ready);
    // An empty list means every thread had ended by the deadline.
    EXPECT_EQ(threads->join_all(steady_clock::now() + 10s), std::vector<std::string>{});
    auto lines = reports.taken();
    // Sorted because the order in which concurrent threads report is not fixed.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"quarvel-odd: unknown failure", "quarvel-throws: the file vanished"}));
    EXPECT_FALSE(threads->start("quarvel-late", [] {}));  // the threads were joined
}

TEST(BackgroundThreads, JoinAsksToStopAndLeavesAHungThreadBehindInTime) {
    auto threads = BackgroundThreads::create({});
    // One body listens for the stop; the other is stuck in a peer that never answers.
    std::atomic<bool> listened{false};
    // Wrapped in Body explicitly so the lambda taking a stop_token is chosen and receives the stop
    // request.
    ASSERT_TRUE(threads->start("quarvel-listens", BackgroundThreads::Body([&](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        listened = true;
    })));
    auto peer = std::make_shared<std::promise<void>>();
    // This body never looks at the stop token, so join_all cannot end it; only the test's answer
    // through peer releases it.
    ASSERT_TRUE(threads->start("quarvel-hung", [answer = peer->get_future().share()] { answer.wait(); }));
    ASSERT_TRUE(threads->start("quarvel-waits", BackgroundThreads::Body([](std::stop_token stop) {
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock guard(lock);
        (void)woken.wait_for(guard, stop, hours(1), [] { return false; });
    })));
    EXPECT_EQ(threads->running(), 3u);

    const auto asked = steady_clock::now();
    int between = 0;
    // The hung thread holds join_all until the deadline, which is why took is at least 300ms; the
    // callback is run at least once while join_all waits.
    const auto left = threads->join_all(asked + 300ms, [&] { ++between; });
    const auto took = steady_clock::now() - asked;
    EXPECT_EQ(left, std::vector<std::string>{"quarvel-hung"});
    EXPECT_TRUE(listened);
    EXPECT_GT(between, 0);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);  // the budget holds whatever the peer does

    // The thread left behind keeps the facility alive, not its owner.
    std::weak_ptr<BackgroundThreads> gone = threads;
    // Once the peer answers, the hung thread ends; gone expiring then shows that this thread held
    // the last reference.
    threads.reset();
    peer->set_value();
    for (auto until = steady_clock::now() + 10s; !gone.expired() && steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(gone.expired());
}

TEST(BackgroundThreads, ABodyMayStartAnotherAndTheJoinTakesBoth) {
    auto threads = BackgroundThreads::create({});
    std::atomic<bool> inner{false};
    std::promise<void> started;
    ASSERT_TRUE(threads->start("quarvel-outer", [&] {
        // Started from inside a running body; join_all must wait for this thread as well.
        EXPECT_TRUE(threads->start("quarvel-inner", [&] { inner = true; }));
        started.set_value();
    }));
    // Waits until the outer body has started the inner one, so the join below cannot miss it.
    started.get_future().wait();
    EXPECT_EQ(threads->join_all(steady_clock::now() + 10s), std::vector<std::string>{});
    EXPECT_TRUE(inner);
    EXPECT_EQ(threads->running(), 0u);
}

}  // namespace
}  // namespace quarvel::platform
