#include "CoreFixture.h"

#include "capture/PreparedCopy.h"
#include "store/ContentHash.h"

#include <QDirIterator>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTest>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <random>

using Items = QList<QPair<QString, QByteArray>>;

class tst_PreparedCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linksAreKeptAndHiddenSecretsAreNot_data();
    void linksAreKeptAndHiddenSecretsAreNot();
    void linksWithRandomIdsKeepTheirMarkup_data();
    void linksWithRandomIdsKeepTheirMarkup();
    void randomCardsInMarkupAreLeftOut_data();
    void randomCardsInMarkupAreLeftOut();
    void cardsInMarkupAreStoredNowhere();
    void longTextWorkedOutAheadMatchesThePassesOneByOne_data();
    void longTextWorkedOutAheadMatchesThePassesOneByOne();
    void secretsFoundAtEveryOffset_data();
    void secretsFoundAtEveryOffset();
};

namespace {

const QString plainType = QStringLiteral("text/plain;charset=utf-8");

enum class Outcome {
    keptWhole,   // with its rich forms
    keptAsText,  // its rich forms left out: only their markup holds a secret
    nothingLeft, // as above, and no text to keep: dropped as sensitive
    dropped,     // what it shows holds a secret
};

const platform::RunningApplication browser{QStringLiteral("org.example.browser"), QStringLiteral("Browser"), 0};

PreparedCopy prepare(const platform::PasteboardSnapshot &snapshot, bool ahead, QThreadPool *passes = nullptr)
{
    static const ContentClassifier classifier;
    return PreparedCopy::prepare(classifier, snapshot, browser, true, ahead, passes);
}

// What became of the copy, and that nothing kept of it holds what its rich forms held.
void expectOutcome(const PreparedCopy &prepared, const platform::PasteboardSnapshot &snapshot, Outcome outcome)
{
    QCOMPARE(prepared.sensitiveText, outcome == Outcome::dropped || outcome == Outcome::nothingLeft);
    const bool kept = outcome == Outcome::keptWhole || outcome == Outcome::keptAsText;
    QCOMPARE(prepared.content.has_value(), kept);
    const auto offered = [&](const char *type) { return snapshot.data(QString::fromLatin1(type)).has_value(); };
    QCOMPARE(prepared.html.has_value(), outcome == Outcome::keptWhole && offered("text/html"));
    QCOMPARE(prepared.richText.has_value(), outcome == Outcome::keptWhole && offered("text/rtf"));
    if (outcome == Outcome::keptAsText) {
        QVERIFY(prepared.text && !prepared.text->isEmpty());
        QCOMPARE(*prepared.content, prepared.text->toUtf8());
        QCOMPARE(prepared.hash, contentHash(*prepared.content));
    }
}

} // namespace

Q_DECLARE_METATYPE(Outcome)

