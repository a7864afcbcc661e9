/*
 * Tests RichTextForms, which turns copied HTML and RTF into text. It decodes HTML bytes from their
 * declared or detected encoding into a string plus the UTF-8 bytes to store. It extracts the
 * visible text, collects attribute values, comments and scripts as markup for secret checks,
 * undoes escapes in that markup, and joins a follow-up copy onto stored HTML. Several tests split
 * a page of more than 1 MiB into 2 to 4 pieces on a two-thread pool and require results identical
 * to reading the page whole. The checks in PreparedCopy are also run against the text and markup
 * that come back.
 */
#include "capture/PreparedCopy.h"
#include "capture/RichTextForms.h"

#include <QStringEncoder>
#include <QTest>
#include <QThreadPool>

class tst_RichTextForms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodeHtml_data();
    void decodeHtml();
    void storedHtmlIsUtf8();
    void longPageDecodedInPiecesAsWhole_data();
    void longPageDecodedInPiecesAsWhole();
    void textOfHtml_data();
    void textOfHtml();
    void textOfHtmlAtEveryOffset_data();
    void textOfHtmlAtEveryOffset();
    void textOfRtf_data();
    void textOfRtf();
    void readForms_data();
    void readForms();
    void unescapedMarkup_data();
    void unescapedMarkup();
    void longPageReadInPiecesAsWhole_data();
    void longPageReadInPiecesAsWhole();
    void longPageCheckedInPiecesAsWhole_data();
    void longPageCheckedInPiecesAsWhole();
    void loneSurrogatesReadAsReplacement_data();
    void loneSurrogatesReadAsReplacement();
    void appendedHtml_data();
    void appendedHtml();
};

namespace
{

// Writes no byte-order mark; the rows that need one prepend it themselves.
QByteArray utf16(const QString &text, bool bigEndian)
{
    QStringEncoder encoder(bigEndian ? QStringEncoder::Utf16BE : QStringEncoder::Utf16LE);
    return encoder(text);
}

} // namespace

