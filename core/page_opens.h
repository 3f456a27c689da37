// What the program's pages open by themselves: new windows and links for the
// default browser that no click or key of the person asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quarvel::core {

// The bound on what pages open by themselves, for the whole program and over
// time: at most kMaxPageOpens new windows and browser links together in any
// kPageOpenPeriod (a sliding minute), and at most kMaxPageOpens of the pages'
// own windows open at once, each with a renderer behind it. So neither a page
// that paces its requests, nor one that waits out each quiet spell, nor pages
// that open more pages get further. What the person asks for never counts and
// is never refused; neither is a window that is open or on its way (it is
// raised). Any thread.
inline constexpr std::size_t kMaxPageOpens = 8;
inline constexpr std::chrono::seconds kPageOpenPeriod{60};

class PageOpens {
public:
    using Clock = std::chrono::steady_clock;
    using Exists = std::function<bool(const std::string&)>;
    enum class Verdict {
        open,               // open it: it counts
        uncounted,          // open or raise it: the person asked, or its window is open or on its way
        too_many_recently,  // kMaxPageOpens opened in the last period
        too_many_open,      // kMaxPageOpens of the pages' own windows open
    };
    // A request for the window `label` at `now` (`by_person`: a click or key
    // of the person made it). `exists` tells whether a window is open.
    Verdict admit(const std::string& label, Clock::time_point now, const Exists& exists, bool by_person = false);
    // A request for a link in the default browser at `now`. What a page asks
    // by itself counts in the period only: the program keeps nothing open for it.
    Verdict admit_link(Clock::time_point now, const Exists& exists, bool by_person = false);
    // A link that went to the browser whether or not a person asked (the
    // engine does not say for it): counted, never refused, so that the engine
    // is told to refuse the pages' own requests once the period is full.
    void count_link(Clock::time_point now);
    // The build of `label` is over, done or failed: from now on it counts
    // while its window is open.
    void settled(const std::string& label);

    struct Room {
        bool now = true;
        // Without room: when the minute alone gives room again; nullopt when
        // only a window that closes can.
        std::optional<Clock::time_point> by_time;
        bool operator==(const Room&) const = default;
    };
    // Whether one more open of a page's own would pass at `now`.
    Room room(Clock::time_point now, const Exists& exists);

    // A refusal: true for the first one since the pages last had room (the one
    // a burst logs).
    bool first_refusal();

    // One look again at the room, at a time when it may have come back: true
    // when the caller is to arrange it (none is arranged yet).
    bool arm_recheck();
    void recheck_done();

private:
    Verdict admit_locked(Clock::time_point now, const Exists& exists, const std::string* label);

    void prune(Clock::time_point now, const Exists& exists);

    std::mutex mutex_;
    bool recheck_armed_ = false;
    bool refusal_told_ = false;
    std::deque<Clock::time_point> opened_;  // within the last period, oldest first
    std::map<std::string, bool> windows_;   // the pages' own windows: label, still on its way
};

}  // namespace quarvel::core
