#include "CoreFixture.h"

#include "capture/PreparedCopy.h"
#include "store/ContentHash.h"

#include <QTest>

using Items = QList<QPair<QString, QByteArray>>;

class tst_PreparedCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linksAreKeptAndHiddenSecretsAreNot_data();
    void linksAreKeptAndHiddenSecretsAreNot();
    void longTextWorkedOutAheadMatchesThePassesOneByOne_data();
    void longTextWorkedOutAheadMatchesThePassesOneByOne();
    void secretsFoundAtEveryOffset_data();
    void secretsFoundAtEveryOffset();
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

void tst_PreparedCopy::linksAreKeptAndHiddenSecretsAreNot_data()
{
    QTest::addColumn<Items>("copy");
    QTest::addColumn<bool>("sensitive");
    const QString html = QStringLiteral("text/html");
    const QString rtf = QStringLiteral("text/rtf");
    const auto link = [&](const QByteArray &address, const QByteArray &text) {
        return Items{{plainType, text}, {html, "<a href=\"" + address + "\">" + text + "</a>"}};
    };
    // Long numbers in addresses, none of them a valid card number; the text shows no digit.
    QTest::newRow("X post (19-digit id)")
        << link("https://x.com/someone/status/1790361744542048256", "Just setting up my account") << false;
    QTest::newRow("Discord message link")
        << link("https://discord.com/channels/1012345678901234567/1098765432109876544/1123456789012345678",
                "jump to the message")
        << false;
    QTest::newRow("LinkedIn post")
        << link("https://www.linkedin.com/posts/someone_hiring-activity-7186543210987654321-AbCd", "We are hiring")
        << false;
    QTest::newRow("shop product page (16-digit id)")
        << link("https://shop.example.com/products/kettle?variant=4011234567890123", "Kettle, steel") << false;
    QTest::newRow("USPS tracking link (22 digits)")
        << link("https://tools.usps.com/go/TrackConfirmAction?tLabels=9400111899223344556677", "Track it") << false;
    QTest::newRow("picture src")
        << Items{{html, "<img src=\"https://pbs.example.com/media/1790361744542048256.jpg\" alt=\"a cat\">"}}
        << false;
    QTest::newRow("X link as an RTF field")
        << Items{{plainType, "Just setting up"},
                 {rtf, "{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"https://x.com/someone/status/1790361744542048256\"}}"
                       "{\\fldrslt Just setting up}}}"}}
        << false;
    QTest::newRow("card-length id whose check digit is wrong")
        << Items{{html, "<p data-id=\"4111111111111112\">note</p>"}} << false;
    QTest::newRow("number pattern inside a longer number or a word")
        << Items{{html, "<a href=\"/item/99123-45-67890\" id=\"x123-45-6789\">item</a>"}} << false;
    QTest::newRow("coordinates of a drawing")
        << Items{{html, "<svg><path d=\"M 4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\"/></svg>ok"}} << false;
    // What the text shows is read as before: any sixteen digits.
    QTest::newRow("shown long number") << Items{{plainType, "order 4011234567890123"}} << true;

    // Secrets that only the markup holds.
    const QByteArray card = "4111 1111 1111 1111";
    const auto page = [&](const QByteArray &body) { return Items{{plainType, "Order notes"}, {html, body}}; };
    QTest::newRow("card in a comment") << page("<p>Order notes</p><!-- card " + card + " -->") << true;
    QTest::newRow("card in a script") << page("<SCRIPT>var card = '4111111111111111';</SCRIPT>Order notes") << true;
    QTest::newRow("card in a style") << page("<style>/* 4111-1111-1111-1111 */</style>Order notes") << true;
    QTest::newRow("card in a data- attribute") << page("<p data-card=\"" + card + "\">Order notes</p>") << true;
    QTest::newRow("card and its code in an aria-label")
        << page("<p aria-label=\"" + card + " 123\">Order notes</p>") << true;
    QTest::newRow("Amex grouping in a title") << page("<p title=\"3782 822463 10005\">Order notes</p>") << true;
    QTest::newRow("card percent-encoded in an href")
        << page("<a href=\"https://pay.example/?c=4111%201111%201111%201111\">Order notes</a>") << true;
    QTest::newRow("card fully percent-encoded")
        << page("<a href=\"?c=%34%31%31%31%31%31%31%31%31%31%31%31%31%31%31%31\">Order notes</a>") << true;
    QTest::newRow("key in an upper-case HREF")
        << page("<A HREF=\"https://dash.example.com/?k=sk_live_4eC39HqLyjWDarjtT1zdp7dc\">Order notes</A>") << true;
    QTest::newRow("ssn standing alone in an attribute") << page("<p title=\"SSN 078-05-1120\">Order notes</p>")
                                                        << true;
    QTest::newRow("card in an RTF bookmark")
        << Items{{plainType, "Order notes"},
                 {rtf, "{\\rtf1{\\*\\bkmkstart 4111111111111111}Order notes{\\*\\bkmkend 4111111111111111}}"}}
        << true;
    QTest::newRow("card in RTF \\info")
        << Items{{rtf, "{\\rtf1{\\info{\\subject " + card + "}}Order notes}"}} << true;

    // Shown, but spaced or marked so that the patterns missed it.
    QTest::newRow("no-break spaces in the text")
        << Items{{plainType, QStringLiteral("4111\u00A01111\u00A01111\u00A01111").toUtf8()}} << true;
    QTest::newRow("thin and narrow no-break spaces in the text")
        << Items{{plainType, QStringLiteral("4111\u20091111\u202F1111\u20071111").toUtf8()}} << true;
    QTest::newRow("a combining mark after each digit")
        << Items{{plainType, QStringLiteral("4\u03021\u03021\u03021\u0302 1\u03021\u03021\u03021\u0302 "
                                            "1\u03021\u03021\u03021\u0302 1\u03021\u03021\u03021\u0302")
                                 .toUtf8()}}
        << true;
    QTest::newRow("combining marks in the markup")
        << page(QStringLiteral("<p title=\"4\u20DD111111111111111\">Order notes</p>").toUtf8()) << true;
}