namespace
{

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
    QTest::addColumn<Outcome>("outcome");
    const QString html = QStringLiteral("text/html");
    const QString rtf = QStringLiteral("text/rtf");
    const auto link = [&](const QByteArray &address, const QByteArray &text) {
        return Items{{plainType, text}, {html, "<a href=\"" + address + "\">" + text + "</a>"}};
    };
    // Long numbers in addresses, none of them a card written or named as one; the text shows no
    // digit.
    QTest::newRow("X post (19-digit id)")
        << link("https://x.com/someone/status/1790361744542048256", "Just setting up my account") << Outcome::keptWhole;
    QTest::newRow("Discord message link")
        << link("https://discord.com/channels/1012345678901234567/1098765432109876544/1123456789012345678",
                "jump to the message")
        << Outcome::keptWhole;
    QTest::newRow("LinkedIn post")
        << link("https://www.linkedin.com/posts/someone_hiring-activity-7186543210987654321-AbCd", "We are hiring")
        << Outcome::keptWhole;
    QTest::newRow("shop product page (16-digit id)")
        << link("https://shop.example.com/products/kettle?variant=4011234567890123", "Kettle, steel")
        << Outcome::keptWhole;
    QTest::newRow("USPS tracking link (22 digits)")
        << link("https://tools.usps.com/go/TrackConfirmAction?tLabels=9400111899223344556677", "Track it")
        << Outcome::keptWhole;
    QTest::newRow("picture src")
        << Items{{html, "<img src=\"https://pbs.example.com/media/1790361744542048256.jpg\" alt=\"a cat\">"}}
        << Outcome::keptWhole;
    QTest::newRow("X link as an RTF field")
        << Items{{plainType, "Just setting up"},
                 {rtf, "{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"https://x.com/someone/status/1790361744542048256\"}}"
                       "{\\fldrslt Just setting up}}}"}}
        << Outcome::keptWhole;
    QTest::newRow("card-length id whose check digit is wrong")
        << Items{{html, "<p data-card=\"4111 1111 1111 1112\">note</p>"}} << Outcome::keptWhole;
    QTest::newRow("grouped number no issuer gives out")
        << Items{{html, "<p title=\"1234 5678 9012 3452\">note</p>"}} << Outcome::keptWhole;
    QTest::newRow("grouped number of a length its issuer does not use")
        << Items{{html, "<p title=\"4111 111111 11116\">note</p>"}} << Outcome::keptWhole;
    QTest::newRow("card's digits in groups of three before the last")
        << Items{{html, "<p title=\"411 111 111 111 1111\">note</p>"}} << Outcome::keptWhole;
    QTest::newRow("valid card-length id, neither grouped nor named")
        << Items{{html, "<a class=\"card\" data-id=\"4111111111111111\" href=\"/p/4111111111111111\">note</a>"}}
        << Outcome::keptWhole;
    QTest::newRow("id in an RTF bookmark") << Items{{plainType, "Order notes"},
                                                    {rtf, "{\\rtf1{\\*\\bkmkstart 4111111111111111}Order notes"
                                                          "{\\*\\bkmkend 4111111111111111}}"}}
                                           << Outcome::keptWhole;
    QTest::newRow("card-length id after a key named like a card id")
        << link("https://cards.example.com/?cardId=4111111111111111", "Board") << Outcome::keptWhole;
    QTest::newRow("card word in a slug") << link("/gift-card-4111111111111111", "Gift card") << Outcome::keptWhole;
    QTest::newRow("number pattern inside a longer number or a word")
        << Items{{html, "<a href=\"/item/99123-45-67890\" id=\"x123-45-6789\">item</a>"}} << Outcome::keptWhole;
    QTest::newRow("coordinates of a drawing")
        << Items{{html, "<svg><path d=\"M 4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\"/></svg>ok"}} << Outcome::keptWhole;
    // What the text shows is read as before: any sixteen digits.
    QTest::newRow("shown long number") << Items{{plainType, "order 4011234567890123"}} << Outcome::dropped;
    // What the HTML shows and the text does not: the copy is its text, without the rich forms.
    QTest::newRow("shown card in the HTML only")
        << Items{{plainType, "Order notes"}, {html, "<p>Order <b>4111</b> 1111 1111 1111</p>"}} << Outcome::keptAsText;
    QTest::newRow("shown card in the RTF only")
        << Items{{plainType, "Order notes"}, {rtf, "{\\rtf1 Order {\\b 4111} 1111 1111 1111}"}} << Outcome::keptAsText;
    QTest::newRow("shown card in a page alone: the page's text shows it")
        << Items{{html, "<p>Order <b>4111</b> 1111 1111 1111</p>"}} << Outcome::dropped;

