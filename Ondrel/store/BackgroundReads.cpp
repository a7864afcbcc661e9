// The store's side of the reads off the main thread (StoreReader) and of the panel's search
// (StoreSearcher): what the clips in memory add to what the workers read.
#include "store/BackgroundReads.h"

#include "store/ClipRow.h"
#include "store/DataStoreSchema.h"
#include "store/StoreReader.h"
#include "store/StoreSearcher.h"
#include "store/WriteHandoff.h"

#include <QSet>
#include <QStringList>

#include <utility>

using namespace storeschema;

BackgroundReads::BackgroundReads(Host &host, QObject &context, QString storeFilePath, StoreReader &reader,
                                 StoreSearcher &searcher, ClipQueries &queries, const WriteHandoff &handoff)
    : m_host(host), m_context(context), m_storeFilePath(std::move(storeFilePath)), m_reader(reader),
      m_searcher(searcher), m_queries(queries), m_handoff(handoff)
{
}

bool BackgroundReads::readsFromFile(const ClipItem &item, quint32 attribute) const
{
    // A worker may read the value only when it is still unloaded in memory, the clip is this
    // store's live saved row, and the store is loaded, file-backed and writable. If any condition
    // fails, memory answers instead.
    return (item.m_unloaded & attribute) && m_host.holds(item) && item.m_storeKey != 0 && !item.m_isDeleted &&
           m_host.isLoaded() && !m_host.isInMemory() && !m_host.isReadOnly();
}

void BackgroundReads::readTextStart(const ClipItemPtr &item, int maxChars,
                                    std::function<void(const std::optional<QString> &, bool)> done)
{
    // A null item or a null callback makes this a no-op, and done is never called.
    if (!item || !done)
        return;
    if (!readsFromFile(*item, ClipItem::PlainTextAttr)) {
        // A read-only or in-memory history cannot be shared with another connection: read here.
        std::optional<QString> text = item->plainText();
        // whole is true when there is no text or when the text fits. Example: with maxChars 5 and
        // a high surrogate at index 4, only 4 characters are kept, so a surrogate pair is never
        // split. A maxChars of 0 or less leaves the text uncut but still reports it as partial.
        const bool whole = !text || text->size() <= maxChars;
        if (text && !whole && maxChars > 0)
            text = text->left(text->at(maxChars - 1).isHighSurrogate() ? maxChars - 1 : maxChars);
        // Deferred through the host, so done always runs on a later turn, just as it does when a
        // worker answers.
        m_host.perform([done = std::move(done), text = std::move(text), whole] { done(text, whole); });
        return;
    }
    m_reader.readTextStart(&m_context, m_storeFilePath, item->m_storeKey, maxChars, std::move(done));
}

void BackgroundReads::readContentData(const ClipItemPtr &item,
                                      std::function<void(const std::optional<QByteArray> &)> done)
{
    if (!item || !done)
        return;
    if (!readsFromFile(*item, ClipItem::ContentDataAttr)) {
        // Same deferral as in readTextStart; the data is captured now, not when done runs.
        m_host.perform([done = std::move(done), data = item->contentData()] { done(data); });
        return;
    }
    m_reader.readContentData(&m_context, m_storeFilePath, item->m_storeKey, std::move(done));
}

bool BackgroundReads::searchInBackground(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                         bool favoritesOnly, const QString &sourceAppBundleID,
                                         const std::optional<LongTextHint> &longTexts,
                                         std::function<void(const std::optional<SearchAnswer> &)> done)
{
    // The worker's connection sees neither a history of this connection alone nor a file it cannot share.
    if (!done || searchText.isEmpty() || !m_host.isLoaded() || m_host.isInMemory() || m_host.isReadOnly())
        return false;
    // The text-match statement, when present, comes first and the search always comes last. The
    // handler reads rows.last() as the search, and reads rows.first() as the matches only when
    // there are two.
    QList<StoreSearcher::Statement> statements;
    // Clips changed in memory are judged here: the worker tells which of their long texts match.
    const QList<qint64> waiting = m_queries.waitingLongTexts();
    if (!waiting.isEmpty()) {
        StoreSearcher::Statement &texts = statements.emplace_back();
        texts.sql = m_queries.textMatchStatement(waiting, searchText, &texts.values);
    }
    StoreSearcher::Statement &search = statements.emplace_back();
    search.sql = m_queries.searchStatement(limit, category, searchText, favoritesOnly, sourceAppBundleID, longTexts,
                                           &search.values);
    // The removal count and file generation are captured now, so the handler can tell whether rows
    // vanished while the worker read.
    auto answered = [this, removals = m_host.removalCount(), file = m_host.fileGeneration(), limit, category,
                     searchText, favoritesOnly, sourceAppBundleID, longTexts, done](
                        StoreSearcher::Outcome outcome, const QList<std::optional<StoreSearcher::Rows>> &rows) mutable {
        const std::optional<StoreSearcher::Rows> &found = rows.last();
        // A retry goes through every refusal check again; if one refuses, for instance because the
        // store became read-only, done gets no answer.
        if (outcome == StoreSearcher::Outcome::Read && found &&
            (m_host.removalCount() != removals || m_host.fileGeneration() != file)) {
            // Rows it read may be gone since: asked again rather than listed as ghosts.
            if (!searchInBackground(limit, category, searchText, favoritesOnly, sourceAppBundleID, longTexts,
                                    std::move(done)))
                done(std::nullopt);
            return;
        }
        if (!found) {
            done(std::nullopt); // failed (logged), or stopped for a repair
            return;
        }
        QList<qint64> textMatches;
        if (rows.size() > 1 && rows.first()) {
            for (const QVariantList &row : std::as_const(*rows.first()))
                textMatches.append(row.value(0).toLongLong());
        }
        SearchAnswer answer;
        // keys lists every matched row, but items skip rows the writer is removing and rows that
        // materialize turns into no clip.
        for (const QVariantList &row : std::as_const(*found)) {
            const qint64 key = row.value(0).toLongLong();
            answer.keys.append(key);
            if (m_handoff.isRemoving(key))
                continue;
            if (const ClipItemPtr item = m_queries.materialize(row))
                answer.items.append(item);
        }
        // Clips changed in memory, together with the long-text matches the first statement found,
        // are laid over the worker's rows before answering.
        answer.items = m_queries.withWaitingChanges(std::move(answer.items), textMatches, limit, category, searchText,
                                                    favoritesOnly, sourceAppBundleID);
        done(answer);
    };
    m_searcher.search(&m_context, m_storeFilePath, m_host.fileGeneration(), std::move(statements), std::move(answered));
    return true;
}

