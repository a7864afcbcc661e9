/*
 * Unit tests for the PanelFormat helpers that turn clipboard items into panel text: relative
 * times, hex colours, metadata dictionaries, file-extension symbols, row titles, row previews,
 * long-line elision and media paths. Data-driven slots pair with a matching _data slot that fills
 * a table of rows. ClipSpec and makeClip build a ClipItem for each row, and meta builds its
 * metadata map. Time tests measure against the fixed kNow so results do not depend on the clock.
 */
#include "panel/PanelFormat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class tst_PanelFormat : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void relativeTime_data();
    void relativeTime();
    void colorFromHex_data();
    void colorFromHex();
    void metadataOnlyWholeObjectsOfStrings();
    void fileSymbols_data();
    void fileSymbols();
    void titles_data();
    void titles();
    void rowPreviews_data();
    void rowPreviews();
    void longLinesAreBoundedAndEndInAnEllipsis();
    void mediaFile();
};

namespace
{

// Fixed reference instant, passed as the "now" argument so relative-time rows stay deterministic.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

// Row input for the title and preview tables. Rows use aggregate initialisation, so field order
// matters: type, text, metadata, linkTitle, linkDomain, colorHex, appName. An empty optional and
// an empty QString are different inputs, as the "link empty title kept" row shows.
struct ClipSpec {
    std::optional<QString> type{};
    std::optional<QString> text{};
    QVariantMap metadata{};
    std::optional<QString> linkTitle{};
    std::optional<QString> linkDomain{};
    std::optional<QString> colorHex{};
    std::optional<QString> appName{};
};

// Copies every optional field onto a fresh ClipItem. Metadata is serialised to compact JSON only
// when the map is non-empty, so a row without metadata leaves the item's metadata unset rather
// than storing "{}".
std::shared_ptr<ClipItem> makeClip(const ClipSpec &spec)
{
    auto item = std::make_shared<ClipItem>();
    item->setContentType(spec.type);
    item->setPlainText(spec.text);
    if (!spec.metadata.isEmpty())
        item->setMetadataData(QJsonDocument(QJsonObject::fromVariantMap(spec.metadata)).toJson(QJsonDocument::Compact));
    item->setLinkTitle(spec.linkTitle);
    item->setLinkDomain(spec.linkDomain);
    item->setColorHex(spec.colorHex);
    item->setSourceAppName(spec.appName);
    return item;
}

// Builds a map whose values are all strings, which metadataDictionary accepts; a single non-string
// value would make it reject the whole object.
QVariantMap meta(std::initializer_list<std::pair<const char *, const char *>> pairs)
{
    QVariantMap map;
    for (const auto &[k, v] : pairs)
        map.insert(QString::fromLatin1(k), QString::fromUtf8(v));
    return map;
}

} // namespace

// Needed so QTest::addColumn<ClipSpec> and QFETCH can store and retrieve ClipSpec in test rows.
Q_DECLARE_METATYPE(ClipSpec)

void tst_PanelFormat::relativeTime_data()
{
    QTest::addColumn<qint64>("msecsAgo");
    QTest::addColumn<QString>("expected");
    // Boundary rows: minutes are floored, so 59900 ms is still "just now" and 90000 ms reports "1m
    // ago".
    QTest::newRow("59.9 s") << qint64(59900) << QStringLiteral("just now");
    QTest::newRow("60 s") << qint64(60000) << QStringLiteral("1m ago");
    QTest::newRow("90 s") << qint64(90000) << QStringLiteral("1m ago");
    QTest::newRow("3599 s") << qint64(3599000) << QStringLiteral("59m ago");
    QTest::newRow("3600 s") << qint64(3600000) << QStringLiteral("1h ago");
    QTest::newRow("86399 s") << qint64(86399000) << QStringLiteral("23h ago");
    QTest::newRow("86400 s") << qint64(86400000) << QStringLiteral("1d ago");
    // Days are not rolled up into larger units; 365 days stays "365d ago".
    QTest::newRow("a year") << qint64(365) * 86400000 << QStringLiteral("365d ago");
    // A timestamp in the future, relative to now, falls back to "just now" rather than a negative
    // count.
    QTest::newRow("an hour ahead") << qint64(-3600000) << QStringLiteral("just now");
}

void tst_PanelFormat::relativeTime()
{
    QFETCH(qint64, msecsAgo);
    QFETCH(QString, expected);
    QCOMPARE(PanelFormat::relativeTimeString(kNow.addMSecs(-msecsAgo), kNow), expected);
    // A missing timestamp yields an empty string, checked once per row.
    QCOMPARE(PanelFormat::relativeTimeString(std::nullopt, kNow), QString());
}

