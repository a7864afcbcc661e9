// What the store hands to its writer and what waits for it: new clips, appends, updates and
// removals on the writer's connection, the changes laid over the file meanwhile, clips waiting
// for room, and another program's lock on the file waited out.
#include "store/WriteHandoff.h"

#include "store/ClipRow.h"
#include "store/ContentHash.h"
#include "store/DataStoreSchema.h"
#include "store/SearchFold.h"

#include "platform/Clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <climits>
#include <utility>

using namespace storeschema;

namespace
{

// What new clips may hold in memory while the history cannot store them: small ones wait,
// a larger one, or one beyond the total, is dropped.
constexpr qint64 kWaitingClipBytes = 1024 * 1024;
constexpr qint64 kWaitingTotalBytes = 16 * 1024 * 1024;
const QString kSavingTable = QStringLiteral("temp.ClipItemSaving");

} // namespace

WriteHandoff::WriteHandoff(Host &host, platform::Clock &clock, QString connectionName, QString storeFilePath,
                           int storedStartLength)
    : m_host(host), m_clock(clock), m_connectionName(std::move(connectionName)),
      m_storeFilePath(std::move(storeFilePath)), m_storedStartLength(storedStartLength)
{
}

WriteHandoff::~WriteHandoff() = default;

void WriteHandoff::startWriter(std::unique_ptr<StoreWriter> writer)
{
    m_writer = std::move(writer);
}

void WriteHandoff::stopWriter()
{
    m_writer.reset();
}

QVariantList WriteHandoff::purgeInWriter()
{
    QVariantList ids;
    for (const ClipItemPtr &item : std::as_const(m_inWriter)) {
        if (item->m_storeKey == 0 && !item->m_isPinned && !m_purgedInWriter.contains(item.get())) {
            m_purgedInWriter.insert(item.get());
            ids.append(ClipRow::storedValue(*item, ClipItem::IdAttr));
        }
    }
    return ids;
}

void WriteHandoff::saveInBackground(const ClipItemPtr &item, std::function<void()> done,
                                 const std::optional<QString> &foldedText)
{
    const int index = m_host.pendingClips().indexOf(item);
    if (!m_writer || !m_host.isLoaded() || m_host.isReadOnly() || item->m_storeKey != 0 || item->m_isDeleted || index < 0) {
        m_host.save();
        m_host.perform(std::move(done));
        return;
    }
    // Out of the pending list while the writer has it; m_isPending stays set, so changes made
    // meanwhile only mark their attributes and are saved once the row exists.
    m_host.pendingClips().removeAt(index);
    QStringList columns;
    QVariantList values;
    ClipRow::values(*item, m_storedStartLength, &columns, &values, foldedText);
    insertOnWriter(item, std::move(columns), std::move(values), std::move(done),
                   [this, item, foldedText](std::function<void()> again) {
                       saveInBackground(item, std::move(again), foldedText);
                   });
}

void WriteHandoff::insertOnWriter(const ClipItemPtr &item, QStringList columns, QVariantList values,
                                  std::function<void()> done, std::function<void(std::function<void()>)> handAgain)
{
    const quint32 written = item->m_changed;
    m_inWriter.append(item);
    m_writer->insert(std::move(columns), std::move(values),
                     [this, item, written, done = std::move(done),
                      handAgain = std::move(handAgain)](const StoreWriter::Result &result) mutable {
                         m_inWriter.removeOne(item);
                         if (result.sqliteCode == SqliteBusy && !m_finishing && !item->m_isDeleted &&
                             !m_purgedInWriter.contains(item.get())) {
                             // Another program held the lock past the writer's wait: the writer tries
                             // again, and the row never goes through the main connection.
                             noteLockHeld(result.error);
                             m_host.pendingClips().append(item);
                             handAgain(std::move(done));
                             return;
                         }
                         backgroundWriteEnded(item, written, result);
                         done();
                         writerMayBeIdle();
                     });
}