bool BackgroundReads::narrowInBackground(const QList<ClipItemPtr> &items, const QString &searchText,
                                         std::function<void(const std::optional<SearchAnswer> &)> done)
{
    // The file holds every listed clip as memory does only while nothing waits for the writer.
    if (!done || searchText.isEmpty() || !m_host.isLoaded() || m_host.isInMemory() || m_host.isReadOnly() ||
        !m_host.pendingClips().isEmpty() || !m_handoff.inWriter().isEmpty())
        return false;
    QList<qint64> keys;
    keys.reserve(items.size());
    for (const ClipItemPtr &item : items) {
        if (!item || !m_host.holds(*item) || item->m_storeKey == 0 || item->m_isDeleted || item->m_changed != 0)
            return false;
        keys.append(item->m_storeKey);
    }
    StoreSearcher::Statement statement;
    // Restricts the match to the listed keys and to rows that are live and not soft-deleted.
    statement.sql = m_queries.textMatchStatement(keys, searchText, &statement.values) + QStringLiteral(" AND ") +
                    m_handoff.live(QStringLiteral("isSoftDeleted = 0"), &statement.values);
    auto answered = [this, removals = m_host.removalCount(), file = m_host.fileGeneration(), keys,
                     done = std::move(done)](StoreSearcher::Outcome,
                                             const QList<std::optional<StoreSearcher::Rows>> &rows) {
        const std::optional<StoreSearcher::Rows> &found = rows.last();
        // Unlike searchInBackground, there is no retry here: any removal or file replacement
        // during the read answers none.
        if (!found || m_host.removalCount() != removals || m_host.fileGeneration() != file) {
            done(std::nullopt);
            return;
        }
        QSet<qint64> matching;
        for (const QVariantList &row : *found)
            matching.insert(row.value(0).toLongLong());
        SearchAnswer answer;
        // Walking keys rather than the returned rows keeps the caller's order. One matching clip
        // that is no longer in memory voids the whole answer.
        for (qint64 key : keys) {
            if (!matching.contains(key))
                continue;
            const ClipItemPtr item = m_host.identityMap().value(key).lock();
            if (!item) {
                done(std::nullopt);
                return;
            }
            answer.items.append(item);
            answer.keys.append(key);
        }
        done(answer);
    };
    m_searcher.search(&m_context, m_storeFilePath, m_host.fileGeneration(), {statement}, std::move(answered));
    return true;
}

bool BackgroundReads::loadInBackground(const ClipItemPtr &item, std::function<void()> done)
{
    if (!item || !done)
        return false;
    // Only the released attributes that are still unloaded are wanted.
    const quint32 wanted = item->m_unloaded & ClipItem::ReleasedAttributes;
    // A long text is listed without its value, and a picture's bytes (megabytes) are let go after
    // each use: those are read there. A short clip's values cost little to read here.
    const bool picture = (wanted & ClipItem::ContentDataAttr) && item->category() == ContentCategory::image;
    if (!((wanted & ClipItem::PlainTextAttr) || picture) || !m_host.holds(*item) || item->m_storeKey == 0 ||
        item->m_isDeleted || !m_host.isLoaded() || m_host.isInMemory() || m_host.isReadOnly())
        return false;
    QStringList names;
    QList<quint32> attributes;
    // names and attributes are parallel lists in kStoredColumns order, which is how the callback
    // pairs each returned value with its attribute.
    for (const StoredColumn &column : kStoredColumns) {
        if (column.role == StoredColumn::Value && (wanted & column.attribute)) {
            names.append(QLatin1String(column.name));
            attributes.append(column.attribute);
        }
    }
    // A weak pointer lets the clip be freed while the worker reads; the callback then stores
    // nothing but still calls done.
    const std::weak_ptr<ClipItem> weak = item;
    m_reader.readColumns(&m_context, m_storeFilePath, item->m_storeKey, names,
                         [this, weak, attributes, done = std::move(done)](const QVariantList &values) {
                             const ClipItemPtr item = weak.lock();
                             // The read is discarded if the value count differs from the columns
                             // asked for, or if the clip was removed or is no longer this store's.
                             if (item && values.size() == attributes.size() && m_host.holds(*item) &&
                                 !item->m_isDeleted) {
                                 for (int i = 0; i < attributes.size(); ++i) {
                                     const quint32 attribute = attributes.at(i);
                                     // A value changed or read meanwhile is newer than this one.
                                     if (!(item->m_unloaded & attribute) || (item->m_changed & attribute))
                                         continue;
                                     ClipRow::assignStored(*item, attribute, values.at(i));
                                     item->m_unloaded &= ~attribute;
                                 }
                                 // With the values in place, the host may let the large ones go
                                 // again later.
                                 m_host.scheduleRelease(*item);
                             }
                             done();
                         });
    // true means a read was started and done will run; false means nothing was read and done will
    // not run.
    return true;
}