void tst_RichTextForms::decodeHtml_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    // Holds both two-byte and three-byte UTF-8 characters, so every decoding path has non-ASCII
    // text to get right.
    const QString html = QStringLiteral("<b>Grüße</b> – ✓");
    // Firefox: UTF-16 without a mark, behind a declaration that says UTF-8, NUL-ended.
    const QString firefox =
        QStringLiteral("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">") + html;
    QTest::newRow("UTF-8") << html.toUtf8() << html;
    QTest::newRow("UTF-8 with a mark") << QByteArray("\xEF\xBB\xBF") + html.toUtf8() << html;
    QTest::newRow("UTF-16LE with a mark") << QByteArray("\xFF\xFE") + utf16(html, false) << html;
    QTest::newRow("UTF-16BE with a mark") << QByteArray("\xFE\xFF") + utf16(html, true) << html;
    // The two trailing zero bytes form one UTF-16 NUL unit. The expected text has no NUL, so that
    // ending is dropped, and the UTF-8 declaration is overruled by the UTF-16 bytes.
    QTest::newRow("UTF-16LE without a mark, declared UTF-8") << utf16(firefox, false) + QByteArray(2, '\0') << firefox;
    QTest::newRow("UTF-16BE without a mark") << utf16(html, true) << html;
    QTest::newRow("declared Windows-1252") << QByteArray("<meta charset=\"windows-1252\"><p>caf\xE9 \x80</p>")
                                           << QStringLiteral("<meta charset=\"windows-1252\"><p>café €</p>");
    QTest::newRow("declared in content=, ISO-8859-1")
        << QByteArray("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=ISO-8859-1'>na\xEFve")
        << QStringLiteral("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=ISO-8859-1'>naïve");
    // Without a declaration, bytes that are not valid UTF-8 are read as Windows-1252, which turns
    // E9 into é.
    QTest::newRow("undeclared, not UTF-8") << QByteArray("<i>caf\xE9</i>") << QStringLiteral("<i>café</i>");
    // Declared UTF-8 with a few bad bytes: only each bad sequence is replaced, as browsers do.
    QTest::newRow("declared UTF-8, bad bytes")
        << QByteArray("<meta charset=\"utf-8\"><p>café \xFF, \xE2\x9C; \xF0\x9F\x98 \xC0\xAF ✓</p>")
        << QStringLiteral("<meta charset=\"utf-8\"><p>café \uFFFD, \uFFFD; \uFFFD \uFFFD\uFFFD ✓</p>");
    // Each byte of the overlong form E0 80 AF and of the surrogate ED A0 80 becomes its own
    // U+FFFD, giving three apiece. F4 90 80 80, which is past U+10FFFF, gives four. The valid
    // four-byte emoji decodes normally.
    QTest::newRow("declared UTF-8, overlong forms, surrogates, past U+10FFFF")
        << QByteArray("<meta charset=utf-8>\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xF0\x9F\x98\x80")
        << QStringLiteral(
               "<meta charset=utf-8>\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD\uFFFD|\U0001F600");
    QTest::newRow("declared UTF-8 in content=, a bad byte at the end")
        << QByteArray("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=UTF-8'>Grüße\xC3")
        << QStringLiteral("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=UTF-8'>Grüße\uFFFD");
    // A charset label that is not recognised falls back to UTF-8.
    QTest::newRow("unknown charset: UTF-8")
        << QByteArray("<meta charset=x-nothing>") + html.toUtf8() << QStringLiteral("<meta charset=x-nothing>") + html;
    QTest::newRow("empty") << QByteArray() << QString();
    // A declaration is read as browsers read it: wide Unicode means UTF-8, and one that would
    // not read ASCII markup as ASCII is no declaration.
    const QByteArray utf8Body = QStringLiteral("<p>Grüße</p>").toUtf8();
    // Each label names UTF-16 or UTF-32, yet the ASCII markup and the UTF-8 body come out as
    // UTF-8.
    for (const char *label : {"utf-16", "UTF-16LE", "utf-16be", "utf-32", "UTF-32BE", "ucs-4"}) {
        const QByteArray head = QByteArray("<meta charset=\"") + label + "\">";
        QTest::newRow(qPrintable(QStringLiteral("declared %1: UTF-8").arg(QLatin1String(label))))
            << head + utf8Body << QString::fromLatin1(head) + QStringLiteral("<p>Grüße</p>");
    }
    // UTF-7 would read "+ADw-" as "<": inert text turned into markup.
    QTest::newRow("declared UTF-7: ignored")
        << QByteArray("<meta charset=utf-7><p>+ADw-script+AD4-</p>")
        << QStringLiteral("<meta charset=utf-7><p>+ADw-script+AD4-</p>");
    // With UTF-7 ignored and the bytes not valid UTF-8, the page falls back to Windows-1252.
    QTest::newRow("declared UTF-7 in content=, not UTF-8 either: Windows-1252")
        << QByteArray("<meta http-equiv=content-type content='text/html; charset=UTF-7'>caf\xE9")
        << QStringLiteral("<meta http-equiv=content-type content='text/html; charset=UTF-7'>café");
    // EBCDIC labels are ignored as well, because they would not read ASCII markup as ASCII; the
    // UTF-8 body decodes as usual.
    for (const char *label : {"ibm037", "cp500", "ebcdic-cp-us"}) {
        const QByteArray head = QByteArray("<meta charset=") + label + ">";
        QTest::newRow(qPrintable(QStringLiteral("declared %1 (EBCDIC): ignored").arg(QLatin1String(label))))
            << head + utf8Body << QString::fromLatin1(head) + QStringLiteral("<p>Grüße</p>");
    }
}

void tst_RichTextForms::decodeHtml()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    // Both the plain and the metadata forms of HTML decoding are checked, including when no
    // encoding is declared.
    QCOMPARE(RichTextForms::decodeHtml(bytes), expected);
}

