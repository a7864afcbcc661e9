// The store's side of its writer: the operations that hand work to WriteHandoff, and what the
// hand-offs need of the store (WriteHandoff::Host).
#include "store/DataStore.h"

#include "store/ClipRow.h"
#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/WriteHandoff.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>

#include <utility>

using namespace storeschema;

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

bool DataStore::storesUnpinnedClips()
{
    return m_held->storesUnpinnedClips();
}

void DataStore::dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater)
{
    m_held->dropNewItem(item, why, rowRemovedLater);
}

QList<ClipItemPtr> &DataStore::pendingClips()
{
    return m_held->pendingClips();
}

QHash<qint64, std::weak_ptr<ClipItem>> &DataStore::identityMap()
{
    return m_held->identityMap();
}

bool DataStore::holds(const ClipItem &item) const
{
    return item.m_store == this;
}

void DataStore::requestCheckpoint()
{
    if (m_checkpointer)
        m_checkpointer->request();
}

void DataStore::noteClipsChanged()
{
    ++m_changeCount;
    Q_EMIT objectWillChange();
}

void DataStore::writerWentIdle()
{
    if (m_damaged) {
        // Not inside the writer's own callback; the next capture waits for the fresh history.
        perform([this] { repairDamagedFile(); });
        return;
    }
    Q_EMIT writerIdle();
}

void DataStore::retryLater(bool on)
{
    if (!on)
        m_retryTimer->stop();
    else if (!m_retryTimer->isActive())
        m_retryTimer->start();
}

void DataStore::finishMedia(int milliseconds)
{
    m_media->waitForDone(milliseconds);
}
