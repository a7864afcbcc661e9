/*
 * Tests that PurgeManager removes every clip except favourites when the screen locks or the app
 * quits, depending on the purge preferences. Each test builds a CoreFixture (store, defaults,
 * pasteboard, clock) and an in-memory screen-lock observer, then hands them to a PurgeManager.
 * Screen locks are only acted on after startObserving; appWillTerminate runs the purge at quit;
 * and purgeIfOwed runs at start. Under the restart trigger, a marker file records a purge that is
 * still owed, so a session that ends without its quit purge is purged at the next start. Results
 * are checked three ways: through the fixture's history, through the rows a separate SQLite
 * connection counts, and through the text written to the crash log.
 */
#include "../WriterHold.h"
#include "CoreFixture.h"

#include "crashlog/CrashLogger.h"
#include "paste/PasteEngine.h"
#include "preferences/Preferences.h"
#include "services/PurgeManager.h"

#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryScreenLockObserver.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <optional>

namespace
{

// Keeps one entry per clip, in history order; a clip with no plain text yields an empty string, so
// it still holds its place in the comparison.
QStringList textsOf(const QList<ClipItemPtr> &clips)
{
    QStringList texts;
    for (const ClipItemPtr &clip : clips)
        texts << clip->plainText().value_or(QString());
    return texts;
}

// Gives an empty array when the log file cannot be opened, for example before anything has been
// written to it, so a contains() check simply answers false.
QByteArray logOf(const CrashLogger &logger)
{
    QFile log(logger.logFilePath());
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

// The crash log of one test, with the program's messages.
struct SharedLog {
    CrashLogger logger;
    // Forwarding is switched on before any PurgeManager exists, so messages that code writes
    // during the test land in the file that text() reads back.
    explicit SharedLog(const QString &folder) : logger(folder) { logger.forwardProgramMessages(); }
    QByteArray text() const { return logOf(logger); }
};

// Rows in the file, as another reader sees them.
int rowsInFile(const QString &path)
{
    // Stays -1 if the open, the query or the first row fails, so a failed read never matches a
    // real row count.
    int rows = -1;
    {
        // A separately named connection reads the file apart from the store's own connection, so
        // the count shows only what another reader of the file can see.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("rowsInFile"));
        db.setDatabaseName(path);
        QSqlQuery query(db);
        if (db.open() && query.exec(QStringLiteral("SELECT COUNT(*) FROM ClipItem")) && query.next())
            rows = query.value(0).toInt();
    }
    // Called only after the inner block has destroyed the database handle and query, because Qt
    // warns when a connection is removed while still in use.
    QSqlDatabase::removeDatabase(QStringLiteral("rowsInFile"));
    return rows;
}

// The log line written when a start-up purge makes up for a session that ended without its quit
// purge.
const QByteArray owedPurgeLine = "at start: the last session ended before its purge at quit";

} // namespace

class tst_PurgeManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Points QStandardPaths at test locations, so files placed through it stay out of the user's
    // real folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void purgeByTriggerAndPreference_data();
    void purgeByTriggerAndPreference();
    void lockIsSeenOnlyOnceObserving();
    void owedPurgeRunsAtTheNextStart_data();
    void owedPurgeRunsAtTheNextStart();
    void owedPurgeWaitsForAHistoryThatOpensLate();
    void copiesInFlightGoWithThePurge();
    void purgeAtQuitIsInTheFileWhenItReturns_data();
    void purgeAtQuitIsInTheFileWhenItReturns();
    void lockPurgeLetsGoOfPrimaryHoldingAPurgedClip_data();
    void lockPurgeLetsGoOfPrimaryHoldingAPurgedClip();
};

