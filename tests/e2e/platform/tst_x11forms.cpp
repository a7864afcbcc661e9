// The forms other programs copy, through the X11 clipboard into the history and back out:
// what is stored, what is offered once the owner quits, and what a paste offers.
// Runs under scripts/test-desktop.sh with QT_QPA_PLATFORM=xcb.
#include "capture/ClipboardMonitor.h"
#include "paste/PasteEngine.h"
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"
#include "platform/x11/X11Pasteboard.h"

#include "XclipReader.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace
{

// Generous: a picture is converted on a worker that a busy machine may keep waiting for seconds.
constexpr int kTimeoutMs = 30000;

using Forms = QList<QPair<QString, QByteArray>>;

QByteArray tiffOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "TIFF");
    return bytes;
}

} // namespace

Q_DECLARE_METATYPE(Forms)

class tst_X11Forms : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void formsComeBackAsTheyWereMeant_data();
    void formsComeBackAsTheyWereMeant();

private:
    void checkOffered(const Forms &offered, const char *when);

    QTemporaryDir m_dir;
    platform::MemoryUserDefaults m_defaults;
    platform::ManualClock m_clock;
    platform::MemoryWorkspace m_workspace;
    platform::MemoryKeyboardSynthesizer m_keyboard;
    std::unique_ptr<platform::X11Pasteboard> m_pasteboard;
    std::unique_ptr<DataStore> m_store;
    std::unique_ptr<ClipboardMonitor> m_monitor;
    std::unique_ptr<PasteEngine> m_engine;
    QProcess *m_owner = nullptr;
};

void tst_X11Forms::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty());
    QVERIFY(m_dir.isValid());
    m_workspace.setFrontmost(QStringLiteral("org.example.owner"), QStringLiteral("Owner"));
    m_pasteboard = std::make_unique<platform::X11Pasteboard>();
    m_store = std::make_unique<DataStore>(m_dir.filePath(QStringLiteral("data")), m_defaults, m_clock);
    m_monitor = std::make_unique<ClipboardMonitor>(*m_pasteboard, m_workspace, m_defaults, m_clock, *m_store);
    m_engine = std::make_unique<PasteEngine>(*m_pasteboard, m_keyboard, m_workspace);
    m_monitor->startMonitoring();
}

void tst_X11Forms::cleanup()
{
    if (m_owner) {
        m_owner->kill();
        m_owner->waitForFinished(kTimeoutMs);
        delete m_owner;
        m_owner = nullptr;
    }
}

void tst_X11Forms::checkOffered(const Forms &offered, const char *when)
{
    const QList<QByteArray> targets = readClipboardWithXclip(QStringLiteral("TARGETS"), kTimeoutMs).split('\n');
    for (const auto &[type, bytes] : offered) {
        const QString what = QStringLiteral("%1 %2").arg(QLatin1String(when), type);
        QVERIFY2(targets.contains(type.toLatin1()), qPrintable(what + QStringLiteral(" not offered")));
        const QByteArray delivered = readClipboardWithXclip(type, kTimeoutMs);
        if (type == QLatin1String(platform::PasteboardType::Png)) {
            // Made from the stored picture: any encoder's bytes, the same picture.
            QCOMPARE(QImage::fromData(delivered, "PNG").size(), QImage::fromData(bytes).size());
            continue;
        }
        QVERIFY2(delivered == bytes, qPrintable(what + QStringLiteral(": ") + QString::fromUtf8(delivered.left(200))));
    }
}

