// The store's side of its writer: the operations that hand work to WriteHandoff, and what the
// hand-offs need of the store (WriteHandoff::Host) and the open and repair need of the writer,
// the searcher and the signals (StoreConnection::Host).
#include "store/DataStore.h"

#include "store/ClipRow.h"
#include "store/DataStoreSchema.h"
#include "store/StoreSearcher.h"
#include "store/WriteHandoff.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <utility>

using namespace storeschema;

// Every background write is forwarded to WriteHandoff; these operations keep no state of their
// own, and the done callback is moved through unchanged.
void DataStore::saveInBackground(const ClipItemPtr &item, std::function<void()> done,
                                 const std::optional<QString> &foldedText)
{
    m_handoff->saveInBackground(item, std::move(done), foldedText);
}

void DataStore::saveInBackground(const ClipItemPtr &item, std::function<void()> done, const TextForms &text)
{
    m_handoff->saveInBackground(item, std::move(done), text);
}

void DataStore::appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done)
{
    // Passes a default-constructed HtmlJoin, so this is the same as the longer overload called
    // with an empty join.
    appendTextInBackground(item, text, std::move(done), {});
}

void DataStore::appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done,
                                       HtmlJoin joinHtml)
{
    m_handoff->appendTextInBackground(item, text, std::move(done), std::move(joinHtml));
}

void DataStore::saveChangesInBackground(const QList<ClipItemPtr> &items)
{
    m_handoff->saveChangesInBackground(items);
}

void DataStore::updateTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done)
{
    m_handoff->updateTextInBackground(item, text, std::move(done));
}

bool DataStore::waitsInMemory(const ClipItemPtr &item) const
{
    return m_handoff->waitsInMemory(item);
}

int DataStore::backgroundWrites() const
{
    return m_handoff->backgroundWrites();
}

bool DataStore::isWriterBusy() const
{
    return m_handoff->isWriterBusy();
}

bool DataStore::finishWrites(QDeadlineTimer deadline)
{
    return m_handoff->finishWrites(deadline);
}

// Answered by HeldClips: before the history opens, it only tells whether the file exists, and a
// query that fails counts as true.
bool DataStore::storesUnpinnedClips()
{
    return m_held->storesUnpinnedClips();
}

// When rowRemovedLater is true, the row's removal takes the clip's files; otherwise HeldClips asks
// for the files to be removed at once.
void DataStore::dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater)
{
    m_held->dropNewItem(item, why, rowRemovedLater);
}

QList<ClipItemPtr> &DataStore::pendingClips()
{
    return m_held->pendingClips();
}

// Returned by reference, so callers change HeldClips' own map and pending list rather than copies.
QHash<qint64, std::weak_ptr<ClipItem>> &DataStore::identityMap()
{
    return m_held->identityMap();
}

bool DataStore::holds(const ClipItem &item) const
{
    // True only while the record's back pointer names this store; HeldClips nulls that pointer
    // when a clip is dropped, removed or detached.
    return item.m_store == this;
}

void DataStore::requestCheckpoint()
{
    m_connection->requestCheckpoint();
}

void DataStore::noteError(const QSqlError &error)
{
    m_connection->noteError(error);
}

void DataStore::noteDamage(int sqliteCode, const QString &detail)
{
    m_connection->noteDamage(sqliteCode, detail);
}

void DataStore::noteClipsChanged()
{
    // The count is raised before the signal, so receivers already see the new value.
    ++m_changeCount;
    Q_EMIT objectWillChange();
}

void DataStore::writerWentIdle()
{
    m_connection->writerWentIdle();
}

void DataStore::retryLater(bool on)
{
    m_connection->retryLater(on);
}

void DataStore::finishMedia(int milliseconds)
{
    m_media->waitForDone(milliseconds);
}

void DataStore::startWriter(std::unique_ptr<StoreWriter> writer)
{
    m_handoff->startWriter(std::move(writer));
}

void DataStore::stopWriter()
{
    m_handoff->stopWriter();
}

void DataStore::clearDeferred()
{
    m_handoff->clearDeferred();
}

void DataStore::releaseSearcher()
{
    m_searcher->stopInHand();
    m_searcher->release();
}

void DataStore::announceOpenedLate()
{
    Q_EMIT openedLate();
}

void DataStore::announceWriterIdle()
{
    Q_EMIT writerIdle();
}
