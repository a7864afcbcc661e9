#pragma once

#include "store/ClipItem.h"
#include "store/ContentCategory.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

class QSqlError;
class QSqlQuery;
class WriteHandoff;

// The clips as the store's main connection reads them: the fetches, counts and key lookups, and
// the records made from their rows, kept in the store's identity map (a clip in memory wins over
// its row). Every read lays the changes waiting for the writer over the file and leaves out the
// rows the writer is removing (WriteHandoff::source and live); the statements for the searcher's
// connection are made here too. The clips, the map and the connection stay the store's, reached
// through Host.
//
// Main thread only (the static functions: any thread). Failure: a failed statement goes to
// Host::noteError (damage met is repaired later) and gives no clips, no count (none) or no keys;
// before the history is open, every read gives nothing.
class ClipQueries
{
public:
    class Host
    {
    public:
        virtual bool isLoaded() const = 0;
        // The clips changed or created and not yet saved, in change order.
        virtual QList<ClipItemPtr> &pendingClips() = 0;
        // The clips in memory by row key.
        virtual QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() = 0;
        virtual void noteError(const QSqlError &error) = 0;

    protected:
        Host() = default;
        ~Host() = default;
        Host(const Host &) = delete;
        Host &operator=(const Host &) = delete;
    };

    // See DataStore's types of the same names.
    struct LongTextHint {
        QList<qint64> keys;
        bool sameText = false;
    };
    struct SourceApp {
        QString bundleID;
        QString name;
        int count = 0;
    };

    // backing: what the records made here reach their store through.
    ClipQueries(Host &host, ClipItem::Backing &backing, const WriteHandoff &handoff, QString connectionName);

    // DataStore's operations of the same names: see there.
    bool hashExists(const QString &hash);
    int pinnedCount();
    int countForCategory(ContentCategory category);
    QList<ClipItemPtr> fetchItems(int limit, std::optional<ContentCategory> category, const QString &searchText,
                                  bool favoritesOnly, const QString &sourceAppBundleID);
    QList<ClipItemPtr> fetchHistory(int limit);
    QList<SourceApp> sourceApps();
    ClipItemPtr itemWithID(const QUuid &id);
    static QList<ClipItemPtr> arrangeListed(QList<ClipItemPtr> items, std::optional<ContentCategory> category,
                                            bool favoritesOnly, const QString &sourceAppBundleID);

    // The clip of that row; null when gone or being removed.
    ClipItemPtr itemWithKey(qint64 key);
    // The record of a listed row read on this connection.
    ClipItemPtr materialize(const QSqlQuery &row);
    // The same from a row read on another connection; null for a row removed since.
    ClipItemPtr materialize(const QVariantList &row);
    QList<ClipItemPtr> fetchRows(const QString &where, const QVariantList &values, int limit);
    // `indexed`: the where is one an index answers (an old history's every row is not read for it).
    std::optional<int> count(const QString &where, const QVariantList &values, bool indexed = false);
    // smallColumnsOnly: a scan of the table, for a query that would otherwise walk the history
    // index for no more than small columns.
    std::optional<QList<qint64>> keysWhere(const QString &where, const QVariantList &values, const QString &tail = {},
                                           bool smallColumnsOnly = false);
    // The bytes of the large values of those rows, read from the rows' headers; 0 on failure.
    qint64 removedBytes(const QString &where, const QVariantList &values);

    // The conditions of fetchItems; the search's only for a non-empty searchText. laidOver: rows
    // are read with the changes waiting for the writer laid over them.
    static QString listWhere(std::optional<ContentCategory> category, const QString &searchText, bool favoritesOnly,
                             const QString &sourceAppBundleID, QVariantList *values, bool laidOver = false);
    // What fetchItems would list, for a connection that reads the file alone.
    QString searchStatement(int limit, std::optional<ContentCategory> category, const QString &searchText,
                            bool favoritesOnly, const QString &sourceAppBundleID,
                            const std::optional<LongTextHint> &longTexts, QVariantList *values) const;
    // The clips whose changes wait for the writer (not seen by a worker) with a long text in the
    // file: their keys; textMatchStatement tells which of those texts hold the search.
    QList<qint64> waitingLongTexts();
    static QString textMatchStatement(const QList<qint64> &keys, const QString &searchText, QVariantList *values);
    // A worker's answer made whole here: the clips whose changes wait for the writer judged from
    // memory, their long texts by `textMatches`.
    QList<ClipItemPtr> withWaitingChanges(QList<ClipItemPtr> found, const QList<qint64> &textMatches, int limit,
                                          std::optional<ContentCategory> category, const QString &searchText,
                                          bool favoritesOnly, const QString &sourceAppBundleID);

private:
    Host &m_host;
    ClipItem::Backing &m_backing;
    const WriteHandoff &m_handoff;
    const QString m_connectionName;
};
