// The page behind a new window the console page asks for: it only catches
// the window's address for the browser.
#pragma once

#include <QWebEnginePage>

namespace quarvel::shell {

class Application;

// A page that exists only to catch the address of a new window the page asked
// for, hand a web link to the default browser (counted with what pages open by
// themselves), and go away: at its first navigation request, when none comes
// in time, or with the page that opened it.
class LinkCatcherPage : public QWebEnginePage {
public:
    // How long the page may wait for its first navigation.
    static constexpr int kPatienceMs = 10'000;

    LinkCatcherPage(QWebEngineProfile* profile, Application& app, QObject* opener_page);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override;

private:
    Application& app_;
};

}  // namespace quarvel::shell
