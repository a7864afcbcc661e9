#pragma once

#include "SignalPostBody.h"

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;

// What an ingest request came back with. Delivered means a 2xx status.
struct UploadOutcome {
    std::optional<TelemetryError> telemetryError;
    QString transportError;
    QByteArray data;

    bool delivered() const { return !telemetryError && transportError.isEmpty(); }
    QString errorText() const { return telemetryError ? telemetryError->caseText() : transportError; }
};

// Posts ingest requests. Lives on the main thread; post() must be called there.
class Transport : public QObject {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 60000;

    explicit Transport(QObject *parent = nullptr);
    void post(const QUrl &url, const QByteArray &body, std::function<void(const UploadOutcome &)> completion);

private:
    QNetworkAccessManager *m_network = nullptr;
};
