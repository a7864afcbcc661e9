/*
 * Exercises PasteEngine in three ways: turning a stored clip into typed pasteboard forms, reading
 * file lines as file URLs, and pasting. A paste writes the clipboard, then posts a keystroke to a
 * recorded target window. Static checks call pasteboardItemsFor, fileURLFromLine and pngForm
 * directly on hand-built clips. Paste tests wire an engine to in-memory pasteboard, keyboard and
 * workspace doubles and watch write counts, activations and the pasteKeystrokePosted signal. Tests
 * built on CoreFixture then run the clipboard monitor again to check the engine's own write is not
 * captured as a new clip.
 */
#include "CoreFixture.h"

#include "paste/PasteEngine.h"

#include "platform/memory/MemoryKeyboardSynthesizer.h"

#include <QRegularExpression>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using Items = QList<QPair<QString, QByteArray>>;
// Registers the keystroke enum so it can be a QTest data column.
Q_DECLARE_METATYPE(platform::PasteKeystroke)

class tst_PasteEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void writesByCategory_data();
    void writesByCategory();
    void fileURLFromLine_data();
    void fileURLFromLine();
    void longFileListIsMadeElsewhere();
    void pasteWritesThenPostsToTheRecordedWindow();
    void keystrokeWaitsForTheActivationWithoutHoldingTheThread();
    void keystrokeSuitsTheWindowThatReceivesIt_data();
    void keystrokeSuitsTheWindowThatReceivesIt();
    void ownWindowInFrontPastesIntoTheWindowBeforeIt();
    void pastedImageIsNotCapturedAgain();
    void tiffImageIsAlsoOfferedAsPng();
    void otherPicturesPasteAsStored();
    void tiffBeyondTheAllocationLimitPastesAsStored();
    void copyPlainText();
};

namespace {

// The UTF-8 plain-text type; each row with text below offers it first, then the legacy type with
// the same bytes.
const QString kText = QStringLiteral("text/plain;charset=utf-8");
const QString kLegacy = QStringLiteral("text/plain");

// Builds a clip from optional fields, where std::nullopt leaves a field unset; note the argument
// order is rich, content, then HTML.
ClipItemPtr clip(std::optional<QString> type, std::optional<QString> text, std::optional<QByteArray> rich = {},
                 std::optional<QByteArray> content = {}, std::optional<QByteArray> html = {})
{
    auto item = std::make_shared<ClipItem>();
    item->setContentType(type);
    item->setPlainText(text);
    item->setRichTextData(rich);
    item->setRichHtmlData(html);
    item->setContentData(content);
    return item;
}

// Reduces pasteboard items to (type, data) pairs so whole lists compare with QCOMPARE.
Items flatten(const QList<platform::PasteboardItem> &items)
{
    Items out;
    for (const auto &item : items)
        out.append({item.type, item.data});
    return out;
}

} // namespace

