/*
 * Sends each POST as JSON and reports the result through the completion callback when the reply
 * finishes. The network manager is created on the first post() and owned by this object. Each
 * reply deletes itself after its handler runs, and the handler sorts the result into a
 * status-based outcome, a transport error, or a failure with neither.
 */
#include "Transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

Transport::Transport(QObject *parent)
    : QObject(parent)
{
}

void Transport::post(const QUrl &url, const QByteArray &body, std::function<void(const UploadOutcome &)> completion)
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // The request is aborted if no data moves for 60 seconds; the reply still finishes and reaches
    // the handler below.
    request.setTransferTimeout(kRequestTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // A redirect is an answer outside 2xx, not something to follow.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = m_network->post(request, body);
    connect(reply, &QNetworkReply::finished, this, [reply, completion = std::move(completion)] {
        // Deletion waits for the event loop, so the reply can still be read below.
        reply->deleteLater();
        UploadOutcome outcome;
        outcome.data = reply->readAll();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Any reply that carries a status, including an error status, is judged by that status
        // alone, not by reply->error().
        if (status.isValid())
            outcome.telemetryError = responseError(status.toInt());
        else if (reply->error() != QNetworkReply::NoError)
            outcome.transportError = reply->errorString();
        else
            outcome.telemetryError = responseError(std::nullopt); // no HTTP status is no delivery
        completion(outcome);
    });
}