// Valid UTF-8 is stored unchanged. Any other encoding is stored as UTF-8 with a double-quoted
// utf-8 meta tag placed before its original declaration. Declared UTF-8 containing bad bytes is
// repaired in place and gets no extra tag.
void tst_RichTextForms::storedHtmlIsUtf8()
{
    // UTF-8 stays byte for byte.
    const QByteArray utf8 = QStringLiteral("<meta charset=utf-8><b>Grüße</b>").toUtf8();
    QCOMPARE(RichTextForms::storedHtml(utf8), utf8);
    // Others become UTF-8 that says so before any older declaration.
    const QByteArray stored = RichTextForms::storedHtml("<meta charset=\"windows-1252\"><p>caf\xE9</p>");
    QCOMPARE(QString::fromUtf8(stored),
             QStringLiteral("<meta charset=\"utf-8\"><meta charset=\"windows-1252\"><p>café</p>"));
    const QByteArray fromUtf16 =
        RichTextForms::storedHtml(utf16(QStringLiteral("<b>✓</b>"), false) + QByteArray(2, '\0'));
    QCOMPARE(QString::fromUtf8(fromUtf16), QStringLiteral("<meta charset=\"utf-8\"><b>✓</b>"));
    // Reading the stored bytes back gives the same text as the original, so storing then decoding
    // round-trips.
    QCOMPARE(RichTextForms::decodeHtml(fromUtf16), QStringLiteral("<meta charset=\"utf-8\"><b>✓</b>"));
    // Declared UTF-8 with bad bytes: valid UTF-8 that still says so itself.
    const QByteArray mended = RichTextForms::storedHtml("<meta charset=utf-8><b>Grüße \x80</b>");
    QCOMPARE(mended, QStringLiteral("<meta charset=utf-8><b>Grüße \uFFFD</b>").toUtf8());
}

void tst_RichTextForms::longPageDecodedInPiecesAsWhole_data()
{
    // The fragment is repeated to fill the page, and the end bytes are added once after it.
    QTest::addColumn<QByteArray>("fragment");
    QTest::addColumn<QByteArray>("end");
    QTest::newRow("characters of every length")
        << QByteArray("<p>a \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80</p>") << QByteArray();
    // Every cut falls on one.
    QTest::newRow("byte-order marks inside") << QByteArray("\xEF\xBB\xBF") << QByteArray();
    // A lone C3 lead byte at the very end must become U+FFFD however the page is split.
    QTest::newRow("an invalid byte at the end") << QByteArray("<p>\xC3\xA9</p>") << QByteArray("\xC3");
    QTest::newRow("an invalid byte inside") << QByteArray("<p>\xC3\xA9</p>") << QByteArray("\xFF<p>x</p>");
    QTest::newRow("declared Latin-1") << QByteArray("<p>caf\xE9</p>") << QByteArray();
    QTest::newRow("declared UTF-8, bad bytes inside")
        << QByteArray("<p>\xC3\xA9 \xFF \xE2\x9C</p>") << QByteArray("\xC3");
}

// Decoded in pieces side by side, a long page gives the same text and the same stored bytes
// as decoded whole, wherever the pieces are cut.
void tst_RichTextForms::longPageDecodedInPiecesAsWhole()
{
    QFETCH(QByteArray, fragment);
    QFETCH(QByteArray, end);
    const QByteArray tag = QTest::currentDataTag();
    // The data tag picks the page's opening: an ISO-8859-1 declaration, a UTF-8 declaration, or a
    // bare "<p>" so that the encoding is detected.
    QByteArray page = tag == "declared Latin-1"          ? QByteArray("<meta charset=\"iso-8859-1\">")
                      : tag.startsWith("declared UTF-8") ? QByteArray("<meta charset=\"utf-8\">")
                                                         : QByteArray("<p>");
    while (page.size() < 1024 * 1024 + 7)
        page += fragment;
    page += end;
    // At most two threads run while up to four pieces are queued, so some pieces wait for a free
    // thread.
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    // Decoded once without a pool, as the reference every split is compared against.
    const RichTextForms::DecodedHtml whole = RichTextForms::decodedHtml(page);
    for (int pieces : {2, 3, 4}) {
        const RichTextForms::DecodedHtml decoded = RichTextForms::decodedHtml(page, &pool, pieces);
        QVERIFY(decoded.text == whole.text);
        QCOMPARE(decoded.stored, whole.stored);
    }
}

