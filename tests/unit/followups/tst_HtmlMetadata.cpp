/*
 * Tests extractLinkMetadata, which reads a page's bytes against a base URL and an optional server
 * charset and yields a title and an image URL. The data-driven table covers which title wins,
 * entities and white space, where the head ends, image URL resolution and refused schemes, charset
 * choice and broken encodings. The remaining cases feed pathological pages: deep nesting, a
 * quarter of a million attributes in one tag, and megabyte titles. These must finish and give
 * bounded, correct results.
 */
#include "platform/network/HtmlMetadata.h"

#include <QTest>

#include <optional>

// Lets std::optional<QString> serve as a QTest data column and a QFETCH type.
Q_DECLARE_METATYPE(std::optional<QString>)

class tst_HtmlMetadata : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void extraction_data();
    void extraction();
    void deeplyNestedPageIsReadQuickly();
    void pageWithManyAttributesIsRead();
    void longTitleIsCut_data();
    void longTitleIsCut();
};

void tst_HtmlMetadata::extraction_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<std::optional<QString>>("title");
    QTest::addColumn<std::optional<QString>>("image");
    using S = std::optional<QString>;
    const S none;

    // og:title wins over <title> even when it comes later in the page.
    QTest::newRow("og:title before <title>")
        << QByteArray("<title>Plain</title><meta property=\"og:title\" content=\"Open Graph\">") << QByteArray()
        << S(QStringLiteral("Open Graph")) << none;
    // Runs of white space, the no-break space included, collapse to single spaces and are trimmed,
    // while named and numeric entities are decoded.
    QTest::newRow("entities and white space")
        << QByteArray("<title>\n  Fish &amp; Chips&nbsp;&mdash;\t&#x263A;  </title>") << QByteArray()
        << S(QString::fromUtf8("Fish & Chips \u2014 \u263A")) << none;
    // Blank content counts as no og:title, so <title> is used instead.
    QTest::newRow("empty og:title falls back") << QByteArray("<meta property=og:title content='  '><title>T</title>")
                                                << QByteArray() << S(QStringLiteral("T")) << none;
    QTest::newRow("og:title by name, any case") << QByteArray("<meta name=\"OG:Title\" content=\"Named\">")
                                                 << QByteArray() << S(QStringLiteral("Named")) << none;
    // The og:image after <BoDy> is not read, which shows tag names are matched in any case.
    QTest::newRow("body in any case ends the head")
        << QByteArray("<HEAD><Title>Head</Title></HEAD><BoDy><meta property=og:image content=/x.png>") << QByteArray()
        << S(QStringLiteral("Head")) << none;
    QTest::newRow("first title wins") << QByteArray("<title>One</title><body><title>Two</title>") << QByteArray()
                                       << S(QStringLiteral("One")) << none;
    QTest::newRow("svg title is not the page's")
        << QByteArray("<body><svg><title>Drawing</title></svg></body>") << QByteArray() << none << none;
    QTest::newRow("no title") << QByteArray("<p>hello</p>") << QByteArray() << none << none;
    QTest::newRow("relative image")
        << QByteArray("<meta property=\"og:image\" content=\"../img/a b.png\">") << QByteArray() << none
        << S(QStringLiteral("https://example.org/img/a%20b.png"));
    // A protocol-relative image takes the base URL's https scheme.
    QTest::newRow("protocol-relative image")
        << QByteArray("<meta property=\"og:image\" content=\"//cdn.example.net/p.jpg\">") << QByteArray() << none
        << S(QStringLiteral("https://cdn.example.net/p.jpg"));
    // javascript:, file: and data: images all give no image URL.
    QTest::newRow("javascript image refused")
        << QByteArray("<meta property=\"og:image\" content=\"javascript:alert(1)\">") << QByteArray() << none << none;
    QTest::newRow("file image refused")
        << QByteArray("<meta property=\"og:image\" content=\"file:///etc/passwd\">") << QByteArray() << none << none;
    QTest::newRow("data image refused")
        << QByteArray("<meta property=\"og:image\" content=\"data:image/png;base64,AAAA\">") << QByteArray() << none
        << none;
    // Byte 0xE9 is é in ISO-8859-1, so the server's charset must decide the decoding.
    QTest::newRow("charset from the server") << QByteArray("<title>caf\xe9</title>") << QByteArray("iso-8859-1")
                                              << S(QString::fromUtf8("café")) << none;
    QTest::newRow("charset from the page")
        << QByteArray("<meta charset=\"iso-8859-1\"><title>na\xefve</title>") << QByteArray()
        << S(QString::fromUtf8("naïve")) << none;
    // An unrecognised charset name falls back to UTF-8, where the two bytes C3 A9 are é.
    QTest::newRow("unknown charset reads as UTF-8") << QByteArray("<title>caf\xc3\xa9</title>") << QByteArray("no-such")
                                                     << S(QString::fromUtf8("café")) << none;
    // Each invalid byte becomes one U+FFFD, and the rest of the title survives.
    QTest::newRow("invalid UTF-8 does not break it")
        << QByteArray("<title>a\xff\xfe b</title>") << QByteArray() << S(QString::fromUtf8("a\uFFFD\uFFFD b")) << none;
    QTest::newRow("body in a comment does not end the head")
        << QByteArray("<!-- <body> --><title>After comment</title>") << QByteArray()
        << S(QStringLiteral("After comment")) << none;
    QTest::newRow("body in a script does not end the head")
        << QByteArray("<script>document.write('<body>')</script><title>After script</title>") << QByteArray()
        << S(QStringLiteral("After script")) << none;
    // "<!-->" is a complete empty comment in HTML, so the meta right after it is read.
    QTest::newRow("a comment closed at once") << QByteArray("<!--><meta property=og:title content=Seen>")
                                               << QByteArray() << S(QStringLiteral("Seen")) << none;
    // Two hundred attributes whose quoted values contain '>': the tag must not end at a quoted
    // '>', and the og:image in the next tag must still be found.
    QByteArray crowded = "<title>T</title><meta property=og:title content=First";
    for (int i = 0; i < 200; ++i)
        crowded += " data-" + QByteArray::number(i) + "=\"v>\"";
    crowded += "><meta property=og:image content=/after.png>";
    QTest::newRow("a crowded tag keeps its first attributes and what follows")
        << crowded << QByteArray() << S(QStringLiteral("First")) << S(QStringLiteral("https://example.org/after.png"));
    // The explicit length of 12 keeps the NUL bytes, which a C-string constructor would stop at.
    QTest::newRow("not HTML at all") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0", 12) << QByteArray() << none << none;
}

