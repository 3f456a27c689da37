// Hands web links from a page to the default browser.
#pragma once

#include "platform/result.h"

#include <QUrl>

#include <functional>
#include <mutex>
#include <string>

namespace quarvel::shell {

class Application;

// The links being handed to the default browser, each on a thread of its own:
// pages that flood the program with links get no more than kMaxLinkHandOvers
// threads at once; a link beyond them is dropped.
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
// opener's code on that thread. An error, with nothing started, when
// kMaxLinkHandOvers hand-overs are under way ("too many links for the browser
// at once; one is dropped") or no thread can start.
Result<void> hand_to_browser(Application& app, std::string link, std::function<void(int code)> done = {});

// Hands a link that passes the web-link check to the default browser; a link
// that cannot be handed over is logged.
void send_to_browser(Application& app, const QUrl& url);

}  // namespace quarvel::shell