void tst_X11Forms::formsComeBackAsTheyWereMeant_data()
{
    QTest::addColumn<Forms>("copied");
    QTest::addColumn<QString>("storedText");    // null: none
    QTest::addColumn<QByteArray>("storedHtml"); // null: none
    QTest::addColumn<Forms>("offered");         // after the owner quits, and after a paste

    const QString utf8Text = QString::fromLatin1(platform::PasteboardType::PlainText);
    const QString uriList = QString::fromLatin1(platform::PasteboardType::FileURL);
    const QString gnome = QString::fromLatin1(platform::PasteboardType::GnomeCopiedFiles);
    const QString html = QString::fromLatin1(platform::PasteboardType::Html);

    // libfm: both lists end in a NUL byte and no line end.
    QTest::newRow("file list ending in NUL")
        << Forms{{gnome, QByteArray("copy\nfile:///tmp/forms/a.txt\nfile:///tmp/forms/b%20c.txt\0", 57)},
                 {uriList, QByteArray("file:///tmp/forms/a.txt\r\nfile:///tmp/forms/b%20c.txt\0", 53)}}
        << QStringLiteral("file:///tmp/forms/a.txt\nfile:///tmp/forms/b%20c.txt") << QByteArray()
        << Forms{{uriList, "file:///tmp/forms/a.txt\r\nfile:///tmp/forms/b%20c.txt\r\n"},
                 {gnome, "copy\nfile:///tmp/forms/a.txt\nfile:///tmp/forms/b%20c.txt"}};

    // GTK: LF on UTF8_STRING, CRLF on the charset form. The three rows are one clip.
    const QByteArray lines = "first line\nsecond line\n";
    const QByteArray crlf = "first line\r\nsecond line\r\n";
    const Forms linesBack{{utf8Text, lines}, {QStringLiteral("UTF8_STRING"), lines}};
    QTest::newRow("LF and CRLF text targets") << Forms{{QStringLiteral("UTF8_STRING"), lines},
                                                       {QStringLiteral("COMPOUND_TEXT"), lines},
                                                       {utf8Text, crlf},
                                                       {QStringLiteral("text/plain"), crlf}}
                                              << QString::fromUtf8(lines) << QByteArray() << linesBack;
    QTest::newRow("CRLF on the charset form only")
        << Forms{{utf8Text, crlf}} << QString::fromUtf8(lines) << QByteArray() << linesBack;
    QTest::newRow("LF on UTF8_STRING only")
        << Forms{{QStringLiteral("UTF8_STRING"), lines}} << QString::fromUtf8(lines) << QByteArray() << linesBack;

    // A browser: UTF-16 HTML without a mark behind a declaration that says UTF-8.
    const QString page = QStringLiteral("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
                                        "<b>Grüße</b> and <a href=\"https://example.org/\">a link</a>");
    QStringEncoder utf16(QStringEncoder::Utf16LE);
    const QByteArray pageUtf16 = utf16(page);
    const QByteArray storedPage = QByteArray("<meta charset=\"utf-8\">") + page.toUtf8();
    const QByteArray pageText = QStringLiteral("Grüße and a link").toUtf8();
    QTest::newRow("HTML with text") << Forms{{QStringLiteral("text/x-moz-url"),
                                              utf16(QStringLiteral("https://example.org/"))},
                                             {html, pageUtf16},
                                             {QStringLiteral("UTF8_STRING"), pageText},
                                             {utf8Text, pageText}}
                                    << QString::fromUtf8(pageText) << storedPage
                                    << Forms{{html, storedPage}, {utf8Text, pageText}};

    // Firefox's HTML alone with halves of surrogate pairs: what is kept is what is served.
    const QString halves = QStringLiteral("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
                                          "<p>Lone halves: ") +
                           QChar(0xD800) + QStringLiteral(" and ") + QChar(0xDC00) + QStringLiteral(" end</p>");
    QString halvesKept = halves;
    halvesKept.replace(QChar(0xD800), QChar::ReplacementCharacter).replace(QChar(0xDC00), QChar::ReplacementCharacter);
    const QByteArray halvesHtml = QByteArray("<meta charset=\"utf-8\">") + halvesKept.toUtf8();
    const QString halvesText = QStringLiteral("Lone halves: \uFFFD and \uFFFD end");
    QTest::newRow("HTML alone, UTF-16 with lone surrogates")
        << Forms{{html, utf16(halves)}} << halvesText << halvesHtml
        << Forms{{html, halvesHtml}, {utf8Text, halvesText.toUtf8()}};

    // A link whose address holds a long number, with the sensitive filter at its default.
    const QByteArray post = "<a href=\"https://x.com/someone/status/1790361744542048256\">Just setting up</a>";
    QTest::newRow("link with a long id in its address")
        << Forms{{html, post}, {QStringLiteral("UTF8_STRING"), "Just setting up"}, {utf8Text, "Just setting up"}}
        << QStringLiteral("Just setting up") << post << Forms{{html, post}, {utf8Text, "Just setting up"}};

    // GIMP: TIFF only. Browsers take PNG.
    const QByteArray tiff = tiffOf(24, 16);
    QTest::newRow("TIFF only") << Forms{{QString::fromLatin1(platform::PasteboardType::Tiff), tiff}} << QString()
                               << QByteArray()
                               << Forms{{QString::fromLatin1(platform::PasteboardType::Tiff), tiff},
                                        {QString::fromLatin1(platform::PasteboardType::Png), tiff}};
}

