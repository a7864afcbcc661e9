/*
 * Converts signal bodies to and from JSON in two shapes that share every field but receivedAt: the
 * request shape carries it as UTC text, the cache shape as seconds since the reference date below.
 * fromCacheJson rejects any object with a missing or wrongly typed field, and encodeRequestBatch
 * rejects a whole batch if any body has a non-finite float. The ingest URL is built from a base
 * and an optional namespace, and HTTP statuses are mapped to TelemetryError kinds, whose
 * localizedDescription and caseText give readable and case-name text.
 */
#include "SignalPostBody.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <cmath>

namespace {
// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the cache file's reference date.
constexpr double kReferenceDateOffset = 978307200.0;
// The statuses responseError reports as their own kinds; any other non-2xx status becomes
// invalidStatusCode with its number.
constexpr int kHttpUnauthorised = 401;
constexpr int kHttpForbidden = 403;
constexpr int kHttpPayloadTooLarge = 413;

QJsonObject payloadJson(const SignalParameters &payload)
{
    QJsonObject object;
    for (auto it = payload.cbegin(); it != payload.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QJsonObject commonJson(const SignalPostBody &body)
{
    QJsonObject object;
    object.insert(QStringLiteral("appID"), body.appID);
    object.insert(QStringLiteral("clientUser"), body.clientUser);
    object.insert(QStringLiteral("sessionID"), body.sessionID);
    object.insert(QStringLiteral("type"), body.type);
    // An absent float value leaves the key out rather than writing null; fromCacheJson reads a
    // missing key as absent.
    if (body.floatValue)
        object.insert(QStringLiteral("floatValue"), *body.floatValue);
    object.insert(QStringLiteral("payload"), payloadJson(body.payload));
    object.insert(QStringLiteral("isTestMode"), body.isTestMode);
    return object;
}
} // namespace

QString formatReceivedAt(const QDateTime &time)
{
    // Converted to UTC first, so the fixed "+0000" suffix holds; milliseconds are dropped, so
    // 12.750 s past a minute is written as ":12".
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + QStringLiteral("+0000");
}

QJsonObject SignalPostBody::toRequestJson() const
{
    QJsonObject object = commonJson(*this);
    object.insert(QStringLiteral("receivedAt"), formatReceivedAt(receivedAt));
    return object;
}

QJsonObject SignalPostBody::toCacheJson() const
{
    QJsonObject object = commonJson(*this);
    // Milliseconds since the Unix epoch become fractional seconds since the reference date:
    // 978307260500 ms gives 978307260.5 − 978307200 = 60.5.
    object.insert(QStringLiteral("receivedAt"), receivedAt.toMSecsSinceEpoch() / 1000.0 - kReferenceDateOffset);
    return object;
}

std::optional<SignalPostBody> SignalPostBody::fromCacheJson(const QJsonObject &object)
{
    const QJsonValue receivedAt = object.value(QStringLiteral("receivedAt"));
    const QJsonValue payload = object.value(QStringLiteral("payload"));
    // receivedAt must be a finite number and payload an object; a missing key yields an undefined
    // value, which fails these checks.
    if (!receivedAt.isDouble() || !std::isfinite(receivedAt.toDouble()) || !payload.isObject())
        return std::nullopt;
    SignalPostBody body;
    const auto text = [&object](const char *key, QString &out) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isString())
            return false;
        out = value.toString();
        return true;
    };
    // All five text fields must be JSON strings; the first missing or non-string one rejects the
    // whole object.
    if (!text("appID", body.appID) || !text("clientUser", body.clientUser) || !text("sessionID", body.sessionID)
        || !text("type", body.type) || !text("isTestMode", body.isTestMode))
        return std::nullopt;
    const QJsonObject payloadObject = payload.toObject();
    // Every payload value must be a string; a single number or null rejects the body.
    for (auto it = payloadObject.begin(); it != payloadObject.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        body.payload.insert(it.key(), it.value().toString());
    }
    // floatValue may be absent, but a present key must hold a number.
    if (object.contains(QStringLiteral("floatValue"))) {
        const QJsonValue value = object.value(QStringLiteral("floatValue"));
        if (!value.isDouble())
            return std::nullopt;
        body.floatValue = value.toDouble();
    }
    const double seconds = receivedAt.toDouble() + kReferenceDateOffset;
    // Rounded to whole milliseconds to undo the division in toCacheJson: 60.5 becomes 978307260.5
    // s and then 978307260500 ms, even when the floating-point product lands a hair below.
    body.receivedAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(seconds * 1000.0)), QTimeZone::utc());
    return body;
}

