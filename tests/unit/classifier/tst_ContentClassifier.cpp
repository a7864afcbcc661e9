/*
 * Table-driven tests for ContentClassifier. classify takes a pasteboard snapshot built from
 * MIME-type and byte pairs, plus an optional text and an optional source ID, and returns a
 * category with a string map of metadata. The rows fix which category wins: images, then file
 * lists, colours, editor or terminal sources, code scoring, links, and text as the fallback.
 * Separate tables test detectLanguage, codeScore and fileSizeString directly, including texts
 * longer than ContentClassifier::patternScanLimit. initTestCase creates the files the file rows
 * point at and sets the C locale, so numbers format the same on every machine.
 */
#include "capture/ContentClassifier.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using Items = QList<QPair<QString, QByteArray>>;
using Metadata = QMap<QString, QString>;

namespace {

// These are the MIME type strings the snapshot is built from; the plain text type includes its
// charset parameter.
const QString uriList = QStringLiteral("text/uri-list");
const QString plainText = QStringLiteral("text/plain;charset=utf-8");
const QString png = QStringLiteral("image/png");
const QString tiff = QStringLiteral("image/tiff");
const QString jpeg = QStringLiteral("image/jpeg");
const QString mozURL = QStringLiteral("text/x-moz-url");
const QString gnomeFiles = QStringLiteral("x-special/gnome-copied-files");

// Encodes a filled image of the given size in a Qt image format. A missing encoder aborts the run
// rather than producing rows with empty image data.
QByteArray encodedImage(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format))
        qFatal("cannot encode %s (image format plugin missing?)", format);
    return bytes;
}

// Sorted "key=value" lines, so a failing row shows what differs.
QString describe(const Metadata &metadata)
{
    // QMap iterates in key order, which is what keeps the lines sorted.
    QStringList lines;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        lines.append(it.key() + u'=' + it.value());
    return lines.join(u'\n');
}

// A null QString becomes std::nullopt, while an empty non-null string stays a value, so rows can
// tell "no text" apart from empty text.
std::optional<QString> optional(const QString &value)
{
    return value.isNull() ? std::nullopt : std::optional<QString>(value);
}

// Builds the expected colour metadata. hex, rgb and hsl are added together only when a hex value
// is given, so unconverted colours carry just format and rawValue.
Metadata colour(const QString &format, const QString &raw, const QString &hex = {}, const QString &rgb = {},
                const QString &hsl = {})
{
    Metadata metadata{{QStringLiteral("format"), format}, {QStringLiteral("rawValue"), raw}};
    if (!hex.isNull()) {
        metadata.insert(QStringLiteral("hex"), hex);
        metadata.insert(QStringLiteral("rgb"), rgb);
        metadata.insert(QStringLiteral("hsl"), hsl);
    }
    return metadata;
}

} // namespace

class tst_ContentClassifier : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void classify_data();
    void classify();
    void detectLanguage_data();
    void detectLanguage();
    void codeScore_data();
    void codeScore();
    void fileSizeString_data();
    void fileSizeString();
    void longCraftedTextDoesNotStallTheCapture();

private:
    QString fileURL(const QString &relativePath) const;

    // m_dir holds the files made in initTestCase for the whole run and is removed with the test
    // object.
    QTemporaryDir m_dir;
    ContentClassifier m_classifier;
};

