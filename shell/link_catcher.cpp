/*
 * Catches the first navigation of a page made for a new window, hands its address to
 * send_opened_link and deletes the page, or deletes it after kPatienceMs.
 */
#include "shell/link_catcher.h"

#include "shell/browser_links.h"

#include <QTimer>

namespace quarvel::shell {

LinkCatcherPage::LinkCatcherPage(QWebEngineProfile* profile, Application& app, QObject* opener_page)
    : QWebEnginePage(profile, opener_page), app_(app) {
    QTimer::singleShot(kPatienceMs, this, &QObject::deleteLater);
}

bool LinkCatcherPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    send_opened_link(app_, url);
    deleteLater();
    return false;
}

}  // namespace quarvel::shell
