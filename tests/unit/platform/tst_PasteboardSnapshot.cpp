/*
 * Tests PasteboardSnapshot, built either with fromData from fixed (type, bytes) pairs or from
 * offered types plus a reader callback asked for one type's bytes. Each name_data slot fills QTest
 * rows that the slot of the same name fetches and compares. The checks cover file URLs, text
 * choice and decoding, reading each type at most once, line-end rewriting, the secret marker and
 * readPlan's grouping.
 */
#include "platform/Pasteboard.h"

#include <QTest>

using platform::PasteboardSnapshot;
namespace Type = platform::PasteboardType;

using Items = QList<QPair<QString, QByteArray>>;
// Registering the pair list as a metatype lets QTest::addColumn and QFETCH carry it in a data row.
Q_DECLARE_METATYPE(Items)

class tst_PasteboardSnapshot : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void fileURLs_data();
    void fileURLs();
    void string_data();
    void string();
    void textFallsBackWhenThePreferredTypeIsNotDelivered();
    void eachTypeIsReadAtMostOnce();
    void meantText_data();
    void meantText();
    void isMarkedSecret_data();
    void isMarkedSecret();
    void readPlan_data();
    void readPlan();
};

void tst_PasteboardSnapshot::fileURLs_data()
{
    // Items are offered in the order given; expected holds each URL as QUrl::toString prints it,
    // and an empty list means no file URLs.
    QTest::addColumn<Items>("items");
    QTest::addColumn<QStringList>("expected");
    const QString uriList = QString::fromLatin1(Type::FileURL);
    const QString gnome = QString::fromLatin1(Type::GnomeCopiedFiles);

    QTest::newRow("one file") << Items{{uriList, "file:///tmp/a.txt"}} << QStringList{"file:///tmp/a.txt"};
    // Lines starting with # are skipped, CRLF ends each entry, and percent-escapes come back
    // decoded, so a%20b.txt is expected as "a b.txt".
    QTest::newRow("comments, CRLF, escapes")
        << Items{{uriList, "# copied\r\nfile:///tmp/a%20b.txt\r\nfile:///home/u/%C3%A9t%C3%A9\r\n"}}
        << QStringList{"file:///tmp/a b.txt", "file:///home/u/été"};
    QTest::newRow("web address") << Items{{uriList, "https://example.com/\r\n"}} << QStringList{};
    // One non-file URL empties the whole result, even beside a file URL: the list is taken all or
    // nothing.
    QTest::newRow("a file and a web address")
        << Items{{uriList, "file:///tmp/a\r\nhttps://example.com/\r\n"}} << QStringList{};
    QTest::newRow("bare path") << Items{{uriList, "/tmp/a.txt\n"}} << QStringList{};
    QTest::newRow("only a comment") << Items{{uriList, "# nothing\r\n"}} << QStringList{};
    // In the copied-files form the first line names the operation, copy or cut, and is not itself
    // a URL; the URLs follow one per line, with or without a final line end.
    QTest::newRow("gnome copy") << Items{{gnome, "copy\nfile:///tmp/a\nfile:///tmp/b"}}
                                << QStringList{"file:///tmp/a", "file:///tmp/b"};
    QTest::newRow("gnome cut, trailing newline") << Items{{gnome, "cut\nfile:///tmp/a\n"}}
                                                 << QStringList{"file:///tmp/a"};
    QTest::newRow("gnome operation only") << Items{{gnome, "copy"}} << QStringList{};
    // libfm (pcmanfm) ends both lists with a NUL byte and no line end.
    QTest::newRow("uri-list ending in NUL") << Items{{uriList, QByteArray("file:///tmp/a\r\nfile:///tmp/b%20c\0", 33)}}
                                            << QStringList{"file:///tmp/a", "file:///tmp/b c"};
    // The size is given so the trailing NUL stays in the array. 19 is 5 for "copy\n", 13 for the
    // URL and 1 for the NUL; 33 above counts the same way.
    QTest::newRow("gnome ending in NUL") << Items{{gnome, QByteArray("copy\nfile:///tmp/a\0", 19)}}
                                         << QStringList{"file:///tmp/a"};
    QTest::newRow("gnome web address") << Items{{gnome, "copy\nsftp://host/file"}} << QStringList{};
    // With both forms offered the URI list is used and the copied-files list ignored, even when
    // the latter comes first.
    QTest::newRow("uri-list wins over gnome")
        << Items{{gnome, "copy\nfile:///tmp/from-gnome"}, {uriList, "file:///tmp/from-list\r\n"}}
        << QStringList{"file:///tmp/from-list"};
    // Text that reads as a file URL does not count when only the text type carries it.
    QTest::newRow("text only") << Items{{QString::fromLatin1(Type::PlainText), "file:///tmp/a"}} << QStringList{};
}