    // Secrets that only the markup holds: the copy is kept as its text.
    const QByteArray card = "4111 1111 1111 1111";
    const auto page = [&](const QByteArray &body) { return Items{{plainType, "Order notes"}, {html, body}}; };
    QTest::newRow("card in a comment") << page("<p>Order notes</p><!-- card " + card + " -->") << Outcome::keptAsText;
    QTest::newRow("card named in a script")
        << page("<SCRIPT>var card = '4111111111111111';</SCRIPT>Order notes") << Outcome::keptAsText;
    QTest::newRow("card named in JSON, script escapes")
        << page("<script>x={\\u0022cc_number\\u0022:\\u0022\\u0034111111111111111\\u0022}</script>Order notes")
        << Outcome::keptAsText;
    QTest::newRow("card in a style") << page("<style>/* 4111-1111-1111-1111 */</style>Order notes")
                                     << Outcome::keptAsText;
    QTest::newRow("card in a data- attribute")
        << page("<p data-card=\"" + card + "\">Order notes</p>") << Outcome::keptAsText;
    QTest::newRow("card and its code in an aria-label")
        << page("<p aria-label=\"" + card + " 123\">Order notes</p>") << Outcome::keptAsText;
    QTest::newRow("Amex grouping in a title")
        << page("<p title=\"3782 822463 10005\">Order notes</p>") << Outcome::keptAsText;
    QTest::newRow("card percent-encoded in an href")
        << page("<a href=\"https://pay.example/?c=4111%201111%201111%201111\">Order notes</a>") << Outcome::keptAsText;
    QTest::newRow("card fully percent-encoded, named")
        << page("<a href=\"?cc=%34%31%31%31%31%31%31%31%31%31%31%31%31%31%31%31\">Order notes</a>")
        << Outcome::keptAsText;
    QTest::newRow("card in entities, named")
        << page("<a href=\"?pan=&#52;111&#x31;1111111111&#49;\">Order notes</a>") << Outcome::keptAsText;
    QTest::newRow("card in a field named by its autocomplete")
        << page("<input autocomplete=\"cc-number\" value=\"4111111111111111\">Order notes") << Outcome::keptAsText;
    QTest::newRow("card after \"card number:\" in a comment")
        << page("<p>Order notes</p><!-- Card number: 4111111111111111 -->") << Outcome::keptAsText;
    QTest::newRow("key in an upper-case HREF")
        << page("<A HREF=\"https://dash.example.com/?k=sk_live_4eC39HqLyjWDarjtT1zdp7dc\">Order notes</A>")
        << Outcome::keptAsText;
    QTest::newRow("ssn standing alone in an attribute")
        << page("<p title=\"SSN 078-05-1120\">Order notes</p>") << Outcome::keptAsText;
    QTest::newRow("card in RTF \\info") << Items{{rtf, "{\\rtf1{\\info{\\subject " + card + "}}Order notes}"}}
                                        << Outcome::keptAsText;
    QTest::newRow("card in the markup of a page alone")
        << Items{{html, "<p data-card=\"" + card + "\">Order notes</p>"}} << Outcome::keptAsText;
    QTest::newRow("card in the markup, nothing shown")
        << Items{{html, "<img alt=\"" + card + "\">"}} << Outcome::nothingLeft;

    // Shown, but spaced or marked so that the patterns missed it.
    QTest::newRow("no-break spaces in the text")
        << Items{{plainType, QStringLiteral("4111\u00A01111\u00A01111\u00A01111").toUtf8()}} << Outcome::dropped;
    QTest::newRow("thin and narrow no-break spaces in the text")
        << Items{{plainType, QStringLiteral("4111\u20091111\u202F1111\u20071111").toUtf8()}} << Outcome::dropped;
    QTest::newRow("a combining mark after each digit")
        << Items{{plainType, QStringLiteral("4\u03021\u03021\u03021\u0302 1\u03021\u03021\u03021\u0302 "
                                            "1\u03021\u03021\u03021\u0302 1\u03021\u03021\u03021\u0302")
                                 .toUtf8()}}
        << Outcome::dropped;
    QTest::newRow("combining marks in the markup")
        << page(QStringLiteral("<p data-cc=\"4\u20DD111111111111111\">Order notes</p>").toUtf8())
        << Outcome::keptAsText;
}

void tst_PreparedCopy::linksAreKeptAndHiddenSecretsAreNot()
{
    QFETCH(Items, copy);
    QFETCH(Outcome, outcome);
    const auto snapshot = platform::PasteboardSnapshot::fromData(copy);
    QCOMPARE(PreparedCopy::containsSensitiveContent(snapshot), outcome == Outcome::dropped);
    const std::unique_ptr<QThreadPool> passes = PreparedCopy::makePassPool();
    for (const bool ahead : {false, true}) {
        const PreparedCopy prepared = prepare(snapshot, ahead, passes.get());
        expectOutcome(prepared, snapshot, outcome);
    }
}

