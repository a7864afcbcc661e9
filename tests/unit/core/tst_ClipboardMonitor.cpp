#include "CoreFixture.h"

#include "ContentHash.h"

#include <QSignalSpy>
#include <QTest>

using Outcome = ClipboardMonitor::CaptureOutcome;
Q_DECLARE_METATYPE(std::optional<bool>)

class tst_ClipboardMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void contentPresentAtStartIsNotCaptured();
    void anyChangeOfTheCountIsAChange();
    void copiesWithoutAKnownApplicationAreSkippedForGood();
    void ignoreRules_data();
    void ignoreRules();
    void sensitiveFilter_data();
    void sensitiveFilter();
    void passwordManagerHintIsSkipped();
    void onePasteboardReadPerPoll();

    void sameContentTouchesTheClip();
    void quickFollowUpsAreAppended();
    void appendWindowAndSourceRules();
    void hashThatOutlivedItsClipStillStoresTheCopy();
    void fileCopies_data();
    void fileCopies();
    void imageCopyGetsThumbnail();
    void jpegOnlyCopyIsKept();
    void richTextOnlyCopy();
    void seenHashesStayBounded();
};

void tst_ClipboardMonitor::contentPresentAtStartIsNotCaptured()
{
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"));
    pasteboard.setText(QStringLiteral("already there"));
    DataStore store(dir.path(), defaults, clock);
    ClipboardMonitor monitor(pasteboard, workspace, defaults, clock, store);

    monitor.checkForChanges();
    QCOMPARE(store.fetchHistory(10).size(), 0);
    pasteboard.setText(QStringLiteral("first copy"));
    monitor.checkForChanges();
    QCOMPARE(store.fetchHistory(10).size(), 1);
}

void tst_ClipboardMonitor::anyChangeOfTheCountIsAChange()
{
    CoreFixture f;
    f.copyText(QStringLiteral("one"));
    f.clock.advance(3000);
    f.pasteboard.setText(QStringLiteral("two"));
    f.pasteboard.setChangeCount(-5);
    f.monitor->checkForChanges();
    QCOMPARE(f.history().size(), 2);
    QCOMPARE(f.monitor->lastChangeCount(), -5);
}

void tst_ClipboardMonitor::copiesWithoutAKnownApplicationAreSkippedForGood()
{
    CoreFixture f;
    f.workspace.setFrontmost(std::nullopt);
    f.copyText(QStringLiteral("nobody in front"));
    f.workspace.setFrontmost(platform::RunningApplication{std::nullopt, QStringLiteral("Nameless"), 3});
    f.monitor->checkForChanges();
    f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"));
    f.monitor->checkForChanges(); // the count was recorded: the copy is never looked at again
    QCOMPARE(f.history().size(), 0);
}

void tst_ClipboardMonitor::ignoreRules_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("bundleID");
    QTest::addColumn<bool>("ignored");

    const QVariant none;
    QTest::newRow("built-in") << none << "com.bitwarden.desktop" << true;
    QTest::newRow("built-in prefix") << none << "com.apple.keychainaccess.helper" << true;
    QTest::newRow("other app") << none << "org.example.editor" << false;
    QTest::newRow("empty part dropped") << QVariant("a.b,,c.d") << "c.d" << true;
    QTest::newRow("space kept") << QVariant(" a.b") << "a.b" << false;
    QTest::newRow("prefix") << QVariant("a.b") << "a.bc" << true;
    QTest::newRow("prefix child") << QVariant("a.b") << "a.b.c" << true;
    QTest::newRow("star keeps dot") << QVariant("a.b.*") << "a.b" << false;
    QTest::newRow("star child") << QVariant("a.b.*") << "a.b.c" << true;
    QTest::newRow("only star") << QVariant("*") << "anything" << true;
    QTest::newRow("case matters") << QVariant("A.b") << "a.b.c" << false;
}

void tst_ClipboardMonitor::ignoreRules()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, bundleID);
    QFETCH(bool, ignored);
    CoreFixture f;
    if (stored.isValid())
        f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), stored);
    f.workspace.setFrontmost(bundleID, QStringLiteral("App"));
    f.copyText(QStringLiteral("some text"));
    QCOMPARE(f.history().isEmpty(), ignored);
}

void tst_ClipboardMonitor::sensitiveFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("filter");
    QTest::addColumn<bool>("kept");

    const QVariant absent;
    QTest::newRow("card, filter absent") << "pay 4111 1111 1111 1111 now" << absent << false;
    QTest::newRow("card, filter off") << "4111 1111 1111 1111" << QVariant(false) << true;
    QTest::newRow("card, filter on") << "4111-1111-1111-1111" << QVariant(true) << false;
    QTest::newRow("16 digits in a longer number") << "x12345678901234567y" << absent << false;
    QTest::newRow("ssn inside a number") << "99123-45-67890" << absent << false;
    QTest::newRow("live key") << "sk_live_abc123" << absent << false;
    QTest::newRow("access key id") << "AKIAABCDEFGHIJKLMNOP" << absent << false;
    QTest::newRow("token 36") << "ghp_" + QString(36, QLatin1Char('a')) << absent << false;
    QTest::newRow("token 35") << "ghp_" + QString(35, QLatin1Char('a')) << absent << true;
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤١٢٣٤١٢٣٤١٢٣٤") << absent << false;
    QTest::newRow("plain prose") << "meet at 10:30" << absent << true;
}