void WriteHandoff::saveInBackground(const ClipItemPtr &item, std::function<void()> done, const TextForms &text)
{
    if (!m_writer || !m_host.isLoaded() || m_host.isReadOnly() || item->m_storeKey != 0 || item->m_isDeleted || !m_host.pendingClips().contains(item)) {
        saveInBackground(item, std::move(done));
        return;
    }
    m_host.pendingClips().removeOne(item);
    QStringList columns;
    QVariantList values;
    ClipRow::values(*item, m_storedStartLength, &columns, &values, QString()); // the search form comes with the text
    // The writer binds UTF-8 bytes of a text column as text: SQLite then keeps them as they are.
    const auto replace = [&](const char *column, const QByteArray &bytes) {
        const qsizetype at = columns.indexOf(QLatin1String(column));
        if (at >= 0 && !bytes.isNull())
            values[at] = bytes;
    };
    if (item->m_plainText) {
        replace("plainText", text.utf8);
        replace("plainTextFolded", text.foldedUtf8);
    }
    insertOnWriter(item, std::move(columns), std::move(values), std::move(done),
                   [this, item, text](std::function<void()> again) { saveInBackground(item, std::move(again), text); });
}

void WriteHandoff::appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done,
                                       HtmlJoin joinHtml)
{
    constexpr quint32 appendTouches = ClipItem::PlainTextAttr | ClipItem::ContentDataAttr |
                                      ClipItem::ContentHashAttr | ClipItem::LastUsedAtAttr |
                                      ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr;
    // A clip with unsaved changes is appended to as before: its save writes them all at once.
    if (!m_writer || !m_host.isLoaded() || m_host.isReadOnly() || item->m_storeKey == 0 || item->m_isDeleted || item->m_isPending ||
        (item->m_changed & appendTouches)) {
        m_host.appendText(item, text, joinHtml);
        m_host.perform(std::move(done));
        return;
    }
    // The clip's text is read, joined, hashed, folded and written on the writer's thread: the
    // stored text may be long, and this thread never holds it whole.
    struct Appended {
        QString hash;
        std::optional<QString> text;    // the joined text when lists read it whole
        std::optional<QString> preview; // its start when it is longer
    };
    auto appended = std::make_shared<Appended>();
    const qint64 key = item->m_storeKey;
    const QVariant usedAt = storedDate(m_clock.now());
    auto work = [appended, key, text, usedAt, joinHtml, startLength = m_storedStartLength](QSqlDatabase &db,
                                                                                  QSqlError *error) {
        QSqlQuery read(db);
        if (!read.prepare(QStringLiteral("SELECT plainText, richHtmlData FROM ClipItem WHERE pk = ?")) ||
            (read.addBindValue(key), !read.exec()) || !read.next()) {
            *error = read.lastError();
            return false;
        }
        const QString joined = read.value(0).toString() + QLatin1Char('\n') + text;
        const std::optional<QByteArray> storedHtml = bytesFromStored(read.value(1));
        read.finish();
        const std::optional<QByteArray> html = storedHtml && joinHtml ? joinHtml(*storedHtml) : std::nullopt;
        const QByteArray bytes = joined.toUtf8();
        appended->hash = contentHash(bytes);
        const QVariant preview = previewValue(joined);
        if (preview.isNull())
            appended->text = joined;
        else
            appended->preview = preview.toString();
        QSqlQuery write(db);
        // The texts go as UTF-8, which the file keeps as it is.
        if (!write.prepare(QStringLiteral("UPDATE ClipItem SET plainText = CAST(? AS TEXT), plainTextPreview = ?, "
                                          "plainTextStart = ?, plainTextFolded = CAST(? AS TEXT), contentData = ?, "
                                          "contentHash = ?, lastUsedAt = ?, richTextData = NULL, richHtmlData = ? "
                                          "WHERE pk = ?"))) {
            *error = write.lastError();
            return false;
        }
        for (const QVariant &value : {QVariant(bytes), preview, startValue(joined, startLength),
                                      QVariant(SearchFold::foldUtf8(joined)), QVariant(bytes), QVariant(appended->hash),
                                      usedAt, storedBytes(html), QVariant(key)})
            write.addBindValue(value);
        if (!write.exec()) {
            *error = write.lastError();
            return false;
        }
        return true;
    };
    transactHeld(item, std::move(work), [this, item, text, appended, usedAt,
                                         done = std::move(done)](const StoreWriter::Result &result) {
        if (result.key == 0) {
            if (result.sqliteCode == SqliteBusy)
                noteLockHeld(result.error); // the append waits in the overlay with the other changes
            else
                qCWarning(lcDataStore, "Background append failed (%s); appending on the main connection",
                          qUtf8Printable(result.error));
            m_host.appendText(item, text, {});
        } else if (!item->m_isDeleted) {
            // The joined values stay in the file; lists read the start of a long one. A value
            // changed meanwhile is kept: it is saved over the append just below.
            if (!(item->m_changed & ClipItem::ContentHashAttr))
                item->m_contentHash = appended->hash;
            if (!(item->m_changed & ClipItem::LastUsedAtAttr))
                item->m_lastUsedAt = dateFromStored(usedAt);
            if (!(item->m_changed & ClipItem::PlainTextAttr)) {
                item->m_plainText = appended->text;
                item->m_plainTextPreview = appended->preview;
                if (!appended->text)
                    item->m_unloaded |= ClipItem::PlainTextAttr;
                else
                    item->m_unloaded &= ~ClipItem::PlainTextAttr;
            }
            for (const quint32 attribute :
                 {ClipItem::ContentDataAttr, ClipItem::RichTextDataAttr, ClipItem::RichHtmlDataAttr}) {
                if (item->m_changed & attribute)
                    continue;
                if (attribute == ClipItem::ContentDataAttr)
                    item->m_contentData.reset();
                else if (attribute == ClipItem::RichTextDataAttr)
                    item->m_richTextData.reset();
                else
                    item->m_richHtmlData.reset();
                item->m_unloaded |= attribute;
            }
            m_host.requestCheckpoint();
        }
        if (item->m_changed)
            noteChangedAgain(item);
        done();
        writerMayBeIdle();
    });
}