namespace
{

// Ids drawn with the seed of the test's row: a fixed one, and a fresh one each run.
void seeds()
{
    QTest::addColumn<quint64>("seed");
    QTest::newRow("fixed seed") << quint64(20261213);
    QTest::newRow("fresh seed") << QRandomGenerator::global()->generate64();
}

// `length` random digits, the first from `first` (any of 1 to 9 when empty), the last a valid
// check digit: about one id in ten is so by chance.
QByteArray validId(std::mt19937_64 &random, int length, const QByteArray &first = {})
{
    QByteArray id = first.isEmpty() ? QByteArray(1, char('1' + random() % 9)) : first;
    while (id.size() < length - 1)
        id.append(char('0' + random() % 10));
    int sum = 0;
    for (qsizetype k = 0; k < id.size(); ++k) {
        int digit = id.at(id.size() - 1 - k) - '0';
        if (k % 2 == 0)
            digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
        sum += digit;
    }
    return id + char('0' + (10 - sum % 10) % 10);
}

int between(std::mt19937_64 &random, int low, int high)
{
    return low + int(random() % quint64(high - low + 1));
}

using Copy = std::function<Items(std::mt19937_64 &)>;

// Copies from pages that a user makes every day: their ids take any first digit and any length
// the site uses, so that many are a length some card issuer uses with its prefix.
QList<QPair<const char *, Copy>> everydayCopies()
{
    const QString html = QStringLiteral("text/html");
    const auto link = [html](const QByteArray &address, const QByteArray &text) {
        return Items{{plainType, text}, {html, "<a href=\"" + address + "\">" + text + "</a>"}};
    };
    const auto post = [](std::mt19937_64 &r) {
        const QByteArray id = validId(r, 19);
        return "<article class=\"card\" data-testid=\"card.wrapper\" aria-labelledby=\"id__" + validId(r, 13) +
               "\"><a href=\"https://x.com/someone/status/" + id +
               "\"><time datetime=\"2026-12-13T10:15:00.000Z\">"
               "Dec 13</time></a><div data-testid=\"tweetText\"><span>A post about cards</span></div>"
               "<a class=\"card-link\" href=\"/someone/status/" +
               id +
               "/photo/1\"><img src=\"https://pbs.example.com"
               "/media/" +
               validId(r, 16) + "?format=jpg&amp;name=small\" data-id=\"" + validId(r, 16) + "\"></a></article>";
    };
    return {
        {"X post link",
         [link](std::mt19937_64 &r) { return link("https://x.com/someone/status/" + validId(r, 19), "A post"); }},
        {"Discord message link",
         [link](std::mt19937_64 &r) {
             return link("https://discord.com/channels/" + validId(r, between(r, 17, 19)) + '/' +
                             validId(r, between(r, 17, 19)) + '/' + validId(r, between(r, 17, 19)),
                         "jump to the message");
         }},
        {"picture link",
         [html](std::mt19937_64 &r) {
             return Items{{html, "<img src=\"https://cdn.example.com/attachments/" + validId(r, 18) + '/' +
                                     validId(r, 19) + "/IMG_" + validId(r, 13) + ".jpg\" alt=\"a cat\">"},
                          {QStringLiteral("text/plain;charset=utf-8"),
                           "https://pbs.example.com/media/a" + QByteArray::number(r() % 1000) + ".jpg"}};
         }},
        {"link with a time in milliseconds",
         [link](std::mt19937_64 &r) {
             return link("https://video.example.com/watch?v=dQw4w9WgXcQ&t=" + validId(r, 13) + "&_=" + validId(r, 13),
                         "a video");
         }},
        {"six posts",
         [post, html](std::mt19937_64 &r) {
             QByteArray page = "<meta charset=\"utf-8\"><div>";
             for (int k = 0; k < 6; ++k)
                 page += post(r);
             return Items{{plainType, "A post about cards\nA post about cards"}, {html, page + "</div>"}};
         }},
    };
}

// A number a card has: an issuer's prefix and length, a valid check digit.
QByteArray randomCard(std::mt19937_64 &random)
{
    switch (random() % 5) {
    case 0:
        return validId(random, 16, "4");
    case 1:
        return validId(random, 16, "5" + QByteArray::number(between(random, 1, 5)));
    case 2:
        return validId(random, 15, random() % 2 ? "34" : "37");
    case 3:
        return validId(random, 16, "6011");
    default:
        return validId(random, 16, "35" + QByteArray::number(between(random, 28, 89)));
    }
}

// As cards are written: 4-4-4-4, or 4-6-5 for fifteen digits.
QByteArray grouped(const QByteArray &card, char separator)
{
    const QList<int> groups = card.size() == 15 ? QList<int>{4, 6, 5} : QList<int>{4, 4, 4, 4};
    QByteArray out;
    int at = 0;
    for (const int size : groups) {
        if (!out.isEmpty())
            out += separator;
        out += card.mid(at, size);
        at += size;
    }
    return out;
}

// Where a page's markup holds a card, written in groups or named as one.
QList<QPair<const char *, std::function<QByteArray(const QByteArray &)>>> cardPlacements()
{
    return {
        {"grouped in an attribute", [](const QByteArray &c) { return "<p title=\"" + grouped(c, ' ') + "\">"; }},
        {"grouped in a comment", [](const QByteArray &c) { return "<!-- " + grouped(c, '-') + " -->"; }},
        {"named in a script", [](const QByteArray &c) { return "<script>var cardNumber = \"" + c + "\";</script>"; }},
        {"named in JSON with script escapes",
         [](const QByteArray &c) {
             return "<script>d={\"cc\":\"\\u00" + QByteArray::number(c.at(0), 16) + c.mid(1) + "\"}</script>";
         }},
        {"grouped, percent-encoded in an address",
         [](const QByteArray &c) { return "<a href=\"/pay?n=" + grouped(c, ' ').replace(" ", "%20") + "\">"; }},
        {"named by a field", [](const QByteArray &c) { return "<input name=\"cardnumber\" value=\"" + c + "\">"; }},
        {"named in a query, entities",
         [](const QByteArray &c) {
             return "<a href=\"/?a=1&amp;pan=&#" + QByteArray::number(c.at(0)) + ";" + c.mid(1) + "\">";
         }},
    };
}

} // namespace

