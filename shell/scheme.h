// Serves the console page's embedded files under the app scheme.
#pragma once

#include "shell/assets.h"

#include <QWebEngineUrlSchemeHandler>

namespace quarvel::shell {

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    AppSchemeHandler(const AssetTable& assets, QObject* parent) : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const AssetTable& assets_;
};

}  // namespace quarvel::shell