void tst_X11Forms::formsComeBackAsTheyWereMeant()
{
    QFETCH(Forms, copied);
    QFETCH(QString, storedText);
    QFETCH(QByteArray, storedHtml);
    QFETCH(Forms, offered);

    m_clock.advance(5000); // beyond the append window of the row before
    QStringList args;
    for (qsizetype i = 0; i < copied.size(); ++i) {
        const QString path = m_dir.filePath(QStringLiteral("%1-%2").arg(QTest::currentDataTag()).arg(i));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(copied.at(i).second) == copied.at(i).second.size());
        args << copied.at(i).first << path;
    }
    m_owner = new QProcess;
    m_owner->start(QStringLiteral(CLIPBOARD_OWNER_PATH), args);
    QVERIFY(m_owner->waitForReadyRead(kTimeoutMs));
    QCOMPARE(m_owner->readLine().trimmed(), QByteArray("ready"));

    // Kept (or, for text seen in an earlier row, touched): the clip used now.
    ClipItemPtr clip;
    QTRY_VERIFY_WITH_TIMEOUT((clip = m_store->fetchHistory(1).value(0)) && clip->lastUsedAt() == m_clock.now(),
                             kTimeoutMs);
    QCOMPARE(clip->plainText(), storedText.isNull() ? std::nullopt : std::optional<QString>(storedText));
    QCOMPARE(clip->richHtmlData(), storedHtml.isNull() ? std::nullopt : std::optional<QByteArray>(storedHtml));
    if (!storedText.isNull()) {
        QCOMPARE(clip->contentHash(), contentHash(storedText.toUtf8()));
        QCOMPARE(m_store->fetchItems(200, {}, storedText.left(10)).size(), 1); // one clip for the text
    }

    // The owner quits once the copy is decided (a picture's clip may still be with the store's
    // writer): the clipboard is put back with what a paste offers.
    QTRY_COMPARE_WITH_TIMEOUT(m_monitor->pendingCaptureCount(), 0, kTimeoutMs);
    const qint64 before = m_pasteboard->changeCount();
    m_owner->kill();
    QVERIFY(m_owner->waitForFinished(kTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before && m_pasteboard->ownsClipboard(),
                             kTimeoutMs);
    checkOffered(offered, "put back:");

    // Another program copies, then the clip is pasted from the history.
    QProcess other;
    other.start(QStringLiteral(CLIPBOARD_OWNER_PATH), {});
    QVERIFY(other.waitForReadyRead(kTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(!m_pasteboard->ownsClipboard(), kTimeoutMs);
    const int pastes = m_keyboard.pasteCount;
    m_engine->paste(clip);
    QTRY_COMPARE_WITH_TIMEOUT(m_keyboard.pasteCount, pastes + 1, kTimeoutMs);
    QVERIFY(m_pasteboard->ownsClipboard());
    checkOffered(offered, "pasted:");
    QTRY_COMPARE_WITH_TIMEOUT(other.state(), QProcess::NotRunning, kTimeoutMs); // it lost the clipboard to the paste
}

QTEST_MAIN(tst_X11Forms)
#include "tst_x11forms.moc"
