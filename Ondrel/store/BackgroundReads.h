#pragma once

#include "store/ClipItem.h"
#include "store/ClipQueries.h"
#include "store/ContentCategory.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class StoreReader;
class StoreSearcher;
class WriteHandoff;

// The store's side of the reads off the main thread (StoreReader) and of the panel's searches
// (StoreSearcher): it decides what a worker may read (a file the worker can share, a clip whose
// row holds what memory holds), answers from memory where memory holds the value, and lays the
// clips changed in memory over a worker's answer. Owns nothing but that judgement: the workers,
// the queries, the hand-offs and the clips stay the store's, reached through Host and the
// references given.
//
// Main thread only, every method and every `done`: the workers' answers come back as queued
// calls on `context`, and are dropped with it. Failure: a read or search that fails is logged by
// its worker and answers none; rows read while the store removed rows or replaced its file are
// asked for again (a search) or answer none.
class BackgroundReads
{
public:
    // The store the reads serve, as they need it; called on the main thread.
    class Host
    {
    public:
        virtual bool isLoaded() const = 0;
        virtual bool isReadOnly() const = 0;
        virtual bool isInMemory() const = 0;
        // Raised when a repair replaces the file: rows read before may be gone.
        virtual quint64 fileGeneration() const = 0;
        // Raised by every removal of rows: a worker's rows may be gone.
        virtual quint64 removalCount() const = 0;
        // The clips changed or created and not yet saved, in change order.
        virtual QList<ClipItemPtr> &pendingClips() = 0;
        // The clips in memory by row key.
        virtual QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() = 0;
        // The record is one of this store's.
        virtual bool holds(const ClipItem &item) const = 0;
        // Read into the clip: its large values may be let go.
        virtual void scheduleRelease(const ClipItem &item) = 0;
        // Runs the block on a later turn of the main loop.
        virtual void perform(std::function<void()> block) = 0;

    protected:
        Host() = default;
        ~Host() = default;
        Host(const Host &) = delete;
        Host &operator=(const Host &) = delete;
    };

    // See DataStore's types of the same names.
    using LongTextHint = ClipQueries::LongTextHint;
    struct SearchAnswer {
        QList<ClipItemPtr> items; // what fetchItems lists, in history order
        QList<qint64> keys;       // the stored rows the search matched
    };

    // context: the object the workers' answers are delivered to (the store). storeFilePath: the
    // file the workers open.
    BackgroundReads(Host &host, QObject &context, QString storeFilePath, StoreReader &reader, StoreSearcher &searcher,
                    ClipQueries &queries, const WriteHandoff &handoff);
    BackgroundReads(const BackgroundReads &) = delete;
    BackgroundReads &operator=(const BackgroundReads &) = delete;

    // DataStore's operations of the same names: see there.
    bool searchInBackground(int limit, std::optional<ContentCategory> category, const QString &searchText,
                            bool favoritesOnly, const QString &sourceAppBundleID,
                            const std::optional<LongTextHint> &longTexts,
                            std::function<void(const std::optional<SearchAnswer> &answer)> done);
    bool narrowInBackground(const QList<ClipItemPtr> &items, const QString &searchText,
                            std::function<void(const std::optional<SearchAnswer> &answer)> done);
    void readTextStart(const ClipItemPtr &item, int maxChars,
                       std::function<void(const std::optional<QString> &start, bool whole)> done);
    void readContentData(const ClipItemPtr &item, std::function<void(const std::optional<QByteArray> &data)> done);
    bool loadInBackground(const ClipItemPtr &item, std::function<void()> done);

private:
    // The clip's row in the file holds the value `attribute` and a worker may read it there.
    bool readsFromFile(const ClipItem &item, quint32 attribute) const;

    Host &m_host;
    QObject &m_context;
    const QString m_storeFilePath;
    StoreReader &m_reader;
    StoreSearcher &m_searcher;
    ClipQueries &m_queries;
    const WriteHandoff &m_handoff;
};
