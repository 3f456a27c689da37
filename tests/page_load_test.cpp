// A network page's load as its window sees it: sequences of the engine's
// signals, and what the window offers and logs after each.
#include "shell/page_load.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::shell {
namespace {

using namespace std::chrono_literals;
using Offer = PageLoad::Offer;
using End = PageLoad::End;

// The asked address carries a path and a query, so later rows can change just a fragment or a
// query and keep the rest.
const std::string kAsked = "https://app.quarvel.example/kelpo/a/b?t=1";
// Same host as kAsked but another path; it stands for a second page of the same service.
const std::string kOther = "https://app.quarvel.example/kelpo/c/d";

// Drives a PageLoad with a clock of its own.
struct Driver {
    // The state machine under test; the driver only feeds it signals and reads back what it
    // offers.
    PageLoad load;
    // Starts at the clock's epoch and moves only in wait(), so every signal before a wait is
    // stamped with the same time.
    PageLoad::Clock::time_point now{};
    // Every warning drained from the load, in the order the signals produced them; rows compare
    // only the last one.
    std::vector<std::string> warnings;

    void take() {
        // Drains at most one warning per call, so each signal's warning is collected right after
        // the signal that caused it.
        if (auto warning = load.take_warning()) warnings.push_back(*warning);
    }
    // The comma runs the signal, then take(), so a warning the signal raises is collected before
    // the next signal.
    void ask(const std::string& url = kAsked) { load.asked(url, now), take(); }
    // Only asked, accepted and started get the clock; those are the calls from which the load's
    // bounds are measured.
    void accept(const std::string& url = kAsked, bool redirect = false) { load.accepted(url, redirect, now), take(); }
    // A refusal defaults to a redirect, since most rows refuse a redirect target; it takes no time
    // point.
    void refuse(const std::string& url, bool redirect = true) { load.refused(url, redirect), take(); }
    void start() { load.started(now), take(); }
    void commit(const std::string& url = kAsked) { load.committed(url), take(); }
    void move(const std::string& url) { load.moved_within(url), take(); }
    // The helper's argument order differs from ended(end, error_page, url): the URL comes before
    // the error-page flag here.
    void end(End end, const std::string& url = kAsked, bool error_page = false) {
        load.ended(end, error_page, url), take();
    }
    // Moves the clock on, running every deadline on the way as the window's timer does.
    void wait(std::chrono::milliseconds span) {
        // The target time is fixed before the loop, so deadlines that tick() sets later still
        // count only if they fall inside the span.
        const auto until = now + span;
        while (auto due = load.deadline()) {
            // A deadline exactly at the target still runs; only a strictly later one stops the
            // loop. For example, asked at 0 and wait(5s), a deadline at 5 s fires.
            if (*due > until) break;
            // A deadline already in the past is run at the current time, so the clock never goes
            // backwards.
            now = std::max(now, *due);
            load.tick(now);
            take();
        }
        // The clock always ends at the target, whether or not a deadline fell inside the span.
        now = until;
    }
    // The page that loaded the asked address and finished.
    void loaded() {
        // The start signal comes before the accept here, and the rows that build a load by hand
        // keep that order too.
        ask();
        start();
        accept();
        commit();
        end(End::succeeded);
    }
};

// One sequence of signals and the state the window must be in once they have all run.
struct Row {
    const char* name;
    std::function<void(Driver&)> signals;
    // What the window offers after the sequence: nothing, a failure, a slow page or a stopped
    // renderer.
    Offer offer;
    std::optional<std::string> warning;  // the last warning logged, if any
    bool came;                            // the asked page has a document of its own
};

TEST(PageLoad, WhatAWindowOffersAfterEachSequence) {
    // Only this host's scheme and host appear in the expected warnings; the path and query of the
    // refused address are dropped.
    const std::string refused = "https://signout.other.example/bye?x=1";
    const Row rows[] = {
        {"a page that loads", [](Driver& d) { d.loaded(); }, Offer::none, std::nullopt, true},
        {"a redirect to another host ends on its target",
         [&](Driver& d) {
             // The engine reports the end at the refused address, not the asked one, and the asked
             // load still counts as failed.
             d.ask(), d.start(), d.accept(), d.refuse(refused), d.end(End::stopped, refused);
         },
         Offer::failed, "a page could not be loaded: it was sent on to https://signout.other.example, which the "
                        "viewer does not show",
         false},
        {"a redirect to http:// (failed, not stopped)",
         [](Driver& d) {
             // A move from https to http on the same host is refused as well, and the warning
             // names the http origin.
             d.ask(), d.start(), d.accept(), d.refuse("http://app.quarvel.example/kelpo/a/b");
             // The end here is failed rather than stopped, and the outcome is the same.
             d.end(End::failed, "http://app.quarvel.example/kelpo/a/b");
         },
         Offer::failed, "a page could not be loaded: it was sent on to http://app.quarvel.example, which the viewer "
                        "does not show",
         false},
        {"a refused redirect whose load never reports an end",
         [&](Driver& d) { d.ask(), d.start(), d.accept(), d.refuse(refused); }, Offer::failed,
         "a page could not be loaded: it was sent on to https://signout.other.example, which the viewer does not show",
         false},
        {"a 204 ends the load on the asked address without a document",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.end(End::stopped); }, Offer::failed,
         "a page could not be loaded: its load ended without a page", false},
        {"a download ends as failed",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.end(End::failed); }, Offer::failed,
         "a page could not be loaded: its load ended without a page", false},
        {"a redirect chain on the service, then a 204 on its last address",
         [](Driver& d) {
             // Each accept with redirect set follows the same load, so the end at the last address
             // in the chain is the asked load's end.
             d.ask(), d.start(), d.accept(), d.accept(kOther, true), d.accept(kOther + "/x", true);
             d.end(End::stopped, kOther + "/x");
         },
         Offer::failed, "a page could not be loaded: its load ended without a page", false},
        {"a redirect, then a good page",
         [](Driver& d) {
             // A document that commits at the redirect target counts as the asked page's own.
             d.ask(), d.start(), d.accept(), d.accept(kOther, true), d.commit(kOther), d.end(End::succeeded, kOther);
         },
         Offer::none, std::nullopt, true},
        {"the engine's error page",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.end(End::failed, kAsked, true); },
         Offer::failed, std::nullopt, false},
        {"nothing starts within the bound",
         [](Driver& d) { d.ask(), d.wait(5s); }, Offer::failed,
         "a page could not be loaded: the engine did not start loading it within 5 s", false},
        {"accepted but no start signal is not a start failure",
         [](Driver& d) { d.ask(), d.accept(), d.wait(6s); }, Offer::none, std::nullopt, false},
        {"no document within the bound",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.wait(20s); }, Offer::failed,
         "a page could not be loaded: it did not load within 20 s", false},
        {"a document that comes after the bound takes the bar away",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.wait(25s), d.commit(), d.end(End::succeeded); },
         Offer::none, "a page could not be loaded: it did not load within 20 s", true},
        {"a body that stalls after its headers: offered again, not failed",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.wait(60s); }, Offer::slow,
         "a page has not finished loading within 20 s; its window offers to load it again", true},
        {"a stalled page that finishes later loses the strip",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.wait(25s), d.end(End::succeeded); },
         Offer::none, "a page has not finished loading within 20 s; its window offers to load it again", true},
        {"a page that finishes just after the bound",
         [](Driver& d) {
             // The clock passes the bound by 1 ms, so the slow-page warning is logged before the
             // end; the end still clears the offer, and the warning stays the last one logged.
             d.ask(), d.start(), d.accept(), d.commit(), d.wait(20s + 1ms), d.end(End::succeeded);
         },
         Offer::none, "a page has not finished loading within 20 s; its window offers to load it again", true},
        {"a committed page stopped by its own script keeps its document",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.end(End::stopped); }, Offer::none,
         std::nullopt, true},
        {"a 204 by the page's own link leaves the loaded page as it was",
         [](Driver& d) { d.loaded(), d.start(), d.accept(kOther), d.end(End::stopped, kOther); }, Offer::none,
         std::nullopt, true},
        {"the page's own link refused on a redirect leaves the page",
         [&](Driver& d) {
             // start and accept with no ask stand for a navigation the page began itself; its
             // refusal leaves the loaded page, with no offer.
             d.loaded(), d.start(), d.accept(kOther), d.refuse(refused), d.end(End::stopped, refused);
         },
         Offer::none, std::nullopt, true},
        {"a 204 asked for over a loaded page: the link failed, the old page stays under the bar",
         [](Driver& d) { d.loaded(), d.ask(kOther), d.start(), d.accept(kOther), d.end(End::stopped, kOther); },
         Offer::failed, "a page could not be loaded: its load ended without a page", false},
        {"the previous load's end before the engine takes up the new one is not the new one's",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.ask(), d.end(End::stopped); }, Offer::none,
         std::nullopt, false},
        {"an end for another address while the asked one is under way is not its end",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.end(End::stopped, kOther); }, Offer::none, std::nullopt,
         false},
        {"Try again during a stall: the strip stays until the new page comes",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.wait(21s), d.ask(), d.start(), d.accept(); },
         Offer::slow, "a page has not finished loading within 20 s; its window offers to load it again", false},
        {"Try again after a failure: the bar stays, and a second failure is told again",
         [](Driver& d) {
             // The first failure's warning is cleared, so the row's expected warning can only come
             // from the second failure.
             d.ask(), d.wait(5s);
             d.warnings.clear();
             d.ask(), d.wait(5s);
         },
         Offer::failed, "a page could not be loaded: the engine did not start loading it within 5 s", false},
        {"Try again that loads takes the bar away",
         [](Driver& d) { d.ask(), d.wait(5s), d.ask(), d.start(), d.accept(), d.commit(), d.end(End::succeeded); },
         Offer::none, "a page could not be loaded: the engine did not start loading it within 5 s", true},
        {"a renderer that ends mid-load, then the window asks again and the page comes",
         [](Driver& d) {
             // A renderer that ends mid-load reaches the load as a failed end; the ask that
             // follows begins a new load, which then commits.
             d.ask(), d.start(), d.accept(), d.end(End::failed), d.ask(), d.start(), d.accept(), d.commit();
             d.end(End::succeeded);
         },
         Offer::none, "a page could not be loaded: its load ended without a page", true},
        {"the end of a load the asked one replaced, told at the asked address, then the asked page's document",
         [](Driver& d) { d.ask(), d.accept(), d.end(End::stopped), d.commit(); }, Offer::none,
         "a page could not be loaded: its load ended without a page", true},
        {"a 204, then a document at another address (the load before's, told late): the bar stays",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.end(End::stopped), d.commit(kOther); }, Offer::failed,
         "a page could not be loaded: its load ended without a page", false},
        {"a document of the load before, told late, is not the new one's",
         [&](Driver& d) {
             // This commit at kOther comes before any commit of the asked address, so it is taken
             // as the previous load's; the refused redirect then fails the asked load.
             d.ask(), d.start(), d.accept(), d.commit(kOther), d.refuse(refused), d.end(End::stopped, refused);
         },
         Offer::failed, "a page could not be loaded: it was sent on to https://signout.other.example, which the "
                        "viewer does not show",
         false},
        {"a document at the asked address with another fragment is the asked one's",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(kAsked + "#top"), d.end(End::succeeded, kAsked); },
         Offer::none, std::nullopt, true},
        {"the shown page asked for at another fragment moves within itself, and that is its page",
         [](Driver& d) { d.loaded(), d.ask(kAsked + "#part"), d.move(kAsked + "#part"), d.wait(30s); }, Offer::none,
         std::nullopt, true},
        {"a renderer that ends after its page finished: the bar until the window loads it again",
         [](Driver& d) { d.loaded(), d.wait(30s), d.load.renderer_ended(), d.take(); }, Offer::stopped, std::nullopt,
         false},
        {"a renderer that ended, then the window asks again: the bar stays while the page is on its way",
         [](Driver& d) { d.loaded(), d.load.renderer_ended(), d.ask(), d.start(), d.accept(); }, Offer::stopped,
         std::nullopt, false},
        {"a renderer that ended, then the page asked again brings none: the bar says so",
         [](Driver& d) { d.loaded(), d.load.renderer_ended(), d.ask(), d.start(), d.accept(), d.end(End::stopped); },
         Offer::failed, "a page could not be loaded: its load ended without a page", false},
        {"the window's own page, whose renderer ended, loaded again",
         [](Driver& d) { d.load.renderer_ended(), d.load.loads_own_page(); }, Offer::none, std::nullopt, true},
        {"a renderer that ended, then the page loaded again",
         [](Driver& d) {
             // A full ask-to-end load after the renderer ended clears the stopped offer and
             // restores the page's own document.
             d.loaded(), d.load.renderer_ended(), d.ask(), d.start(), d.accept(), d.commit(), d.end(End::succeeded);
         },
         Offer::none, std::nullopt, true},
        {"a renderer that ended during a slow page takes the strip's place",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.commit(), d.wait(25s), d.load.renderer_ended(); },
         Offer::stopped, "a page has not finished loading within 20 s; its window offers to load it again", false},
        {"a page that went to about:blank by itself, taken back once that load ended, answered with no content",
         [](Driver& d) {
             // With no ask, the page leaves for about:blank by itself and that load ends well.
             d.loaded(), d.start(), d.end(End::succeeded, "about:blank");
             // The window asks for its page again; a commit at about:blank is not the asked
             // address, so the stopped end that follows fails the load.
             d.ask(), d.start(), d.accept(), d.commit("about:blank"), d.end(End::stopped);
         },
         Offer::failed, "a page could not be loaded: its load ended without a page", false},
        {"a page the window stopped bringing back",
         [](Driver& d) {
             // gave_up has no driver wrapper, so take() is called by hand; the reason given
             // follows the usual failure prefix.
             d.loaded(), d.load.gave_up("it keeps leaving for addresses the viewer does not show"), d.take();
         },
         Offer::failed, "a page could not be loaded: it keeps leaving for addresses the viewer does not show", false},
        {"an address the window could not hand to the engine",
         [](Driver& d) { d.load.could_not_ask("not a URL: bad"), d.take(); }, Offer::failed,
         "a page could not be loaded: not a URL: bad", false},
    };
    // Each row gets a fresh Driver, so no state or clock time carries over between rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Driver d;
        row.signals(d);
        EXPECT_EQ(d.load.offer(), row.offer);
        // An empty log compares as nullopt, so a row expecting no warning fails if any warning was
        // logged.
        EXPECT_EQ(d.warnings.empty() ? std::nullopt : std::optional(d.warnings.back()), row.warning);
        // True only when the asked page's document came and still stands.
        EXPECT_EQ(d.load.has_own_document(), row.came);
    }
}

