#include "shell/page_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace quarvel::shell {

namespace {

long long seconds(std::chrono::milliseconds limit) {
    return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

// Scheme, host and port of an address, without user, path or query.
std::string origin_of(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "another address";
    auto from = scheme_end + 3;
    const auto end = url.find_first_of("/?#", from);
    const std::string authority = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
    const auto at = authority.rfind('@');
    return url.substr(0, from) + (at == std::string::npos ? authority : authority.substr(at + 1));
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

}  // namespace

void PageLoad::asked(const std::string& url, Clock::time_point now) {
    asked_ = url;
    moved_to_asked_ = false;
    own_ = true;
    own_document_ = false;
    page_moved_on_ = false;
    phase_ = Phase::waiting;
    urls_ = {url};
    start_due_ = now + kStartLimit;
    end_due_.reset();
    failed_ = false;
    slow_told_ = false;
    // A bar already shown stays until a document comes: the window can be
    // moved, closed and tried again all the while.
}

void PageLoad::could_not_ask(const std::string& reason) {
    asked_.reset();
    own_ = true;
    page_moved_on_ = false;
    drop_load();
    failed_ = false;
    fail(reason);
}

void PageLoad::accepted(const std::string& url, bool redirect, Clock::time_point now) {
    if (phase_ == Phase::waiting || phase_ == Phase::underway) {
        urls_.insert(url);
        if (phase_ == Phase::waiting) started(now);
        return;
    }
    if (redirect) {
        urls_.insert(url);
        return;
    }
    // A navigation of the page's own.
    own_ = false;
    phase_ = Phase::underway;
    urls_ = {url};
    start_due_.reset();
    end_due_ = now + kEndLimit;
    failed_ = false;
    slow_told_ = false;
    if (offer_ == Offer::slow) offer_ = Offer::none;
}

void PageLoad::refused(const std::string& url, bool redirect) {
    const bool active = phase_ == Phase::waiting || phase_ == Phase::underway;
    if (!active || !(redirect || urls_.contains(url))) return;
    urls_.insert(url);
    phase_ = Phase::idle;
    start_due_.reset();
    end_due_.reset();
    // The page's own navigation leaves its document where it was.
    if (own_) fail(fmt::format("it was sent on to {}, which the viewer does not show", origin_of(url)));
}

void PageLoad::started(Clock::time_point now) {
    moved_to_asked_ = false;
    if (phase_ == Phase::waiting) {
        phase_ = Phase::underway;
        start_due_.reset();
        end_due_ = now + kEndLimit;
        return;
    }
    if (phase_ == Phase::underway) return;
    // A load nobody asked for here (a reload by the page, a link): any end counts.
    own_ = false;
    phase_ = Phase::underway;
    urls_.clear();
    end_due_ = now + kEndLimit;
    failed_ = false;
    slow_told_ = false;
    if (offer_ == Offer::slow) offer_ = Offer::none;
}

bool PageLoad::committed(const std::string& url) {
    // A document of another load (the one before, whose report came late) is not this one's.
    const bool late = phase_ == Phase::ended_bare;
    if ((phase_ != Phase::underway && !late) || !belongs(url)) return false;
    phase_ = Phase::committed;
    error_page_ = false;
    if (own_) {
        own_document_ = true;
        page_moved_on_ = false;
    } else {
        page_moved_on_ = true;
    }
    if (barred()) offer_ = Offer::none;
    return late;
}

void PageLoad::moved_within(const std::string& url) {
    // Never a new document. The window's ask for the shown page at another
    // fragment is answered so, and by nothing else: it counts once the start
    // bound passes with no navigation taken up (the page itself may have
    // moved to that address first).
    if (phase_ == Phase::waiting && own_ && asked_ && url == *asked_) moved_to_asked_ = true;
}

void PageLoad::renderer_ended() {
    drop_load();
    error_page_ = false;
    // Told by the window, which loads the page again.
    failed_ = true;
    offer_ = Offer::stopped;
}

void PageLoad::loads_own_page() {
    drop_load();
    error_page_ = false;
    failed_ = false;
    offer_ = Offer::none;
}

void PageLoad::gave_up(const std::string& reason) {
    // Where the page went by itself is no page to load again.
    page_moved_on_ = false;
    drop_load();
    failed_ = false;
    fail(reason);
}

void PageLoad::drop_load() {
    moved_to_asked_ = false;
    own_document_ = false;
    phase_ = Phase::idle;
    urls_.clear();
    start_due_.reset();
    end_due_.reset();
}

void PageLoad::ended(End end, bool error_page, const std::string& url) {
    // Till the engine takes up what was asked, an end is the previous load's.
    if (phase_ == Phase::waiting || phase_ == Phase::idle || phase_ == Phase::ended_bare) return;
    if (!error_page && !urls_.empty() && !urls_.contains(url) && phase_ == Phase::underway) return;
    const bool document = phase_ == Phase::committed || end == End::succeeded;
    phase_ = Phase::idle;
    start_due_.reset();
    end_due_.reset();
    if (error_page) {
        error_page_ = true;
        if (own_) own_document_ = false;
        offer_ = Offer::failed;
        return;
    }
    if (document) {
        if (end == End::succeeded) error_page_ = false;
        if (own_) own_document_ = true;
        else page_moved_on_ = true;
        if (offer_ == Offer::slow || (end == End::succeeded && barred())) offer_ = Offer::none;
        return;
    }
    // Ended without a document: the page's own navigation leaves the old one.
    if (!own_) return;
    phase_ = Phase::ended_bare;
    fail("its load ended without a page");
}

void PageLoad::tick(Clock::time_point now) {
    if (phase_ == Phase::waiting && start_due_ && *start_due_ <= now) {
        phase_ = Phase::idle;
        start_due_.reset();
        if (std::exchange(moved_to_asked_, false)) {
            own_document_ = true;
            if (barred()) offer_ = Offer::none;
            return;
        }
        if (own_) fail(fmt::format("the engine did not start loading it within {} s", seconds(kStartLimit)));
        return;
    }
    if (!end_due_ || *end_due_ > now) return;
    end_due_.reset();
    if (phase_ == Phase::underway) {
        // Still under way: a document that comes later is taken.
        if (own_) fail(fmt::format("it did not load within {} s", seconds(kEndLimit)));
    } else if (phase_ == Phase::committed) {
        if (offer_ == Offer::none) offer_ = Offer::slow;
        if (!slow_told_) {
            slow_told_ = true;
            warning_ = fmt::format("a page has not finished loading within {} s; its window offers to load it again",
                                   seconds(kEndLimit));
        }
    }
}

std::optional<PageLoad::Clock::time_point> PageLoad::deadline() const {
    if (phase_ == Phase::waiting) return start_due_;
    return end_due_;
}

std::optional<std::string> PageLoad::take_warning() {
    auto out = std::move(warning_);
    warning_.reset();
    return out;
}

std::optional<std::string> PageLoad::address() const {
    if (page_moved_on_) return std::nullopt;
    return asked_;
}

bool PageLoad::has_own_document() const {
    if (barred()) return false;
    return page_moved_on_ || own_document_ || !asked_;
}

bool PageLoad::on_its_way() const {
    return own_ && asked_ && !failed_ && (phase_ == Phase::waiting || phase_ == Phase::underway);
}

std::string PageLoad::address_bar(const std::string& shown) const {
    if (asked_ && (on_its_way() || shown.empty())) return *asked_;
    return shown;
}

bool PageLoad::navigating() const { return phase_ == Phase::underway; }

bool PageLoad::belongs(const std::string& url) const {
    if (urls_.empty()) return true;  // a load the page started: whatever it brings
    const auto bare = without_fragment(url);
    return std::any_of(urls_.begin(), urls_.end(),
                       [bare](const std::string& known) { return without_fragment(known) == bare; });
}

void PageLoad::fail(const std::string& reason) {
    offer_ = Offer::failed;
    if (failed_) return;
    failed_ = true;
    warning_ = "a page could not be loaded: " + reason;
}

}  // namespace quarvel::shell