void tst_PanelFormat::colorFromHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("with #") << QStringLiteral("#FF8000") << QColor(255, 128, 0);
    QTest::newRow("without #") << QStringLiteral("ff8000") << QColor(255, 128, 0);
    // Any number of '#' signs at either end is ignored.
    QTest::newRow("# at both ends") << QStringLiteral("##ff8000#") << QColor(255, 128, 0);
    // Three digits are read as the number 0xfff, not CSS shorthand: blue 0xff, green 0x0f, red 0.
    QTest::newRow("three digits not expanded") << QStringLiteral("#fff") << QColor(0, 15, 255);
    // Only the low 24 bits are kept, so the leading "11" is dropped.
    QTest::newRow("eight digits: last six") << QStringLiteral("#11223344") << QColor(0x22, 0x33, 0x44);
    QTest::newRow("0x prefix") << QStringLiteral("0x00ff00") << QColor(0, 255, 0);
    // Parsing stops at the first non-hex character: "12zz" gives 0x12, which lands in blue.
    QTest::newRow("stops at junk") << QStringLiteral("12zz") << QColor(0, 0, 0x12);
    QTest::newRow("empty") << QString() << QColor(0, 0, 0);
    QTest::newRow("no digits") << QStringLiteral("red") << QColor(0, 0, 0);
}

void tst_PanelFormat::colorFromHex()
{
    QFETCH(QString, text);
    QFETCH(QColor, expected);
    const QColor color = PanelFormat::colorFromHexString(text);
    QCOMPARE(color.rgb(), expected.rgb());
    // The result is always opaque, even when the input had eight digits.
    QCOMPARE(color.alpha(), 255);
}

void tst_PanelFormat::metadataOnlyWholeObjectsOfStrings()
{
    ClipItem item;
    // A JSON array is not a dictionary, so the result is empty.
    item.setMetadataData(QByteArray(R"(["a","b"])"));
    QVERIFY(PanelFormat::metadataDictionary(item).isEmpty());
    // One non-string value empties the whole result instead of dropping only that key.
    item.setMetadataData(QByteArray(R"({"a":"b","n":3})"));
    QVERIFY(PanelFormat::metadataDictionary(item).isEmpty());
    item.setMetadataData(QByteArray(R"({"a":"b"})"));
    QCOMPARE(PanelFormat::metadataDictionary(item).value(QStringLiteral("a")), QStringLiteral("b"));
}

void tst_PanelFormat::fileSymbols_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("symbol");
    QTest::newRow("pdf") << QStringLiteral("pdf") << QStringLiteral("doc.richtext");
    // Extension matching ignores case.
    QTest::newRow("PDF") << QStringLiteral("PDF") << QStringLiteral("doc.richtext");
    QTest::newRow("7z") << QStringLiteral("7z") << QStringLiteral("doc.zipper");
    QTest::newRow("wav") << QStringLiteral("wav") << QStringLiteral("music.note");
    QTest::newRow("mov") << QStringLiteral("mov") << QStringLiteral("film");
    QTest::newRow("py") << QStringLiteral("py") << QStringLiteral("doc.text");
    QTest::newRow("jpeg") << QStringLiteral("jpeg") << QStringLiteral("photo");
    QTest::newRow("tar") << QStringLiteral("tar") << QStringLiteral("doc.fill");
    // Unknown and empty extensions both fall back to doc.fill.
    QTest::newRow("empty") << QString() << QStringLiteral("doc.fill");
}

void tst_PanelFormat::fileSymbols()
{
    QFETCH(QString, ext);
    QFETCH(QString, symbol);
    QCOMPARE(PanelFormat::symbolForFileExtension(ext), symbol);
}

