#pragma once

#include "TelemetryManagerConfiguration.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// One signal as the ingest endpoint receives it.
struct SignalPostBody {
    QDateTime receivedAt;
    QString appID;
    QString clientUser;
    QString sessionID;
    QString type;
    std::optional<double> floatValue;
    SignalParameters payload;
    QString isTestMode;

    bool operator==(const SignalPostBody &other) const = default;

    // receivedAt as "yyyy-MM-ddTHH:mm:ss+0000" in UTC.
    QJsonObject toRequestJson() const;
    // receivedAt as seconds since 2001-01-01 00:00:00 UTC.
    QJsonObject toCacheJson() const;
    static std::optional<SignalPostBody> fromCacheJson(const QJsonObject &object);
    QString debugDescription() const;
    bool isEncodable() const;
};

// A JSON array of request bodies; none when a float value cannot be written.
std::optional<QByteArray> encodeRequestBatch(const QList<SignalPostBody> &batch);
QString formatReceivedAt(const QDateTime &time);

class TelemetryError {
public:
    enum class Kind { invalidStatusCode, unauthorised, forbidden, payloadTooLarge, invalidEndpointUrl };

    explicit TelemetryError(Kind kind, int statusCode = 0)
        : m_kind(kind)
        , m_statusCode(statusCode)
    {
    }
    Kind kind() const { return m_kind; }
    int statusCode() const { return m_statusCode; }
    QString localizedDescription() const;
    // The case name, e.g. invalidStatusCode(statusCode: 500).
    QString caseText() const;
    bool operator==(const TelemetryError &other) const = default;

private:
    Kind m_kind;
    int m_statusCode;
};

// Base URL (a "/" added when missing) plus "v2/" or "v2/namespace/<percent-encoded namespace>/".
// None when the result is no valid http(s) URL with a host.
std::optional<QUrl> ingestURL(const QUrl &baseURL, const std::optional<QString> &nameSpace);

// None for a 2xx status; an answer without an HTTP status is invalidStatusCode(0).
std::optional<TelemetryError> responseError(std::optional<int> httpStatus);