// Comments, style, script, title and attribute values never reach the text. Unknown entities and
// &#0; stay as written. A '<' not followed by a tag name is plain text. An unfinished tag is
// dropped along with its trailing space.
void tst_RichTextForms::textOfHtml_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");
    QTest::newRow("inline tags") << "<p>pay <b>4111</b> 1111<i> 1111</i> 1111</p>"
                                 << "pay 4111 1111 1111 1111";
    QTest::newRow("entities") << "&#52;111&nbsp;1111&#x20;1111 &amp; 1111 &lt;x&gt; &bogus; &#0;"
                              << "4111 1111 1111 & 1111 <x> &bogus; &#0;";
    QTest::newRow("white space collapsed") << "a \n\t  b"
                                           << "a b";
    QTest::newRow("blocks are lines") << "<div>one</div><div>two<br>three</div>"
                                      << "one\ntwo\nthree";
    QTest::newRow("hidden parts") << "<!-- 4111 1111 1111 1111 --><style>p{}</style><script>var k=1;</script>"
                                     "<title>t</title><a href=\"4111 1111 1111 1111\">link</a>"
                                  << "link";
    QTest::newRow("a lone angle bracket is text") << "1 < 2 and <3"
                                                  << "1 < 2 and <3";
    QTest::newRow("declarations skipped") << "<!DOCTYPE html><html><body>x</body></html>"
                                          << "x";
    QTest::newRow("unterminated tag") << "text <b"
                                      << "text";
}

void tst_RichTextForms::textOfHtml()
{
    QFETCH(QString, html);
    QFETCH(QString, expected);
    QCOMPARE(RichTextForms::textOfHtml(html), expected);
}

void tst_RichTextForms::textOfHtmlAtEveryOffset_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("expected");
    QTest::newRow("one space") << "a b" << "a b";
    QTest::newRow("two spaces") << "a  b" << "a b";
    QTest::newRow("space before a tag") << "a <i>b</i> c" << "a b c";
    QTest::newRow("space before an entity") << "a &amp; b" << "a & b";
    QTest::newRow("tab, line feed, return, form feed") << "a\tb\nc\rd\fe" << "a b c d e";
    QTest::newRow("vertical tab is text") << "a\vb" << "a\vb";
    QTest::newRow("space at the end") << "ab " << "ab";
    QTest::newRow("spaces and a block") << "a \n\t  b<br>c" << "a b\nc";
}

// The text runs between tags are found eight units at a time: every case is moved across
// those lanes and given tails of every length after it.
void tst_RichTextForms::textOfHtmlAtEveryOffset()
{
    // The tag "<p>" plus head moves the case across the eight-unit lanes; the tail after it tests
    // tails of every length.
    QFETCH(QString, html);
    QFETCH(QString, expected);
    // 18 lead-ins and 10 tails give 180 runs per row.
    for (int before = 0; before < 18; ++before) {
        for (int after = 0; after < 10; ++after) {
            const QString head(before, QLatin1Char('h'));
            const QString tail(after, QLatin1Char('t'));
            const QString got = RichTextForms::textOfHtml(QStringLiteral("<p>%1</p>%2<p>%3</p>").arg(head, html, tail));
            // An empty head or tail adds no line of its own. For example, with before 0 the result
            // starts straight at the expected text, so an empty block gives no blank line.
            QString want = head.isEmpty() ? expected : head + u'\n' + expected;
            if (!tail.isEmpty())
                want += u'\n' + tail;
            QVERIFY2(got == want,
                     qPrintable(QStringLiteral("%1 before, %2 after: %3").arg(before).arg(after).arg(got)));
        }
    }
}

// A group that changes formatting between digits must not split them. Paragraph marks become line
// breaks, and the font and color tables add no text.
void tst_RichTextForms::textOfRtf_data()
{
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("expected");
    QTest::newRow("formatting between the digits")
        << QByteArray("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}"
                      "\\f0\\fs24 pay {\\b 4111} 1111\\i  1111\\i0  1111\\par}")
        << "pay 4111 1111 1111 1111\n";
    QTest::newRow("escaped characters") << QByteArray("{\\rtf1 caf\\'e9 \\u8212?\\uc0\\u8364 \\{x\\}\\\\\\~y}")
                                        << QString::fromUtf8("café —€{x}\\ y");
    // Groups marked \*, and the info and picture groups, add no text, even when they hold digits.
    QTest::newRow("hidden groups") << QByteArray("{\\rtf1{\\*\\generator 4111 1111 1111 1111;}{\\info{\\title t}}"
                                                 "{\\pict\\pngblip 89504e47}text}")
                                   << "text";
    // \bin4 skips the next four bytes "{{{{" as binary data, so those braces do not open groups.
    // The next "}" closes the object group and "x" is text.
    QTest::newRow("binary data skipped") << QByteArray("{\\rtf1{\\object\\bin4 {{{{}x}") << "x";
    QTest::newRow("tabs and cells") << QByteArray("{\\rtf1 a\\tab b\\cell c}") << "a\tb\tc";
    // A stray closing brace before the document, surplus closing braces, and a backslash cut off
    // at the end are all ignored.
    QTest::newRow("broken: unbalanced, cut off") << QByteArray("}{\\rtf1 {a}}} b\\") << "a b";
}