TEST(PageLoad, AWindowReportsWhatItWasLastAskedForUntilThePageMovesOn) {
    Driver d;
    d.loaded();
    // Once the page has loaded, the address reported is the one asked for.
    EXPECT_EQ(d.load.address(), kAsked);
    EXPECT_FALSE(d.load.on_its_way());
    // Asked for another page that never answers: that is the address it reports.
    d.ask(kOther);
    EXPECT_EQ(d.load.address(), kOther);
    EXPECT_TRUE(d.load.on_its_way());
    // A refused redirect on a page asked over a loaded one fails it, but the address stays the one
    // asked for, for Try again.
    d.start(), d.accept(kOther), d.refuse("http://elsewhere.example/", true);
    EXPECT_EQ(d.load.address(), kOther);
    EXPECT_FALSE(d.load.on_its_way());  // failed: the page that was there is shown
    EXPECT_FALSE(d.load.has_own_document());
    // A link of the page's own that brings a document: the engine's address counts.
    d.start(), d.accept("https://app.quarvel.example/kelpo/e/f"), d.commit("https://app.quarvel.example/kelpo/e/f");
    // nullopt leaves the address to the engine's document, as the test's comment says.
    EXPECT_EQ(d.load.address(), std::nullopt);
    EXPECT_TRUE(d.load.has_own_document());
    // It went on to about:blank by itself, and the window gave up taking it
    // back: Try again loads what the window asked for, not where the page went.
    d.start(), d.commit("about:blank");
    // Giving up brings back the last address the window asked for, not the one the page left from.
    d.load.gave_up("it keeps leaving for addresses the viewer does not show");
    EXPECT_EQ(d.load.address(), kOther);
}

