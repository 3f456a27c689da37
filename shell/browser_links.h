// Hands web links from a page to the default browser.
#pragma once

#include <QUrl>

namespace quarvel::shell {

class Application;

// Hands a link that passes the web-link check to the default browser, off the
// main thread: the opener waits for the browser's launcher.
void send_to_browser(Application& app, const QUrl& url);

}  // namespace quarvel::shell