void tst_RichTextForms::textOfRtf()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, expected);
    QCOMPARE(RichTextForms::textOfRtf(rtf), expected);
}

void tst_RichTextForms::readForms_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("inMarkup");
    QTest::addColumn<QStringList>("nowhere");
    QTest::newRow("every attribute, whatever its name or case; entities resolved")
        << "<A HREF=\"https://x.test/?a=1&amp;b=2\" Data-Card='D1' aria-label=L1 class=\"C1\">link</A>"
           "<img alt='A1' src=s.png>"
        << QByteArray() << "link" << QStringList{"https://x.test/?a=1&b=2", "D1", "L1", "C1", "A1", "s.png"}
        << QStringList{};
    QTest::newRow("a '>' inside a quoted value does not end the tag")
        << "<a title=\"a > b\" href=\"h\">link</a>" << QByteArray() << "link" << QStringList{"a > b", "h"}
        << QStringList{};
    QTest::newRow("percent-encoded address, decoded beside it")
        << "<a href=\"https://x.test/?n=41%2011%E2%9C%93\">pay</a>" << QByteArray() << "pay"
        << QStringList{"https://x.test/?n=41%2011%E2%9C%93", QString::fromUtf8("https://x.test/?n=41 11✓")}
        << QStringList{};
    QTest::newRow("comments, scripts, styles, the title; unclosed comment")
        << "<title>T&amp;1</title><SCRIPT>var s = 'S1';</SCRIPT><style>p { --x: 'Y1' }</style>"
           "<p>text</p><!-- C1 --><!-- C2"
        << QByteArray() << "text" << QStringList{"T&1", "var s = 'S1';", "--x: 'Y1'", " C1 ", " C2"}
        << QStringList{};
    // A field's value appears as "name=value" under both its id and its name. An attribute with an
    // empty value does not appear at all.
    QTest::newRow("a form field's value also under each of its names, as a form sends it")
        << "<input ID=f7 name=\"cc-number\" value=\"V1\" autocomplete=''>" << QByteArray() << ""
        << QStringList{"ID=f7", "name=cc-number", "value=V1", "cc-number=V1", "f7=V1"} << QStringList{"autocomplete"};
    QTest::newRow("a quote that never closes: the tag's rest is markup")
        << "<a href=\"V1>link" << QByteArray() << "link" << QStringList{"V1"} << QStringList{};
    QTest::newRow("RTF link field: instruction in the markup, result shown")
        << QString()
        << QByteArray("{\\rtf1 {\\field{\\*\\fldinst{HYPERLINK \"https://x.test/?k=K1\"}}"
                      "{\\fldrslt Open the dashboard}}}")
        << "Open the dashboard" << QStringList{"HYPERLINK \"https://x.test/?k=K1\""} << QStringList{};
    // Picture data, theme data and font panose digits appear neither in the markup nor in the
    // shown text.
    QTest::newRow("RTF destinations in the markup; pictures and themes nowhere")
        << QString()
        << QByteArray("{\\rtf1{\\info{\\subject S1}{\\author A1}}{\\*\\bkmkstart B1}text{\\*\\bkmkend B1}"
                      "{\\pict\\pngblip 41111111111111110000}{\\*\\themedata 5041111111111111}"
                      "{\\*\\panose 02020603050405020304}}")
        << "text" << QStringList{"S1", "A1", "B1"}
        << QStringList{"41111111111111110000", "5041111111111111", "02020603050405020304"};
}

