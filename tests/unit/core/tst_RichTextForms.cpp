#include "capture/RichTextForms.h"

#include <QStringEncoder>
#include <QTest>

class tst_RichTextForms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decodeHtml_data();
    void decodeHtml();
    void storedHtmlIsUtf8();
    void textOfHtml_data();
    void textOfHtml();
    void textOfRtf_data();
    void textOfRtf();
};

namespace
{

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
    const QString html = QStringLiteral("<b>Grüße</b> – ✓");
    // Firefox: UTF-16 without a mark, behind a declaration that says UTF-8, NUL-ended.
    const QString firefox =
        QStringLiteral("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">") + html;
    QTest::newRow("UTF-8") << html.toUtf8() << html;
    QTest::newRow("UTF-8 with a mark") << QByteArray("\xEF\xBB\xBF") + html.toUtf8() << html;
    QTest::newRow("UTF-16LE with a mark") << QByteArray("\xFF\xFE") + utf16(html, false) << html;
    QTest::newRow("UTF-16BE with a mark") << QByteArray("\xFE\xFF") + utf16(html, true) << html;
    QTest::newRow("UTF-16LE without a mark, declared UTF-8") << utf16(firefox, false) + QByteArray(2, '\0') << firefox;
    QTest::newRow("UTF-16BE without a mark") << utf16(html, true) << html;
    QTest::newRow("declared Windows-1252") << QByteArray("<meta charset=\"windows-1252\"><p>caf\xE9 \x80</p>")
                                           << QStringLiteral("<meta charset=\"windows-1252\"><p>café €</p>");
    QTest::newRow("declared in content=, ISO-8859-1")
        << QByteArray("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=ISO-8859-1'>na\xEFve")
        << QStringLiteral("<META HTTP-EQUIV=Content-Type CONTENT='text/html; charset=ISO-8859-1'>naïve");
    QTest::newRow("undeclared, not UTF-8") << QByteArray("<i>caf\xE9</i>") << QStringLiteral("<i>café</i>");
    QTest::newRow("unknown charset: UTF-8")
        << QByteArray("<meta charset=x-nothing>") + html.toUtf8() << QStringLiteral("<meta charset=x-nothing>") + html;
    QTest::newRow("empty") << QByteArray() << QString();
}

void tst_RichTextForms::decodeHtml()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(RichTextForms::decodeHtml(bytes), expected);
}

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
    QCOMPARE(RichTextForms::decodeHtml(fromUtf16), QStringLiteral("<meta charset=\"utf-8\"><b>✓</b>"));
}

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
    QTest::newRow("hidden groups") << QByteArray("{\\rtf1{\\*\\generator 4111 1111 1111 1111;}{\\info{\\title t}}"
                                                 "{\\pict\\pngblip 89504e47}text}")
                                   << "text";
    QTest::newRow("binary data skipped") << QByteArray("{\\rtf1{\\object\\bin4 {{{{}x}") << "x";
    QTest::newRow("tabs and cells") << QByteArray("{\\rtf1 a\\tab b\\cell c}") << "a\tb\tc";
    QTest::newRow("broken: unbalanced, cut off") << QByteArray("}{\\rtf1 {a}}} b\\") << "a b";
}

void tst_RichTextForms::textOfRtf()
{
    QFETCH(QByteArray, rtf);
    QFETCH(QString, expected);
    QCOMPARE(RichTextForms::textOfRtf(rtf), expected);
}

QTEST_GUILESS_MAIN(tst_RichTextForms)
#include "tst_RichTextForms.moc"
