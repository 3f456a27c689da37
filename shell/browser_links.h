// Hands web links from a page to the default browser.
#pragma once

#include "core/page_opens.h"
#include "platform/result.h"

#include <QUrl>

#include <functional>
#include <mutex>
#include <string>

namespace quarvel::shell {

class Application;

// The links being handed to the default browser, each on a thread of its own:
// the links pages open by themselves get no more than kMaxLinkHandOvers
// threads at once (a launcher may keep running while its browser starts); a
// link beyond them is dropped. The person's own links are never held back.
inline constexpr int kMaxLinkHandOvers = 16;
class LinkHandOvers {
public:
    // False when kMaxLinkHandOvers are already under way.
    bool begin();
    void end();

private:
    std::mutex mutex_;
    int in_flight_ = 0;
};

// Hands a checked web link to the default browser on a thread of its own
// (the opener waits for the browser's launcher), then calls done with the
// opener's code on that thread. `by_person`: a click or key of the person
// asked for it. An error, with nothing started, when a page's own link finds
// kMaxLinkHandOvers hand-overs under way ("too many links for the browser at
// once; one is dropped") or no thread can start.
Result<void> hand_to_browser(Application& app, std::string link, bool by_person,
                             std::function<void(int code)> done = {});

// Hands a link that passes the web-link check to the default browser; a link
// that cannot be handed over is logged.
void send_to_browser(Application& app, const QUrl& url);

// A link that the console page opened in a new window, for the default
// browser. The engine does not say here whether the person asked for it: it
// counts with what pages open by themselves and is never refused, so that once
// their bound is full the engine refuses the requests no person made, and a
// click still goes through. Main thread (checked).
void send_opened_link(Application& app, const QUrl& url);

// Lets pages ask for new windows by their own scripts while the program-wide
// bound (core::PageOpens) has room for one more, and has the engine refuse
// those requests, before anything is built or handed over for them, while it
// has none; looks again when the period gives room back. Call it after each
// request that counts and when a window is gone. Main thread (checked).
void gate_page_opens(Application& app);

}  // namespace quarvel::shell