void tst_PreparedCopy::linksWithRandomIdsKeepTheirMarkup_data()
{
    seeds();
}

// Links and posts whose ids pass the check digit, often with an issuer's prefix and length, are
// kept whole: none is a card written or named as one.
void tst_PreparedCopy::linksWithRandomIdsKeepTheirMarkup()
{
    QFETCH(quint64, seed);
    std::mt19937_64 random(seed);
    for (const auto &[name, make] : everydayCopies()) {
        for (int k = 0; k < 200; ++k) {
            const Items copy = make(random);
            const auto snapshot = platform::PasteboardSnapshot::fromData(copy);
            const PreparedCopy prepared = prepare(snapshot, false);
            const QByteArray html = snapshot.data(QStringLiteral("text/html")).value_or(QByteArray());
            QVERIFY2(
                !prepared.sensitiveText && prepared.html == html,
                qPrintable(
                    QStringLiteral("seed %1, %2: %3").arg(seed).arg(QLatin1String(name), QString::fromUtf8(html))));
        }
    }
}

void tst_PreparedCopy::randomCardsInMarkupAreLeftOut_data()
{
    seeds();
}

void tst_PreparedCopy::randomCardsInMarkupAreLeftOut()
{
    QFETCH(quint64, seed);
    std::mt19937_64 random(seed);
    for (const auto &[name, place] : cardPlacements()) {
        for (int k = 0; k < 20; ++k) {
            const QByteArray card = randomCard(random);
            const QByteArray page = "<p>Order notes</p>" + place(card);
            const auto snapshot = platform::PasteboardSnapshot::fromData(
                Items{{plainType, "Order notes"}, {QStringLiteral("text/html"), page}});
            const PreparedCopy prepared = prepare(snapshot, false);
            QVERIFY2(
                prepared.content && !prepared.html && *prepared.text == QStringLiteral("Order notes"),
                qPrintable(
                    QStringLiteral("seed %1, %2: %3").arg(seed).arg(QLatin1String(name), QString::fromUtf8(page))));
        }
    }
}