void tst_ClipboardMonitor::sensitiveFilter()
{
    QFETCH(QString, text);
    QFETCH(QVariant, filter);
    QFETCH(bool, kept);
    CoreFixture f;
    if (filter.isValid())
        f.defaults.setValue(QStringLiteral("filterSensitiveContent"), filter);
    f.copyText(text);
    QCOMPARE(f.history().size(), kept ? 1 : 0);
}

void tst_ClipboardMonitor::passwordManagerHintIsSkipped()
{
    CoreFixture f;
    f.copy({{QStringLiteral("text/plain;charset=utf-8"), "hunter2"},
            {QStringLiteral("x-kde-passwordManagerHint"), "secret"}});
    QCOMPARE(f.history().size(), 0);
}

void tst_ClipboardMonitor::onePasteboardReadPerPoll()
{
    CoreFixture f;
    f.copyText(QStringLiteral("read once"));
    QCOMPARE(f.pasteboard.snapshotCount, 1);
    f.monitor->checkForChanges(); // no change: not even a snapshot
    QCOMPARE(f.pasteboard.snapshotCount, 1);
    // text read once for the sensitive check and the capture; rtf, tiff, png probed once each at most
    QVERIFY(f.pasteboard.dataReads <= 2);
}

void tst_ClipboardMonitor::sameContentTouchesTheClip()
{
    CoreFixture f;
    QSignalSpy outcomes(f.monitor.get(), &ClipboardMonitor::captured);
    f.copyText(QStringLiteral("hello"));
    f.clock.advance(5000);
    f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"));
    f.pasteboard.clear();
    f.monitor->checkForChanges();
    f.copyText(QStringLiteral("hello"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->lastUsedAt(), f.clock.now());
    QCOMPARE(outcomes.last().first().value<Outcome>(), Outcome::Touched);
}

void tst_ClipboardMonitor::quickFollowUpsAreAppended()
{
    CoreFixture f;
    f.copyText(QStringLiteral("first"));
    f.clock.advance(1000);
    f.copyText(QStringLiteral("second"));
    f.clock.advance(1500); // 2.5 s after the first, 1.5 s after the one before
    f.copyText(QStringLiteral("third"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->plainText(), QStringLiteral("first\nsecond\nthird"));
    QCOMPARE(clips.first()->contentHash(), contentHash("first\nsecond\nthird"));
    QTRY_COMPARE(f.monitor->lastCapturedItem(), clips.first());
}

void tst_ClipboardMonitor::appendWindowAndSourceRules()
{
    {
        CoreFixture f; // exactly 2.0 s later: a new clip
        f.copyText(QStringLiteral("a"));
        f.clock.advance(2000);
        f.copyText(QStringLiteral("b"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // another application
        f.copyText(QStringLiteral("a"));
        f.clock.advance(500);
        f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"));
        f.copyText(QStringLiteral("b"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // text right after an image
        f.copy({{QStringLiteral("image/png"), CoreFixture::png(20, 10)}});
        f.clock.advance(500);
        f.copyText(QStringLiteral("caption"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // an empty text inside the window adds a line feed
        f.copyText(QStringLiteral("a"));
        f.clock.advance(100);
        f.copyText(QString());
        QCOMPARE(f.history().size(), 1);
        QCOMPARE(f.history().first()->plainText(), QStringLiteral("a\n"));
    }
}

void tst_ClipboardMonitor::hashThatOutlivedItsClipStillStoresTheCopy()
{
    {
        CoreFixture f; // the append re-hashed the clip that held "a"
        f.copyText(QStringLiteral("a"));
        f.clock.advance(500);
        f.copyText(QStringLiteral("b"));
        f.clock.advance(5000);
        f.copyText(QStringLiteral("a"));  // "a" alone: hash seen, but no clip holds it any more
        f.clock.advance(5000);
        f.copyText(QStringLiteral("b"));
        QStringList texts;
        for (const auto &clip : f.history())
            texts.append(clip->plainText().value_or(QString()));
        QCOMPARE(texts, (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("a\nb")}));
    }
    {
        CoreFixture f; // after "Delete All History..."
        f.copyText(QStringLiteral("keep me"));
        f.store->deleteAllUnpinned();
        f.clock.advance(5000);
        f.pasteboard.clear();
        f.monitor->checkForChanges();
        f.copyText(QStringLiteral("keep me"));
        QCOMPARE(f.history().size(), 1);
    }
    {
        CoreFixture f; // after a trim
        f.defaults.setValue(QStringLiteral("maxItems"), 20);
        for (int i = 0; i < 21; ++i) {
            f.clock.advance(3000);
            f.copyText(QStringLiteral("clip %1").arg(i));
        }
        QCOMPARE(f.history().size(), 20);
        f.clock.advance(3000);
        f.copyText(QStringLiteral("clip 0"));
        QCOMPARE(f.history().size(), 20);
        QCOMPARE(f.history().first()->plainText(), QStringLiteral("clip 0"));
    }
}

void tst_ClipboardMonitor::fileCopies_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("fileNames");
    QTest::newRow("five") << 5 << "f0.txt, f1.txt, f2.txt, f3.txt, f4.txt";
    QTest::newRow("six") << 6 << "f0.txt, f1.txt, f2.txt, f3.txt, f4.txt, ...";
}

void tst_ClipboardMonitor::fileCopies()
{
    QFETCH(int, count);
    QFETCH(QString, fileNames);
    CoreFixture f;
    QByteArray list;
    QStringList urls;
    for (int i = 0; i < count; ++i) {
        const QUrl url = QUrl::fromLocalFile(QStringLiteral("/home/user/Reports/f%1.txt").arg(i));
        list += url.toEncoded() + "\r\n";
        urls.append(QString::fromUtf8(url.toEncoded()));
    }
    f.copy({{QStringLiteral("text/uri-list"), list}, {QStringLiteral("text/plain;charset=utf-8"), "ignored"}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->category(), ContentCategory::file);
    QCOMPARE(clips.first()->plainText(), urls.join(QLatin1Char('\n')));
    const auto metadata = clips.first()->metadata().value();
    QCOMPARE(metadata.value(QStringLiteral("fileCount")), QString::number(count));
    QCOMPARE(metadata.value(QStringLiteral("parentFolder")), QStringLiteral("Reports"));
    QCOMPARE(metadata.value(QStringLiteral("fileNames")), fileNames);
}

void tst_ClipboardMonitor::imageCopyGetsThumbnail()
{
    CoreFixture f;
    const QByteArray png = CoreFixture::png(600, 200);
    f.copy({{QStringLiteral("image/png"), png}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    const ClipItemPtr clip = clips.first();
    QCOMPARE(clip->category(), ContentCategory::image);
    QCOMPARE(clip->contentData(), png);
    QCOMPARE(clip->contentHash(), contentHash(png));
    QVERIFY(!clip->plainText());
    // Every clip has its own identity, which also names its thumbnail.
    QVERIFY(clip->optionalId() && !clip->id().isNull());
    QCOMPARE(clip->thumbnailPath(), clip->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg"));
    const QImage thumbnail(f.store->mediaDirectoryPath() + QLatin1Char('/') + *clip->thumbnailPath());
    QCOMPARE(thumbnail.size(), QSize(300, 100));
    f.clock.advance(3000);
    f.copyText(QStringLiteral("another"));
    QVERIFY(f.history().first()->optionalId() && f.history().first()->id() != clip->id());
}

void tst_ClipboardMonitor::jpegOnlyCopyIsKept()
{
    CoreFixture f;
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    f.copy({{QStringLiteral("image/jpeg"), jpeg}});
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.history().first()->category(), ContentCategory::image);
    QCOMPARE(f.history().first()->contentData(), jpeg);
}

void tst_ClipboardMonitor::richTextOnlyCopy()
{
    CoreFixture f;
    const QByteArray rtf = "{\\rtf1\\ansi hello}";
    f.copyText(QStringLiteral("before"));
    f.clock.advance(500);
    f.copy({{QStringLiteral("text/rtf"), rtf}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 2); // no text: never appended
    QVERIFY(!clips.first()->plainText());
    QCOMPARE(clips.first()->richTextData(), rtf);
    QCOMPARE(clips.first()->contentData(), rtf);
    QCOMPARE(clips.first()->contentHash(), contentHash(rtf));
}

void tst_ClipboardMonitor::seenHashesStayBounded()
{
    CoreFixture f;
    for (int i = 0; i < 5100; ++i) {
        f.pasteboard.setText(QStringLiteral("distinct %1").arg(i));
        f.monitor->captureClipboard(f.pasteboard.snapshot({}), *f.workspace.frontmostApplication());
        f.clock.advance(3000);
    }
    QCOMPARE(f.monitor->seenHashCount(), 5000);
    // Visible clips stay known through the store whatever the set evicted.
    f.copyText(QStringLiteral("distinct 5099"));
    QCOMPARE(f.store->fetchHistory(200).size(), 50);
}

QTEST_GUILESS_MAIN(tst_ClipboardMonitor)
#include "tst_ClipboardMonitor.moc"
