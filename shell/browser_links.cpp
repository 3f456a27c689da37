#include "shell/browser_links.h"

#include "core/log.h"
#include "core/openers.h"
#include "platform/background_threads.h"
#include "platform/opener.h"
#include "shell/application.h"

namespace quarvel::shell {

bool LinkHandOvers::begin() {
    std::lock_guard lock(mutex_);
    if (in_flight_ >= kMaxLinkHandOvers) return false;
    ++in_flight_;
    return true;
}

void LinkHandOvers::end() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
}

Result<void> hand_to_browser(Application& app, std::string link, std::function<void(int)> done) {
    const auto hand_overs = app.link_hand_overs();
    if (!hand_overs->begin()) return Error::reason("too many links for the browser at once; one is dropped");
    platform::Opener* opener = &app.opener();
    auto started = app.threads()->start(
        "quarvel-link", [opener, hand_overs, link = std::move(link), done = std::move(done)] {
            const int code = opener->open(link);
            hand_overs->end();
            if (done) done(code);
        });
    if (!started) hand_overs->end();
    return started;
}

void send_to_browser(Application& app, const QUrl& url) {
    auto link = core::check_web_link(url.toString(QUrl::FullyEncoded).toStdString());
    if (!link) return;
    if (auto handed = hand_to_browser(app, std::move(*link)); !handed)
        core::log::target("quarvel_shell")->warn("{}", handed.error().text);
}

}  // namespace quarvel::shell