void tst_PreparedCopy::linksAreKeptAndHiddenSecretsAreNot()
{
    QFETCH(Items, copy);
    QFETCH(bool, sensitive);
    const ContentClassifier classifier;
    const auto snapshot = platform::PasteboardSnapshot::fromData(copy);
    const platform::RunningApplication application{QStringLiteral("org.example.browser"), QStringLiteral("Browser"), 0};
    QCOMPARE(PreparedCopy::containsSensitiveContent(snapshot), sensitive);
    const PreparedCopy prepared = PreparedCopy::prepare(classifier, snapshot, application, true, false);
    QCOMPARE(prepared.sensitiveText, sensitive);
    if (!sensitive) {
        // Kept with its rich forms.
        QVERIFY(prepared.content);
        QCOMPARE(prepared.html.has_value(), snapshot.data(QStringLiteral("text/html")).has_value());
        QCOMPARE(prepared.richText.has_value(), snapshot.data(QStringLiteral("text/rtf")).has_value());
    }
}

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
    QTest::newRow("long page alone") << Items{{QStringLiteral("text/html"), "<p>" + prose + "</p>"}} << true << editor
                                     << false;
    QTest::newRow("long page alone, card in an attribute")
        << Items{{QStringLiteral("text/html"), "<p title='4111 1111 1111 1111'>" + prose + "</p>"}} << true << editor
        << true;
    // The hash follows the replaced text, not the bytes.
    QTest::newRow("invalid UTF-8") << Items{{plainType, prose + "\xff\xfe"}} << true << editor << false;
    QTest::newRow("byte-order mark") << Items{{plainType, "\xEF\xBB\xBF" + prose}} << true << editor << false;
    // Where the decoding of a long text is cut into two or three pieces, a U+FEFF is text.
    QByteArray cut(600 * 1024, 'a');
    for (const qsizetype at : {cut.size() / 3, cut.size() / 2, 2 * cut.size() / 3})
        cut.replace(at, 3, "\xEF\xBB\xBF");
    QTest::newRow("U+FEFF where the pieces are cut") << Items{{plainType, cut}} << true << editor << false;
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

void tst_PreparedCopy::secretsFoundAtEveryOffset_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("sensitive");
    QTest::newRow("card") << "4111 1111 1111 1111" << true;
    QTest::newRow("social-security number") << "123-45-6789" << true;
    QTest::newRow("payment key") << "sk_live_a" << true;
    QTest::newRow("access key") << "AKIAABCDEFGHIJKLMNOP" << true;
    QTest::newRow("token") << "ghp_" + QString(36, QLatin1Char('x')) << true;
    QTest::newRow("digits of another script")
        << QStringLiteral("\u0664\u0661\u0661\u0661") + QStringLiteral("\u0661").repeated(12) << true;
    QTest::newRow("key split by a soft hyphen") << QStringLiteral("AK\u00ADIAABCDEFGHIJKLMNOP") << true;
    QTest::newRow("key split by NUL") << QStringLiteral("sk_") + QChar(0) + "live_a" << true;
    QTest::newRow("card with no-break spaces") << QStringLiteral("4111\u00A01111\u00A01111\u00A01111") << true;
    QTest::newRow("short token") << "ghp_" + QString(35, QLatin1Char('x')) << false;
    QTest::newRow("short access key") << "AKIAABCDEFGHIJKLMNO" << false;
    QTest::newRow("payment key without its key") << "sk_live_" << false;
    QTest::newRow("fifteen digits") << "4111 1111 1111 111" << false;
}

// The scans look at eight units at a time for what may start a secret: each secret is moved
// across those lanes, with tails of every length after it.
void tst_PreparedCopy::secretsFoundAtEveryOffset()
{
    QFETCH(QString, secret);
    QFETCH(bool, sensitive);
    for (int before = 0; before < 18; ++before) {
        for (int after = 0; after < 10; ++after) {
            const QString text =
                QString(before, QLatin1Char('w')).append(u' ') + secret + u' ' + QString(after, QLatin1Char('w'));
            QVERIFY2(PreparedCopy::matchesSensitivePattern(text) == sensitive,
                     qPrintable(QStringLiteral("%1 before, %2 after").arg(before).arg(after)));
            QVERIFY2(PreparedCopy::markupHoldsSecret(text) == sensitive,
                     qPrintable(QStringLiteral("markup: %1 before, %2 after").arg(before).arg(after)));
        }
    }
}

QTEST_MAIN(tst_PreparedCopy)
#include "tst_PreparedCopy.moc"
