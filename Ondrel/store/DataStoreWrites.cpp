// The writer's side of the store: long rows and appends written on the writer's connection,
// what comes back from it, and waiting out another program's lock on the file.
#include "store/DataStore.h"

#include "store/ContentHash.h"
#include "store/DataStoreSchema.h"
#include "store/StoreCheckpointer.h"
#include "store/StoreWriter.h"

#include "platform/Clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <utility>

using namespace storeschema;

void DataStore::saveInBackground(const ClipItemPtr &item, std::function<void()> done,
                                 const std::optional<QString> &foldedText)
{
    const int index = m_pending.indexOf(item);
    if (!m_writer || !m_loaded || m_readOnly || item->m_storeKey != 0 || item->m_isDeleted || index < 0) {
        save();
        perform(std::move(done));
        return;
    }
    // Out of the pending list while the writer has it; m_isPending stays set, so changes made
    // meanwhile only mark their attributes and are saved once the row exists.
    m_pending.removeAt(index);
    QStringList columns;
    QVariantList values;
    rowValues(*item, &columns, &values, foldedText);
    const quint32 written = item->m_changed;
    m_inWriter.append(item);
    m_writer->insert(std::move(columns), std::move(values),
                     [this, item, written, done = std::move(done), foldedText](const StoreWriter::Result &result) mutable {
                         m_inWriter.removeOne(item);
                         if (result.sqliteCode == SqliteBusy && !m_finishing && !item->m_isDeleted &&
                             !m_purgedInWriter.contains(item.get())) {
                             // Another program held the lock past the writer's wait: it tries again.
                             noteLockHeld(result.error);
                             m_pending.append(item);
                             saveInBackground(item, std::move(done), foldedText);
                             return;
                         }
                         backgroundWriteEnded(item, written, result);
                         done();
                         writerMayBeIdle();
                     });
}

void DataStore::saveInBackground(const ClipItemPtr &item, std::function<void()> done, const TextForms &text)
{
    if (!m_writer || !m_loaded || m_readOnly || item->m_storeKey != 0 || item->m_isDeleted || !m_pending.contains(item)) {
        saveInBackground(item, std::move(done));
        return;
    }
    m_pending.removeOne(item);
    QStringList columns;
    QVariantList values;
    rowValues(*item, &columns, &values, QString()); // the search form comes with the text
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
    const quint32 written = item->m_changed;
    m_inWriter.append(item);
    m_writer->insert(std::move(columns), std::move(values),
                     [this, item, written, done = std::move(done), text](const StoreWriter::Result &result) mutable {
                         m_inWriter.removeOne(item);
                         if (result.sqliteCode == SqliteBusy && !m_finishing && !item->m_isDeleted &&
                             !m_purgedInWriter.contains(item.get())) {
                             // As above: the writer tries again, and the text never goes through the
                             // main connection.
                             noteLockHeld(result.error);
                             m_pending.append(item);
                             saveInBackground(item, std::move(done), text);
                             return;
                         }
                         backgroundWriteEnded(item, written, result);
                         done();
                         writerMayBeIdle();
                     });
}

void DataStore::appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done)
{
    appendTextInBackground(item, text, std::move(done), {});
}

void DataStore::appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done,
                                       HtmlJoin joinHtml)
{
    constexpr quint32 appendTouches = ClipItem::PlainTextAttr | ClipItem::ContentDataAttr |
                                      ClipItem::ContentHashAttr | ClipItem::LastUsedAtAttr |
                                      ClipItem::RichTextDataAttr | ClipItem::RichHtmlDataAttr;
    // A clip with unsaved changes is appended to as before: its save writes them all at once.
    if (!m_writer || !m_loaded || m_readOnly || item->m_storeKey == 0 || item->m_isDeleted || item->m_isPending ||
        (item->m_changed & appendTouches)) {
        appendText(item, text, joinHtml);
        perform(std::move(done));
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
    auto work = [appended, key, text, usedAt, joinHtml](QSqlDatabase &db, QSqlError *error) {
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
        for (const QVariant &value : {QVariant(bytes), preview, startValue(joined, storedStartLength),
                                      QVariant(foldForSearchUtf8(joined)), QVariant(bytes), QVariant(appended->hash),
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
            appendText(item, text);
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
            if (m_checkpointer)
                m_checkpointer->request();
        }
        if (item->m_changed)
            noteChangedAgain(item);
        done();
        writerMayBeIdle();
    });
}

void DataStore::writerMayBeIdle()
{
    if (isWriterBusy())
        return;
    if (m_saveDeferred) {
        save(); // before the next capture, which waits for this signal
        if (isWriterBusy())
            return; // the file's lock is still held elsewhere: the changes wait on
        clearDeferred();
    }
    if (m_damaged) {
        // Not inside the writer's own callback; the next capture waits for the fresh history.
        perform([this] { repairDamagedFile(); });
        return;
    }
    Q_EMIT writerIdle();
}

void DataStore::waitForLock()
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
            noteDamage(result.sqliteCode, result.error);
            writerMayBeIdle(); // the changes that waited are written now
        });
}

