#include "store/DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Saves leave the log's pages to a thread of their own; they still reach the file.
class tst_StoreCheckpointer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void savedPagesReachTheFileInTheBackground()
    {
        QTemporaryDir dir;
        platform::MemoryUserDefaults defaults;
        platform::ManualClock clock;
        const QByteArray blob(4 * 1024 * 1024, 'z');
        QString path;
        {
            DataStore store(dir.path(), defaults, clock);
            path = store.storeFilePath();
            const qint64 before = QFileInfo(path).size();
            auto item = store.createItem();
            item->setContentType(QStringLiteral("text"));
            item->setContentData(blob);
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            QVERIFY(store.save());
            // Only a checkpoint moves pages from the log into the file. Its thread, and the disk
            // it syncs, may wait long on a busy machine.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() >= before + blob.size(), 60000);
        }
        // Closed and opened again: the clip is whole.
        DataStore reopened(dir.path(), defaults, clock);
        const auto clips = reopened.fetchItems(0);
        QCOMPARE(clips.size(), 1);
        QCOMPARE(clips.first()->contentData(), std::optional<QByteArray>(blob));
    }
};

QTEST_GUILESS_MAIN(tst_StoreCheckpointer)
#include "tst_StoreCheckpointer.moc"