void tst_PasteEngine::writesByCategory_data()
{
    QTest::addColumn<ClipItemPtr>("item");
    QTest::addColumn<Items>("expected");

    const QByteArray rtf = "{\\rtf1 hi}";
    const QByteArray png = CoreFixture::png(4, 4);
    // Forms are offered richest first: RTF, then HTML, then UTF-8 and legacy plain text.
    QTest::newRow("rich and plain") << clip("text", "hi", rtf)
                                    << Items{{"text/rtf", rtf}, {kText, "hi"}, {kLegacy, "hi"}};
    // Rich text with no plain text offers RTF alone.
    QTest::newRow("rich only") << clip("code", std::nullopt, rtf) << Items{{"text/rtf", rtf}};
    const QByteArray html = "<b>hi</b>";
    QTest::newRow("HTML and plain") << clip("link", "hi", std::nullopt, QByteArray("hi"), html)
                                    << Items{{"text/html", html}, {kText, "hi"}, {kLegacy, "hi"}};
    QTest::newRow("RTF, HTML and plain") << clip("text", "hi", rtf, QByteArray("hi"), html)
                                         << Items{
                                                {"text/rtf", rtf}, {"text/html", html}, {kText, "hi"}, {kLegacy, "hi"}};
    // The content bytes equal the HTML here, yet with no plain text nothing is offered as text.
    QTest::newRow("HTML only: never as text")
        << clip("text", std::nullopt, std::nullopt, html, html) << Items{{"text/html", html}};
    // With no plain text, the content bytes are offered as text.
    QTest::newRow("content bytes only") << clip("text", std::nullopt, std::nullopt, QByteArray("raw"))
                                        << Items{{kText, "raw"}, {kLegacy, "raw"}};
    // A missing type falls back to text.
    QTest::newRow("absent type") << clip(std::nullopt, "x") << Items{{kText, "x"}, {kLegacy, "x"}};
    // A type that differs from "text" only in case also falls back to text.
    QTest::newRow("unknown type") << clip("Text", "x") << Items{{kText, "x"}, {kLegacy, "x"}};
    // A link with neither text nor content offers nothing.
    QTest::newRow("nothing") << clip("link", std::nullopt) << Items{};
    // An image keeps its stored PNG bytes; an empty plain text adds no text form.
    QTest::newRow("image bytes unchanged") << clip("image", QString(), std::nullopt, png) << Items{{"image/png", png}};
    QTest::newRow("image with text") << clip("image", "ocr", std::nullopt, png)
                                     << Items{{"image/png", png}, {kText, "ocr"}, {kLegacy, "ocr"}};
    // Bytes that do not decode as an image give no image form, only the text.
    QTest::newRow("undecodable image") << clip("image", "t", std::nullopt, QByteArray("junk"))
                                       << Items{{kText, "t"}, {kLegacy, "t"}};
    // File lines are trimmed, and the blank line and "not a path" are dropped. The URI list ends
    // each URL with CR LF. The GNOME form starts with "copy" and joins with LF, with no trailing
    // one. The text forms carry decoded paths.
    QTest::newRow("files")
        << clip("file", "file:///tmp/a.txt\n\nnot a path\n  /tmp/with space.txt  ")
        << Items{{"text/uri-list", "file:///tmp/a.txt\r\nfile:///tmp/with%20space.txt\r\n"},
                 {"x-special/gnome-copied-files", "copy\nfile:///tmp/a.txt\nfile:///tmp/with%20space.txt"},
                 {kText, "/tmp/a.txt\n/tmp/with space.txt"},
                 {kLegacy, "/tmp/a.txt\n/tmp/with space.txt"}};
    // As the capture stores it, and as a hand-edited line may hold it.
    const QByteArray path = QStringLiteral("/home/u/Rapport annuel \u00e9 2026.txt").toUtf8();
    const QByteArray encoded = "file:///home/u/Rapport%20annuel%20%C3%A9%202026.txt";
    // An encoded URL and the same path written raw with spaces and an é give the same
    // percent-encoded URL and the same UTF-8 path.
    QTest::newRow("file with spaces and an accent")
        << clip("file", QString::fromUtf8(encoded + "\nfile:///home/u/Rapport annuel \xc3\xa9 2026.txt"))
        << Items{{"text/uri-list", encoded + "\r\n" + encoded + "\r\n"},
                 {"x-special/gnome-copied-files", "copy\n" + encoded + "\n" + encoded},
                 {kText, path + "\n" + path},
                 {kLegacy, path + "\n" + path}};
    // A web address and a bare name are not file lines, so this file clip offers nothing.
    QTest::newRow("no file line") << clip("file", "https://example.com\nname.txt") << Items{};
}

void tst_PasteEngine::writesByCategory()
{
    QFETCH(ClipItemPtr, item);
    QFETCH(Items, expected);
    QCOMPARE(flatten(PasteEngine::pasteboardItemsFor(*item)), expected);
}

void tst_PasteEngine::fileURLFromLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("file url") << "file:///home/u/a.txt" << "file:///home/u/a.txt";
    QTest::newRow("file url with space") << "file:///home/u/a b.txt" << "file:///home/u/a%20b.txt";
    // Surrounding spaces and tabs are trimmed; an absolute path becomes a file URL with its space
    // encoded.
    QTest::newRow("absolute path") << "  /home/u/my file.txt\t" << "file:///home/u/my%20file.txt";
    // A bare name, a web address or a blank line gives no URL.
    QTest::newRow("bare name") << "a.txt" << "";
    QTest::newRow("web address") << "https://example.com/a" << "";
    QTest::newRow("blank") << "   " << "";
}

