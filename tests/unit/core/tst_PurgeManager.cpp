#include "CoreFixture.h"

#include "CrashLogger.h"
#include "Preferences.h"
#include "PurgeManager.h"

#include "platform/memory/MemoryScreenLockObserver.h"

#include <QTest>

class tst_PurgeManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void purgeByTriggerAndPreference_data();
    void purgeByTriggerAndPreference();
    void lockIsSeenOnlyOnceObserving();
};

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

void tst_PurgeManager::purgeByTriggerAndPreference()
{
    QFETCH(QVariant, enabled);
    QFETCH(QVariant, trigger);
    QFETCH(bool, purgedOnLock);
    QFETCH(bool, purgedOnQuit);

    for (const bool lock : {true, false}) {
        CoreFixture f;
        CrashLogger logger(f.dir.path() + QStringLiteral("/logs"));
        CrashLogger::setShared(&logger);
        if (enabled.isValid())
            f.defaults.setValue(Preferences::purgeEnabled, enabled);
        if (trigger.isValid())
            f.defaults.setValue(Preferences::purgeTrigger, trigger);
        f.addClip(QStringLiteral("favourite"), true);
        f.addClip(QStringLiteral("plain"));
        const ClipItemPtr softDeleted = f.addClip(QStringLiteral("soft-deleted"));
        softDeleted->setIsSoftDeleted(true);
        f.store->save();

        platform::MemoryScreenLockObserver screenLock;
        PurgeManager purge(*f.store, f.defaults, screenLock);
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
        QCOMPARE(log.readAll().contains("Auto-purge removed"), purged);
        CrashLogger::setShared(nullptr);
    }
}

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

QTEST_MAIN(tst_PurgeManager)
#include "tst_PurgeManager.moc"
