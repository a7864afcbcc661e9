// The reads off the main thread and the panel's searches: BackgroundReads decides and answers.
#include "store/DataStore.h"

// Each read here hands its arguments to m_reads unchanged. The callback is moved into that call,
// so the caller gives it up at once.
void DataStore::readTextStart(const ClipItemPtr &item, int maxChars,
                              std::function<void(const std::optional<QString> &, bool)> done)
{
    m_reads->readTextStart(item, maxChars, std::move(done));
}

void DataStore::readContentData(const ClipItemPtr &item, std::function<void(const std::optional<QByteArray> &)> done)
{
    m_reads->readContentData(item, std::move(done));
}

// The bool comes straight from m_reads. The answer reaches done as an optional, so the callback
// must handle an empty one.
bool DataStore::searchInBackground(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                   bool favoritesOnly, const QString &sourceAppBundleID,
                                   const std::optional<LongTextHint> &longTexts,
                                   std::function<void(const std::optional<SearchAnswer> &)> done)
{
    return m_reads->searchInBackground(limit, category, searchText, favoritesOnly, sourceAppBundleID, longTexts,
                                       std::move(done));
}

bool DataStore::narrowInBackground(const QList<ClipItemPtr> &items, const QString &searchText,
                                   std::function<void(const std::optional<SearchAnswer> &)> done)
{
    return m_reads->narrowInBackground(items, searchText, std::move(done));
}

// As with the searches, done is moved on to m_reads, and the returned bool is whatever m_reads
// answers.
bool DataStore::loadInBackground(const ClipItemPtr &item, std::function<void()> done)
{
    return m_reads->loadInBackground(item, std::move(done));
}
