#include "shell/browser_links.h"

#include "core/openers.h"
#include "platform/opener.h"
#include "shell/application.h"

namespace quarvel::shell {

void send_to_browser(Application& app, const QUrl& url) {
    auto link = core::check_web_link(url.toString(QUrl::FullyEncoded).toStdString());
    if (!link) return;
    platform::Opener* opener = &app.opener();
    app.spawn([opener, link = std::move(*link)] { (void)opener->open(link); });
}

}  // namespace quarvel::shell