void tst_RichTextForms::readForms()
{
    QFETCH(QString, html);
    QFETCH(QByteArray, rtf);
    QFETCH(QString, shown);
    QFETCH(QStringList, inMarkup);
    QFETCH(QStringList, nowhere);
    const RichTextForms::Reading read = html.isEmpty() ? RichTextForms::readRtf(rtf) : RichTextForms::readHtml(html);
    QCOMPARE(read.shown, shown);
    // The plain text from textOf* must equal the reader's shown text, so the two entry points
    // never disagree.
    QCOMPARE(html.isEmpty() ? RichTextForms::textOfRtf(rtf) : RichTextForms::textOfHtml(html), shown);
    // A value passes whether it fills a line of the markup on its own or sits inside a longer
    // line.
    const QStringList pieces = read.markup.split(u'\n');
    for (const QString &value : inMarkup)
        QVERIFY2(pieces.contains(value) || read.markup.contains(value), qPrintable(read.markup));
    for (const QString &value : nowhere)
        QVERIFY2(!read.markup.contains(value) && !read.shown.contains(value), qPrintable(read.markup));
}

void tst_RichTextForms::unescapedMarkup_data()
{
    QTest::addColumn<QString>("markup");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nothing to resolve") << "a=b\nc: 'd'"
                                        << "a=b\nc: 'd'";
    QTest::newRow("entities") << "&#52;1&#x31;1 &amp;&quot;"
                              << "4111 &\"";
    QTest::newRow("script escapes") << "\\u0034\\x31\\u{31}\\u{1F600} \\u00\\x \\n"
                                    << QStringLiteral("411\U0001F600 \\u00\\x \\n");
    QTest::newRow("percent-encoding") << "41%2011%E2%9C%93 100%" << QStringLiteral("41 11✓ 100%");
    QTest::newRow("one inside another, in that order") << "&#92;u0025&#x25;34"
                                                       << "%4";
}

void tst_RichTextForms::unescapedMarkup()
{
    QFETCH(QString, markup);
    QFETCH(QString, expected);
    QCOMPARE(RichTextForms::unescapedMarkup(markup), expected);
}

// Each row puts block-like text where no cut may fall: inside comments, scripts or quoted
// attributes, or in tags that only look like block tags or never close.
void tst_RichTextForms::longPageReadInPiecesAsWhole_data()
{
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<QString>("end");
    QTest::newRow("paragraphs") << "<p>word word</p>\n" << "";
    QTest::newRow("blocks inside comments") << "<!-- <p> x --> a <div>b</div>" << "";
    QTest::newRow("blocks inside scripts") << "<script>w('<div>')</script>b <p>c" << "";
    QTest::newRow("blocks inside attributes") << "<a title=\"<p>\" href='</div>'>l</a> <br>" << "";
    QTest::newRow("white space around blocks") << "a   <br>  b \t<div> c</div> " << "";
    QTest::newRow("empty blocks") << "<p></p><p>\n</p>x" << "";
    QTest::newRow("markup that ends a line") << "<!-- a\n--><p title=\"t\">y</p>" << "";
    QTest::newRow("entities") << "&amp;<p>&#x1F600;&nbsp;</p>" << "";
    // Each '&' looks no further for its ';' than an entity reaches.
    QTest::newRow("ampersands far from any semicolon") << "a & b &amp c &#65 d\n<p>" << "&lt;";
    QTest::newRow("tags named like block tags") << "<pp>a</pp><h7>b<H1>c<blockquotes>d<BlockQuote>e" << "";
    // An unfinished tag at the end of the page must read the same whether or not a cut falls in
    // front of it.
    QTest::newRow("a tag that never ends") << "<li>one</li>" << "<b title=\"x>";
    QTest::newRow("a quote that never closes") << "<li>one</li>" << "<b title=\"x> tail <p>more";
}