void WriteHandoff::writerMayBeIdle()
{
    if (isWriterBusy())
        return;
    if (m_saveDeferred) {
        m_host.save(); // before the next capture, which waits for this signal
        if (isWriterBusy())
            return; // the file's lock is still held elsewhere: the changes wait on
        clearDeferred();
    }
    m_host.writerWentIdle();
}

void WriteHandoff::waitForLock()
{
    if (m_waitingForLock)
        return;
    m_waitingForLock = true;
    m_writer->transact(
        [](QSqlDatabase &db, QSqlError *error) {
            // Any write takes the lock, waiting for it with the writer's busy timeout; this one
            // changes nothing.
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("DELETE FROM ClipItem WHERE 0")))
                return true;
            *error = query.lastError();
            return false;
        },
        [this](const StoreWriter::Result &result) {
            m_waitingForLock = false;
            if (result.sqliteCode == SqliteBusy && !m_finishing) {
                noteLockHeld(result.error);
                waitForLock();
                return;
            }
            m_host.noteDamage(result.sqliteCode, result.error);
            writerMayBeIdle(); // the changes that waited are written now
        });
}

void WriteHandoff::noteLockHeld(const QString &detail)
{
    if (std::exchange(m_lockNamed, true))
        return; // named once however often the writer tries
    qCCritical(lcDataStore,
               "History file %s is locked by another program (%s); changes wait in memory and are written "
               "once it lets go",
               qUtf8Printable(m_storeFilePath), qUtf8Printable(detail));
}

void WriteHandoff::noteLockGone()
{
    if (std::exchange(m_lockNamed, false))
        qCWarning(lcDataStore, "History file %s is no longer locked; the changes that waited are written",
                  qUtf8Printable(m_storeFilePath));
}

void WriteHandoff::setBusyTimeout(int milliseconds)
{
    QSqlQuery(QSqlDatabase::database(m_connectionName, false))
        .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(std::max(0, milliseconds)));
}

bool WriteHandoff::finishWrites(QDeadlineTimer deadline)
{
    m_finishing = true;
    const auto remaining = [&deadline] { return int(std::clamp<qint64>(deadline.remainingTime(), 0, INT_MAX)); };
    while (m_writer && m_writer->workInHand() > 0 && isWriterBusy() && !deadline.hasExpired()) {
        if (!m_writer->drain(deadline))
            break;
        // Their ends run here: no event loop turns at the end of the process.
        setBusyTimeout(remaining());
        QCoreApplication::sendPostedEvents(m_writer.get(), QEvent::MetaCall);
    }
    bool complete = !isWriterBusy();
    if (!complete)
        qCCritical(lcDataStore, "The history's writer did not finish within %lld ms at quit: %lld new clips and "
                                "the changes waiting behind them are not stored",
                   static_cast<long long>(quitBound.count()), static_cast<long long>(m_inWriter.size()));
    else if (m_host.isLoaded() && !m_host.isReadOnly() && !m_host.isInMemory())
        setBusyTimeout(remaining()); // the main connection may wait for another program's lock now
    if (complete) {
        complete = m_host.save();
        clearDeferred();
    }
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips())) {
        if (waitsInMemory(item))
            qCCritical(lcDataStore, "A new clip of %lld bytes (%s, from %s) that waited in memory is not stored at quit",
                       static_cast<long long>(ClipRow::heldBytes(*item)),
                       qUtf8Printable(item->m_contentType.value_or(QStringLiteral("text"))),
                       qUtf8Printable(item->m_sourceAppBundleID.value_or(QStringLiteral("a program not named"))));
    }
    m_host.finishMedia(remaining());
    return complete && m_host.pendingClips().isEmpty();
}