void tst_PasteEngine::fileURLFromLine()
{
    QFETCH(QString, line);
    QFETCH(QString, expected);
    const auto url = PasteEngine::fileURLFromLine(line);
    // An absent URL becomes an empty string so it matches the empty expected value.
    QCOMPARE(url ? QString::fromUtf8(url->toEncoded()) : QString(), expected);
}

void tst_PasteEngine::longFileListIsMadeElsewhere()
{
    // Each address is parsed: a list of thousands held the main thread for a second.
    const QByteArray odd = "file:///home/u/Rapport%20annuel%20%C3%A9.txt";
    // The list opens with a raw path holding spaces and an é and two lines that are dropped, then
    // 20000 file URLs, with each expected form built alongside.
    QString lines = QStringLiteral("  /home/u/Rapport annuel \u00e9.txt\nnot a path\n\n");
    QByteArray uriList = odd + "\r\n";
    QByteArray gnome = "copy\n" + odd;
    QByteArray paths = QStringLiteral("/home/u/Rapport annuel \u00e9.txt").toUtf8();
    for (int i = 0; i < 20000; ++i) {
        const QByteArray path = "/srv/share/files/item-" + QByteArray::number(i) + ".dat";
        lines += QString::fromLatin1("file://" + path + "\n");
        uriList += "file://" + path + "\r\n";
        gnome += "\nfile://" + path;
        paths += "\n" + path;
    }
    const Items expected{{"text/uri-list", uriList}, {"x-special/gnome-copied-files", gnome}, {kText, paths},
                         {kLegacy, paths}};
    const ClipItemPtr item = clip("file", lines);
    // The synchronous result must match before the asynchronous one is compared with the same
    // lists.
    QCOMPARE(flatten(PasteEngine::pasteboardItemsFor(*item)), expected);

    QObject context;
    std::optional<Items> made;
    // The forms reach the callback only after pasteboardFormsFor has returned; QTRY_VERIFY then
    // runs the event loop until they arrive.
    PasteEngine::pasteboardFormsFor(*item, &context, [&](const QList<platform::PasteboardItem> &items) {
        made = flatten(items);
    });
    QVERIFY(!made); // not here, on the caller's thread
    QTRY_VERIFY(made);
    QCOMPARE(*made, expected);
}

void tst_PasteEngine::pasteWritesThenPostsToTheRecordedWindow()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
    PasteEngine engine(pasteboard, keyboard, workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);

    // The target is recorded while the editor, window 77, is in front, before the menu's own
    // window takes focus.
    engine.recordPasteTarget();
    workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), 5); // our menu took focus
    engine.paste(clip("text", "hello"));
    // The write happens at once; the keystroke waits until the event loop runs.
    QCOMPARE(pasteboard.writeCount, 1);
    QCOMPARE(keyboard.pasteCount, 0); // the keystroke follows the write, later
    QVERIFY(posted.wait(1000));
    QCOMPARE(keyboard.pasteCount, 1);
    // Window 77 was activated before the keystroke.
    QCOMPARE(workspace.activations, QList<quint64>{77});

    // A clip with nothing writable still clears the clipboard and posts the keystroke.
    engine.paste(clip("link", std::nullopt));
    QVERIFY(posted.wait(1000));
    QCOMPARE(pasteboard.content().size(), 0);
    QCOMPARE(keyboard.pasteCount, 2);
    // The first paste used the target up: the second went to whatever had the focus.
    QCOMPARE(workspace.activations, QList<quint64>{77});

    // A forgotten target is never used.
    workspace.setFrontmost(QStringLiteral("org.example.old"), QStringLiteral("Old"), 88);
    // A target recorded and then forgotten: window 88 is never activated.
    engine.recordPasteTarget();
    engine.forgetPasteTarget();
    engine.paste(clip("text", "again"));
    QVERIFY(posted.wait(1000));
    QCOMPARE(workspace.activations, QList<quint64>{77});
}