// What the window's address bar shows in each state of a load, given the
// address of the document the engine shows.
TEST(PageLoad, TheAddressBarShowsThePageOnItsWayElseTheDocumentShown) {
    // The picker page shown before the asked one in most rows.
    const std::string picker = "https://app.quarvel.example/kelpo";
    // The link carries the asked path as an encoded query value, so the bar must show the link
    // itself while it is on its way, not its target.
    const std::string link = "https://app.quarvel.example/app-link?next=%2Fkelpo%2Fa%2Fb";
    // Loads the picker fully, so it is the shown document before the row's own signals.
    const auto picker_shown = [&](Driver& d) {
        d.ask(picker), d.start(), d.accept(picker), d.commit(picker), d.end(End::succeeded, picker);
    };
    struct Bar {
        const char* name;
        std::function<void(Driver&)> signals;
        // Passed to address_bar as the engine's current document address.
        std::string shown;  // the engine's document, empty before any
        std::string bar;
    };
    const Bar rows[] = {
        {"a first page on its way", [](Driver& d) { d.ask(), d.start(), d.accept(); }, "", kAsked},
        {"a page on its way over another", [&](Driver& d) { picker_shown(d), d.ask(), d.start(), d.accept(); },
         picker, kAsked},
        {"asked, not yet taken up", [&](Driver& d) { picker_shown(d), d.ask(); }, picker, kAsked},
        {"the page came", [](Driver& d) { d.loaded(); }, kAsked, kAsked},
        {"the link came elsewhere by a redirect",
         [&](Driver& d) {
             // The link's load redirects to kAsked and commits there, so once the document has
             // come the bar follows it.
             d.ask(link), d.start(), d.accept(link), d.accept(kAsked, true), d.commit(kAsked);
             d.end(End::succeeded, kAsked);
         },
         kAsked, kAsked},
        {"the link still on its way after its redirect",
         [&](Driver& d) { picker_shown(d), d.ask(link), d.start(), d.accept(link), d.accept(kAsked, true); }, picker,
         link},
        {"a 204 over the picker: the picker stays",
         [&](Driver& d) { picker_shown(d), d.ask(), d.start(), d.accept(), d.end(End::stopped); }, picker, picker},
        {"a first load sent to a refused host: nothing shown but what was asked",
         [](Driver& d) { d.ask(), d.start(), d.accept(), d.refuse("https://signout.other.example/"); }, "", kAsked},
        {"a page that moved within itself", [](Driver& d) { d.loaded(), d.move(kAsked + "&f=2"); }, kAsked + "&f=2",
         kAsked + "&f=2"},
        {"the page went on by a link of its own",
         [](Driver& d) { d.loaded(), d.start(), d.accept(kOther), d.commit(kOther), d.end(End::succeeded, kOther); },
         kOther, kOther},
        {"its render process ended after the page came",
         [](Driver& d) { d.loaded(), d.load.renderer_ended(); }, kAsked, kAsked},
        {"its render process ended while another page was on its way",
         [&](Driver& d) { picker_shown(d), d.ask(), d.start(), d.accept(), d.load.renderer_ended(); }, picker,
         picker},
    };
    // A fresh Driver per row; only address_bar is checked, with the row's shown address as input.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Driver d;
        row.signals(d);
        EXPECT_EQ(d.load.address_bar(row.shown), row.bar);
    }
}

