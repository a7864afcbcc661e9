/*
 * Unit tests of a clip record that belongs to no store. They cover how a content type maps to a
 * category, how metadata JSON becomes a string map, and that contentHash gives the lower-case hex
 * SHA-256 of its bytes. They also check that UTF-8 decoding split across a thread pool equals
 * decoding the whole, and that a detached record keeps what is set on it. Each data-driven test
 * pairs a _data function, which builds named rows, with a test function that QFETCHes one row per
 * run.
 */
#include "store/ClipItem.h"
#include "store/ContentHash.h"

#include <QCryptographicHash>
#include <QTest>
#include <QThreadPool>

using Metadata = std::optional<QMap<QString, QString>>;
// Registered so QTest data columns can carry these optional types.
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
    void textDecodedInPiecesIsTheWholeDecoded_data();
    void textDecodedInPiecesIsTheWholeDecoded();
    void detachedRecordKeepsItsValues();
};

void tst_ClipItem::categoryFromContentType_data()
{
    QTest::addColumn<std::optional<QString>>("contentType");
    QTest::addColumn<ContentCategory>("category");
    // Matching is exact: only the lower-case raw names choose a category. Anything else, including
    // no type at all, counts as text.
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
    // Wraps a literal as a present optional byte array, to keep the rows short.
    const auto bytes = [](const char *s) { return std::optional<QByteArray>(QByteArray(s)); };
    // Absent data and anything that is not a JSON object of only string values yield no map at
    // all. One number, null or nested value rejects the whole object rather than leaving a partial
    // map.
    QTest::newRow("absent") << std::optional<QByteArray>() << Metadata();
    QTest::newRow("not json") << bytes("width=3") << Metadata();
    QTest::newRow("array") << bytes(R"(["a","b"])") << Metadata();
    QTest::newRow("number value") << bytes(R"({"width":"640","height":480})") << Metadata();
    QTest::newRow("null value") << bytes(R"({"language":null})") << Metadata();
    QTest::newRow("nested object") << bytes(R"({"a":{"b":"c"}})") << Metadata();
    QTest::newRow("trailing garbage") << bytes(R"({"a":"b"} x)") << Metadata();
    // An empty object decodes to a present, empty map, which is distinct from absent metadata.
    QTest::newRow("empty object") << bytes("{}") << Metadata(QMap<QString, QString>());
    // Non-ASCII values must survive UTF-8 decoding unchanged.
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
    // Rows with literal digests check against fixed constants. The other rows compare against
    // QCryptographicHash on the same bytes.
    QTest::newRow("empty") << QByteArray() << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc") << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // The expectation hashes the escaped bytes directly, so it does not depend on how the source
    // file encodes the literal.
    QTest::newRow("utf-8 text") << QStringLiteral("Ä").toUtf8()
                                << QString::fromLatin1(
                                       QCryptographicHash::hash("\xc3\x84", QCryptographicHash::Sha256).toHex());
    // 56 bytes leave no room for the padding byte and the 8-byte length in one 64-byte block, so
    // the digest spans two blocks.
    QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    QTest::newRow("a million a") << QByteArray(1'000'000, 'a')
                                 << "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    // Every byte value, many blocks and a partial one: what Qt's own SHA-256 gave the clips
    // already in people's histories.
    QByteArray many(12'000'037, Qt::Uninitialized);
    // 12,000,037 is 187,500 blocks of 64 bytes plus 37, which leaves a partial final block. Since
    // 7 is odd, i*7 alone runs through all 256 byte values every 256 bytes, and the i/251 term
    // shifts that cycle as i grows.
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
    // A 32-byte digest written as hex is 64 characters, so the result carries no separators,
    // prefix or upper case.
    QCOMPARE(contentHash(bytes).size(), 64);
}

void tst_ClipItem::textDecodedInPiecesIsTheWholeDecoded_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Three pieces cut near thirds, moved on to the next character start.
    const qsizetype size = 900'000;
    const qsizetype third = size / 3;
    const QByteArray ascii(size, 'a');
    const auto with = [&](qsizetype at, const QByteArray &bytes) {
        QByteArray text = ascii;
        text.replace(at, bytes.size(), bytes);
        return text;
    };
    QTest::newRow("ascii") << ascii;
    // 90,000 repeats of a 1-, 2-, 3- and 4-byte character, 10 UTF-8 bytes per repeat, give 900,000
    // bytes.
    QTest::newRow("every width, cuts inside characters")
        << QStringLiteral("aé€\U0001D11E").repeated(size / 10).toUtf8();
    QTest::newRow("byte-order mark first") << with(0, "\xEF\xBB\xBF");
    QTest::newRow("U+FEFF at a cut") << with(third, "\xEF\xBB\xBF");
    // Two 900,000-byte texts joined give 1,800,000 bytes with marks at 600,000 and 1,200,000, the
    // two thirds of the whole.
    QTest::newRow("U+FEFF at both cuts") << with(2 * third, "\xEF\xBB\xBF") + with(third, "\xEF\xBB\xBF");
    QTest::newRow("invalid byte in the middle piece") << with(third + 5, "\xFF");
    // A lead byte at 299,999 followed by 'a' makes an invalid sequence just before the third.
    QTest::newRow("lead byte cut off by a cut") << with(third - 1, "\xE2");
    QTest::newRow("stray continuation bytes at a cut") << with(third, "\x80\x80\x80");
    QTest::newRow("sequence cut off at the end") << with(size - 1, "\xF0");
    // No byte starts a character, so a cut can never move forward to one.
    QTest::newRow("only continuation bytes") << QByteArray(size, '\x80');
    QTest::newRow("too short for pieces") << QByteArray(1000, 'b');
}

void tst_ClipItem::textDecodedInPiecesIsTheWholeDecoded()
{
    QFETCH(QByteArray, bytes);
    QThreadPool pool;
    // Two threads for three pieces, so at least one piece waits for a free thread.
    pool.setMaxThreadCount(2);
    // The text, its re-encoded UTF-8 and the hash are all compared, because stored hashes are
    // taken from the utf8 form.
    const Utf8Text whole = Utf8Text::decode(bytes);
    const Utf8Text pieces = Utf8Text::decode(bytes, pool, 3);
    // Sizes are compared first, so a failure prints two lengths rather than megabytes of text.
    QCOMPARE(pieces.text.size(), whole.text.size());
    QVERIFY(pieces.text == whole.text); // not printed: megabytes
    QVERIFY(pieces.utf8 == whole.utf8);
    QCOMPARE(contentHash(pieces.utf8), contentHash(whole.utf8));
}

void tst_ClipItem::detachedRecordKeepsItsValues()
{
    // A record outside any store: views and tests build these freely.
    ClipItem item;
    // A default record is unpinned, not soft-deleted, not deleted and has a null id and no content
    // bytes.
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

// Runs with a QCoreApplication only; none of these tests needs a GUI.
QTEST_GUILESS_MAIN(tst_ClipItem)
#include "tst_ClipItem.moc"
