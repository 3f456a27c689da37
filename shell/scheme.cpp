/*
 * Answers app-scheme requests from the embedded asset table: only GET requests to host localhost
 * are served, an empty or root path means /index.html, and a missing file fails as not found.
 */
#include "shell/scheme.h"

#include "core/log.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>

namespace quarvel::shell {

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != "localhost") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    std::string path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = assets_.read(path);
    if (!bytes) {
        core::log::target("quarvel_shell")->debug("no page file {}", path);
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // Parented to the job, so the copied bytes last as long as the reply that reads them.
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(bytes->data(), static_cast<qsizetype>(bytes->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(mime_type_for(path).data(), static_cast<qsizetype>(mime_type_for(path).size())), buffer);
}

}  // namespace quarvel::shell
