// Links handed to the default browser: each on a thread of its own, never on
// the main thread, and no more than kMaxLinkHandOvers at once.
#include "shell/browser_links.h"

#include "platform/background_threads.h"
#include "platform/opener.h"
#include "shell/application.h"
#include "shell/main_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;

// An opener whose calls wait until the test lets them through, one by one.
class GatedOpener : public platform::Opener {
public:
    int open(const std::string& target) override {
        std::unique_lock lock(mutex_);
        opened_.push_back(target);
        if (is_main_thread()) on_main_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return passes_ > 0; });
        --passes_;
        return 42;
    }
    void let_through(int calls) {
        std::lock_guard lock(mutex_);
        passes_ += calls;
        changed_.notify_all();
    }
    void record_done(int code) {
        std::lock_guard lock(mutex_);
        codes_.push_back(code);
        changed_.notify_all();
    }
    // Waits up to 10 s until `entered` calls have begun and `done` have ended.
    bool wait_for(std::size_t entered, std::size_t done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return opened_.size() >= entered && codes_.size() >= done; });
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<int> codes() {
        std::lock_guard lock(mutex_);
        return codes_;
    }
    bool on_main() {
        std::lock_guard lock(mutex_);
        return on_main_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> opened_;
    std::vector<int> codes_;
    int passes_ = 0;
    bool on_main_ = false;
};

TEST(BrowserLinks, HandOversRunOffTheMainThreadAndAreCapped) {
    ::setenv("QUARVEL_SYSTEM_THEME", "dark", 1);
    GatedOpener opener;
    Options options;
    options.opener = &opener;
    Application app(AppContext{}, Handlers{}, options, nullptr);
    auto done = [&opener](int code) { opener.record_done(code); };

    for (int i = 0; i < kMaxLinkHandOvers; ++i)
        ASSERT_TRUE(hand_to_browser(app, "https://example.org/" + std::to_string(i), done)) << i;
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers, 0));
    // The caller never waits for the browser: every call has begun and none has ended.
    auto refused = hand_to_browser(app, "https://example.org/over", done);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "too many links for the browser at once; one is dropped");

    opener.let_through(1);
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers, 1));
    EXPECT_TRUE(hand_to_browser(app, "https://example.org/after", done));
    EXPECT_FALSE(hand_to_browser(app, "https://example.org/over-again", done));

    opener.let_through(kMaxLinkHandOvers);
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers + 1, kMaxLinkHandOvers + 1));
    EXPECT_EQ(opener.codes(), std::vector<int>(kMaxLinkHandOvers + 1, 42));
    EXPECT_FALSE(opener.on_main());
    const auto opened = opener.opened();
    EXPECT_EQ(opened.back(), "https://example.org/after");
    for (const auto& link : opened) EXPECT_EQ(link.find("over"), std::string::npos) << link;
    EXPECT_TRUE(app.threads()->join_all(std::chrono::steady_clock::now() + 10s).empty());
    ::unsetenv("QUARVEL_SYSTEM_THEME");
}

TEST(BrowserLinks, TheCountNeverGoesBelowNone) {
    LinkHandOvers hand_overs;
    for (int i = 0; i < kMaxLinkHandOvers + 3; ++i) hand_overs.end();
    for (int i = 0; i < kMaxLinkHandOvers; ++i) EXPECT_TRUE(hand_overs.begin()) << i;
    EXPECT_FALSE(hand_overs.begin());
}

}  // namespace
}  // namespace quarvel::shell