void WriteHandoff::transactHeld(const ClipItemPtr &item, StoreWriter::Work work,
                             std::function<void(const StoreWriter::Result &)> then)
{
    item->m_isPending = true; // held back from saves until the writer is done
    m_inWriter.append(item);
    m_writer->transact(std::move(work), [this, item, then = std::move(then)](const StoreWriter::Result &result) {
        m_inWriter.removeOne(item);
        item->m_isPending = false;
        m_host.noteDamage(result.sqliteCode, result.error);
        then(result);
    });
}

void WriteHandoff::noteChangedAgain(const ClipItemPtr &item)
{
    item->m_isPending = true;
    m_host.pendingClips().append(item);
    m_host.save();
}

void WriteHandoff::backgroundWriteEnded(const ClipItemPtr &item, quint32 written, const StoreWriter::Result &result)
{
    m_host.noteDamage(result.sqliteCode, result.error);
    if (m_purgedInWriter.remove(item.get())) {
        // The purge queued the removal of its row right behind this write.
        if (result.key != 0) {
            m_removing.insert(result.key);
            m_removedAfterWrite.append(result.key);
        }
        item->m_isPending = false;
        m_host.dropNewItem(item, QStringLiteral("the history was purged while it was being stored"), result.key != 0);
        return;
    }
    if (result.key == 0) {
        if (result.sqliteCode == SqliteFull) {
            m_host.pendingClips().append(item); // still marked pending: it waits with the others
            waitForRoom(item, result.error);
            return;
        }
        // Any other failure: the main connection tries, and keeps the clip pending if it fails too.
        qCWarning(lcDataStore, "Background write failed (%s); saving on the main connection",
                  qUtf8Printable(result.error));
        m_host.pendingClips().append(item);
        m_host.save();
        return;
    }
    noteLockGone();
    item->m_storeKey = result.key;
    m_host.identityMap().insert(result.key, item->weak_from_this());
    item->m_changed &= ~written;
    item->m_isPending = false;
    if (item->m_changed)
        noteChangedAgain(item); // changed while it was written
    m_host.scheduleRelease(*item);
    m_host.requestCheckpoint();
}

void WriteHandoff::boundWaitingClips()
{
    const QString why = m_host.isLoaded() ? QStringLiteral("the disk is full") : QStringLiteral("the history is not open");
    qint64 total = 0;
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips())) {
        if (item->m_storeKey != 0 || item->m_isDeleted)
            continue;
        const qint64 size = ClipRow::heldBytes(*item);
        if (size > kWaitingClipBytes)
            m_host.dropNewItem(item, why + QStringLiteral(", and a clip this large does not wait in memory"), false);
        else if (total + size > kWaitingTotalBytes)
            m_host.dropNewItem(item, why + QStringLiteral(", and the clips waiting in memory fill the room they have"),
                               false);
        else
            total += size;
    }
    m_host.forgetDeletedPending();
}

void WriteHandoff::waitForRoom(const ClipItemPtr &item, const QString &detail)
{
    if (!std::exchange(m_roomNamed, true))
        qCCritical(lcDataStore,
                   "The disk of history file %s is full (%s); new clips and changes wait in memory (new clips "
                   "%lld MB at most) and are written once there is room",
                   qUtf8Printable(m_storeFilePath), qUtf8Printable(detail),
                   static_cast<long long>(kWaitingTotalBytes / (1024 * 1024)));
    if (!item->m_isDeleted && !m_waitingForRoom.contains(item))
        m_waitingForRoom.append(item);
    boundWaitingClips();
    m_waitingForRoom.removeIf([](const ClipItemPtr &waiting) { return waiting->m_isDeleted; });
    m_host.retryLater(true); // written then even when nothing else is saved meanwhile
}