void tst_PasteboardSnapshot::fileURLs()
{
    QFETCH(Items, items);
    QFETCH(QStringList, expected);
    QStringList urls;
    for (const QUrl &url : PasteboardSnapshot::fromData(items).fileURLs())
        urls.append(url.toString());
    QCOMPARE(urls, expected);
}

void tst_PasteboardSnapshot::string_data()
{
    QTest::addColumn<Items>("items");
    QTest::addColumn<QString>("expected"); // null: no text
    const QString utf8 = QString::fromLatin1(Type::PlainText);
    const QString legacy = QString::fromLatin1(Type::PlainTextLegacy);

    // The charset form wins over the legacy type even when the legacy one is listed first.
    QTest::newRow("charset form preferred") << Items{{legacy, "legacy"}, {utf8, "préféré"}} << QString("préféré");
    // Bytes under the legacy type alone are decoded as UTF-8.
    QTest::newRow("text/plain alone, as UTF-8") << Items{{legacy, "Gr\xc3\xbc\xc3\x9f" "e"}} << QString("Grüße");
    QTest::newRow("upper-case charset") << Items{{"text/plain;charset=UTF-8", "upper"}} << QString("upper");
    QTest::newRow("empty text is text") << Items{{utf8, ""}} << QString("");
    QTest::newRow("html only") << Items{{QString::fromLatin1(Type::Html), "<b>x</b>"}} << QString();
    QTest::newRow("image only") << Items{{QString::fromLatin1(Type::Png), "\x89PNG"}} << QString();
    QTest::newRow("nothing") << Items{} << QString();
}

void tst_PasteboardSnapshot::string()
{
    QFETCH(Items, items);
    QFETCH(QString, expected);
    const std::optional<QString> text = PasteboardSnapshot::fromData(items).string();
    // A null expected string means string() must hold no value; only otherwise are the texts
    // compared.
    QCOMPARE(text.has_value(), !expected.isNull());
    if (text)
        QCOMPARE(*text, expected);
}

void tst_PasteboardSnapshot::textFallsBackWhenThePreferredTypeIsNotDelivered()
{
    const QString utf8 = QString::fromLatin1(Type::PlainText);
    const QString legacy = QString::fromLatin1(Type::PlainTextLegacy);
    // The reader plays the owner answering one type at a time; returning nullopt means a type
    // offered but not delivered.
    PasteboardSnapshot snapshot({utf8, legacy}, [&](const QString &type) -> std::optional<QByteArray> {
        if (type == legacy)
            return QByteArray("from the legacy type");
        return std::nullopt;
    });
    // string() gets nothing from the charset form and falls back to the legacy type's bytes.
    QCOMPARE(snapshot.string(), std::optional<QString>(QStringLiteral("from the legacy type")));
    QVERIFY(!snapshot.data(utf8).has_value());
}

void tst_PasteboardSnapshot::eachTypeIsReadAtMostOnce()
{
    QHash<QString, int> reads;
    const QString png = QString::fromLatin1(Type::Png);
    const QString html = QString::fromLatin1(Type::Html);
    PasteboardSnapshot snapshot({png, html}, [&](const QString &type) -> std::optional<QByteArray> {
        // Counts each call per type so the checks below see how often the reader was asked.
        ++reads[type];
        if (type == html)
            return std::nullopt; // an owner that missed its deadline
        return QByteArray("bytes");
    });
    // Three rounds show that later calls are answered from what the first read kept, a failed read
    // included, so the reader is never asked again.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(snapshot.data(png), std::optional<QByteArray>("bytes"));
        QVERIFY(!snapshot.data(html).has_value());
        QVERIFY(!snapshot.data(QString::fromLatin1(Type::Tiff)).has_value());
        QVERIFY(!snapshot.string().has_value());
    }
    QCOMPARE(reads.value(png), 1);
    QCOMPARE(reads.value(html), 1);
    QCOMPARE(reads.size(), 2); // types not offered are never asked for
}

void tst_PasteboardSnapshot::meantText_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("expected");
    // Under the charset form every CRLF becomes LF: "one\r\ntwo\r\n" becomes "one\ntwo\n".
    QTest::newRow("GTK's charset form") << QByteArray(Type::PlainText) << QByteArray("one\r\ntwo\r\n")
                                        << QByteArray("one\ntwo\n");
    // Plain "text/plain" also turns CRLF into LF but keeps a CR that no LF follows: "a\rb\r\nc"
    // becomes "a\rb\nc".
    QTest::newRow("text/plain, lone CR kept")
        << QByteArray("text/plain") << QByteArray("a\rb\r\nc") << QByteArray("a\rb\nc");
    QTest::newRow("UTF8_STRING as written")
        << QByteArray("UTF8_STRING") << QByteArray("one\r\ntwo") << QByteArray("one\r\ntwo");
    QTest::newRow("HTML untouched") << QByteArray(Type::Html) << QByteArray("<p>a</p>\r\n")
                                    << QByteArray("<p>a</p>\r\n");
}

