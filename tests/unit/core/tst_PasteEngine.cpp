#include "CoreFixture.h"

#include "PasteEngine.h"

#include "platform/memory/MemoryKeyboardSynthesizer.h"

#include <QSignalSpy>
#include <QTest>

using Items = QList<QPair<QString, QByteArray>>;

class tst_PasteEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void writesByCategory_data();
    void writesByCategory();
    void fileURLFromLine_data();
    void fileURLFromLine();
    void pasteWritesThenPostsToTheRecordedWindow();
    void pastedImageIsNotCapturedAgain();
    void copyPlainText();
};

namespace {

const QString kText = QStringLiteral("text/plain;charset=utf-8");
const QString kLegacy = QStringLiteral("text/plain");

ClipItemPtr clip(std::optional<QString> type, std::optional<QString> text, std::optional<QByteArray> rich = {},
                 std::optional<QByteArray> content = {})
{
    auto item = std::make_shared<ClipItem>();
    item->setContentType(type);
    item->setPlainText(text);
    item->setRichTextData(rich);
    item->setContentData(content);
    return item;
}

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
    QTest::newRow("rich and plain") << clip("text", "hi", rtf)
                                    << Items{{"text/rtf", rtf}, {kText, "hi"}, {kLegacy, "hi"}};
    QTest::newRow("rich only") << clip("code", std::nullopt, rtf) << Items{{"text/rtf", rtf}};
    QTest::newRow("content bytes only") << clip("text", std::nullopt, std::nullopt, QByteArray("raw"))
                                        << Items{{kText, "raw"}, {kLegacy, "raw"}};
    QTest::newRow("absent type") << clip(std::nullopt, "x") << Items{{kText, "x"}, {kLegacy, "x"}};
    QTest::newRow("unknown type") << clip("Text", "x") << Items{{kText, "x"}, {kLegacy, "x"}};
    QTest::newRow("nothing") << clip("link", std::nullopt) << Items{};
    QTest::newRow("image bytes unchanged") << clip("image", QString(), std::nullopt, png) << Items{{"image/png", png}};
    QTest::newRow("image with text") << clip("image", "ocr", std::nullopt, png)
                                     << Items{{"image/png", png}, {kText, "ocr"}, {kLegacy, "ocr"}};
    QTest::newRow("undecodable image") << clip("image", "t", std::nullopt, QByteArray("junk"))
                                       << Items{{kText, "t"}, {kLegacy, "t"}};
    QTest::newRow("files")
        << clip("file", "file:///tmp/a.txt\n\nnot a path\n  /tmp/with space.txt  ")
        << Items{{"text/uri-list", "file:///tmp/a.txt\r\nfile:///tmp/with%20space.txt\r\n"},
                 {"x-special/gnome-copied-files", "copy\nfile:///tmp/a.txt\nfile:///tmp/with%20space.txt"}};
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
    QTest::newRow("absolute path") << "  /home/u/my file.txt\t" << "file:///home/u/my%20file.txt";
    QTest::newRow("bare name") << "a.txt" << "";
    QTest::newRow("web address") << "https://example.com/a" << "";
    QTest::newRow("blank") << "   " << "";
}

void tst_PasteEngine::fileURLFromLine()
{
    QFETCH(QString, line);
    QFETCH(QString, expected);
    const auto url = PasteEngine::fileURLFromLine(line);
    QCOMPARE(url ? QString::fromUtf8(url->toEncoded()) : QString(), expected);
}

void tst_PasteEngine::pasteWritesThenPostsToTheRecordedWindow()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
    PasteEngine engine(pasteboard, keyboard, workspace);
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);

    engine.recordPasteTarget();
    workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), 5); // our menu took focus
    engine.paste(clip("text", "hello"));
    QCOMPARE(pasteboard.writeCount, 1);
    QCOMPARE(keyboard.pasteCount, 0); // the keystroke follows the write, later
    QVERIFY(posted.wait(1000));
    QCOMPARE(keyboard.pasteCount, 1);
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
    engine.recordPasteTarget();
    engine.forgetPasteTarget();
    engine.paste(clip("text", "again"));
    QVERIFY(posted.wait(1000));
    QCOMPARE(workspace.activations, QList<quint64>{77});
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
    f.monitor->checkForChanges();
    QCOMPARE(f.history().size(), 1);
}

void tst_PasteEngine::copyPlainText()
{
    platform::MemoryPasteboard pasteboard;
    platform::MemoryKeyboardSynthesizer keyboard;
    platform::MemoryWorkspace workspace;
    PasteEngine engine(pasteboard, keyboard, workspace);

    auto image = clip("image", std::nullopt);
    image->setOcrText(QStringLiteral("recognised"));
    engine.copyPlainText(image);
    QCOMPARE(pasteboard.content().value(0).second, QByteArray("recognised"));
    engine.copyPlainText(clip("image", std::nullopt));
    QCOMPARE(pasteboard.content().size(), 0);
    QCOMPARE(keyboard.pasteCount, 0);
}

QTEST_MAIN(tst_PasteEngine)
#include "tst_PasteEngine.moc"