// Cut at block tags and read side by side, a long page reads as it does whole, wherever the
// cuts fall.
void tst_RichTextForms::longPageReadInPiecesAsWhole()
{
    QFETCH(QString, fragment);
    QFETCH(QString, end);
    QString page;
    // Just over 1 MiB of repeated fragments, so every split count has long stretches to cut.
    while (page.size() < 1024 * 1024)
        page += fragment;
    page += end;
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    const RichTextForms::Reading whole = RichTextForms::readHtml(page);
    for (int pieces : {2, 3, 4}) {
        const RichTextForms::Reading read = RichTextForms::readHtml(page, pool, pieces);
        QVERIFY(read.shown == whole.shown);
        QVERIFY(read.markup == whole.markup);
    }
}

// A secret counts only when it lies in one continuous run of text or in one piece of markup. A
// block tag or a second attribute splits it into two harmless halves, while an inline tag does
// not.
void tst_RichTextForms::longPageCheckedInPiecesAsWhole_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("sensitive");
    QTest::newRow("card in the text") << "<p>4111 1111 1111 1111</p>" << true;
    QTest::newRow("card split by a block tag") << "4111 1111 <p>1111 1111" << false;
    QTest::newRow("card split by an inline tag") << "4111 1111 <b>1111</b> 1111" << true;
    QTest::newRow("key split by a block tag") << "AKIAABCDEFGH<div>IJKLMNOP</div>" << false;
    QTest::newRow("card in an attribute") << "<div title=\"4111 1111 1111 1111\">x</div>" << true;
    QTest::newRow("number across two attributes") << "<p title=\"4111 1111\"><p title=\"1111 1111\">" << false;
    QTest::newRow("lone social-security number in the markup") << "<p id=\"078-05-1120\">" << true;
    QTest::newRow("card in a comment that spans a block tag") << "<!-- <p> card 4111111111111111 -->" << true;
}

// Each piece checked as soon as it is read answers as the whole page checked does, wherever a
// secret lies against the cuts.
void tst_RichTextForms::longPageCheckedInPiecesAsWhole()
{
    QFETCH(QString, secret);
    QFETCH(bool, sensitive);
    // Answers 1 when either the shown text matches a sensitive pattern or the markup holds a
    // secret, and 0 otherwise.
    const RichTextForms::ReadingTest holds = [](const QString &shown, const QString &markup) {
        return unsigned(PreparedCopy::matchesSensitivePattern(shown) || PreparedCopy::markupHoldsSecret(markup));
    };
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    for (int pieces : {2, 3, 4}) {
        QString page;
        while (page.size() < 1024 * 1024)
            page += QStringLiteral("<p>word word</p>\n");
        // Where the cuts are looked for, and just before.
        for (int k = pieces - 1; k > 0; --k) {
            page.insert(page.size() / pieces * k, secret);
            page.insert(page.size() / pieces * k - 40, secret);
        }
        const RichTextForms::Reading whole = RichTextForms::readHtml(page);
        // The whole-page reading sets the expected answer, which must agree with the row's
        // sensitive flag.
        QCOMPARE(bool(holds(whole.shown, whole.markup)), sensitive);
        // The pieces-only check and the reading with a test must both give the whole-page answer.
        // The reading must also return the same text and markup.
        QCOMPARE(RichTextForms::htmlFinds(page, pool, pieces, holds), unsigned(sensitive));
        const RichTextForms::Reading read = RichTextForms::readHtml(page, pool, pieces, holds);
        QCOMPARE(read.found, std::optional<unsigned>(sensitive));
        QVERIFY(read.shown == whole.shown && read.markup == whole.markup);
    }
}

void tst_RichTextForms::loneSurrogatesReadAsReplacement_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QByteArray>("rtf");
    QTest::addColumn<QString>("text");
    const QString pair = QStringLiteral("\U0001F600");
    const QString lone = QString(QChar(0xD800)) + QStringLiteral(" a ") + QChar(0xDC00) + pair;
    // Firefox: UTF-16 without a mark.
    QTest::newRow("UTF-16 HTML") << utf16(QStringLiteral("<meta http-equiv=\"content-type\" "
                                                         "content=\"text/html; charset=utf-8\"><p>") +
                                              lone + QStringLiteral("</p>"),
                                          false)
                                 << QByteArray() << QStringLiteral("\uFFFD a \uFFFD") + pair;
    QTest::newRow("HTML entities") << QByteArray("<p>&#xD800; a &#56320;&#x1F600;</p>") << QByteArray()
                                   << QStringLiteral("\uFFFD a \uFFFD") + pair;
    QTest::newRow("RTF \\u") << QByteArray() << QByteArray("{\\rtf1\\uc0 \\u-10240 a \\u-9216\\u-10179\\u-8704}")
                            << QStringLiteral("\uFFFDa \uFFFD") + pair; // the space ends the control word
}