// The page shown before (a picker keeping its filter in its address) moves
// within itself all along while the window's load fails: no move is the new page.
TEST(PageLoad, AMoveOfThePageThatWasThereNeverPassesForTheNewPage) {
    const std::string picker = "https://app.quarvel.example/kelpo";
    const std::string refused = "https://signout.other.example/bye";
    // Each entry gives the n-th address the old page moves to, so every move in a case has a new
    // address.
    const std::pair<const char*, std::function<std::string(int)>> moves[] = {
        {"replaceState", [&](int n) { return picker + "?f=" + std::to_string(n); }},
        {"pushState", [&](int n) { return picker + "?push=" + std::to_string(n); }},
        {"a fragment", [&](int n) { return picker + "#h" + std::to_string(n); }},
        // Even one that takes the very address being loaded.
        {"to the asked address", [](int) { return kAsked; }},
    };
    struct Failure {
        const char* name;
        std::function<void(Driver&)> ending;
        std::string warning;
    };
    // Three ways for the asked load to fail, each with its own warning; every move kind is crossed
    // with every failure.
    const Failure failures[] = {
        {"a refused redirect",
         [&](Driver& d) { d.refuse(refused), d.end(End::stopped, refused); },
         "a page could not be loaded: it was sent on to https://signout.other.example, which the viewer does not "
         "show"},
        {"a 204", [](Driver& d) { d.end(End::stopped); }, "a page could not be loaded: its load ended without a page"},
        {"a stall", [](Driver& d) { d.wait(20s); }, "a page could not be loaded: it did not load within 20 s"},
    };
    for (const auto& [move_name, moved] : moves) {
        for (const auto& failure : failures) {
            SCOPED_TRACE(std::string(move_name) + " during " + failure.name);
            Driver d;
            // The picker loads and ends first, so the later moves come from a page that has its
            // own document.
            d.ask(picker), d.start(), d.accept(picker), d.commit(picker), d.end(End::succeeded, picker);
            d.ask();
            // The old page moves between the ask and the start, while the engine has not yet taken
            // up the new load.
            d.move(moved(1));
            d.start(), d.accept();
            // Four more moves, 300 ms apart and 1.2 s in all; the load must still be pending after
            // them.
            for (int n = 2; n < 6; ++n) d.move(moved(n)), d.wait(300ms);
            EXPECT_TRUE(d.load.navigating());
            failure.ending(d);
            // A move after the failure must not count as the new page either.
            d.move(moved(6));
            EXPECT_EQ(d.load.offer(), Offer::failed);
            ASSERT_FALSE(d.warnings.empty());
            EXPECT_EQ(d.warnings.back(), failure.warning);
            // No move was taken as the asked page's document.
            EXPECT_FALSE(d.load.has_own_document());
            // Try again and a later start load the asked address, not the picker.
            EXPECT_EQ(d.load.address(), kAsked);
        }
    }
}