void DataStore::noteLockHeld(const QString &detail)
{
    if (std::exchange(m_lockNamed, true))
        return; // named once however often the writer tries
    qCCritical(lcDataStore,
               "History file %s is locked by another program (%s); changes wait in memory and are written "
               "once it lets go",
               qUtf8Printable(m_storeFilePath), qUtf8Printable(detail));
}

void DataStore::noteLockGone()
{
    if (std::exchange(m_lockNamed, false))
        qCWarning(lcDataStore, "History file %s is no longer locked; the changes that waited are written",
                  qUtf8Printable(m_storeFilePath));
}

void DataStore::setBusyTimeout(int milliseconds)
{
    QSqlQuery(QSqlDatabase::database(m_connectionName, false))
        .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(std::max(0, milliseconds)));
}

bool DataStore::finishWrites(QDeadlineTimer deadline)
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
    else if (m_loaded && !m_readOnly && !m_inMemory)
        setBusyTimeout(remaining()); // the main connection may wait for another program's lock now
    if (complete) {
        complete = save();
        clearDeferred();
    }
    for (const ClipItemPtr &item : std::as_const(m_pending)) {
        if (waitsInMemory(item))
            qCCritical(lcDataStore, "A new clip of %lld bytes (%s, from %s) that waited in memory is not stored at quit",
                       static_cast<long long>(heldBytes(*item)),
                       qUtf8Printable(item->m_contentType.value_or(QStringLiteral("text"))),
                       qUtf8Printable(item->m_sourceAppBundleID.value_or(QStringLiteral("a program not named"))));
    }
    m_media->waitForDone(remaining());
    return complete && m_pending.isEmpty();
}

bool DataStore::storesUnpinnedClips()
{
    if (!m_loaded)
        return QFileInfo::exists(m_storeFilePath);
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    if (!query.exec(QStringLiteral("SELECT EXISTS (SELECT 1 FROM main.ClipItem WHERE isPinned = 0)")) || !query.next())
        return true;
    return query.value(0).toBool();
}

void DataStore::transactHeld(const ClipItemPtr &item, StoreWriter::Work work,
                             std::function<void(const StoreWriter::Result &)> then)
{
    item->m_isPending = true; // held back from saves until the writer is done
    m_inWriter.append(item);
    m_writer->transact(std::move(work), [this, item, then = std::move(then)](const StoreWriter::Result &result) {
        m_inWriter.removeOne(item);
        item->m_isPending = false;
        noteDamage(result.sqliteCode, result.error);
        then(result);
    });
}

void DataStore::noteChangedAgain(const ClipItemPtr &item)
{
    item->m_isPending = true;
    m_pending.append(item);
    save();
}

void DataStore::backgroundWriteEnded(const ClipItemPtr &item, quint32 written, const StoreWriter::Result &result)
{
    noteDamage(result.sqliteCode, result.error);
    if (m_purgedInWriter.remove(item.get())) {
        // The purge queued the removal of its row right behind this write.
        if (result.key != 0) {
            m_removing.insert(result.key);
            m_removedAfterWrite.append(result.key);
        }
        item->m_isPending = false;
        dropNewItem(item, QStringLiteral("the history was purged while it was being stored"), result.key != 0);
        return;
    }
    if (result.key == 0) {
        if (result.sqliteCode == SqliteFull) {
            m_pending.append(item); // still marked pending: it waits with the others
            waitForRoom(item, result.error);
            return;
        }
        // Any other failure: the main connection tries, and keeps the clip pending if it fails too.
        qCWarning(lcDataStore, "Background write failed (%s); saving on the main connection",
                  qUtf8Printable(result.error));
        m_pending.append(item);
        save();
        return;
    }
    noteLockGone();
    item->m_storeKey = result.key;
    m_objects.insert(result.key, item->weak_from_this());
    item->m_changed &= ~written;
    item->m_isPending = false;
    if (item->m_changed)
        noteChangedAgain(item); // changed while it was written
    scheduleRelease(*item);
    if (m_checkpointer)
        m_checkpointer->request();
}

void DataStore::dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater)
{
    qCCritical(lcDataStore, "Dropped a new clip of %lld bytes (%s): %s", static_cast<long long>(heldBytes(*item)),
               qUtf8Printable(item->m_contentType.value_or(QStringLiteral("text"))), qUtf8Printable(why));
    item->m_isDeleted = true;
    item->m_changed = 0;
    item->m_unloaded = 0;
    item->m_store = nullptr;
    if (!rowRemovedLater)
        removeMedia(mediaOf(*item));
}
