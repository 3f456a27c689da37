// Links handed to the default browser: each on a thread of its own, never on
// the main thread, no more than kMaxLinkHandOvers of the pages' own at once,
// and what pages open by themselves bounded for the whole program over time.
#include "shell/browser_links.h"

#include "core/page_opens.h"
#include "platform/background_threads.h"
#include "platform/opener.h"
#include "shell/application.h"
#include "shell/main_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <set>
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
        ASSERT_TRUE(hand_to_browser(app, "https://example.org/" + std::to_string(i), false, done)) << i;
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers, 0));
    // The caller never waits for the browser: every call has begun and none has ended.
    auto refused = hand_to_browser(app, "https://example.org/over", false, done);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "too many links for the browser at once; one is dropped");
    // The person's link never waits for the pages' launchers.
    ASSERT_TRUE(hand_to_browser(app, "https://example.org/person", true, done));
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers + 1, 0));

    opener.let_through(2);
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers + 1, 2));
    // Two ended, the person's among them or not: one place at least is free.
    EXPECT_TRUE(hand_to_browser(app, "https://example.org/after", false, done));
    opener.let_through(kMaxLinkHandOvers + 1);
    ASSERT_TRUE(opener.wait_for(kMaxLinkHandOvers + 2, kMaxLinkHandOvers + 2));
    EXPECT_EQ(opener.codes(), std::vector<int>(kMaxLinkHandOvers + 2, 42));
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

// One request in a rhythm: at `ms`, a page's link, a page's new window, or a
// link of the person's click.
struct Step {
    enum class Kind { page_link, page_window, person_link, person_window } kind;
    std::int64_t ms;
};

std::vector<Step> every(Step::Kind kind, std::int64_t from_ms, std::int64_t step_ms, int count) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back({kind, from_ms + step_ms * i});
    return steps;
}

std::vector<Step> merged(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
    return all;
}

// What pages open by themselves, on a clock of the test's own, in the rhythms
// that got round earlier bounds: all at once, paced under and over the
// period, a burst after each quiet spell, windows and links together, and the
// person's clicks in between. In no minute do more than kMaxPageOpens pass;
// the person always passes and never uses up the pages' room; each burst
// reports one refusal.
TEST(PageOpens, WhatPagesOpenByThemselvesIsBoundedOverTimeAndThePersonAlwaysPasses) {
    using core::PageOpens;
    using K = Step::Kind;
    using std::chrono::milliseconds;
    constexpr std::size_t kMax = core::kMaxPageOpens;
    struct Rhythm {
        const char* name;
        std::vector<Step> steps;
        std::size_t page_passed;  // the pages' requests that pass
        std::size_t bursts;       // refusals reported
    };
    const std::vector<Rhythm> rhythms = {
        {"300 at once", every(K::page_link, 0, 0, 300), kMax, 1},
        {"one every 250 ms for 20 s", every(K::page_link, 0, 250, 80), kMax, 1},
        // 8 in 60.8 s: never more than 8 in a minute, so every one passes.
        {"one every 7.6 s for ten minutes", every(K::page_link, 0, 7'600, 79), 79, 0},
        // 9 in 59.2 s: one in nine is refused, in every minute.
        {"one every 7.4 s for ten minutes", every(K::page_link, 0, 7'400, 81), 72, 9},
        // A burst just after each quiet spell: 3.1 s (the length of an earlier bound's burst), then a minute.
        {"three every 3.1 s for a minute", merged({every(K::page_link, 0, 3'100, 20), every(K::page_link, 1, 3'100, 20),
                                                  every(K::page_link, 2, 3'100, 20)}),
         kMax, 1},
        {"300 right after each quiet minute",
         merged({every(K::page_link, 0, 0, 300), every(K::page_link, 60'000, 0, 300),
                 every(K::page_link, 120'000, 0, 300)}),
         3 * kMax, 3},
        // Windows and links share one room.
        {"five windows, then 300 links", merged({every(K::page_window, 0, 10, 5), every(K::page_link, 100, 1, 300)}),
         kMax, 1},
        // The person clicks through a page's burst, twice a second, before, during and after it.
        {"a person's clicks through a burst",
         merged({every(K::person_link, 0, 500, 60), every(K::person_window, 250, 1'000, 30),
                 every(K::page_link, 5'000, 1, 300)}),
         kMax, 1},
        // Forty clicks first: the pages' room is all there afterwards.
        {"a person's clicks, then a burst",
         merged({every(K::person_link, 0, 200, 40), every(K::page_link, 10'000, 1, 300)}), kMax, 1},
    };
    const PageOpens::Clock::time_point t0{};
    for (const auto& rhythm : rhythms) {
        SCOPED_TRACE(rhythm.name);
        PageOpens opens;
        std::set<std::string> open;  // windows close as soon as they are built
        const auto exists = [&open](const std::string& label) { return open.contains(label); };
        std::vector<std::int64_t> passed;
        std::size_t person = 0, person_passed = 0, bursts = 0;
        int label = 0;
        for (const auto& step : rhythm.steps) {
            const auto at = t0 + milliseconds(step.ms);
            const bool by_person = step.kind == K::person_link || step.kind == K::person_window;
            const bool window = step.kind == K::page_window || step.kind == K::person_window;
            const std::string name = "kelpo-r/" + std::to_string(label++);
            const auto verdict = window ? opens.admit(name, at, exists, by_person) : opens.admit_link(at, exists, by_person);
            if (window && verdict == PageOpens::Verdict::open) opens.settled(name);
            (void)opens.room(at, exists);  // the gate looks after each request
            if (by_person) {
                ++person;
                if (verdict == PageOpens::Verdict::uncounted) ++person_passed;
                continue;
            }
            if (verdict == PageOpens::Verdict::open)
                passed.push_back(step.ms);
            else if (opens.first_refusal())
                ++bursts;
        }
        EXPECT_EQ(person_passed, person);
        EXPECT_EQ(passed.size(), rhythm.page_passed);
        EXPECT_EQ(bursts, rhythm.bursts);
        for (std::size_t i = kMax; i < passed.size(); ++i)
            EXPECT_GE(passed[i] - passed[i - kMax], 60'000) << "more than " << kMax << " in the minute before " << passed[i];
    }
}

// Links the engine does not say a person asked for (the console page's) count
// and are never refused: once the period is full the room comes back only as
// enough of them leave it.
TEST(PageOpens, CountedLinksKeepTheRoomFullUntilTheyLeaveThePeriod) {
    using core::PageOpens;
    using std::chrono::milliseconds;
    const auto none = [](const std::string&) { return false; };
    const PageOpens::Clock::time_point t0{};
    PageOpens opens;
    for (int i = 0; i < 12; ++i) opens.count_link(t0 + milliseconds(1000 * i));
    EXPECT_EQ(opens.room(t0 + milliseconds(11'000), none),
              (PageOpens::Room{false, t0 + milliseconds(4'000) + core::kPageOpenPeriod}));
    EXPECT_EQ(opens.admit_link(t0 + milliseconds(63'999), none), PageOpens::Verdict::too_many_recently);
    EXPECT_EQ(opens.admit_link(t0 + milliseconds(64'000), none), PageOpens::Verdict::open);
}

}  // namespace
}  // namespace quarvel::shell