void tst_PasteboardSnapshot::meantText()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(PasteboardSnapshot::meantText(target, bytes), expected);
}

void tst_PasteboardSnapshot::isMarkedSecret_data()
{
    QTest::addColumn<Items>("items");
    // Rows show the hint must be the word secret in any case, with trailing blanks and line ends
    // allowed.
    QTest::addColumn<bool>("secret");
    const QString hint = QString::fromLatin1(Type::PasswordManagerHint);
    const QString text = QString::fromLatin1(Type::PlainText);
    QTest::newRow("secret") << Items{{text, "hunter2"}, {hint, "secret"}} << true;
    QTest::newRow("secret with newline") << Items{{hint, "secret\n"}} << true;
    QTest::newRow("capitalised") << Items{{hint, "Secret"}} << true;
    QTest::newRow("upper case, trailing blanks") << Items{{hint, "SECRET \t\r\n"}} << true;
    // A longer word or another value is not the marker, nor is an empty value.
    QTest::newRow("longer word") << Items{{hint, "secrets"}} << false;
    QTest::newRow("other value") << Items{{hint, "public"}} << false;
    QTest::newRow("empty value") << Items{{hint, ""}} << false;
    QTest::newRow("no hint") << Items{{text, "secret"}} << false;
}

void tst_PasteboardSnapshot::isMarkedSecret()
{
    QFETCH(Items, items);
    QFETCH(bool, secret);
    QCOMPARE(PasteboardSnapshot::fromData(items).isMarkedSecret(), secret);
}

void tst_PasteboardSnapshot::readPlan_data()
{
    // plan is the list of groups readPlan returns, each an inner list of types best first, groups
    // in the order they are read.
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<QList<QStringList>>("plan");
    const QString text = QString::fromLatin1(Type::PlainText);
    const QString legacy = QString::fromLatin1(Type::PlainTextLegacy);
    const QString png = QString::fromLatin1(Type::Png);
    const QString tiff = QString::fromLatin1(Type::Tiff);
    const QString uris = QString::fromLatin1(Type::FileURL);
    const QString html = QString::fromLatin1(Type::Html);

    // Text types are grouped best first whatever the offer order, and HTML forms its own later
    // group.
    QTest::newRow("text: the offered text types, best first; then the HTML")
        << QStringList{legacy, html, text} << QList<QStringList>{{text, legacy}, {html}};
    QTest::newRow("picture: TIFF before PNG, one group")
        << QStringList{png, tiff} << QList<QStringList>{{tiff, png}};
    // When file URLs are offered the picture is left out of the plan, while the text still gets
    // its own group after the URLs.
    QTest::newRow("files: their pictures are not read")
        << QStringList{uris, png, text} << QList<QStringList>{{uris}, {text}};
    QTest::newRow("hint first") << QStringList{text, QString::fromLatin1(Type::PasswordManagerHint)}
                                << QList<QStringList>{{QString::fromLatin1(Type::PasswordManagerHint)}, {text}};
    // An owner that never sends one of them still leaves the copy its content.
    QTest::newRow("rich forms last") << QStringList{html, QString::fromLatin1(Type::RichText), png, text}
                                     << QList<QStringList>{{text}, {png}, {QString::fromLatin1(Type::RichText)}, {html}};
    // Types the plan does not know, such as text/x-moz-url, are dropped; with none known the plan
    // is empty.
    QTest::newRow("HTML alone") << QStringList{html, QStringLiteral("text/x-moz-url")} << QList<QStringList>{{html}};
    QTest::newRow("nothing a capture reads")
        << QStringList{QStringLiteral("text/x-moz-url"), QStringLiteral("application/x-other")} << QList<QStringList>{};
}

void tst_PasteboardSnapshot::readPlan()
{
    QFETCH(QStringList, offered);
    QFETCH(QList<QStringList>, plan);
    QCOMPARE(PasteboardSnapshot::readPlan(offered), plan);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication since nothing here needs widgets; the
// .moc include supplies the meta-object code for the class declared in this file.
QTEST_GUILESS_MAIN(tst_PasteboardSnapshot)
#include "tst_PasteboardSnapshot.moc"