bool WriteHandoff::waitsInMemory(const ClipItemPtr &item) const
{
    if (!item || item->m_isDeleted || !item->m_isPending || !m_host.holds(*item))
        return false;
    return !m_host.isLoaded() || m_waitingForRoom.contains(item);
}

void WriteHandoff::noteRoomAgain()
{
    m_waitingForRoom.removeIf([this](const ClipItemPtr &item) {
        if (item->m_isDeleted || !m_host.holds(*item))
            return true;
        if (item->m_isPending)
            return false; // waits on
        ++m_roomWritten;
        return true;
    });
    if (!m_waitingForRoom.isEmpty() || !m_host.isLoaded())
        return;
    m_host.retryLater(false);
    if (std::exchange(m_roomNamed, false) && m_roomWritten > 0)
        qCWarning(lcDataStore, "History file %s has room again; the %lld clips that waited in memory are written",
                  qUtf8Printable(m_storeFilePath), static_cast<long long>(m_roomWritten));
    m_roomWritten = 0;
}

// The changes wait in memory for the writer; a temporary table of this connection (no lock
// on the history file) shows them to queries meanwhile.
void WriteHandoff::deferSave()
{
    m_saveDeferred = true;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery query(db);
    if (!m_overlay) {
        QStringList names;
        for (const StoredColumn &column : kStoredColumns)
            names.append(QLatin1String(column.name));
        // Temporary tables in memory, never in a file of their own.
        if (!query.exec(QStringLiteral("PRAGMA temp_store = MEMORY")) ||
            !query.exec(QStringLiteral("CREATE TEMP TABLE IF NOT EXISTS ClipItemSaving "
                                       "(pk INTEGER PRIMARY KEY, changed INTEGER NOT NULL, %1)")
                            .arg(names.join(QStringLiteral(", ")))) ||
            !query.exec(QStringLiteral("DELETE FROM %1").arg(kSavingTable))) {
            qCWarning(lcDataStore, "Changes waiting for the writer cannot be shown meanwhile: %s",
                      qUtf8Printable(query.lastError().text()));
            return;
        }
        m_overlay = true;
    }
    for (const ClipItemPtr &item : std::as_const(m_host.pendingClips()) + std::as_const(m_inWriter)) {
        if (item->m_isDeleted || item->m_changed == 0 || (item->m_storeKey == 0 && !m_host.pendingClips().contains(item)))
            continue;
        qint64 key = item->m_storeKey;
        if (key == 0) {
            // A new clip is listed under a key of its own until it has its row.
            key = m_unsavedKeys.value(item.get());
            if (key == 0 || m_host.identityMap().value(key).lock() != item) {
                key = -1;
                for (qint64 taken : std::as_const(m_unsavedKeys))
                    key = std::min(key, taken - 1);
                m_unsavedKeys.insert(item.get(), key);
                m_host.identityMap().insert(key, item);
            }
        }
        QStringList columns{QStringLiteral("pk"), QStringLiteral("changed")};
        QVariantList values{key, item->m_storeKey == 0 ? ~0u : item->m_changed};
        ClipRow::values(*item, m_storedStartLength, &columns, &values);
        QStringList marks;
        marks.fill(QStringLiteral("?"), columns.size());
        query.prepare(QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
                          .arg(kSavingTable, columns.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
        for (const QVariant &value : std::as_const(values))
            query.addBindValue(value);
        if (!query.exec())
            qCWarning(lcDataStore, "A change waiting for the writer cannot be shown meanwhile: %s",
                      qUtf8Printable(query.lastError().text()));
    }
}

void WriteHandoff::clearDeferred()
{
    m_saveDeferred = false;
    for (qint64 key : std::as_const(m_unsavedKeys))
        m_host.identityMap().remove(key);
    m_unsavedKeys.clear();
    if (!std::exchange(m_overlay, false))
        return;
    QSqlQuery(QSqlDatabase::database(m_connectionName, false)).exec(QStringLiteral("DELETE FROM %1").arg(kSavingTable));
}

QString WriteHandoff::source(bool smallColumnsOnly, bool folded) const
{
    // Counts and the trim read only small columns, which lead every row: the table holds a few
    // hundred rows at most, so scanning it costs well under a millisecond.
    if (!m_overlay)
        return smallColumnsOnly ? QStringLiteral("ClipItem NOT INDEXED") : QStringLiteral("ClipItem");
    // Only what queries read: a subquery that SQLite works out whole (a trim's OFFSET) would
    // otherwise read every long value of the history.
    QStringList plain;
    QStringList laid;
    for (const StoredColumn &column : kStoredColumns) {
        if ((column.lazy && !column.listed) || column.role == StoredColumn::Start ||
            (column.role == StoredColumn::Folded && (smallColumnsOnly || !folded)))
            continue;
        const QString name = QLatin1String(column.name);
        plain.append(listedValue(column) + QStringLiteral(" AS ") + name);
        laid.append(QStringLiteral("CASE WHEN s.changed & %1 THEN %2 ELSE %3 END AS %4")
                        .arg(QString::number(column.attribute), listedValue(column, QStringLiteral("s.")),
                             listedValue(column, QStringLiteral("m.")), name));
    }
    return QStringLiteral("(SELECT pk, %1 FROM main.ClipItem WHERE pk NOT IN (SELECT pk FROM %3) "
                          "UNION ALL SELECT s.pk, %2 FROM %3 AS s LEFT JOIN main.ClipItem AS m ON m.pk = s.pk) AS ClipItem")
        .arg(plain.join(QStringLiteral(", ")), laid.join(QStringLiteral(", ")), kSavingTable);
}

void WriteHandoff::removeInWriter(const QList<qint64> &keys, const QVariantList &ids)
{
    QStringList parts;
    QVariantList values;
    for (const auto &[column, list] : {std::pair{QStringLiteral("pk"), QVariantList(keys.cbegin(), keys.cend())},
                                       std::pair{QStringLiteral("id"), ids}}) {
        if (list.isEmpty())
            continue;
        QStringList marks;
        marks.fill(QStringLiteral("?"), list.size());
        parts.append(QStringLiteral("%1 IN (%2)").arg(column, marks.join(QLatin1Char(','))));
        values += list;
    }
    if (parts.isEmpty())
        return;
    const QString where = parts.join(QStringLiteral(" OR "));
    for (qint64 key : keys)
        m_removing.insert(key);
    m_host.forgetRemoved(keys);
    m_host.save();
    queueRemoval(keys, where, values);
}

void WriteHandoff::queueRemoval(const QList<qint64> &keys, const QString &where, const QVariantList &values)
{
    auto media = std::make_shared<MediaJanitor::Files>();
    m_writer->transact(
        [where, values, media](QSqlDatabase &db, QSqlError *error) {
            QSqlQuery query(db);
            if (MediaJanitor::removeRowsTakingFiles(query, where, values, media.get()))
                return true;
            *error = query.lastError();
            return false;
        },
        [this, keys, where, values, media](const StoreWriter::Result &result) {
            if (result.sqliteCode == SqliteBusy && !m_finishing) {
                // Another program held the lock past the writer's wait; the rows stay hidden meanwhile.
                noteLockHeld(result.error);
                queueRemoval(keys, where, values);
                return;
            }
            m_host.noteDamage(result.sqliteCode, result.error);
            QString error = result.error;
            if (result.key == 0 && !m_host.removeRows(where, values, &error))
                qCCritical(lcDataStore, "CoreData save error: %s", qUtf8Printable(error));
            else if (result.key != 0)
                m_host.removeMedia(std::move(*media));
            // Removed, or left in the file after a logged failure; so are the rows written
            // after a purge had already taken their clips.
            for (qint64 key : keys + std::exchange(m_removedAfterWrite, {}))
                m_removing.remove(key);
            writerMayBeIdle();
        });
}

QString WriteHandoff::live(const QString &where, QVariantList *values) const
{
    if (m_removing.isEmpty())
        return where;
    QStringList marks;
    marks.fill(QStringLiteral("?"), m_removing.size());
    for (qint64 key : m_removing)
        values->append(key);
    return QStringLiteral("(%1) AND pk NOT IN (%2)").arg(where, marks.join(QLatin1Char(',')));
}

void WriteHandoff::saveChangesInBackground(const QList<ClipItemPtr> &items)
{
    if (!m_writer || !m_host.isLoaded() || m_host.isReadOnly()) {
        m_host.save();
        return;
    }
    struct Handed {
        ClipItemPtr item;
        QHash<quint32, QVariant> written; // by attribute, to tell a change made meanwhile
    };
    QList<Handed> handed;
    QList<std::pair<QString, QVariantList>> statements;
    for (const ClipItemPtr &item : items) {
        if (!item || !m_host.holds(*item) || item->m_storeKey == 0 || item->m_isDeleted || item->m_changed == 0 ||
            (item->m_changed & ClipItem::LazyAttributes) || !m_host.pendingClips().contains(item))
            continue;
        // A row that is small for sure (no long text, no picture) costs little to write here.
        // SQLite writes a whole row again for any change: a long value counts, loaded or not (a
        // clip read whole for a paste).
        constexpr qsizetype smallRowBytes = 64 * 1024;
        const auto loaded = [](const std::optional<QByteArray> &value) { return value ? value->size() : 0; };
        const qsizetype loadedBytes = (item->m_plainText ? item->m_plainText->size() : 0) +
                                      loaded(item->m_contentData) + loaded(item->m_richTextData) +
                                      loaded(item->m_richHtmlData);
        if (!(item->m_unloaded & ClipItem::PlainTextAttr) && item->category() != ContentCategory::image &&
            loadedBytes < smallRowBytes)
            continue;
        QStringList columns;
        QVariantList values;
        ClipRow::values(*item, m_storedStartLength, &columns, &values);
        Handed entry{item, {}};
        for (quint32 bit = 1; bit != 0 && bit <= item->m_changed; bit <<= 1) {
            if (item->m_changed & bit)
                entry.written.insert(bit, ClipRow::storedValue(*item, bit));
        }
        values.append(item->m_storeKey);
        statements.append(
            {QStringLiteral("UPDATE ClipItem SET %1 = ? WHERE pk = ?").arg(columns.join(QStringLiteral(" = ?, "))),
             values});
        // Out of the pending list while the writer has it; m_isPending stays set, so a change
        // made meanwhile only marks its attribute.
        m_host.pendingClips().removeOne(item);
        m_inWriter.append(item);
        handed.append(std::move(entry));
    }
    if (handed.isEmpty()) {
        m_host.save();
        return;
    }
    deferSave(); // queries read the changes laid over the file until the writer is done
    m_host.save();      // what else is pending follows the writer
    m_writer->transact(
        [statements](QSqlDatabase &db, QSqlError *error) {
            for (const auto &[sql, values] : statements) {
                QSqlQuery query(db);
                if (!execBound(query, sql, values)) {
                    *error = query.lastError();
                    return false;
                }
            }
            return true;
        },
        [this, handed](const StoreWriter::Result &result) {
            m_host.noteDamage(result.sqliteCode, result.error);
            QList<ClipItemPtr> again;
            for (const Handed &entry : handed) {
                const ClipItemPtr &item = entry.item;
                m_inWriter.removeOne(item);
                item->m_isPending = false;
                if (item->m_isDeleted || !m_host.holds(*item))
                    continue;
                if (result.key == 0) {
                    noteChangedAgain(item); // logged below; the main connection tries
                    continue;
                }
                for (auto it = entry.written.cbegin(); it != entry.written.cend(); ++it) {
                    if (ClipRow::storedValue(*item, it.key()) == it.value())
                        item->m_changed &= ~it.key();
                }
                if (item->m_changed) {
                    item->m_isPending = true;
                    m_host.pendingClips().append(item);
                    again.append(item);
                }
            }
            if (result.key == 0)
                qCWarning(lcDataStore, "Background save of changed clips failed (%s); saving on the main connection",
                          qUtf8Printable(result.error));
            else
                m_host.requestCheckpoint();
            if (!again.isEmpty())
                saveChangesInBackground(again); // changed again while they were written
            writerMayBeIdle();
        });
}

void WriteHandoff::updateTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done)
{
    if (!done)
        done = [] {};
    if (!item)
        return;
    constexpr quint32 touches = ClipItem::PlainTextAttr | ClipItem::ContentDataAttr | ClipItem::ContentHashAttr |
                                ClipItem::LastUsedAtAttr | ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr |
                                ClipItem::LinkTitleAttr | ClipItem::LinkDomainAttr | ClipItem::LinkImagePathAttr;
    // A clip with unsaved changes is updated as before: its save writes them all at once.
    const bool shortText = !(item->m_unloaded & ClipItem::PlainTextAttr) && text.size() <= ClipItem::previewLength;
    if (shortText || !m_writer || !m_host.isLoaded() || m_host.isReadOnly() || !m_host.holds(*item) || item->m_storeKey == 0 ||
        item->m_isDeleted || item->m_isPending || (item->m_changed & touches)) {
        m_host.updateText(item, text);
        m_host.perform(std::move(done));
        return;
    }
    struct Updated {
        QString hash;
        QString preview;
    };
    auto updated = std::make_shared<Updated>();
    const qint64 key = item->m_storeKey;
    const QDateTime usedAt = m_clock.now();
    auto work = [updated, key, text, usedAt, startLength = m_storedStartLength](QSqlDatabase &db, QSqlError *error) {
        // The row's values as a save of the changed clip would write them, made here.
        ClipItem row;
        row.m_storeKey = key;
        const QByteArray bytes = text.toUtf8();
        updated->hash = contentHash(bytes);
        row.setPlainText(text);
        row.setContentData(bytes);
        row.setContentHash(updated->hash);
        row.m_richTextData = QByteArray(); // so that clearing them counts as a change
        row.m_richHtmlData = QByteArray();
        row.m_linkTitle = row.m_linkDomain = row.m_linkImagePath = QString();
        row.setRichTextData(std::nullopt);
        row.setRichHtmlData(std::nullopt);
        row.setLinkTitle(std::nullopt);
        row.setLinkDomain(std::nullopt);
        row.setLinkImagePath(std::nullopt);
        row.setLastUsedAt(usedAt);
        updated->preview = row.plainTextPreview().value_or(QString());
        QStringList columns;
        QVariantList values;
        ClipRow::values(row, startLength, &columns, &values);
        values.append(key);
        QSqlQuery query(db);
        if (!execBound(query,
                       QStringLiteral("UPDATE ClipItem SET %1 = ? WHERE pk = ?").arg(columns.join(QStringLiteral(" = ?, "))),
                       values)) {
            *error = query.lastError();
            return false;
        }
        return true;
    };
    transactHeld(item, std::move(work), [this, item, text, updated, usedAt,
                                         done = std::move(done)](const StoreWriter::Result &result) {
        if (result.key == 0) {
            qCWarning(lcDataStore, "Background text update failed (%s); updating on the main connection",
                      qUtf8Printable(result.error));
            m_host.updateText(item, text);
        } else if (!item->m_isDeleted) {
            // The values are in the file; a value changed meanwhile is kept and saved over them.
            const quint32 changed = item->m_changed;
            if (!(changed & ClipItem::ContentHashAttr))
                item->m_contentHash = updated->hash;
            if (!(changed & ClipItem::LastUsedAtAttr))
                item->m_lastUsedAt = usedAt;
            if (!(changed & ClipItem::PlainTextAttr)) {
                if (text.size() > ClipItem::previewLength) {
                    item->m_plainText.reset();
                    item->m_plainTextPreview = updated->preview;
                    item->m_unloaded |= ClipItem::PlainTextAttr;
                } else {
                    item->m_plainText = text;
                    item->m_plainTextPreview.reset();
                    item->m_unloaded &= ~ClipItem::PlainTextAttr;
                }
            }
            for (auto [attribute, value] : {std::pair{ClipItem::ContentDataAttr, &item->m_contentData},
                                            std::pair{ClipItem::RichTextDataAttr, &item->m_richTextData},
                                            std::pair{ClipItem::RichHtmlDataAttr, &item->m_richHtmlData}}) {
                if (changed & attribute)
                    continue;
                value->reset();
                if (attribute == ClipItem::ContentDataAttr)
                    item->m_unloaded |= attribute;
                else
                    item->m_unloaded &= ~attribute; // known to be none
            }
            for (auto [attribute, value] : {std::pair{ClipItem::LinkTitleAttr, &item->m_linkTitle},
                                            std::pair{ClipItem::LinkDomainAttr, &item->m_linkDomain},
                                            std::pair{ClipItem::LinkImagePathAttr, &item->m_linkImagePath}}) {
                if (!(changed & attribute))
                    value->reset();
            }
            m_host.requestCheckpoint();
        }
        if (item->m_changed)
            noteChangedAgain(item);
        m_host.noteClipsChanged();
        done();
        writerMayBeIdle();
    });
}