void tst_PanelFormat::titles_data()
{
    QTest::addColumn<ClipSpec>("spec");
    QTest::addColumn<QString>("title");
    const QString dash = QStringLiteral(" \u2014 ");
    QTest::newRow("text") << ClipSpec{QStringLiteral("text"), QStringLiteral("hi")} << QStringLiteral("Text");
    // A missing type and an unrecognised type both title as Text.
    QTest::newRow("no type") << ClipSpec{} << QStringLiteral("Text");
    QTest::newRow("unknown type") << ClipSpec{QStringLiteral("video")} << QStringLiteral("Text");
    QTest::newRow("code with language") << ClipSpec{QStringLiteral("code"), {}, meta({{"language", "Python"}})}
                                        << QStringLiteral("Code") + dash + "Python";
    // Code without a "language" metadata entry is labelled Plain.
    QTest::newRow("code without language")
        << ClipSpec{QStringLiteral("code")} << QStringLiteral("Code") + dash + "Plain";
    QTest::newRow("link") << ClipSpec{QStringLiteral("link")} << QStringLiteral("Link");
    QTest::newRow("image from app") << ClipSpec{QStringLiteral("image"), {}, {}, {}, {}, {}, QStringLiteral("Paint")}
                                    << QStringLiteral("Image from Paint");
    // Without a source app name the title uses "Unknown".
    QTest::newRow("image unknown") << ClipSpec{QStringLiteral("image")} << QStringLiteral("Image from Unknown");
    QTest::newRow("file") << ClipSpec{QStringLiteral("file"), {}, meta({{"fileName", "a.pdf"}})}
                          << QStringLiteral("File") + dash + "a.pdf";
    // A file without a name still gets the dash separator, with nothing after it.
    QTest::newRow("file without name") << ClipSpec{QStringLiteral("file")} << QStringLiteral("File") + dash;
    // The color title uses the colorHex field, here the sixth ClipSpec member.
    QTest::newRow("color") << ClipSpec{QStringLiteral("color"), {}, {}, {}, {}, QStringLiteral("#FF0000")}
                           << QStringLiteral("Color") + dash + "#FF0000";
    QTest::newRow("design") << ClipSpec{QStringLiteral("design")} << QStringLiteral("Design");
}

void tst_PanelFormat::titles()
{
    QFETCH(ClipSpec, spec);
    QFETCH(QString, title);
    QCOMPARE(PanelFormat::clipTitle(*makeClip(spec)), title);
}

void tst_PanelFormat::rowPreviews_data()
{
    QTest::addColumn<ClipSpec>("spec");
    QTest::addColumn<QString>("preview");
    // Leading and trailing whitespace is trimmed and the newline becomes a space: "  a\nb  " gives
    // "a b".
    QTest::newRow("text joined and trimmed")
        << ClipSpec{QStringLiteral("text"), QStringLiteral("  a\nb  ")} << QStringLiteral("a b");
    // Pins current behaviour: the leading tab is trimmed but a trailing carriage return is kept.
    QTest::newRow("text keeps carriage return")
        << ClipSpec{QStringLiteral("text"), QStringLiteral("\ta\r")} << QStringLiteral("a\r");
    QTest::newRow("text absent") << ClipSpec{QStringLiteral("text")} << QStringLiteral("Empty");
    QTest::newRow("unknown type") << ClipSpec{QStringLiteral("video"), QStringLiteral(" v ")} << QStringLiteral("v");
    QTest::newRow("code first line") << ClipSpec{QStringLiteral("code"), QStringLiteral("int a;\nint b;")}
                                     << QStringLiteral("int a;");
    // A code or text clip with no text falls back to a fixed word ("Code", "Empty").
    QTest::newRow("code absent") << ClipSpec{QStringLiteral("code")} << QStringLiteral("Code");
    QTest::newRow("link title")
        << ClipSpec{QStringLiteral("link"), QStringLiteral("u"), {}, QStringLiteral("T"), QStringLiteral("d")}
        << QStringLiteral("T");
    // A link title that is present but empty still wins over the domain, so the preview is empty.
    QTest::newRow("link empty title kept")
        << ClipSpec{QStringLiteral("link"), QStringLiteral("u"), {}, QString(), QStringLiteral("d")} << QString();
    QTest::newRow("link domain") << ClipSpec{QStringLiteral("link"), QStringLiteral("u"), {}, {}, QStringLiteral("d")}
                                 << QStringLiteral("d");
    // Link fallback order: title, then domain, then text, then "Link".
    QTest::newRow("link text") << ClipSpec{QStringLiteral("link"), QStringLiteral("u")} << QStringLiteral("u");
    QTest::newRow("link nothing") << ClipSpec{QStringLiteral("link")} << QStringLiteral("Link");
    QTest::newRow("image size") << ClipSpec{QStringLiteral("image"), {}, meta({{"width", "1920"}, {"height", "1080"}})}
                                << QStringLiteral("Image 1920x1080");
    // Both width and height are needed for the size suffix; width alone gives plain "Image".
    QTest::newRow("image width only") << ClipSpec{QStringLiteral("image"), {}, meta({{"width", "1920"}})}
                                      << QStringLiteral("Image");
    QTest::newRow("file") << ClipSpec{QStringLiteral("file"), {}, meta({{"fileName", "r.txt"}})}
                          << QStringLiteral("r.txt");
    QTest::newRow("file nothing") << ClipSpec{QStringLiteral("file")} << QStringLiteral("File");
    // The item's colorHex (#FFFFFF) takes precedence over the metadata "hex" (#000000).
    QTest::newRow("color hex") << ClipSpec{QStringLiteral("color"),  {}, meta({{"hex", "#000000"}}), {}, {},
                                           QStringLiteral("#FFFFFF")}
                               << QStringLiteral("#FFFFFF");
    QTest::newRow("color metadata") << ClipSpec{QStringLiteral("color"), {}, meta({{"hex", "#000000"}})}
                                    << QStringLiteral("#000000");
    QTest::newRow("color nothing") << ClipSpec{QStringLiteral("color")} << QStringLiteral("Color");
    QTest::newRow("design") << ClipSpec{QStringLiteral("design")} << QStringLiteral("Design");
    const QString words = QStringLiteral("word ").repeated(1000);
    // Expected result for over-long input: the first lineLimit characters plus U+2026.
    const QString cut = words.left(PanelFormat::lineLimit) + QChar(0x2026);
    // The two leading spaces are trimmed before the cut, so the cut starts at "word".
    QTest::newRow("long text, its start") << ClipSpec{QStringLiteral("text"), QStringLiteral("  ") + words} << cut;
    // For code, only the first line is taken before bounding, so "\nx" never appears.
    QTest::newRow("long code line, its start") << ClipSpec{QStringLiteral("code"), words + QStringLiteral("\nx")}
                                               << cut;
    QTest::newRow("long link title, its start")
        << ClipSpec{QStringLiteral("link"), QStringLiteral("u"), {}, words} << cut;
    // Exactly lineLimit characters is not over the limit, so no ellipsis is added.
    const QString full(PanelFormat::lineLimit, QLatin1Char('w'));
    QTest::newRow("line of the limit, whole") << ClipSpec{QStringLiteral("text"), full} << full;
}