// The C locale fixes the decimal separator and digits in sizes and colours. report.final.pdf gets
// 1500 bytes, so its size reads "2 KB"; notes is only opened, which creates it empty, so it reads
// "Zero KB".
void tst_ContentClassifier::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QLocale::setDefault(QLocale::c());
    QVERIFY(m_dir.isValid());
    QFile report(m_dir.filePath(QStringLiteral("report.final.pdf")));
    QVERIFY(report.open(QIODevice::WriteOnly));
    report.write(QByteArray(1500, 'x'));
    QFile notes(m_dir.filePath(QStringLiteral("notes")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
}

QString tst_ContentClassifier::fileURL(const QString &relativePath) const
{
    // File rows use the temporary directory's path as a fully encoded file URL, the form a
    // uri-list carries.
    return QUrl::fromLocalFile(m_dir.filePath(relativePath)).toString(QUrl::FullyEncoded);
}

void tst_ContentClassifier::classify_data()
{
    QTest::addColumn<Items>("items");
    QTest::addColumn<QString>("text"); // a null string: the copy has no text
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("category");
    QTest::addColumn<Metadata>("metadata");

    // none is a null QString, which optional() turns into an absent text or source.
    const QString none;
    const QString editor = QStringLiteral("com.microsoft.VSCode");
    const auto text = [](const QString &value) { return Items{{plainText, value.toUtf8()}}; };
    const auto size = [](int w, int h) {
        return Metadata{{QStringLiteral("width"), QString::number(w)}, {QStringLiteral("height"), QString::number(h)}};
    };
    const QByteArray png40x30 = encodedImage(40, 30, "PNG");

    // Nothing to go on.
    QTest::newRow("empty copy") << Items{} << none << none << QStringLiteral("text") << Metadata{};
    // Whitespace-only text is text even from an editor, so the source rule needs non-blank
    // content.
    QTest::newRow("white space only, even from an editor")
        << text(QStringLiteral(" \n\t ")) << QStringLiteral(" \n\t ") << editor << QStringLiteral("text") << Metadata{};

    // Images: any offered image type decides, before files and text; the size is read from the data.
    QTest::newRow("png") << Items{{png, png40x30}} << none << none << QStringLiteral("image") << size(40, 30);
    QTest::newRow("tiff") << Items{{tiff, encodedImage(7, 5, "TIFF")}} << none << none << QStringLiteral("image")
                          << size(7, 5);
    QTest::newRow("jpeg") << Items{{jpeg, encodedImage(12, 9, "JPEG")}} << none << none << QStringLiteral("image")
                          << size(12, 9);
    // When PNG and TIFF are both offered, the size comes from the TIFF data (7x5), not the PNG
    // (40x30).
    QTest::newRow("tiff size preferred over png")
        << Items{{png, png40x30}, {tiff, encodedImage(7, 5, "TIFF")}} << none << none << QStringLiteral("image")
        << size(7, 5);
    // Data that does not decode still gives the image category, just without width or height.
    QTest::newRow("undecodable image keeps the category")
        << Items{{png, QByteArray("not an image")}} << none << none << QStringLiteral("image") << Metadata{};
    QTest::newRow("image beats file and colour text")
        << Items{{uriList, fileURL(QStringLiteral("notes")).toUtf8()}, {png, png40x30}, {plainText, "#fff"}}
        << QStringLiteral("#fff") << editor << QStringLiteral("image") << size(40, 30);

    // Files.
    const QString report = fileURL(QStringLiteral("report.final.pdf"));
    // The uri-list's trailing CRLF is tolerated. The extension is what follows the last dot,
    // "pdf", and the 1500-byte file reads as "2 KB".
    QTest::newRow("one file")
        << Items{{uriList, (report + "\r\n").toUtf8()}} << none << none << QStringLiteral("file")
        << Metadata{{"fileName", "report.final.pdf"}, {"fileExtension", "pdf"}, {"fileSize", "2 KB"}};
    QTest::newRow("several files: the first one's metadata, text ignored")
        << Items{{uriList, (fileURL("notes") + "\r\n" + report + "\r\n").toUtf8()}, {plainText, "#fff"}}
        << QStringLiteral("#fff") << editor << QStringLiteral("file")
        << Metadata{{"fileName", "notes"}, {"fileExtension", ""}, {"fileSize", "Zero KB"}};
    // The trailing slash is dropped before the name is taken, and a path that does not exist gets
    // no fileSize key.
    QTest::newRow("folder with a trailing slash")
        << Items{{uriList, "file:///nonexistent/Projects/"}} << none << none << QStringLiteral("file")
        << Metadata{{"fileName", "Projects"}, {"fileExtension", ""}};
    QTest::newRow("missing file has no size")
        << Items{{uriList, "file:///nonexistent/morvane/draft.txt"}} << none << none << QStringLiteral("file")
        << Metadata{{"fileName", "draft.txt"}, {"fileExtension", "txt"}};
    // A leading dot does not start an extension.
    QTest::newRow("dot file has no extension")
        << Items{{uriList, "file:///nonexistent/.bashrc"}} << none << none << QStringLiteral("file")
        << Metadata{{"fileName", ".bashrc"}, {"fileExtension", ""}};
    // In this list the first line is an action word, "copy", and the file URL follows it.
    QTest::newRow("file manager's own list")
        << Items{{gnomeFiles, ("copy\n" + report).toUtf8()}} << none << none << QStringLiteral("file")
        << Metadata{{"fileName", "report.final.pdf"}, {"fileExtension", "pdf"}, {"fileSize", "2 KB"}};
    // A uri-list that yields no file still decides the category; only the metadata is empty.
    QTest::newRow("unreadable file list keeps the category")
        << Items{{uriList, "%%% garbage"}} << none << none << QStringLiteral("file") << Metadata{};

    // Colours: whole trimmed text, patterns in order, converted where the text allows it.
    const auto colourRow = [&](const char *name, const QString &value, const Metadata &metadata) {
        QTest::newRow(name) << text(value) << value << none << QStringLiteral("color") << metadata;
    };
    // For #FF8000: max 1 and min 0 give lightness 50% and saturation 100%, and hue 60 × 128/255 ≈
    // 30.1 is truncated to 30.
    colourRow("hex6", "#FF8000", colour("hex6", "#FF8000", "#FF8000", "rgb(255, 128, 0)", "hsl(30, 100%, 50%)"));
    colourRow("hex3", "#abc", colour("hex3", "#abc", "#AABBCC", "rgb(170, 187, 204)", "hsl(210, 25%, 73%)"));
    // For #336699, lightness (0.6 + 0.2) / 2 is 40%, and saturation 0.4 / 0.8 is 0.5 on paper. The
    // expected 49% shows the value is truncated after floating-point error leaves it just below
    // 0.5.
    colourRow("hex3 saturation truncated below 50",
              "#369", colour("hex3", "#369", "#336699", "rgb(51, 102, 153)", "hsl(210, 49%, 40%)"));
    // Red is the maximum for #FF0080, so hue is 60 × (0 − 0.502) ≈ −30.1; adding 360 gives 329.9,
    // which is truncated to 329.
    colourRow("hue wraps past 300", "#FF0080",
              colour("hex6", "#FF0080", "#FF0080", "rgb(255, 0, 128)", "hsl(329, 100%, 50%)"));
    colourRow("grey", "#808080", colour("hex6", "#808080", "#808080", "rgb(128, 128, 128)", "hsl(0, 0%, 50%)"));
    // Eight hex digits are read with alpha first, so "#ff000080" keeps only "000080": blue 128,
    // hsl(240, 100%, 25%).
    colourRow("hex8 drops the leading alpha", "#ff000080",
              colour("hex8", "#ff000080", "#000080", "rgb(0, 0, 128)", "hsl(240, 100%, 25%)"));
    colourRow("rgb with loose spacing", "rgb ( 255 ,128,0 )",
              colour("rgb", "rgb ( 255 ,128,0 )", "#FF8000", "rgb(255, 128, 0)", "hsl(30, 100%, 50%)"));
    // 300 is hex 12C, so the hex string is "#12C" + "00" + "00". Lightness 300/255/2 ≈ 0.588 gives
    // 58%, and saturation 1.176 / (2 − 1.176) ≈ 1.427 gives 142%.
    colourRow("rgb above 255 is not clamped", "rgb(300, 0, 0)",
              colour("rgb", "rgb(300, 0, 0)", "#12C0000", "rgb(300, 0, 0)", "hsl(0, 142%, 58%)"));
    colourRow("rgba ignores alpha", "rgba(255, 128, 0, 0.5)",
              colour("rgba", "rgba(255, 128, 0, 0.5)", "#FF8000", "rgb(255, 128, 0)", "hsl(30, 100%, 50%)"));
    // hsl text is recognised as format "hsl" but gets no hex, rgb or hsl conversion.
    colourRow("hsl is recognised but not converted", "hsl(30, 100%, 50%)", colour("hsl", "hsl(30, 100%, 50%)"));
    // Non-ASCII digits pass the pattern but fail numeric conversion, leaving only format and
    // rawValue.
    colourRow("digits of other scripts match but do not convert", QStringLiteral("rgb(\u0661, \u0662, \u0663)"),
              colour("rgb", QStringLiteral("rgb(\u0661, \u0662, \u0663)")));
    // rawValue is the trimmed text, while the hex output is upper-cased.
    QTest::newRow("colour is trimmed")
        << text(" #ff8800 \n") << QStringLiteral(" #ff8800 \n") << none << QStringLiteral("color")
        << colour("hex6", "#ff8800", "#FF8800", "rgb(255, 136, 0)", "hsl(32, 100%, 50%)");
    // Colour detection runs before the editor-source rule, so "#fff" from an editor is a colour;
    // the shorthand expands to #FFFFFF.
    QTest::newRow("colour before editor source")
        << text("#fff") << QStringLiteral("#fff") << editor << QStringLiteral("color")
        << colour("hex3", "#fff", "#FFFFFF", "rgb(255, 255, 255)", "hsl(0, 0%, 100%)");
    // Each near miss fails on one point: five digits, non-hex digits, extra words, a four-digit
    // component, an upper-case function name, too few components, or hsl without percent signs.
    // All of them fall through to text.
    for (const char *nearMiss : {"#12345", "#GGGGGG", "#ff8800 red", "rgb(1234, 0, 0)", "RGB(1, 2, 3)", "rgb(1, 2)",
                                 "hsl(30, 100, 50)"}) {
        QTest::newRow(qPrintable(QStringLiteral("not a colour: %1").arg(QLatin1String(nearMiss))))
            << text(nearMiss) << QString::fromLatin1(nearMiss) << none << QStringLiteral("text") << Metadata{};
    }

    // Code: from an editor or terminal anything is code; otherwise the score decides.
    QTest::newRow("editor: prose is code")
        << text("hello world") << QStringLiteral("hello world") << QStringLiteral("com.apple.Terminal")
        << QStringLiteral("code") << Metadata{{"language", "Plain"}, {"sourceID", "com.apple.Terminal"}};
    // The source rule also beats link detection.
    QTest::newRow("editor: address is code, not link")
        << text("https://example.com") << QStringLiteral("https://example.com") << QStringLiteral("Code")
        << QStringLiteral("code") << Metadata{{"language", "Plain"}, {"sourceID", "Code"}};
    // A terminal's X11 window class is matched the same way; the language is still detected from
    // the text, here SQL.
    QTest::newRow("terminal class on X11")
        << text("select * from t") << QStringLiteral("select * from t") << QStringLiteral("gnome-terminal-server")
        << QStringLiteral("code") << Metadata{{"language", "SQL"}, {"sourceID", "gnome-terminal-server"}};
    // Source IDs match case-sensitively. The lower-cased terminal ID falls back to scoring, where
    // this query scores 0 and stays text.
    QTest::newRow("source match is case-sensitive")
        << text("select * from t") << QStringLiteral("select * from t") << QStringLiteral("com.apple.terminal")
        << QStringLiteral("text") << Metadata{};
    QTest::newRow("one-line query scores 0")
        << text("select * from t") << QStringLiteral("select * from t") << none << QStringLiteral("text") << Metadata{};
    // The text scores 2, enough for code. detectLanguage reports JavaScript because that
    // language's patterns are tried before Rust's.
    QTest::newRow("let mut scores 2, JavaScript row first")
        << text("let mut x = 5;") << QStringLiteral("let mut x = 5;") << none << QStringLiteral("code")
        << Metadata{{"language", "JavaScript"}};
    // Two of three lines indented scores 2 and gives code with language Plain. One of three is not
    // more than half, so it stays text.
    QTest::newRow("indented lines alone")
        << text("a\n\tb\n\tc") << QStringLiteral("a\n\tb\n\tc") << none << QStringLiteral("code")
        << Metadata{{"language", "Plain"}};
    QTest::newRow("one of three lines indented")
        << text("a\n\tb\nc") << QStringLiteral("a\n\tb\nc") << none << QStringLiteral("text") << Metadata{};
    QTest::newRow("python function")
        << text("def add(a, b):\n    return a + b") << QStringLiteral("def add(a, b):\n    return a + b") << none
        << QStringLiteral("code") << Metadata{{"language", "Python"}};
    QTest::newRow("swift function")
        << Items{} << QStringLiteral("func greet() -> String {\n  return \"hi\"\n}") << none << QStringLiteral("code")
        << Metadata{{"language", "Swift"}};
    // One code word and an inner semicolon inside prose stay below the code threshold.
    QTest::newRow("prose with one code word stays text")
        << Items{} << QStringLiteral("I will return tomorrow (maybe); see you then.") << none
        << QStringLiteral("text") << Metadata{};
    // Scoring runs before link detection, so an address with braces and an arrow is code.
    QTest::newRow("code-like address is code, not link")
        << Items{} << QStringLiteral("https://example.com/{id}/a->b") << none << QStringLiteral("code")
        << Metadata{{"language", "Plain"}};

    // Links.
    QTest::newRow("https address")
        << Items{} << QStringLiteral("https://example.com/path?q=1") << none << QStringLiteral("link")
        << Metadata{{"url", "https://example.com/path?q=1"}, {"domain", "example.com"}};
    // Whitespace is trimmed for url, and the host keeps its case there. domain is lower-cased and
    // leaves out the port.
    QTest::newRow("http address, trimmed")
        << Items{} << QStringLiteral("  http://Example.org:8080/a \n") << none << QStringLiteral("link")
        << Metadata{{"url", "http://Example.org:8080/a"}, {"domain", "example.org"}};
    // From plain text, only lower-case http and https count as links, and the whole trimmed text
    // has to be the address.
    QTest::newRow("other scheme is text")
        << Items{} << QStringLiteral("ftp://example.com/file") << none << QStringLiteral("text") << Metadata{};
    QTest::newRow("scheme is case-sensitive")
        << Items{} << QStringLiteral("HTTPS://EXAMPLE.COM") << none << QStringLiteral("text") << Metadata{};
    QTest::newRow("address inside prose is text")
        << Items{} << QStringLiteral("see https://example.com for details") << none << QStringLiteral("text")
        << Metadata{};
    // The text/x-moz-url type makes even a mailto address a link. mailto has no host, so domain is
    // empty; the next row shows the url is kept even with a space in it.
    QTest::newRow("browser link type: mailto has an empty domain")
        << Items{{mozURL, "mailto:someone@example.com"}, {plainText, "mailto:someone@example.com"}}
        << QStringLiteral("mailto:someone@example.com") << none << QStringLiteral("link")
        << Metadata{{"url", "mailto:someone@example.com"}, {"domain", ""}};
    QTest::newRow("browser link type: address with a space")
        << Items{{mozURL, "https://example.com/a b"}} << QStringLiteral("https://example.com/a b") << none
        << QStringLiteral("link") << Metadata{{"url", "https://example.com/a b"}, {"domain", "example.com"}};
    // A uri-list of web addresses is not read as files. It gives a link only when text is present;
    // without text the result is plain text.
    QTest::newRow("uri list of web addresses is a link, not a file")
        << Items{{uriList, "https://example.com/a\r\n"}, {plainText, "https://example.com/a"}}
        << QStringLiteral("https://example.com/a") << none << QStringLiteral("link")
        << Metadata{{"url", "https://example.com/a"}, {"domain", "example.com"}};
    QTest::newRow("uri list of web addresses without text")
        << Items{{uriList, "https://example.com/a\r\n"}} << none << none << QStringLiteral("text") << Metadata{};
}

void tst_ContentClassifier::classify()
{
    QFETCH(Items, items);
    QFETCH(QString, text);
    QFETCH(QString, source);
    QFETCH(QString, category);
    QFETCH(Metadata, metadata);

    const auto result = m_classifier.classify(platform::PasteboardSnapshot::fromData(items), optional(text),
                                              optional(source));
    // The category is compared by its raw string, and the metadata as sorted lines, so a failure
    // shows the keys that differ.
    QCOMPARE(rawValue(result.category), category);
    QCOMPARE(describe(result.metadata), describe(metadata));
}

void tst_ContentClassifier::detectLanguage_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");

    // Each text hits a pattern for one language; text that matches none is Plain.
    QTest::newRow("swift attribute") << "@State private var count = 0" << "Swift";
    QTest::newRow("python import") << "import os" << "Python";
    QTest::newRow("python block colon") << "while True:" << "Python";
    QTest::newRow("javascript") << "console.log(x)" << "JavaScript";
    QTest::newRow("rust") << "fn main() {}" << "Rust";
    QTest::newRow("go package") << "package main" << "Go";
    QTest::newRow("html") << "<p class=\"x\">Hi</p>" << "HTML";
    QTest::newRow("css") << "body { color: red; }" << "CSS";
    QTest::newRow("sql ignores case") << "select 1 from t" << "SQL";
    QTest::newRow("plain") << "hello there" << "Plain";
    // A carriage return ends the line for ".", so the arrow on the next line is not Swift's.
    QTest::newRow("dot stops at a carriage return") << "func main() {\r}\r// -> x" << "Go";
    // Past the scanned start, the end of the text still counts for the end patterns.
    const QString prose = QStringLiteral("word ").repeated(4000);
    // The colon ending the last line is found even though it lies far past patternScanLimit.
    QTest::newRow("colon at the end of a long text") << prose + "\nif ready:" << "Python";
    // The colon sits at the last position inside the scan limit. If the cut text were treated as
    // ending there, it would look like a Python block colon; the result is Plain instead.
    QTest::newRow("colon where the scan would cut")
        << QString(ContentClassifier::patternScanLimit - 1, QLatin1Char('w')) + ":" + prose << "Plain";
}