// With purging on and no trigger set, the lock trigger applies. The trigger word is compared
// case-sensitively, so "Lock" purges on neither path. A preference that is off or absent purges
// nothing.
void tst_PurgeManager::purgeByTriggerAndPreference_data()
{
    QTest::addColumn<QVariant>("enabled");
    QTest::addColumn<QVariant>("trigger");
    QTest::addColumn<bool>("purgedOnLock");
    QTest::addColumn<bool>("purgedOnQuit");

    QTest::newRow("on, trigger absent") << QVariant(true) << QVariant() << true << false;
    QTest::newRow("on, lock") << QVariant(true) << QVariant(QStringLiteral("lock")) << true << false;
    QTest::newRow("on, restart") << QVariant(true) << QVariant(QStringLiteral("restart")) << false << true;
    QTest::newRow("on, other word") << QVariant(true) << QVariant(QStringLiteral("Lock")) << false << false;
    QTest::newRow("off, lock") << QVariant(false) << QVariant(QStringLiteral("lock")) << false << false;
    QTest::newRow("off, restart") << QVariant(false) << QVariant(QStringLiteral("restart")) << false << false;
    QTest::newRow("absent") << QVariant() << QVariant() << false << false;
}

// Each row runs twice, each time with a fresh fixture: once by locking the screen and once by
// quitting. The expected column is chosen according to which of the two paths ran.
void tst_PurgeManager::purgeByTriggerAndPreference()
{
    QFETCH(QVariant, enabled);
    QFETCH(QVariant, trigger);
    QFETCH(bool, purgedOnLock);
    QFETCH(bool, purgedOnQuit);

    for (const bool lock : {true, false}) {
        CoreFixture f;
        CrashLogger logger(f.dir.path() + QStringLiteral("/logs"));
        if (enabled.isValid())
            f.defaults.setValue(Preferences::purgeEnabled, enabled);
        if (trigger.isValid())
            f.defaults.setValue(Preferences::purgeTrigger, trigger);
        f.addClip(QStringLiteral("favourite"), true);
        f.addClip(QStringLiteral("plain"));
        // The soft-deleted clip never appears in the history, so an unpurged history has two
        // entries: favourite and plain.
        const ClipItemPtr softDeleted = f.addClip(QStringLiteral("soft-deleted"));
        softDeleted->setIsSoftDeleted(true);
        f.store->save();

        platform::MemoryScreenLockObserver screenLock;
        PurgeManager purge(*f.store, f.defaults, screenLock, &logger);
        // Must come before the lock, because a lock seen before observing starts is ignored (see
        // lockIsSeenOnlyOnceObserving).
        purge.startObserving();
        if (lock)
            screenLock.lock();
        else
            purge.appWillTerminate();

        const bool purged = lock ? purgedOnLock : purgedOnQuit;
        QStringList texts;
        for (const ClipItemPtr &clip : f.history())
            texts << clip->plainText().value_or(QString());
        if (purged)
            QCOMPARE(texts, QStringList{QStringLiteral("favourite")});
        else
            QCOMPARE(texts.size(), 2);
        QFile log(logger.logFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // The "Auto-purge removed" line must appear exactly when a purge ran, and never otherwise.
        QCOMPARE(log.readAll().contains("Auto-purge removed"), purged);
    }
}

// A lock before startObserving leaves the clip in place. Calling startObserving twice is accepted,
// and the next lock empties the history.
void tst_PurgeManager::lockIsSeenOnlyOnceObserving()
{
    CoreFixture f;
    f.defaults.setValue(Preferences::purgeEnabled, true);
    f.addClip(QStringLiteral("plain"));
    platform::MemoryScreenLockObserver screenLock;
    PurgeManager purge(*f.store, f.defaults, screenLock);
    screenLock.lock();
    QCOMPARE(f.history().size(), 1);
    purge.startObserving();
    purge.startObserving();
    screenLock.lock();
    QCOMPARE(f.history().size(), 0);
}

// A killed session under a trigger that is still restart is purged at start. One whose trigger has
// since changed is not. A clean quit has already purged, so it owes nothing.
void tst_PurgeManager::owedPurgeRunsAtTheNextStart_data()
{
    QTest::addColumn<bool>("quitCleanly");
    QTest::addColumn<QString>("triggerAtStart");
    QTest::addColumn<bool>("purgedAtStart");

    QTest::newRow("killed, still restart") << false << QStringLiteral("restart") << true;
    QTest::newRow("killed, trigger changed since") << false << QStringLiteral("lock") << false;
    QTest::newRow("quit with its purge") << true << QStringLiteral("restart") << false;
}

void tst_PurgeManager::owedPurgeRunsAtTheNextStart()
{
    QFETCH(bool, quitCleanly);
    QFETCH(QString, triggerAtStart);
    QFETCH(bool, purgedAtStart);

    CoreFixture f;
    SharedLog log(f.dir.path() + QStringLiteral("/logs"));
    f.defaults.setValue(Preferences::purgeEnabled, true);
    f.defaults.setValue(Preferences::purgeTrigger, PurgeManager::restartTrigger);
    platform::MemoryScreenLockObserver screenLock;
    QString marker;
    {
        PurgeManager session(*f.store, f.defaults, screenLock, &log.logger);
        // Under the restart trigger, the session leaves an owed-purge marker on disk for as long
        // as it runs.
        session.purgeIfOwed();
        marker = session.owedMarkerPath();
        QVERIFY(QFileInfo::exists(marker));
        f.addClip(QStringLiteral("favourite"), true);
        f.addClip(QStringLiteral("plain"));
        if (quitCleanly)
            session.appWillTerminate();
    }
    // Only appWillTerminate removes the marker, so a session that is merely destroyed leaves it
    // behind.
    QCOMPARE(QFileInfo::exists(marker), !quitCleanly);

    f.defaults.setValue(Preferences::purgeTrigger, triggerAtStart);
    PurgeManager next(*f.store, f.defaults, screenLock, &log.logger);
    next.purgeIfOwed();
    // A clean quit already dropped "plain" at quit, so both that case and a start-time purge leave
    // only the favourite.
    const QStringList kept = purgedAtStart || quitCleanly ? QStringList{"favourite"} : QStringList{"favourite", "plain"};
    QCOMPARE(textsOf(f.history()), kept);
    QCOMPARE(log.text().contains(owedPurgeLine), purgedAtStart);
    // This session owes a purge exactly when its trigger is "restart".
    QCOMPARE(QFileInfo::exists(marker), triggerAtStart == PurgeManager::restartTrigger);
}

// The owed purge waits while the store cannot load. Once the store opens, last session's plain
// clip is removed, but the clip copied during the wait is kept.
void tst_PurgeManager::owedPurgeWaitsForAHistoryThatOpensLate()
{
    QTemporaryDir dir;
    SharedLog log(dir.path() + QStringLiteral("/logs"));
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryScreenLockObserver screenLock;
    defaults.setValue(Preferences::purgeEnabled, true);
    defaults.setValue(Preferences::purgeTrigger, PurgeManager::restartTrigger);
    // Each call moves the clock on by 1000 ms, so every clip gets a later last-used time than the
    // one before. It returns whether the save succeeded.
    auto add = [&clock](DataStore &store, const QString &text, bool pinned) {
        clock.advance(1000);
        ClipItemPtr item = store.createItem();
        item->setPlainText(text);
        item->setLastUsedAt(clock.now());
        item->setIsPinned(pinned);
        return store.save();
    };
    {
        DataStore store(dir.path(), defaults, clock);
        PurgeManager session(store, defaults, screenLock, &log.logger);
        session.purgeIfOwed();
        add(store, QStringLiteral("favourite"), true);
        add(store, QStringLiteral("last session's"), false);
    } // ended without its purge at quit

    // The file cannot be opened at this start.
    DataStore::setTestHooks({.connectionOpened = [](QSqlDatabase &db) { db.close(); }, .isWritable = {}});
    DataStore store(dir.path(), defaults, clock);
    QVERIFY(!store.isLoaded());
    PurgeManager next(store, defaults, screenLock, &log.logger);
    next.purgeIfOwed();
    // The save reports failure while the store is not loaded, yet the clip appears in the history
    // after the retry.
    QVERIFY(!add(store, QStringLiteral("copied while waiting"), false));
    // No start-time purge has run yet, because there was no loaded history to purge.
    QVERIFY(!log.text().contains(owedPurgeLine));

    DataStore::setTestHooks({});
    // With the hooks cleared, the retry loads the store, and the deferred owed purge runs at that
    // point.
    store.retryOpen();
    QVERIFY(store.isLoaded());
    QCOMPARE(textsOf(store.fetchHistory(10)), (QStringList{"favourite", "copied while waiting"}));
    QVERIFY(log.text().contains(owedPurgeLine));
}

// While the writer is held, a purge on lock must hide all non-favourite clips at once. Once
// released, stored rows and captures still in flight must be dropped, and copies made after the
// lock must be kept as usual.
void tst_PurgeManager::copiesInFlightGoWithThePurge()
{
    WriterHold hold;
    CoreFixture f;
    SharedLog log(f.dir.path() + QStringLiteral("/logs"));
    f.defaults.setValue(Preferences::purgeEnabled, true);
    platform::MemoryScreenLockObserver screenLock;
    PurgeManager purge(*f.store, f.defaults, screenLock, &log.logger);
    purge.startObserving();
    f.addClip(QStringLiteral("favourite"), true);
    f.addClip(QStringLiteral("older"));

    // A picture in the writer's hands, a text waiting behind it, another still being read.
    f.pasteboard.setContent({{QStringLiteral("image/png"), CoreFixture::png(400, 300)}});
    f.monitor->checkForChanges();
    // Waits until the picture has been handed to the background writer.
    QTRY_COMPARE(f.store->backgroundWrites(), 1);
    f.clock.advance(3000);
    f.pasteboard.setText(QStringLiteral("waiting behind the picture"));
    f.monitor->checkForChanges();
    f.pasteboard.setHoldSnapshots(true);
    f.pasteboard.setText(QStringLiteral("being read"));
    f.monitor->checkForChanges();
    // Three captures are pending: the picture, the text queued behind it, and the text whose
    // snapshot is held.
    QCOMPARE(f.monitor->pendingCaptureCount(), 3);

    screenLock.lock();
    // Gone at once for every reader, although the writer has not removed the rows yet.
    QCOMPARE(textsOf(f.history()), QStringList{"favourite"});

    hold.release();
    f.pasteboard.releaseSnapshot(0);
    QTRY_VERIFY(!f.store->isWriterBusy() && f.monitor->pendingCaptureCount() == 0);
    QCOMPARE(textsOf(f.history()), QStringList{"favourite"});
    // Only the favourite's row reaches the file; the picture and both later copies never do.
    QCOMPARE(rowsInFile(f.store->storeFilePath()), 1);
    const QByteArray text = log.text();
    QVERIFY(text.contains("the history was purged while it was being stored"));
    // The two dropped copies are the waiting text and the text being read; the picture is reported
    // by the previous line instead.
    QVERIFY(text.contains("2 copies still being captured when the history was purged were dropped"));

    // A copy after the purge is kept as usual.
    f.pasteboard.setHoldSnapshots(false);
    f.clock.advance(3000);
    f.copyText(QStringLiteral("after the lock"));
    QCOMPARE(textsOf(f.history()), (QStringList{"favourite", "after the lock"}));
}

void tst_PurgeManager::purgeAtQuitIsInTheFileWhenItReturns_data()
{
    // Two cases: the writer is busy with a picture, or another program holds the store's file lock
    // for longer than the writer-busy bound allows.
    QTest::addColumn<bool>("lockHeldElsewhere");
    QTest::newRow("a picture in the writer's hands") << false;
    QTest::newRow("another program holds the lock past the bound") << true;
}

void tst_PurgeManager::purgeAtQuitIsInTheFileWhenItReturns()
{
    QFETCH(bool, lockHeldElsewhere);
    // Bounds at 50 ms how long the quit purge waits for a busy writer, so the held-lock case gives
    // up quickly.
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .writerBusyTimeoutMs = 50});
    // Clears the hooks on every exit from the test, including a failed check that returns early.
    const auto unhook = qScopeGuard([] { DataStore::setTestHooks({}); });
    CoreFixture f;
    SharedLog log(f.dir.path() + QStringLiteral("/logs"));
    f.defaults.setValue(Preferences::purgeEnabled, true);
    f.defaults.setValue(Preferences::purgeTrigger, PurgeManager::restartTrigger);
    platform::MemoryScreenLockObserver screenLock;
    PurgeManager purge(*f.store, f.defaults, screenLock, &log.logger);
    purge.purgeIfOwed();
    f.addClip(QStringLiteral("favourite"), true);
    f.addClip(QStringLiteral("plain"));
    std::optional<LockHolder> lock;
    if (lockHeldElsewhere)
        lock.emplace(f.store->storeFilePath());
    const ClipItemPtr picture = f.store->createItem();
    picture->setContentType(QStringLiteral("image"));
    picture->setContentData(CoreFixture::png(1200, 900));
    const QString thumbnail =
        QDir(f.store->mediaDirectoryPath()).filePath(*f.store->saveThumbnail(*picture->contentData(), picture->id()));
    picture->setThumbnailPath(QFileInfo(thumbnail).fileName());
    // The empty completion handler is never relied on; the save just keeps the writer busy when
    // the quit purge starts.
    f.store->saveInBackground(picture, [] {});
    QVERIFY(f.store->isWriterBusy());

    // No event loop turns from here on, as when the display is gone.
    purge.appWillTerminate();
    const QString path = f.store->storeFilePath();
    lock.reset();
    const QByteArray text = log.text();
    // Two rows are favourite and plain, left because the purge could not reach the file. One row
    // is the favourite alone. The picture is in the file in neither case.
    QCOMPARE(rowsInFile(path), lockHeldElsewhere ? 2 : 1);
    QCOMPARE(text.contains("Auto-purge removed every clip that is not a favourite (trigger: restart)"),
             !lockHeldElsewhere);
    QCOMPARE(text.contains("the purge is owed to the next start (trigger: restart)"), lockHeldElsewhere);
    // When the purge cannot reach the file, it is owed to the next start through the marker.
    QCOMPARE(QFileInfo::exists(purge.owedMarkerPath()), lockHeldElsewhere);
    // The picture is purged, stored or not: its thumbnail is gone before the process ends.
    QVERIFY(!QFileInfo::exists(thumbnail));
}

