#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreFiles.h"
#include "store/StoreRepair.h"
#include "store/StoreSearcher.h"
#include "store/StoreWriter.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#include <sqlite3.h>

using namespace storeschema;

void DataStore::startQuickCheck()
{
    QPointer<DataStore> self(this);
    QThreadPool::globalInstance()->start(
        [self, path = m_storeFilePath, stop = m_checkStop, generation = m_fileGeneration] {
            QString detail;
            const StoreRepair::CheckOutcome outcome = StoreRepair::quickCheck(path, stop, &detail);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, generation, outcome, detail] {
                    if (self)
                        self->quickCheckDone(generation, outcome, detail);
                },
                Qt::QueuedConnection);
        });
}

void DataStore::quickCheckDone(quint64 fileGeneration, int outcome, const QString &detail)
{
    if (fileGeneration != m_fileGeneration || !m_loaded || m_inMemory || m_readOnly || m_checkStop->load())
        return; // the file checked is not the one in use any more
    switch (outcome) {
    case StoreRepair::CheckSound:
        qCInfo(lcDataStore, "History file %s checked at start: no damage", qUtf8Printable(m_storeFilePath));
        break;
    case StoreRepair::CheckDamaged:
        noteDamage(SqliteCorrupt, QStringLiteral("the check at start found damage: ") + detail);
        break;
    case StoreRepair::CheckUnfinished:
        qCWarning(lcDataStore, "The check of history file %s at start stopped after %d s; the rest of the file is "
                               "not checked in this session",
                  qUtf8Printable(m_storeFilePath), StoreRepair::quickCheckMs / 1000);
        break;
    default:
        qCWarning(lcDataStore, "History file %s could not be checked at start: %s", qUtf8Printable(m_storeFilePath),
                  qUtf8Printable(detail));
        break;
    }
}

void DataStore::noteError(const QSqlError &error)
{
    noteDamage(sqliteCode(error), error.text());
}

void DataStore::noteDamage(int sqliteCode, const QString &detail)
{
    if ((sqliteCode != SqliteCorrupt && sqliteCode != SqliteNotADatabase) || m_damaged || m_inMemory)
        return;
    m_damaged = true;
    // From here on nothing copies the log into the damaged file: it is set aside as it was found.
    m_checkpointer.reset();
    QSqlQuery(QSqlDatabase::database(m_connectionName, false)).exec(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
    qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(detail));
    qCCritical(lcDataStore, "History file %s is damaged; setting it aside and carrying the clips that can still be "
                            "read into a fresh history",
               qUtf8Printable(m_storeFilePath));
    // Not inside the statement that met it; a clip the writer has in hand is stored first.
    perform([this] { repairDamagedFile(); });
}

void DataStore::repairDamagedFile()
{
    if (!m_damaged || m_handoff->isWriterBusy())
        return; // the writer's end tries again
    m_damaged = false;
    ++m_fileGeneration;
    // Every connection to the damaged file goes first.
    m_handoff->stopWriter();
    m_checkpointer.reset();
    m_searcher->stopInHand(); // as the store's end does: the search does not hold the file, nor the repair wait for it
    m_searcher->release();
    m_handoff->clearDeferred();
    {
        // The last connection to close would otherwise copy the log into the damaged file.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        keepLogAtClose(db);
    }
    dropConnection();
    m_loaded = false;

    QString source = m_storeFilePath;
    QString error;
    bool opened = false;
    if (const std::optional<QString> movedTo = StoreRepair(m_storeFilePath, *m_files).moveAside()) {
        source = *movedTo;
        qCCritical(lcDataStore, "History file %s is damaged; moved it to %s and started a fresh history",
                   qUtf8Printable(m_storeFilePath), qUtf8Printable(*movedTo));
        opened = openFile(false, &error) == OpenOutcome::Opened;
        if (!opened)
            qCCritical(lcDataStore, "A fresh history file cannot be made (%s); this session keeps its history in "
                                    "memory only",
                       qUtf8Printable(error));
    } else {
        qCCritical(lcDataStore, "History file %s is damaged and cannot be moved aside; this session keeps its "
                                "history in memory only",
                   qUtf8Printable(m_storeFilePath));
    }
    if (opened) {
        m_loaded = true;
    } else if (!openInMemory(&error)) {
        m_loadError = error.isEmpty() ? QStringLiteral("unknown error") : error;
        qCCritical(lcDataStore, "CoreData store failed: %s", qUtf8Printable(m_loadError));
        m_retryTimer->start();
        return;
    }

    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    const QSet<qint64> carried = StoreRepair::carryReadableRows(source, db, m_connectionName);
    // Held clips whose rows stayed behind are detached as removed ones are; clips not yet
    // stored and changes of carried clips stay pending and go into the fresh history.
    QList<qint64> lost;
    for (auto it = identityMap().cbegin(); it != identityMap().cend(); ++it) {
        if (it.key() > 0 && !carried.contains(it.key()))
            lost.append(it.key());
    }
    forgetRemoved(lost);
    if (opened)
        startWriting();
    save();
    refreshItemCount();
    Q_EMIT writerIdle();
}