void tst_ContentClassifier::detectLanguage()
{
    QFETCH(QString, text);
    QFETCH(QString, language);
    QCOMPARE(m_classifier.detectLanguage(text), language);
}

void tst_ContentClassifier::codeScore_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("score");

    QTest::newRow("prose") << "Meet me at noon." << 0;
    // Indentation adds 2 only when more than half the lines start with a space or tab, so 2 of 4
    // adds nothing.
    QTest::newRow("two of three lines indented") << "a\n  b\n\tc" << 2;
    QTest::newRow("half indented is not more than half") << "a\nb\n  c\n  d" << 0;
    // CR LF gives an empty line between the two, which counts towards the total.
    QTest::newRow("crlf doubles the lines") << "a\r\n  b\r\n  c" << 0;
    // U+2028 and U+2029 end lines, giving three lines of which two are indented.
    QTest::newRow("unicode line separators") << QStringLiteral("a\u2028  b\u2029  c") << 2;
    // A semicolon adds 1 only at the very end of the text, not at the end of an inner line.
    QTest::newRow("semicolon only at the very end") << "a;\nb" << 0;
    const QString prose = QStringLiteral("word ").repeated(4000);
    QTest::newRow("semicolon at the end of a long text") << prose + "\nprint(x);" << 1;
    // The semicolon sits at the last position inside the scan limit, with prose after it, so it
    // does not count as the text's end.
    QTest::newRow("semicolon where the scan would cut")
        << QString(ContentClassifier::patternScanLimit - 1, QLatin1Char('w')) + ";" + prose << 0;
    // Line ends found eight units at a time: breaks past the first eight, and at the text's end.
    const QString word(9, QLatin1Char('w'));
    QTest::newRow("long first line") << word + "\n  b\n\tc" << 2;
    // The lines are the long first line, "", "  b", "" and "  c": two of five are indented, which
    // is not more than half.
    QTest::newRow("long lines, crlf") << word + "wwww\r\n  b\r\n  c" << 0;
    // NEL, vertical tab and form feed each end a line, giving four lines with two indented, so the
    // score is 0.
    QTest::newRow("long lines, other breaks") << QStringLiteral("wwwwwwww\u0085  bbbbbbbbb\u000B  c\u000Cd") << 0;
    // Four lines, the last following U+2029 and starting with a tab: three of four are indented.
    QTest::newRow("long indented lines") << word + "\n  " + word + "\n  " + word + "\u2029\t" + word << 2;
    QTest::newRow("vertical tab ends a line, a form feed too") << word + "\v  b\f  c" << 2;
    // Every pattern plus the indentation bonus adds up to 10.
    QTest::newRow("every pattern and indentation")
        << "import x\n  { if (a) for (b) => -> }\n  return;" << 10;
}

