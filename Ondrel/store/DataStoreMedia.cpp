// The store's side of its picture files: which ones its rows and clips name. The files
// themselves are the media janitor's.
#include "store/DataStore.h"

#include "store/DataStoreSchema.h"
#include "store/MediaJanitor.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>

using namespace storeschema;

QSize DataStore::thumbnailSize(const QSize &pictureSize)
{
    return MediaJanitor::thumbnailSize(pictureSize);
}

std::optional<QByteArray> DataStore::makeThumbnail(const QByteArray &imageBytes)
{
    return MediaJanitor::makeThumbnail(imageBytes);
}

std::optional<QString> DataStore::saveThumbnail(const QByteArray &imageBytes, const QUuid &id)
{
    return m_media->saveThumbnail(imageBytes, id);
}

std::optional<QString> DataStore::writeThumbnail(const QByteArray &jpeg, const QUuid &id)
{
    return m_media->writeThumbnail(jpeg, id);
}

void DataStore::claimMedia(const ClipItem &item)
{
    m_media->claim(item.m_thumbnailPath, item.m_linkImagePath);
}

void DataStore::removeMedia(MediaFiles files)
{
    // Clips not yet in the file are judged here, from memory; the rows on the worker.
    for (const ClipItemPtr &item : std::as_const(pendingClips()) + std::as_const(m_handoff->inWriter())) {
        if (item->m_isDeleted)
            continue;
        if (item->m_thumbnailPath)
            files.thumbnails.remove(*item->m_thumbnailPath);
        if (item->m_linkImagePath)
            files.linkImages.remove(*item->m_linkImagePath);
    }
    const bool rowsTell = isLoaded() && !isInMemory();
    if (!rowsTell) {
        // Rows this session cannot read may name a link picture; a thumbnail is its one clip's.
        files.linkImages.clear();
    }
    m_media->remove(std::move(files), rowsTell ? m_storeFilePath : QString());
}

void DataStore::sweepMedia()
{
    // Only a history this session reads and writes in full tells which files are still named.
    if (!m_handoff->hasWriter() || !isLoaded() || isReadOnly() || isInMemory())
        return;
    m_media->sweep(m_storeFilePath);
}