void tst_PanelFormat::rowPreviews()
{
    QFETCH(ClipSpec, spec);
    QFETCH(QString, preview);
    QCOMPARE(PanelFormat::rowPreviewText(*makeClip(spec)), preview);
}

// A whole long line was shaped for its ellipsis: seconds per paint, and past some 30 million
// pixels its width overflowed, so the row ended at the edge without one.
void tst_PanelFormat::longLinesAreBoundedAndEndInAnEllipsis()
{
    // A named family is only a request; the check at 241 measures with the same metrics object, so
    // it holds whichever font is resolved.
    const QFontMetricsF metrics(QFont(QStringLiteral("Sans"), 13));
    const QString huge = QStringLiteral("lorem ipsum ").repeated(400'000); // 4.8 million characters
    // Elides to 300 pixels; the returned line must end in an ellipsis and fit within that width.
    const QString row = PanelFormat::elidedLine(metrics, huge, 300);
    QVERIFY(row.endsWith(QChar(0x2026)));
    QVERIFY(metrics.horizontalAdvance(row) <= 300);
    // A cut start that fits whole still says that more follows.
    const QString narrow = QString(PanelFormat::lineLimit + 10, QChar(0x200B)); // zero-width spaces
    // Zero-width characters fit easily in 300 pixels, yet there are more than lineLimit of them,
    // so the cut alone must trigger the ellipsis.
    QVERIFY(PanelFormat::elidedLine(metrics, narrow, 300).endsWith(QChar(0x2026)));
    // A short line stays as it is; no half of a character is left at the cut.
    QCOMPARE(PanelFormat::elidedLine(metrics, QStringLiteral("short"), 300), QStringLiteral("short"));
    // The emoji is a surrogate pair, so the string is lineLimit + 1 UTF-16 units. Cutting at
    // lineLimit would split the pair, so textStart backs off to lineLimit - 1 units and reports
    // through the out flag that text was dropped.
    const QString emoji = QString(PanelFormat::lineLimit - 1, QLatin1Char('a')) + QStringLiteral("\U0001F600");
    bool cut = false;
    QCOMPARE(PanelFormat::textStart(emoji, PanelFormat::lineLimit, &cut), emoji.left(PanelFormat::lineLimit - 1));
    QVERIFY(cut);
}

void tst_PanelFormat::mediaFile()
{
    // The data directory is joined with a fixed media subfolder path and then the file name.
    QCOMPARE(PanelFormat::mediaFilePath(QStringLiteral("/data"), QStringLiteral("link_1.jpg")),
             QStringLiteral("/data/Morvane/media/link_1.jpg"));
}

// Generates main() for this test class; the .moc include is required because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_MAIN(tst_PanelFormat)
#include "tst_PanelFormat.moc"