void tst_PasteEngine::keystrokeWaitsForTheActivationWithoutHoldingTheThread()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    // The workspace will not report activation by itself, so the engine has to wait for
    // reportActive or for its time bound.
    workspace.setAnswersActivation(false);
    auto engine = std::make_unique<PasteEngine>(pasteboard, keyboard, workspace);
    QSignalSpy posted(engine.get(), &PasteEngine::pasteKeystrokePosted);

    // Answered late: the event loop runs meanwhile, and the keystroke follows the answer.
    engine->setPasteTarget(77);
    engine->paste(clip("text", "late"));
    // Turn by turn rather than QTRY's 50 ms steps: the check must come well within the bound.
    QDeadlineTimer deadline(5000);
    // The loop turns with at most 1 ms per call until the activation request appears, or gives up
    // after 5 seconds.
    while (workspace.activations.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QCOMPARE(workspace.activations, QList<quint64>{77});
    QCOMPARE(pasteboard.writeCount, 1);
    // One more turn of the event loop shows the keystroke still held back while activation is
    // unanswered.
    QCoreApplication::processEvents();
    QCOMPARE(keyboard.pasteCount, 0);
    QCOMPARE(posted.count(), 0);
    // Reporting window 77 active releases the keystroke, so no direct focus is needed.
    workspace.reportActive(77);
    QVERIFY(posted.wait(1000));
    QCOMPARE(keyboard.pasteCount, 1);
    QVERIFY(workspace.directFocuses.isEmpty());

    // Never answered: after the bound the window is focused directly, then the keystroke.
    engine->setPasteTarget(88);
    engine->paste(clip("text", "never"));
    // Window 88 is activated at once, but the keystroke waits until activationWaitMs passes; then
    // the window is focused directly.
    QTRY_COMPARE(workspace.activations, (QList<quint64>{77, 88}));
    QCOMPARE(keyboard.pasteCount, 1);
    QVERIFY(posted.wait(1000));
    QCOMPARE(workspace.directFocuses, QList<quint64>{88});
    QCOMPARE(keyboard.pasteCount, 2);

    // An engine gone while its activation waits posts nothing.
    engine->setPasteTarget(99);
    engine->paste(clip("text", "gone"));
    QTRY_COMPARE(workspace.activations.size(), 3);
    // The engine is destroyed while activation of 99 is pending; waiting twice activationWaitMs
    // covers the bound, and the keystroke count stays at 2.
    engine.reset();
    QTest::qWait(platform::Workspace::activationWaitMs * 2);
    QCOMPARE(keyboard.pasteCount, 2);
}

void tst_PasteEngine::keystrokeSuitsTheWindowThatReceivesIt_data()
{
    using platform::PasteKeystroke;
    // An empty class sets no application in front.
    QTest::addColumn<QString>("wmClass"); // empty: no window in front
    QTest::addColumn<PasteKeystroke>("keystroke");
    QTest::addColumn<bool>("offersPrimary");
    QTest::newRow("editor") << "Mousepad" << PasteKeystroke::ControlV << false;
    QTest::newRow("nothing in front") << "" << PasteKeystroke::ControlV << false;
    QTest::newRow("VTE terminal") << "Xfce4-terminal" << PasteKeystroke::ControlShiftV << false;
    // XTerm gets Shift+Insert, and the primary selection receives the same forms as the clipboard.
    QTest::newRow("xterm reads PRIMARY") << "XTerm" << PasteKeystroke::ShiftInsert << true;
}

