// Work handed to the main thread: run at once there, else queued, or queued
// with the caller waiting for it; and the check that stops a main-thread-only
// call made from another thread.
#include "shell/application.h"
#include "shell/main_thread.h"
#include "platform/thread.h"
#include "tests/fakes/event_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <stdlib.h>

namespace quarvel::shell {
namespace {

using quarvel::testing::run_events_until;

class MainThread : public ::testing::Test {
protected:
    MainThread() {
        ::setenv("QUARVEL_SYSTEM_THEME", "dark", 1);
        app_ = std::make_unique<Application>(AppContext{}, Handlers{}, Options{}, nullptr);
    }
    ~MainThread() override { ::unsetenv("QUARVEL_SYSTEM_THEME"); }

    std::unique_ptr<Application> app_;
};

TEST_F(MainThread, OnTheMainThreadBothRunAtOnce) {
    int runs = 0;
    app_->run_on_main_now_or_queued([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(app_->run_on_main_and_wait([&] { ++runs; }).ok());
    EXPECT_EQ(runs, 2);
}

TEST_F(MainThread, QueuedWorkRunsOnTheMainThreadOnlyWhenItsLoopTurns) {
    std::atomic<int> runs{0};
    std::atomic<bool> on_main{false};
    std::thread worker([&] {
        app_->run_on_main_now_or_queued([&] {
            on_main = is_main_thread();
            ++runs;
        });
    });
    worker.join();  // the worker did not wait for it
    EXPECT_EQ(runs.load(), 0);
    ASSERT_TRUE(run_events_until([&] { return runs.load() == 1; }));
    EXPECT_TRUE(on_main.load());
}

TEST_F(MainThread, AWaitingCallerSeesTheWorkDoneOnTheMainThread) {
    std::atomic<bool> returned{false};
    bool on_main = false;
    int value = 0;
    int seen_by_caller = -1;
    bool ok = false;
    std::thread worker([&] {
        auto ran = app_->run_on_main_and_wait([&] {
            on_main = is_main_thread();
            value = 42;
        });
        ok = ran.ok();
        seen_by_caller = value;
        returned = true;
    });
    ASSERT_TRUE(run_events_until([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(seen_by_caller, 42);
}

// The check runs in the build the tests run, not only in debug builds.
TEST_F(MainThread, AMainThreadOnlyCallFromAnotherThreadLogsAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread worker([&] {
                platform::set_current_thread_name("quarvel-worker");
                (void)app_->window("main");
            });
            worker.join();
        },
        "window called off the main thread \\(thread \"quarvel-worker\", [0-9]+\\)");
}

}  // namespace
}  // namespace quarvel::shell