// The window tells its listeners the page loaded when the document comes
// after its load was told ended, since the engine tells no end for it then.
TEST(PageLoad, ADocumentOfALoadToldEndedIsToldSoOnce) {
    Driver d;
    d.ask(), d.start(), d.accept();
    // committed() returns whether listeners must be told the page loaded; before the end, the end
    // will tell them, so it returns false.
    EXPECT_FALSE(d.load.committed(kAsked));  // its end is still to come
    d.end(End::succeeded);
    // A second ask and accept, with no start, then an end with no document: the stopped end is
    // told before any commit.
    d.ask(kOther), d.accept(kOther), d.end(End::stopped, kOther);
    // A commit at the first address does not belong to the load now asked for.
    EXPECT_FALSE(d.load.committed(kAsked));  // not the asked page's
    // The document of a load already told ended is reported once here, since no end will follow
    // it.
    EXPECT_TRUE(d.load.committed(kOther));
    // A second commit at the same address is not reported again.
    EXPECT_FALSE(d.load.committed(kOther));
    // The late document takes back the failure the stopped end had raised.
    EXPECT_EQ(d.load.offer(), Offer::none);
}

TEST(PageLoad, ANavigationIsPendingOnlyUntilItCommitsOrEnds) {
    Driver d;
    d.ask();
    // An ask alone is not a pending navigation until the engine starts and accepts it.
    EXPECT_FALSE(d.load.navigating());  // not taken up: the old page still speaks
    d.start(), d.accept();
    EXPECT_TRUE(d.load.navigating());
    d.commit();
    EXPECT_FALSE(d.load.navigating());
    // The clock has not moved since the ask, so after the commit the only bound left is kEndLimit
    // past the current time.
    EXPECT_EQ(d.load.deadline(), d.now + PageLoad::kEndLimit);
    d.end(End::succeeded);
    // A successful end leaves no deadline to wait for.
    EXPECT_EQ(d.load.deadline(), std::nullopt);
    // A refused redirect ends it at once, and nothing is left to wait for.
    d.ask(), d.start(), d.accept(), d.refuse("https://other.example/");
    EXPECT_FALSE(d.load.navigating());
    EXPECT_EQ(d.load.deadline(), std::nullopt);
}

}  // namespace
}  // namespace quarvel::shell