void tst_PasteEngine::keystrokeSuitsTheWindowThatReceivesIt()
{
    QFETCH(QString, wmClass);
    QFETCH(platform::PasteKeystroke, keystroke);
    QFETCH(bool, offersPrimary);
    CoreFixture f;
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine(f.pasteboard, keyboard, f.workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);
    f.copy({{kText, "ls -l"}});
    f.clock.advance(10000);
    f.workspace.setFrontmost(wmClass.isEmpty() ? std::nullopt
                                               : std::optional(platform::RunningApplication{wmClass, wmClass, 77}));

    engine.recordPasteTarget();
    // The clip comes from the history the fixture captured, so paste writes a stored clip.
    engine.paste(f.history().first());
    QVERIFY(posted.wait(1000));
    QCOMPARE(keyboard.keystrokes, QList<platform::PasteKeystroke>{keystroke});
    QCOMPARE(f.pasteboard.content(), (Items{{kText, "ls -l"}, {kLegacy, "ls -l"}}));
    // The primary selection is flattened into the same pairs as content(); it stays empty unless
    // the window reads it.
    QCOMPARE(flatten(f.pasteboard.primarySelection), offersPrimary ? f.pasteboard.content() : Items{});
    // The selection is not the clipboard: nothing is captured again.
    f.monitor->checkForChanges();
    f.settle();
    // Still one clip: neither the clipboard write nor the selection produced a capture.
    QCOMPARE(f.history().size(), 1);
}

void tst_PasteEngine::ownWindowInFrontPastesIntoTheWindowBeforeIt()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    PasteEngine engine(pasteboard, keyboard, workspace);
    QWindow preferences;
    preferences.show();
    QVERIFY(QTest::qWaitForWindowExposed(&preferences));
    // The id of a window this process shows, so the engine can recognise its own window.
    const quint64 own = preferences.winId();

    // Only our own window was ever in front: nothing to paste into.
    workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), own);
    engine.recordPasteTarget();
    // With only its own window ever in front, the target stays 0.
    QCOMPARE(engine.pasteTarget(), quint64(0));

    // The editor comes to the front, then our window; recording skips our own window and takes the
    // one before it.
    workspace.setFrontmost(QStringLiteral("Mousepad"), QStringLiteral("Mousepad"), own + 100);
    workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), own);
    engine.recordPasteTarget();
    QCOMPARE(engine.pasteTarget(), own + 100);
}

void tst_PasteEngine::pastedImageIsNotCapturedAgain()
{
    CoreFixture f;
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine(f.pasteboard, keyboard, f.workspace);
    f.copy({{QStringLiteral("image/png"), CoreFixture::png(30, 20)}});
    QCOMPARE(f.history().size(), 1);
    f.clock.advance(10000);
    engine.paste(f.history().first());
    // The pasted PNG is on the clipboard again; checking for changes must not add a clip.
    f.monitor->checkForChanges();
    f.settle();
    QCOMPARE(f.history().size(), 1);
}