void tst_ContentClassifier::codeScore()
{
    QFETCH(QString, text);
    QFETCH(int, score);
    QCOMPARE(m_classifier.codeScore(text), score);
}

void tst_ContentClassifier::fileSizeString_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");

    // Units are decimal. 1499 bytes is 1.499 KB, shown whole as "1 KB", and 1500 rounds to "2 KB".
    // 999,600 bytes is 999.6 KB, which rounds to 1000 and moves up to "1 MB". Megabytes keep one
    // decimal unless it is zero; gigabytes keep two.
    QTest::newRow("zero") << qint64(0) << "Zero KB";
    QTest::newRow("one") << qint64(1) << "1 byte";
    QTest::newRow("bytes") << qint64(999) << "999 bytes";
    QTest::newRow("kilobytes are whole") << qint64(1499) << "1 KB";
    QTest::newRow("kilobytes round") << qint64(1500) << "2 KB";
    QTest::newRow("rounds up into megabytes") << qint64(999'600) << "1 MB";
    QTest::newRow("megabytes one decimal") << qint64(1'234'567) << "1.2 MB";
    QTest::newRow("trailing zero dropped") << qint64(2'000'000) << "2 MB";
    QTest::newRow("gigabytes two decimals") << qint64(2'345'678'901) << "2.35 GB";
}

void tst_ContentClassifier::fileSizeString()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(ContentClassifier::fileSizeString(bytes), expected);
}

// A megabyte of "{a:b;" once kept the language patterns backtracking for minutes on the
// main thread; this returns at once now (a regression shows as the test's timeout).
void tst_ContentClassifier::longCraftedTextDoesNotStallTheCapture()
{
    QString text;
    while (text.size() < 1000000)
        text += QStringLiteral("{a:b;");
    const ContentClassifier classifier;
    // An empty snapshot leaves only the text and the source ID to decide the category.
    const auto result = classifier.classify(platform::PasteboardSnapshot::fromData({}), text, QStringLiteral("code"));
    QCOMPARE(result.category, ContentCategory::code);
}

// The moc include below supplies the Q_OBJECT code for a class declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_ContentClassifier)
#include "tst_ContentClassifier.moc"