void tst_HtmlMetadata::extraction()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, charset);
    QFETCH(std::optional<QString>, title);
    QFETCH(std::optional<QString>, image);
    const platform::LinkMetadata metadata =
        platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://example.org/docs/page.html")), charset);
    QCOMPARE(metadata.title, title);
    // The image is compared as its fully encoded string, or as nullopt when absent.
    QCOMPARE(metadata.imageURL ? std::optional<QString>(metadata.imageURL->toString(QUrl::FullyEncoded)) : std::nullopt,
             image);
}

void tst_HtmlMetadata::deeplyNestedPageIsReadQuickly()
{
    // Two megabytes of nested elements (a page read stops there): Gumbo frees such a tree by
    // recursion and builds it in time that grows with the square of the depth.
    QByteArray html = "<title>Deep</title>";
    // Each "<div>" is five bytes, so about 420,000 levels of nesting.
    while (html.size() < 2 * 1024 * 1024)
        html += "<div>";
    const platform::LinkMetadata metadata = platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://e.org/")));
    QCOMPARE(metadata.title, QStringLiteral("Deep"));
}

void tst_HtmlMetadata::pageWithManyAttributesIsRead()
{
    // Gumbo checks each attribute against the earlier ones of its tag: a quarter of a million
    // in one tag took it minutes.
    QByteArray html = "<html><head><title>Crowded</title><meta";
    for (int i = 0; i < 250000; ++i)
        html += " a" + QByteArray::number(i);
    html += "><meta property=\"og:image\" content=\"/p.png\"></head><body></body></html>";
    const platform::LinkMetadata metadata = platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://e.org/")));
    QCOMPARE(metadata.title, QStringLiteral("Crowded"));
    QCOMPARE(metadata.imageURL, QUrl(QStringLiteral("https://e.org/p.png")));
}

void tst_HtmlMetadata::longTitleIsCut_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<bool>("asOgTitle");
    // The units are 1, 2 and 3 UTF-16 units long (a letter, a surrogate pair, e with two marks),
    // and the last is sent as og:title.
    QTest::newRow("a megabyte of letters") << QStringLiteral("a") << false;
    QTest::newRow("pairs of surrogates") << QString::fromUtf8("\U0001F600") << false;
    QTest::newRow("combining marks") << QString::fromUtf8("e\u0301\u0323") << true;
}

void tst_HtmlMetadata::longTitleIsCut()
{
    QFETCH(QString, unit);
    QFETCH(bool, asOgTitle);
    // The full title is about a megabyte of UTF-16 units; for the surrogate pair that is 524,288
    // repeats.
    const QString full = unit.repeated(1024 * 1024 / unit.size());
    const QByteArray html = asOgTitle ? "<meta property=og:title content=\"" + full.toUtf8() + "\">"
                                      : "<title>" + full.toUtf8() + "</title>";
    const std::optional<QString> title =
        platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://e.org/"))).title;
    QVERIFY(title);
    QVERIFY(title->size() <= platform::LinkMetadataProvider::maxTitleLength);
    // A cut falls only between whole units, so the title can come up short of the limit by up to
    // one unit plus the ellipsis.
    QVERIFY(title->size() >= platform::LinkMetadataProvider::maxTitleLength - unit.size() - 1);
    QVERIFY(title->endsWith(QChar(0x2026)));
    const QString kept = title->chopped(1);
    QVERIFY(full.startsWith(kept));
    // With the three-unit cluster, a cut inside it would leave a remainder of 1 or 2.
    QCOMPARE(kept.size() % unit.size(), 0); // never a character cut in two
}

QTEST_GUILESS_MAIN(tst_HtmlMetadata)
#include "tst_HtmlMetadata.moc"
