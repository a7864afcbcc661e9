#include "CoreFixture.h"

#include "capture/PreparedCopy.h"
#include "store/ContentHash.h"

#include <QTest>

using Items = QList<QPair<QString, QByteArray>>;

class tst_PreparedCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void longTextWorkedOutAheadMatchesThePassesOneByOne_data();
    void longTextWorkedOutAheadMatchesThePassesOneByOne();
};

namespace {

const QString plainType = QStringLiteral("text/plain;charset=utf-8");

// Past the size from which a text's passes run side by side.
QByteArray longText(const QByteArray &line)
{
    QByteArray text;
    while (text.size() < 600 * 1024)
        text += line;
    return text;
}

} // namespace

void tst_PreparedCopy::longTextWorkedOutAheadMatchesThePassesOneByOne_data()
{
    QTest::addColumn<Items>("copy");
    QTest::addColumn<bool>("filter");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("sensitive");

    const QByteArray prose = longText("Lorem ipsum Dolor sit amet, Ünïcode ÉTÉ\n");
    const QString editor = QStringLiteral("org.example.editor");
    QTest::newRow("prose") << Items{{plainType, prose}} << true << editor << false;
    QTest::newRow("code in an editor") << Items{{plainType, longText("    const x = f(y); // ok\n")}} << true
                                       << QStringLiteral("Code") << false;
    QTest::newRow("code elsewhere") << Items{{plainType, longText("if (a) { return b; }\n")}} << true << editor
                                    << false;
    QTest::newRow("card at the end") << Items{{plainType, prose + "4111 1111 1111 1111"}} << true << editor << true;
    QTest::newRow("card at the end, filter off")
        << Items{{plainType, prose + "4111 1111 1111 1111"}} << false << editor << false;
    QTest::newRow("key in the HTML only")
        << Items{{plainType, prose}, {QStringLiteral("text/html"), "<img alt=\"AKIAABCDEFGHIJKLMNOP\">" + prose}}
        << true << editor << true;
    QTest::newRow("key in the RTF only")
        << Items{{plainType, prose}, {QStringLiteral("text/rtf"), "{\\rtf1 sk_live_abc123}"}} << true << editor
        << true;
    QTest::newRow("rich forms beside") << Items{{plainType, prose},
                                                {QStringLiteral("text/html"), "<p>" + prose + "</p>"},
                                                {QStringLiteral("text/rtf"), "{\\rtf1 " + prose + "}"}}
                                       << true << editor << false;
    // The hash follows the replaced text, not the bytes.
    QTest::newRow("invalid UTF-8") << Items{{plainType, prose + "\xff\xfe"}} << true << editor << false;
    QTest::newRow("byte-order mark") << Items{{plainType, "\xEF\xBB\xBF" + prose}} << true << editor << false;
    QTest::newRow("picture beside") << Items{{plainType, prose}, {QStringLiteral("image/png"), CoreFixture::png(8, 8)}}
                                    << true << editor << false;
    QTest::newRow("file list beside")
        << Items{{plainType, prose}, {QStringLiteral("text/uri-list"), "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n"}}
        << true << editor << false;
}

void tst_PreparedCopy::longTextWorkedOutAheadMatchesThePassesOneByOne()
{
    QFETCH(Items, copy);
    QFETCH(bool, filter);
    QFETCH(QString, source);
    QFETCH(bool, sensitive);
    const ContentClassifier classifier;
    const auto snapshot = platform::PasteboardSnapshot::fromData(copy);
    const platform::RunningApplication application{source, source, 0};

    // Worked out on the spot, the copy goes through each pass in turn and is classified later.
    const PreparedCopy alone = PreparedCopy::prepare(classifier, snapshot, application, filter, false);
    const PreparedCopy ahead = PreparedCopy::prepare(classifier, snapshot, application, filter, true);

    QCOMPARE(alone.sensitiveText, sensitive);
    QCOMPARE(ahead.sensitiveText, sensitive);
    QCOMPARE(ahead.types, alone.types);
    QCOMPARE(ahead.text, alone.text);
    QCOMPARE(ahead.textUtf8, alone.textUtf8);
    QCOMPARE(ahead.content, alone.content);
    QCOMPARE(ahead.richText, alone.richText);
    QCOMPARE(ahead.html, alone.html);
    QCOMPARE(ahead.image, alone.image);
    QCOMPARE(ahead.captureMetadata, alone.captureMetadata);
    QCOMPARE(ahead.hash, alone.hash);
    if (sensitive) {
        // Nothing of a sensitive copy is kept, whatever the other passes had found.
        QVERIFY(!ahead.text && !ahead.content && !ahead.richText && ahead.hash.isEmpty());
        QVERIFY(!ahead.classified && !ahead.foldedText && !ahead.thumbnail);
        return;
    }
    QCOMPARE(ahead.hash, contentHash(*alone.textUtf8));

    QVERIFY(ahead.classified);
    ContentClassifier::Result expected = classifier.classify(snapshot, alone.text, application.bundleIdentifier);
    for (auto it = alone.captureMetadata.cbegin(); it != alone.captureMetadata.cend(); ++it)
        expected.metadata.insert(it.key(), it.value());
    QCOMPARE(ahead.classified->category, expected.category);
    QCOMPARE(ahead.classified->metadata, expected.metadata);
    QCOMPARE(ahead.foldedText, DataStore::foldForSearchUtf8(*alone.text));
    QCOMPARE(ahead.thumbnail.has_value(), expected.category == ContentCategory::image);
}

QTEST_MAIN(tst_PreparedCopy)
#include "tst_PreparedCopy.moc"
