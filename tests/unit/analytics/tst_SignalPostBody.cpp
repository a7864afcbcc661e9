/*
 * Tests the functions and conversions around SignalPostBody: building the ingest URL from a base
 * and an optional namespace, mapping an HTTP status to a response error, encoding a batch as the
 * request body, and converting a body to and from its cache JSON. sample() builds a fully filled
 * body whose receivedAt is at a UTC+2 offset with milliseconds. That way the UTC conversion and
 * the precision of each format both show.
 */
#include "analytics/SignalPostBody.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

class tst_SignalPostBody : public QObject {
    Q_OBJECT

    static SignalPostBody sample()
    {
        SignalPostBody body;
        // 14:34:56.789 at +02:00 is 12:34:56.789 UTC.
        body.receivedAt = QDateTime(QDate(2024, 5, 1), QTime(14, 34, 56, 789), QTimeZone(7200));
        body.appID = QStringLiteral("APP");
        body.clientUser = QString(64, QLatin1Char('a'));
        body.sessionID = QStringLiteral("5A3B1C2D-0000-4000-8000-000000000001");
        body.type = QStringLiteral("app.launched");
        body.payload = {{QStringLiteral("version"), QStringLiteral("1.0")}};
        body.isTestMode = QStringLiteral("false");
        return body;
    }

private Q_SLOTS:
    void ingestURL_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("nameSpace");
        QTest::addColumn<bool>("hasNamespace");
        QTest::addColumn<QString>("expected");
        // Every URL row ends in v2/ and keeps the base path. A namespace becomes
        // namespace/<encoded>/, with '/', space, '?' and '#' percent-encoded.
        QTest::newRow("no slash") << "http://127.0.0.1:8080" << "" << false << "http://127.0.0.1:8080/v2/";
        QTest::newRow("slash") << "http://127.0.0.1:8080/" << "" << false << "http://127.0.0.1:8080/v2/";
        QTest::newRow("path kept") << "http://127.0.0.1/base" << "" << false << "http://127.0.0.1/base/v2/";
        // A namespace that is present but empty adds no segment.
        QTest::newRow("empty namespace") << "http://127.0.0.1/" << "" << true << "http://127.0.0.1/v2/";
        QTest::newRow("namespace") << "http://127.0.0.1/" << "abc" << true << "http://127.0.0.1/v2/namespace/abc/";
        QTest::newRow("namespace encoded") << "http://127.0.0.1/" << "a/b c?#" << true
                                           << "http://127.0.0.1/v2/namespace/a%2Fb%20c%3F%23/";
        // A base with no scheme, or an ftp base, yields no URL, which compares as an empty string.
        QTest::newRow("no scheme") << "127.0.0.1" << "" << false << "";
        QTest::newRow("not http") << "ftp://127.0.0.1/" << "" << false << "";
    }
    void ingestURL()
    {
        QFETCH(QString, base);
        QFETCH(QString, nameSpace);
        QFETCH(bool, hasNamespace);
        QFETCH(QString, expected);
        const auto url = ::ingestURL(QUrl(base), hasNamespace ? std::optional<QString>(nameSpace) : std::nullopt);
        QCOMPARE(url ? url->toString(QUrl::FullyEncoded) : QString(), expected);
    }

    void responseError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("caseText");
        QTest::addColumn<QString>("description");
        // 2xx statuses give no error, and 401, 403 and 413 have their own cases. Every other
        // status, 300 and 400 included, is invalidStatusCode, and a missing status is reported as
        // 0.
        QTest::newRow("200") << 200 << "" << "";
        QTest::newRow("204") << 204 << "" << "";
        QTest::newRow("299") << 299 << "" << "";
        QTest::newRow("300") << 300 << "invalidStatusCode(statusCode: 300)" << "Invalid status code 300";
        QTest::newRow("400") << 400 << "invalidStatusCode(statusCode: 400)" << "Invalid status code 400";
        QTest::newRow("401") << 401 << "unauthorised" << "Unauthorized (401)";
        QTest::newRow("403") << 403 << "forbidden" << "Forbidden (403)";
        QTest::newRow("404") << 404 << "invalidStatusCode(statusCode: 404)" << "Invalid status code 404";
        QTest::newRow("413") << 413 << "payloadTooLarge" << "Payload is too large (413)";
        QTest::newRow("500") << 500 << "invalidStatusCode(statusCode: 500)" << "Invalid status code 500";
        QTest::newRow("no status") << -1 << "invalidStatusCode(statusCode: 0)" << "Invalid status code 0";
    }
    void responseError()
    {
        QFETCH(int, status);
        QFETCH(QString, caseText);
        QFETCH(QString, description);
        const auto error = ::responseError(status < 0 ? std::nullopt : std::optional<int>(status));
        QCOMPARE(error ? error->caseText() : QString(), caseText);
        QCOMPARE(error ? error->localizedDescription() : QString(), description);
    }

    void requestJsonTypesAndDate()
    {
        SignalPostBody withFloat = sample();
        withFloat.floatValue = 2.5;
        const auto bytes = encodeRequestBatch({sample(), withFloat});
        QVERIFY(bytes);
        // The request body is compact JSON with no newlines.
        QVERIFY(!bytes->contains('\n'));
        const QJsonArray array = QJsonDocument::fromJson(*bytes).array();
        QCOMPARE(array.size(), 2);
        const QJsonObject first = array.at(0).toObject();
        // receivedAt is converted to UTC and written to the second, dropping the .789.
        QCOMPARE(first.value("receivedAt").toString(), QStringLiteral("2024-05-01T12:34:56+0000"));
        QVERIFY(!first.contains("floatValue"));
        QVERIFY(first.value("isTestMode").isString());
        QVERIFY(first.value("payload").isObject());
        QCOMPARE(array.at(1).toObject().value("floatValue").toDouble(), 2.5);
    }

    // A NaN floatValue in one body makes the whole batch unencodable, even though the other body
    // is fine.
    void nonFiniteFloatIsNotEncodable()
    {
        SignalPostBody body = sample();
        body.floatValue = std::numeric_limits<double>::quiet_NaN();
        QVERIFY(!encodeRequestBatch({sample(), body}));
    }

    void cacheJsonRoundTrip()
    {
        SignalPostBody withFloat = sample();
        withFloat.floatValue = 7.25;
        for (const SignalPostBody &body : {sample(), withFloat}) {
            const QJsonObject json = body.toCacheJson();
            // In cache form, receivedAt is a number, and the round trip keeps it to the
            // millisecond, along with floatValue whether absent or set.
            QVERIFY(json.value("receivedAt").isDouble());
            const auto back = SignalPostBody::fromCacheJson(json);
            QVERIFY(back);
            QCOMPARE(back->receivedAt, body.receivedAt);
            QCOMPARE(back->floatValue, body.floatValue);
            QVERIFY(*back == body);
        }
        QJsonObject missing = sample().toCacheJson();
        // A missing type or a non-string payload value makes fromCacheJson refuse the object.
        missing.remove("type");
        QVERIFY(!SignalPostBody::fromCacheJson(missing));
        QJsonObject wrongPayload = sample().toCacheJson();
        wrongPayload.insert("payload", QJsonObject{{"a", 1}});
        QVERIFY(!SignalPostBody::fromCacheJson(wrongPayload));
    }
};

QTEST_GUILESS_MAIN(tst_SignalPostBody)
#include "tst_SignalPostBody.moc"