// On a lock purge, PRIMARY is cleared only while it still holds a purged clip. A favourite, or a
// selection made since by another program, is left as it is.
void tst_PurgeManager::lockPurgeLetsGoOfPrimaryHoldingAPurgedClip_data()
{
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<bool>("selectedElsewhere");
    QTest::addColumn<QByteArray>("primaryAfter"); // its plain text

    QTest::newRow("purged clip") << false << false << QByteArray();
    QTest::newRow("favourite") << true << false << QByteArray("ls -l");
    QTest::newRow("selected elsewhere since") << false << true << QByteArray("theirs");
}

void tst_PurgeManager::lockPurgeLetsGoOfPrimaryHoldingAPurgedClip()
{
    QFETCH(bool, pinned);
    QFETCH(bool, selectedElsewhere);
    QFETCH(QByteArray, primaryAfter);

    CoreFixture f;
    f.defaults.setValue(Preferences::purgeEnabled, true);
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine(f.pasteboard, keyboard, f.workspace);
    platform::MemoryScreenLockObserver screenLock;
    // This manager is given the paste engine, so its lock purge can reach what the engine put on
    // PRIMARY.
    PurgeManager purge(*f.store, f.defaults, screenLock);
    purge.setPasteEngine(&engine);
    purge.startObserving();
    const ClipItemPtr clip = f.addClip(QStringLiteral("ls -l"), pinned);

    // xterm pastes PRIMARY, so the paste offers the clip there too.
    f.workspace.setFrontmost(platform::RunningApplication{QStringLiteral("XTerm"), QStringLiteral("XTerm"), 77});
    QSignalSpy posted(&engine, &PasteEngine::pasteKeystrokePosted);
    engine.paste(clip);
    // Waits up to one second for the paste keystroke, by which time PRIMARY has been filled.
    QVERIFY(posted.wait(1000));
    QVERIFY(!f.pasteboard.primarySelection.isEmpty());
    if (selectedElsewhere)
        f.pasteboard.selectElsewhere({{QStringLiteral("text/plain;charset=utf-8"), "theirs"}});
    // A copy of the clipboard taken before the lock, compared afterwards to show that the purge
    // leaves it untouched.
    const auto clipboard = f.pasteboard.content();

    screenLock.lock();
    // An empty selection maps to an empty array, which is what the purged-clip row expects.
    QCOMPARE(f.pasteboard.primarySelection.isEmpty() ? QByteArray() : f.pasteboard.primarySelection.first().data,
             primaryAfter);
    QCOMPARE(f.pasteboard.content(), clipboard); // the clipboard stays as it is
}

QTEST_MAIN(tst_PurgeManager)
#include "tst_PurgeManager.moc"