// Through the monitor into the store: the clips keep their text, and no file of the history
// holds a card that only the markup held, or only the page showed. A line in the log tells of
// each.
void tst_PreparedCopy::cardsInMarkupAreStoredNowhere()
{
    const quint64 seed = QRandomGenerator::global()->generate64();
    std::mt19937_64 random(seed);
    const QString context = QStringLiteral("seed %1").arg(seed);
    // The test environment silences info messages; these are under test.
    static QLoggingCategory::CategoryFilter previousFilter = nullptr;
    previousFilter = QLoggingCategory::installFilter([](QLoggingCategory *category) {
        if (previousFilter)
            previousFilter(category);
        if (qstrcmp(category->categoryName(), "com.morvane.clipboard.ClipboardMonitor") == 0)
            category->setEnabled(QtInfoMsg, true);
    });
    const auto restore = qScopeGuard([] { QLoggingCategory::installFilter(previousFilter); });
    CoreFixture f;
    QList<QByteArray> cards;
    int copies = 0;
    for (const auto &[name, place] : cardPlacements()) {
        const QByteArray card = randomCard(random);
        cards += {card, grouped(card, ' '), grouped(card, '-')};
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^A copy was kept without its rich forms")));
        f.clock.advance(5000); // beyond the append window
        f.copy({{plainType, "Order notes " + QByteArray::number(++copies)},
                {QStringLiteral("text/html"), "<p>Order notes</p>" + place(card)},
                {QStringLiteral("text/rtf"), "{\\rtf1{\\*\\bkmkstart " + grouped(card, '-') + "}Order notes}"}});
    }
    // And one that the page shows and the text does not.
    const QByteArray shown = validId(random, 16, "4");
    cards += {shown, grouped(shown, ' ')};
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^A copy was kept without its rich forms")));
    f.clock.advance(5000);
    f.copy({{plainType, "Order notes " + QByteArray::number(++copies)},
            {QStringLiteral("text/html"), "<p>Order notes</p><table><td>" + grouped(shown, ' ') + "</td></table>"}});
    const QList<ClipItemPtr> clips = f.history();
    QCOMPARE(clips.size(), copies);
    for (const ClipItemPtr &clip : clips) {
        QVERIFY2(clip->plainText()->startsWith(QStringLiteral("Order notes ")), qPrintable(context));
        QVERIFY(!clip->richHtmlData() && !clip->richTextData());
    }
    f.monitor.reset();
    f.store.reset();
    for (QDirIterator files(f.dir.path(), QDir::Files, QDirIterator::Subdirectories); files.hasNext();) {
        QFile file(files.next());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        for (const QByteArray &card : cards)
            QVERIFY2(!bytes.contains(card), qPrintable(context + u' ' + file.fileName()));
    }
}

