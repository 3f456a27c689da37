// What a network page's main frame is loading, and what its window offers
// meanwhile: one owner for a load's state, fed the engine's signals as events.
// Of the program's own page it is told only that its render process ended
// and that the page is loaded again.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace quarvel::shell {

// Addresses are fully encoded texts. A load the window asked for counts as
// having its own document only once the engine created a new document for it
// at one of the addresses the load asked for or was sent to, even after the
// engine told its end; a load that merely ended (a refused redirect, a 204, a
// download, a stop) brought none, whatever address it ended on, and so did a
// move of the page that was there within itself (pushState, replaceState, a
// fragment), whatever it did to the history.
class PageLoad {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kStartLimit{5'000};
    static constexpr std::chrono::milliseconds kEndLimit{20'000};

    // What the window shows beside the page.
    enum class Offer {
        none,
        // The load brought no document: the bar with Try again and Close.
        failed,
        // A document came and has not finished within kEndLimit: the same
        // choices on a strip above the page, which stays usable.
        slow,
        // The page's render process ended: the bar, saying the page stopped
        // working, until the page comes again.
        stopped,
    };
    enum class End { succeeded, failed, stopped };

    // The window asks for `url` (a first load, a later link, Try again).
    void asked(const std::string& url, Clock::time_point now);
    // The window could not even hand its address to the engine.
    void could_not_ask(const std::string& reason);
    // The navigation filter let a main-frame navigation through, or refused
    // it; `redirect` when the server sent the load on.
    void accepted(const std::string& url, bool redirect, Clock::time_point now);
    void refused(const std::string& url, bool redirect);
    void started(Clock::time_point now);
    // The engine created a new document in the main frame, at `url`. True
    // when it is the document of a load whose end the engine had already
    // told without one: no end of its own follows.
    bool committed(const std::string& url);
    // The document shown moved to `url` within itself; the engine takes an
    // address that differs from the shown one only in its fragment so too.
    void moved_within(const std::string& url);
    // The page's render process ended: the window shows nothing of it until
    // it loads again.
    void renderer_ended();
    // The window loads its own page, whose load it does not watch: nothing
    // is offered for the page before.
    void loads_own_page();
    // The window stopped trying to show the page it asked for.
    void gave_up(const std::string& reason);
    // The main frame's load ended; `url` is where the engine says it ended.
    void ended(End end, bool error_page, const std::string& url);
    // Runs what fell due by `now`.
    void tick(Clock::time_point now);

    // When tick has to run next, if at all.
    std::optional<Clock::time_point> deadline() const;
    Offer offer() const { return offer_; }
    // The warning to log for the last change, once.
    std::optional<std::string> take_warning();
    // The address last asked for, until a navigation of the page's own
    // brought another document (the page's address is then the one shown).
    std::optional<std::string> address() const;
    // The address last asked for has its own document in the window (not
    // failed, not still on its way).
    bool has_own_document() const;
    // The load of the address last asked for is on its way (neither come nor
    // failed): the window is becoming that page.
    bool on_its_way() const;
    // The engine's error page is shown: Try again reloads it.
    bool shows_error_page() const { return error_page_; }
    // A main-frame navigation was let through and has neither committed a
    // document nor ended.
    bool navigating() const;
    // What Try again asks for again: the address last asked for, if any.
    const std::optional<std::string>& last_asked() const { return asked_; }
    // What a browser's address bar shows, given the address of the document
    // the engine shows (a move within it included; empty before any): the
    // address asked for while its load is on its way or nothing was shown
    // yet, else the document's.
    std::string address_bar(const std::string& shown) const;

private:
    // `ended_bare`: the load the window asked for ended without a document,
    // and nothing has happened since. The engine also tells such an end for a
    // load that another replaced, at the new load's address, and then creates
    // the new load's document all the same.
    enum class Phase { idle, waiting, underway, committed, ended_bare };
    void fail(const std::string& reason);
    // The bar is up: the load brought no document, or the page stopped working.
    bool barred() const { return offer_ == Offer::failed || offer_ == Offer::stopped; }
    // Nothing of the current load is watched any more, and the asked page has no document.
    void drop_load();
    // Whether `url` is one the current load asked for or was sent to.
    bool belongs(const std::string& url) const;

    std::optional<std::string> asked_;
    bool own_ = false;            // the current load is one the window asked for
    bool own_document_ = false;   // asked_ has its own document
    bool page_moved_on_ = false;  // a navigation of the page's own committed since
    Phase phase_ = Phase::idle;
    std::set<std::string> urls_;  // addresses the current load asked for or was sent to
    std::optional<Clock::time_point> start_due_, end_due_;
    Offer offer_ = Offer::none;
    bool error_page_ = false;
    bool failed_ = false;  // the current load's failure was told
    bool slow_told_ = false;
    bool moved_to_asked_ = false;  // the shown page took the asked address in itself
    std::optional<std::string> warning_;
};

}  // namespace quarvel::shell