// An absent float value is shown as "nil".
QString SignalPostBody::debugDescription() const
{
    QStringList entries;
    for (auto it = payload.cbegin(); it != payload.cend(); ++it)
        entries << it.key() + QStringLiteral(": ") + it.value();
    return QStringLiteral("SignalPostBody(receivedAt: %1, appID: %2, clientUser: %3, sessionID: %4, type: %5, "
                          "floatValue: %6, payload: [%7], isTestMode: %8)")
        .arg(formatReceivedAt(receivedAt), appID, clientUser, sessionID, type,
             floatValue ? QString::number(*floatValue) : QStringLiteral("nil"), entries.join(QStringLiteral(", ")),
             isTestMode);
}

bool SignalPostBody::isEncodable() const
{
    // JSON has no representation for NaN or infinity, so only such a float value makes a body
    // unencodable.
    return !floatValue || std::isfinite(*floatValue);
}

std::optional<QByteArray> encodeRequestBatch(const QList<SignalPostBody> &batch)
{
    QJsonArray array;
    for (const SignalPostBody &body : batch) {
        // One unencodable body rejects the whole batch; nothing partial is returned.
        if (!body.isEncodable())
            return std::nullopt;
        array.append(body.toRequestJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

QString TelemetryError::localizedDescription() const
{
    switch (m_kind) {
    case Kind::invalidStatusCode: return QStringLiteral("Invalid status code ") + QString::number(m_statusCode);
    case Kind::unauthorised: return QStringLiteral("Unauthorized (401)");
    case Kind::forbidden: return QStringLiteral("Forbidden (403)");
    case Kind::payloadTooLarge: return QStringLiteral("Payload is too large (413)");
    case Kind::invalidEndpointUrl: return QStringLiteral("Invalid endpoint URL");
    }
    // Reached only for a value outside the enumerators, giving an empty string.
    return {};
}

QString TelemetryError::caseText() const
{
    switch (m_kind) {
    case Kind::invalidStatusCode:
        return QStringLiteral("invalidStatusCode(statusCode: %1)").arg(m_statusCode);
    case Kind::unauthorised: return QStringLiteral("unauthorised");
    case Kind::forbidden: return QStringLiteral("forbidden");
    case Kind::payloadTooLarge: return QStringLiteral("payloadTooLarge");
    case Kind::invalidEndpointUrl: return QStringLiteral("invalidEndpointUrl");
    }
    return {};
}

std::optional<QUrl> ingestURL(const QUrl &baseURL, const std::optional<QString> &nameSpace)
{
    QString text = baseURL.toString(QUrl::FullyEncoded);
    // The "/" makes the path append rather than replace the last segment: a base path "/api"
    // becomes "/api/v2/".
    if (!text.endsWith(QLatin1Char('/')))
        text += QLatin1Char('/');
    // An empty namespace counts as none; a given one is percent-encoded, so "a b" becomes
    // "v2/namespace/a%20b/".
    if (nameSpace && !nameSpace->isEmpty())
        text += QStringLiteral("v2/namespace/") + QString::fromLatin1(QUrl::toPercentEncoding(*nameSpace))
                + QLatin1Char('/');
    else
        text += QStringLiteral("v2/");
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // Rejected unless it parses in strict mode, has a host and uses http or https.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;
    return url;
}

std::optional<TelemetryError> responseError(std::optional<int> httpStatus)
{
    if (!httpStatus)
        return TelemetryError(TelemetryError::Kind::invalidStatusCode, 0);
    const int status = *httpStatus;
    // Any status from 200 to 299 counts as success.
    if (status >= 200 && status <= 299)
        return std::nullopt;
    switch (status) {
    case kHttpUnauthorised: return TelemetryError(TelemetryError::Kind::unauthorised);
    case kHttpForbidden: return TelemetryError(TelemetryError::Kind::forbidden);
    case kHttpPayloadTooLarge: return TelemetryError(TelemetryError::Kind::payloadTooLarge);
    default: return TelemetryError(TelemetryError::Kind::invalidStatusCode, status);
    }
}