void tst_PreparedCopy::longTextWorkedOutAheadMatchesThePassesOneByOne_data()
{
    QTest::addColumn<Items>("copy");
    QTest::addColumn<bool>("filter");
    QTest::addColumn<QString>("source");
    QTest::addColumn<Outcome>("outcome");

    const QByteArray prose = longText("Lorem ipsum Dolor sit amet, Ünïcode ÉTÉ\n");
    const QString editor = QStringLiteral("org.example.editor");
    QTest::newRow("prose") << Items{{plainType, prose}} << true << editor << Outcome::keptWhole;
    QTest::newRow("code in an editor") << Items{{plainType, longText("    const x = f(y); // ok\n")}} << true
                                       << QStringLiteral("Code") << Outcome::keptWhole;
    QTest::newRow("code elsewhere") << Items{{plainType, longText("if (a) { return b; }\n")}} << true << editor
                                    << Outcome::keptWhole;
    QTest::newRow("card at the end") << Items{{plainType, prose + "4111 1111 1111 1111"}} << true << editor
                                     << Outcome::dropped;
    QTest::newRow("card at the end, filter off")
        << Items{{plainType, prose + "4111 1111 1111 1111"}} << false << editor << Outcome::keptWhole;
    QTest::newRow("key in the HTML only")
        << Items{{plainType, prose}, {QStringLiteral("text/html"), "<img alt=\"AKIAABCDEFGHIJKLMNOP\">" + prose}}
        << true << editor << Outcome::keptAsText;
    QTest::newRow("key in the RTF only") << Items{{plainType, prose},
                                                  {QStringLiteral("text/rtf"), "{\\rtf1 sk_live_abc123}"}}
                                         << true << editor << Outcome::keptAsText;
    QTest::newRow("rich forms beside") << Items{{plainType, prose},
                                                {QStringLiteral("text/html"), "<p>" + prose + "</p>"},
                                                {QStringLiteral("text/rtf"), "{\\rtf1 " + prose + "}"}}
                                       << true << editor << Outcome::keptWhole;
    QTest::newRow("long page alone") << Items{{QStringLiteral("text/html"), "<p>" + prose + "</p>"}} << true << editor
                                     << Outcome::keptWhole;
    QTest::newRow("long page alone, card in an attribute")
        << Items{{QStringLiteral("text/html"), "<p title='4111 1111 1111 1111'>" + prose + "</p>"}} << true << editor
        << Outcome::keptAsText;
    // The hash follows the replaced text, not the bytes.
    QTest::newRow("invalid UTF-8") << Items{{plainType, prose + "\xff\xfe"}} << true << editor << Outcome::keptWhole;
    QTest::newRow("byte-order mark") << Items{{plainType, "\xEF\xBB\xBF" + prose}} << true << editor
                                     << Outcome::keptWhole;
    // Where the decoding of a long text is cut into two or three pieces, a U+FEFF is text.
    QByteArray cut(600 * 1024, 'a');
    for (const qsizetype at : {cut.size() / 3, cut.size() / 2, 2 * cut.size() / 3})
        cut.replace(at, 3, "\xEF\xBB\xBF");
    QTest::newRow("U+FEFF where the pieces are cut") << Items{{plainType, cut}} << true << editor << Outcome::keptWhole;
    QTest::newRow("picture beside") << Items{{plainType, prose}, {QStringLiteral("image/png"), CoreFixture::png(8, 8)}}
                                    << true << editor << Outcome::keptWhole;
    QTest::newRow("file list beside") << Items{{plainType, prose},
                                               {QStringLiteral("text/uri-list"),
                                                "file:///tmp/a.txt\r\nfile:///tmp/b.txt\r\n"}}
                                      << true << editor << Outcome::keptWhole;
}

void tst_PreparedCopy::longTextWorkedOutAheadMatchesThePassesOneByOne()
{
    QFETCH(Items, copy);
    QFETCH(bool, filter);
    QFETCH(QString, source);
    QFETCH(Outcome, outcome);
    const ContentClassifier classifier;
    const auto snapshot = platform::PasteboardSnapshot::fromData(copy);
    const platform::RunningApplication application{source, source, 0};

    // Worked out on the spot, the copy goes through each pass in turn and is classified later.
    const std::unique_ptr<QThreadPool> passes = PreparedCopy::makePassPool();
    const PreparedCopy alone = PreparedCopy::prepare(classifier, snapshot, application, filter, false, nullptr);
    const PreparedCopy ahead = PreparedCopy::prepare(classifier, snapshot, application, filter, true, passes.get());

    expectOutcome(alone, snapshot, filter ? outcome : Outcome::keptWhole);
    expectOutcome(ahead, snapshot, filter ? outcome : Outcome::keptWhole);
    QCOMPARE(ahead.types, alone.types);
    QCOMPARE(ahead.text, alone.text);
    QCOMPARE(ahead.textUtf8, alone.textUtf8);
    QCOMPARE(ahead.content, alone.content);
    QCOMPARE(ahead.richText, alone.richText);
    QCOMPARE(ahead.html, alone.html);
    QCOMPARE(ahead.image, alone.image);
    QCOMPARE(ahead.captureMetadata, alone.captureMetadata);
    QCOMPARE(ahead.hash, alone.hash);
    if (outcome == Outcome::dropped && filter) {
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
            // In markup a card number counts where it is named as one.
            const QString markup = QString(before, QLatin1Char('w')).append(u' ') + "cc=" + secret + u' ' +
                                   QString(after, QLatin1Char('w'));
            QVERIFY2(PreparedCopy::markupHoldsSecret(markup) == sensitive,
                     qPrintable(QStringLiteral("markup: %1 before, %2 after").arg(before).arg(after)));
        }
    }
}

QTEST_MAIN(tst_PreparedCopy)
#include "tst_PreparedCopy.moc"
