#include "store/ClipItem.h"
#include "store/ContentHash.h"

#include <QCryptographicHash>
#include <QTest>

using Metadata = std::optional<QMap<QString, QString>>;
Q_DECLARE_METATYPE(Metadata)
Q_DECLARE_METATYPE(std::optional<QString>)

class tst_ClipItem : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void categoryFromContentType_data();
    void categoryFromContentType();
    void metadataDecoding_data();
    void metadataDecoding();
    void contentHashIsLowerHexSha256_data();
    void contentHashIsLowerHexSha256();
    void detachedRecordKeepsItsValues();
};

void tst_ClipItem::categoryFromContentType_data()
{
    QTest::addColumn<std::optional<QString>>("contentType");
    QTest::addColumn<ContentCategory>("category");
    QTest::newRow("absent") << std::optional<QString>() << ContentCategory::text;
    QTest::newRow("unknown") << std::optional<QString>(QStringLiteral("video")) << ContentCategory::text;
    QTest::newRow("wrong case") << std::optional<QString>(QStringLiteral("Code")) << ContentCategory::text;
    QTest::newRow("code") << std::optional<QString>(QStringLiteral("code")) << ContentCategory::code;
    QTest::newRow("design, never assigned but kept")
        << std::optional<QString>(QStringLiteral("design")) << ContentCategory::design;
}

void tst_ClipItem::categoryFromContentType()
{
    QFETCH(std::optional<QString>, contentType);
    QFETCH(ContentCategory, category);
    ClipItem item;
    item.setContentType(contentType);
    QCOMPARE(item.category(), category);
    QCOMPARE(item.contentType(), contentType); // the stored string itself is untouched
}

void tst_ClipItem::metadataDecoding_data()
{
    QTest::addColumn<std::optional<QByteArray>>("data");
    QTest::addColumn<Metadata>("expected");
    const auto bytes = [](const char *s) { return std::optional<QByteArray>(QByteArray(s)); };
    QTest::newRow("absent") << std::optional<QByteArray>() << Metadata();
    QTest::newRow("not json") << bytes("width=3") << Metadata();
    QTest::newRow("array") << bytes(R"(["a","b"])") << Metadata();
    QTest::newRow("number value") << bytes(R"({"width":"640","height":480})") << Metadata();
    QTest::newRow("null value") << bytes(R"({"language":null})") << Metadata();
    QTest::newRow("nested object") << bytes(R"({"a":{"b":"c"}})") << Metadata();
    QTest::newRow("trailing garbage") << bytes(R"({"a":"b"} x)") << Metadata();
    QTest::newRow("empty object") << bytes("{}") << Metadata(QMap<QString, QString>());
    QTest::newRow("strings") << bytes(R"({"width":"640","height":"480","fileName":"Grüße.txt"})")
                             << Metadata(QMap<QString, QString>{
                                    {"width", "640"}, {"height", "480"}, {"fileName", "Grüße.txt"}});
}

void tst_ClipItem::metadataDecoding()
{
    QFETCH(std::optional<QByteArray>, data);
    QFETCH(Metadata, expected);
    ClipItem item;
    item.setMetadataData(data);
    QCOMPARE(item.metadata(), expected);
}

void tst_ClipItem::contentHashIsLowerHexSha256_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("hash");
    QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc") << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    QTest::newRow("utf-8 text") << QStringLiteral("Ä").toUtf8()
                                << QString::fromLatin1(
                                       QCryptographicHash::hash("\xc3\x84", QCryptographicHash::Sha256).toHex());
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    QTest::newRow("a million a") << QByteArray(1'000'000, 'a')
                                 << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    // Every byte value, many blocks and a partial one: what Qt's own SHA-256 gave the clips
    // already in people's histories.
    QByteArray many(12'000'037, Qt::Uninitialized);
    for (qsizetype i = 0; i < many.size(); ++i)
        many[i] = char(i * 7 + i / 251);
    QTest::newRow("12 MB") << many
                           << QString::fromLatin1(QCryptographicHash::hash(many, QCryptographicHash::Sha256).toHex());
}

void tst_ClipItem::contentHashIsLowerHexSha256()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, hash);
    QCOMPARE(contentHash(bytes), hash);
    QCOMPARE(contentHash(bytes).size(), 64);
}

void tst_ClipItem::detachedRecordKeepsItsValues()
{
    // A record outside any store: views and tests build these freely.
    ClipItem item;
    QCOMPARE(item.isPinned(), false);
    QCOMPARE(item.isSoftDeleted(), false);
    QCOMPARE(item.isDeleted(), false);
    QVERIFY(item.id().isNull());
    QCOMPARE(item.contentData(), std::nullopt);
    const QUuid id = QUuid::createUuid();
    item.setId(id);
    item.setPlainText(QStringLiteral(""));
    item.setContentData(QByteArray("x"));
    item.setIsPinned(true);
    QCOMPARE(item.id(), id);
    QCOMPARE(item.plainText(), std::optional<QString>(QStringLiteral(""))); // empty is not absent
    QCOMPARE(item.contentData(), std::optional<QByteArray>("x"));
    QVERIFY(item.isPinned());
}

QTEST_GUILESS_MAIN(tst_ClipItem)
#include "tst_ClipItem.moc"