void tst_PasteEngine::tiffImageIsAlsoOfferedAsPng()
{
    CoreFixture f;
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine(f.pasteboard, keyboard, f.workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QByteArray tiff;
    QBuffer buffer(&tiff);
    buffer.open(QIODevice::WriteOnly);
    // The picture is encoded to TIFF bytes in memory through a QBuffer.
    QVERIFY(picture.save(&buffer, "TIFF"));
    f.copy({{QStringLiteral("image/tiff"), tiff}});
    const ClipItemPtr clip = f.history().first();
    // The hash is kept to compare after the monitor has seen the engine's write.
    const QString hash = *clip->contentHash();

    f.clock.advance(10000);
    engine.paste(clip);
    QVERIFY(posted.wait(5000));
    QCOMPARE(keyboard.pasteCount, 1);
    QCOMPARE(f.pasteboard.writeCount, 1); // converted once, written once, before the keystroke
    const auto content = f.pasteboard.content();
    QCOMPARE(content.size(), 2);
    QCOMPARE(content.at(0).first, QStringLiteral("image/tiff"));
    QCOMPARE(content.at(0).second, tiff); // the stored bytes, unchanged
    QCOMPARE(content.at(1).first, QStringLiteral("image/png"));
    // The PNG form decodes to the same 30 by 20 size and blue pixels.
    const QImage png = QImage::fromData(content.at(1).second, "PNG");
    QCOMPARE(png.size(), QSize(30, 20));
    QCOMPARE(png.pixelColor(5, 5), QColor(Qt::blue));

    // Our own write is the same clip again: no new clip, the same hash.
    f.monitor->checkForChanges();
    QCOMPARE(f.history().size(), 1);
    // The history's clip keeps its TIFF bytes and hash, so the PNG added on write did not change
    // it.
    QCOMPARE(*f.history().first()->contentData(), tiff);
    QCOMPARE(*f.history().first()->contentHash(), hash);
}

void tst_PasteEngine::otherPicturesPasteAsStored()
{
    CoreFixture f;
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine(f.pasteboard, keyboard, f.workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);

    // A JPEG clip keeps its one form: with a PNG beside it, our own write would come back as
    // a second clip.
    QImage picture(30, 20, QImage::Format_RGB32);
    picture.fill(Qt::green);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(picture.save(&buffer, "JPEG"));
    f.copy({{QStringLiteral("image/jpeg"), jpeg}});
    f.clock.advance(10000);
    engine.paste(f.history().first());
    QVERIFY(posted.wait(5000));
    // Only the JPEG form is written, with no PNG beside it.
    QCOMPARE(f.pasteboard.content(), (Items{{QStringLiteral("image/jpeg"), jpeg}}));
    f.monitor->checkForChanges();
    QCOMPARE(f.history().size(), 1);
}

void tst_PasteEngine::tiffBeyondTheAllocationLimitPastesAsStored()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    PasteEngine engine(pasteboard, keyboard, workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);

    // A TIFF header that claims 40000 x 40000 pixels (beyond the pixel and allocation limits)
    // with no pixels behind it: the conversion refuses it from the header, allocating nothing.
    QByteArray tiff("II*\0", 4);
    // Appends a 32-bit value low byte first; le16 does the same for 16 bits.
    const auto le32 = [&tiff](quint32 v) {
        for (int i = 0; i < 4; ++i)
            tiff.append(char((v >> (8 * i)) & 0xff));
    };
    const auto le16 = [&tiff](quint16 v) { tiff.append(char(v & 0xff)).append(char(v >> 8)); };
    // One directory entry of twelve bytes: tag, type, a count of 1, then the value.
    const auto entry = [&](quint16 tag, quint16 type, quint32 value) {
        le16(tag);
        le16(type);
        le32(1);
        le32(value);
    };
    // The first directory starts right after the eight header bytes and holds seven entries,
    // matching the calls below.
    le32(8);
    le16(7);
    entry(256, 4, 40000); // width
    entry(257, 4, 40000); // height
    entry(258, 3, 8);     // bits per sample
    entry(259, 3, 1);     // no compression
    entry(262, 3, 1);     // grey
    entry(273, 4, 200);   // strip offset
    // 40000u * 40000u is 1,600,000,000, which still fits in 32 bits.
    entry(279, 4, 40000u * 40000u); // strip bytes
    // A zero next-directory offset ends the chain.
    le32(0);
    // pngForm declines the header, returning std::nullopt.
    QCOMPARE(PasteEngine::pngForm(tiff), std::nullopt);

    // The paste logs this warning and still writes the stored TIFF as the only form.
    QTest::ignoreMessage(QtWarningMsg, "Image clip offered without a PNG form: its image/tiff bytes do not decode");
    engine.paste(clip("image", std::nullopt, std::nullopt, tiff));
    QVERIFY(posted.wait(5000));
    QCOMPARE(pasteboard.content(), (Items{{QStringLiteral("image/tiff"), tiff}}));
}

void tst_PasteEngine::copyPlainText()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    PasteEngine engine(pasteboard, keyboard, workspace);

    // An image clip with recognised text: copyPlainText puts that text on the clipboard.
    auto image = clip("image", std::nullopt);
    image->setOcrText(QStringLiteral("recognised"));
    engine.copyPlainText(image);
    QCOMPARE(pasteboard.content().value(0).second, QByteArray("recognised"));
    // An image with no text leaves the clipboard empty, and copying never sends a keystroke.
    engine.copyPlainText(clip("image", std::nullopt));
    QCOMPARE(pasteboard.content().size(), 0);
    QCOMPARE(keyboard.pasteCount, 0);
}

QTEST_MAIN(tst_PasteEngine)
#include "tst_PasteEngine.moc"