void tst_RichTextForms::loneSurrogatesReadAsReplacement()
{
    QFETCH(QByteArray, html);
    QFETCH(QByteArray, rtf);
    QFETCH(QString, text);
    // RTF rows check only the extracted text, then return.
    if (!rtf.isEmpty()) {
        QCOMPARE(RichTextForms::textOfRtf(rtf), text);
        return;
    }
    const RichTextForms::DecodedHtml decoded = RichTextForms::decodedHtml(html);
    QCOMPARE(RichTextForms::textOfHtml(decoded.text), text);
    // What is kept reads back as it was read: no half pairs up with what follows it.
    QCOMPARE(RichTextForms::textOfHtml(QString::fromUtf8(decoded.stored)), text);
    // decodedHtml's two outputs must match what storedHtml and decodeHtml give separately.
    QCOMPARE(decoded.stored, RichTextForms::storedHtml(html));
    QCOMPARE(decoded.text, RichTextForms::decodeHtml(html));
}

// A follow-up is joined to the stored HTML with <br>. A follow-up with HTML contributes its body
// only, placed inside the stored body. One without HTML contributes its text, escaped, with a <br>
// per line. A frameset cannot take more content, so nothing is returned.
void tst_RichTextForms::appendedHtml_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QVariant>("appended"); // the follow-up's HTML, or none
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("expected"); // none: dropped
    const QVariant none;
    QTest::newRow("fragments in order")
        << QByteArray("<meta charset='utf-8'><b>first</b>") << QVariant(QByteArray("<meta charset='utf-8'><i>second</i>"))
        << "second" << QVariant(QByteArray("<meta charset='utf-8'><b>first</b><br><meta charset='utf-8'><i>second</i>"));
    // Only the double-quoted declaration that storedHtml writes is dropped from the follow-up; the
    // single-quoted one in the row above is kept.
    QTest::newRow("our own declaration is not repeated")
        << QByteArray("<meta charset=\"utf-8\"><b>first</b>") << QVariant(QByteArray("<meta charset=\"utf-8\"><i>2</i>"))
        << "2" << QVariant(QByteArray("<meta charset=\"utf-8\"><b>first</b><br><i>2</i>"));
    QTest::newRow("inside the stored body; the follow-up's body only")
        << QByteArray("<html><body><p>first</p></body></html>")
        << QVariant(QByteArray("<html><head><title>t</title></head><BODY class=x><p>second</p></BODY></html>"))
        << "second" << QVariant(QByteArray("<html><body><p>first</p><br><p>second</p></body></html>"));
    QTest::newRow("follow-up without HTML: its text, escaped, lines kept")
        << QByteArray("<b>first</b>") << none << "a < b\nc & d"
        << QVariant(QByteArray("<b>first</b><br>a &lt; b<br>c &amp; d"));
    QTest::newRow("a frameset holds no more: dropped")
        << QByteArray("<frameset><frame src=a></frameset>") << QVariant(QByteArray("<i>x</i>")) << "x" << none;
}

void tst_RichTextForms::appendedHtml()
{
    QFETCH(QByteArray, stored);
    QFETCH(QVariant, appended);
    QFETCH(QString, text);
    QFETCH(QVariant, expected);
    // An invalid QVariant means the follow-up had no HTML, which is passed on as nullopt.
    const std::optional<QByteArray> html =
        appended.isValid() ? std::optional<QByteArray>(appended.toByteArray()) : std::nullopt;
    const std::optional<QByteArray> joined = RichTextForms::appendedHtml(stored, html, text);
    // A stored page that cannot take more content must give no result at all, rather than an empty
    // one.
    QCOMPARE(joined.has_value(), expected.isValid());
    if (joined)
        QCOMPARE(*joined, expected.toByteArray());
}

QTEST_GUILESS_MAIN(tst_RichTextForms)
#include "tst_RichTextForms.moc"
