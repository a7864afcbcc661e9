#pragma once

#include "preferences/Preferences.h"
#include "store/BackgroundReads.h"
#include "store/ClipItem.h"
#include "store/ClipQueries.h"
#include "store/ContentCategory.h"
#include "store/HeldClips.h"
#include "store/MediaJanitor.h"
#include "store/StoreConnection.h"
#include "store/StoreTestHooks.h"
#include "store/StoreWriter.h"
#include "store/WriteHandoff.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace platform
{
class Clock;
class UserDefaults;
} // namespace platform

class QSqlDatabase;
class QSqlQuery;
class QThreadPool;
class StoreFiles;
class StoreReader;
class StoreSearcher;

// The clip history: one SQLite file, used from the main thread, and the one door the panel, the
// capture and the services use. It makes the touches and updates of clips and hands each other
// job to a class of its own: HeldClips (main thread) holds the clips on the main connection (the
// identity map, the pending changes, their save, the removals); ClipQueries (main thread) runs
// the fetches and counts and makes records from rows; WriteHandoff (main thread) hands new
// clips, appends, updates and removals to StoreWriter (its own thread) and keeps what waits for
// it (the changes laid over the file, clips waiting for room, another program's lock); ClipRow
// maps records to rows; StoreCheckpointer copies the write-ahead log back into the file,
// StoreSearcher runs the panel's searches, StoreReader reads long values for the views,
// MediaJanitor writes and removes picture files (each on its own thread); StoreConnection (main
// thread) opens the file, tries again while it cannot and, with StoreRepair, sets a damaged file
// aside; BackgroundReads (main thread) tells what the searcher and the reader may read and makes
// their answers whole. Every public method is for the main thread unless it says otherwise.
//
// Every stored row is one ClipItem in memory (identity map). Changes made to those objects
// stay pending until save(), which writes every changed and created record in one
// transaction. Queries read the stored rows: a change that was never saved is not seen by
// fetches and counts (the objects they return still carry it).
//
// A history file that cannot be used never stops the program, and each case is logged:
// - a file that is no database or is damaged is moved aside (with its -wal and -shm) under a
//   dated name, and a fresh history starts; damage met later, by any read or write, does the
//   same while running and carries every clip that can still be read into the fresh history;
// - a file of a newer schema, or whose ClipItem table lacks columns, is left untouched and the
//   session keeps its history in memory;
// - a file or folder that cannot be written is opened read-only: its clips can be pasted,
//   new copies are not kept;
// - any other failure (a full disk at start) is tried again every 30 s; until then counts give
//   0, fetches nothing, and new clips wait in memory for the store to open.
// A disk that fills up while running keeps what it has no room for in memory the same way: new
// clips up to 1 MB each and 16 MB in all (a larger one is dropped with a log line), and changes
// of stored clips. Later saves, and the same retry every 30 s, write them once there is room.
class DataStore : public QObject,
                  private ClipItem::Backing,
                  private WriteHandoff::Host,
                  private ClipQueries::Host,
                  private StoreConnection::Host,
                  private BackgroundReads::Host,
                  private HeldClips::Host
{
    Q_OBJECT
public:
    static constexpr int defaultMaxItems = Preferences::defaultMaxItems;
    static constexpr int schemaVersion = 5;
    // The file keeps this many characters of a long text apart: a readTextStart of at most as
    // many reads them alone, never the text.
    static constexpr int storedStartLength = 20000;

    // applicationSupportDir: the XDG data folder (~/.local/share). The store file is
    // <applicationSupportDir>/Morvane/Morvane.sqlite, thumbnails in
    // <applicationSupportDir>/MorvaneMedia/. An empty path ends the program.
    DataStore(const QString &applicationSupportDir, platform::UserDefaults &defaults, platform::Clock &clock,
              QObject *parent = nullptr);
    // The workers the store hands its reads to, and its file operations; each one not given,
    // the store makes its own. Given ones outlive the store; each pool runs one task at a time.
    struct Workers {
        QThreadPool *readers = nullptr;  // long values read for the views
        QThreadPool *searcher = nullptr; // the panel's searches, apart from the reads
        StoreFiles *files = nullptr;     // the file set aside, picture files written and removed
    };
    DataStore(const QString &applicationSupportDir, platform::UserDefaults &defaults, platform::Clock &clock,
              Workers workers, QObject *parent = nullptr);
    ~DataStore() override;

    // The time the store stamps clips with.
    platform::Clock &clock() const { return m_clock; }

    bool isLoaded() const override { return m_connection->isLoaded(); }
    bool isReadOnly() const override { return m_connection->isReadOnly(); }
    bool isInMemory() const override { return m_connection->isInMemory(); }
    QString storeFilePath() const { return m_storeFilePath; }
    QString mediaDirectoryPath() const { return m_mediaDirectoryPath; } // mediaDirectoryURL
    // Where link previews keep their pictures: <applicationSupportDir>/Morvane/media.
    QString linkImageDirectoryPath() const { return m_linkImageDirectoryPath; }
    // Clips not soft-deleted, as last published by refreshItemCount(); 0 until then.
    int itemCount() const { return m_itemCount; }

    bool hashExists(const QString &hash);
    int pinnedCount();
    // The panel's list: history order, at most `limit` (0 or less: no limit). Empty search text adds no search;
    // the search ignores case and diacritics and takes every character literally.
    QList<ClipItemPtr> fetchItems(int limit, std::optional<ContentCategory> category = {},
                                  const QString &searchText = {}, bool favoritesOnly = false,
                                  const QString &sourceAppBundleID = {});
    // What an earlier search answered in full (fewer clips than its limit) tells of the long
    // texts: for a text the new one contains, only those keys can match; for the same text, those
    // keys match, and their long texts are not read again.
    using LongTextHint = ClipQueries::LongTextHint; // keys, sameText
    using SearchAnswer = BackgroundReads::SearchAnswer; // items (what fetchItems lists), keys (the rows matched)
    // Matches the search of fetchItems on a connection of its own on a worker, so a search never
    // holds the main thread, long texts or many clips; `done` gets the clips later on the main
    // thread (none: the search failed, logged), with the changes still waiting for the writer
    // judged from memory. A later call supersedes one not yet done: its `done` never runs. False,
    // and nothing runs, where a worker cannot see what fetchItems sees (no search, a history in
    // memory, read-only or not open).
    bool searchInBackground(int limit, std::optional<ContentCategory> category, const QString &searchText,
                            bool favoritesOnly, const QString &sourceAppBundleID,
                            const std::optional<LongTextHint> &longTexts,
                            std::function<void(const std::optional<SearchAnswer> &answer)> done);
    // Raised by every change to the history, in memory or in the file: what was read before
    // may no longer hold.
    quint64 changeCount() const { return m_changeCount + removalCount() + fileGeneration(); }
    // Which of these listed clips match the search text, judged on a worker as
    // searchInBackground judges them: `done` gets them in the order given, with their keys, later
    // on the main thread (none: it failed, logged, or a clip is gone meanwhile). For a text that
    // grows the one they were listed for, under the same filters, with the store unchanged since.
    // Supersedes, and is superseded by, searchInBackground. False, and nothing runs, where that
    // cannot run, a clip is not a stored row, or a change still waits for the writer.
    bool narrowInBackground(const QList<ClipItemPtr> &items, const QString &searchText,
                            std::function<void(const std::optional<SearchAnswer> &answer)> done);
    // The clips as a list under those filters shows them, judged from memory alone (no query):
    // gone and filtered-out clips dropped, the rest in history order.
    static QList<ClipItemPtr> arrangeListed(QList<ClipItemPtr> items, std::optional<ContentCategory> category,
                                            bool favoritesOnly, const QString &sourceAppBundleID);
    // Clips not soft-deleted in history order, at most `limit` (the menu and quick paste).
    QList<ClipItemPtr> fetchHistory(int limit);

    using SourceApp = ClipQueries::SourceApp; // bundleID, name, count
    // Source applications of the visible clips, by count descending, then name (code points).
    QList<SourceApp> sourceApps();
    int countForCategory(ContentCategory category);

    // Stamps lastUsedAt of a clip with that hash and saves: a visible one first, else a
    // soft-deleted one (which stays hidden).
    // False when no stored clip holds the hash any more, so the caller can store the copy anew.
    bool touchItem(const QString &hash);
    void updateOCRText(const ClipItemPtr &item, const QString &text);
    void updateLinkPreview(const ClipItemPtr &item, const std::optional<QString> &title,
                           const std::optional<QString> &domain, const std::optional<QString> &imageFileName);
    void unpinAll();
    void updateText(const ClipItemPtr &item, const QString &text) override;
    void appendText(const ClipItemPtr &item, const QString &text);
    // Removes every unpinned clip, soft-deleted ones included; held objects of removed
    // clips become isDeleted() and their pending changes are dropped. Then saves and recounts.
    // A new clip still on its way goes too: one waiting for the history to open is dropped, one
    // in the writer's hands is removed once written (both logged). True when the rows are out
    // of the file on return; false when the writer removes them (or the removal failed).
    bool deleteAllUnpinned();
    // The same for the stored clips alone: new clips waiting for the history are kept.
    bool deleteStoredUnpinned();
    // Writes pending changes in one transaction; nothing pending writes and logs nothing.
    // False when the save failed (logged); the changes then stay pending for the next save
    // (on a full disk, new clips within the bound that waitsInMemory tells of), except every
    // change of a read-only history: those are dropped, each new clip with a log line.
    // While the writer has work in hand the changes are written once it is done, in order,
    // so the main thread never waits for its lock; fetches and counts see them at once.
    bool save() override;
    // Stores a new clip on the writer's own thread and connection, so a large one never holds
    // the main thread for its write; `done` runs on the main thread afterwards (also when the
    // clip was dropped: see isDeleted()). Until then fetches do not see the clip. Where no
    // writer can serve (a history in memory or read-only, not open) it is save() and `done`
    // follows on the next turn. `foldedText`: the search form of the clip's text when its maker
    // folded it already (off the main thread); the write then takes it instead of folding again.
    void saveInBackground(const ClipItemPtr &item, std::function<void()> done,
                          const std::optional<QString> &foldedText = std::nullopt);
    // The same for a clip whose text arrives as UTF-8 with its search form already made (the
    // capture worker's): both are written as they are, with no conversion on the way.
    using TextForms = WriteHandoff::TextForms; // utf8, foldedUtf8
    void saveInBackground(const ClipItemPtr &item, std::function<void()> done, const TextForms &text);
    // appendText on the writer's thread and connection, for the same reason; `done` as above.
    // A clip with unsaved changes is appended to here, by appendText.
    void appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done);
    // An appended clip keeps no rich form that lacks the appended text: its RTF goes, and its
    // HTML becomes what `joinHtml` makes of the stored HTML (any thread; none, or no function,
    // drops it too).
    using HtmlJoin = WriteHandoff::HtmlJoin;
    void appendTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done,
                                HtmlJoin joinHtml);
    void appendText(const ClipItemPtr &item, const QString &text, const HtmlJoin &joinHtml) override;
    // Writes the small changes of stored clips (flags, dates) on the writer's thread: SQLite
    // rewrites the whole row for any change, so on a clip of many megabytes an UPDATE of one
    // column would hold the main thread for the row. Fetches and counts see the changes at
    // once. A clip whose row is small (no long text, no picture), one with a large value
    // changed or not stored yet, or a history the writer cannot serve is saved by save() instead.
    void saveChangesInBackground(const QList<ClipItemPtr> &items);
    // updateText on the writer's thread for a long text (old or new): hashed, folded and written
    // there; the clip reads the new text once it is written. `done` runs on the main thread
    // afterwards; for a short text, or where no writer can serve, it is updateText.
    void updateTextInBackground(const ClipItemPtr &item, const QString &text, std::function<void()> done = {});
    // A new clip, or a change of a clip, kept in memory until the history can store it: the
    // disk had no room for it, or the history is not open yet. A later save writes it.
    bool waitsInMemory(const ClipItemPtr &item) const;
    // Clips handed to the writer and not yet stored.
    int backgroundWrites() const;
    // The writer has clips or removals in hand, or waits for another program's lock on the file;
    // a write here would wait for it.
    bool isWriterBusy() const override;
    // The longest the end of the process waits for the history's writes.
    static constexpr std::chrono::milliseconds quitBound = WriteHandoff::quitBound;
    // At the end of the process, on the main thread and without the event loop: finishes what the
    // writer has in hand and writes every change that waited, waiting for another program's lock
    // until `deadline` at most, and then removes the picture files of the clips removed. True
    // when all of it is in the file; what is not is logged.
    bool finishWrites(QDeadlineTimer deadline);
    // Some clip that is not a favourite is still in the file (true also when that cannot be read).
    bool storesUnpinnedClips();
    // Removes the least recently used unpinned visible clips beyond effectiveMaxItems().
    void enforceMaxItems();
    // Counts now and publishes one main-loop turn later.
    void refreshItemCount() override;
    // Writes a JPEG thumbnail (fits 300x300, never enlarged) named <ID>.jpg into the media
    // folder; none when the bytes are no image. The name is returned even when the write fails.
    std::optional<QString> saveThumbnail(const QByteArray &imageBytes, const QUuid &id);
    // The two halves of saveThumbnail. makeThumbnail decodes (any thread; none for bytes that
    // are no image or a picture beyond the decoding limits, logged); writeThumbnail names the
    // JPEG bytes it made and hands their write to the store's media worker, so the file follows
    // shortly (readers meanwhile fall back as for a failed write).
    static std::optional<QByteArray> makeThumbnail(const QByteArray &imageBytes);
    std::optional<QString> writeThumbnail(const QByteArray &jpeg, const QUuid &id);
    // Pictures are decoded for thumbnails only up to this many pixels and this much memory.
    static constexpr qint64 thumbnailPixelLimit = MediaJanitor::thumbnailPixelLimit;
    static constexpr int thumbnailAllocationLimitMB = MediaJanitor::thumbnailAllocationLimitMB;

    // A new record (stored at the next save) with a new random id, both booleans false,
    // nothing else set.
    ClipItemPtr createItem();
    // Reads the start of a clip's text, at most `maxChars` characters, or its content bytes, off
    // the main thread (a connection of its own on a worker), so a text or picture of many
    // megabytes never holds it. `done` runs later on the main thread; `whole` tells whether the
    // start is the whole text; none when the clip or its value is gone. A value held in memory
    // (unsaved, short, or a history without a file of its own) is handed over on the next turn.
    void readTextStart(const ClipItemPtr &item, int maxChars,
                       std::function<void(const std::optional<QString> &start, bool whole)> done);
    void readContentData(const ClipItemPtr &item, std::function<void(const std::optional<QByteArray> &data)> done);
    // Reads the large values of a stored clip (text, content, rich forms) off the main thread and
    // puts them into the clip, so that what uses them next on this turn finds them in memory;
    // `done` then runs on the main thread (they are let go again on the next turn). False, and
    // `done` never runs, where nothing needs reading there (no long text nor picture out of
    // memory, a clip not stored, a history in memory or read-only): the caller goes on at once.
    bool loadInBackground(const ClipItemPtr &item, std::function<void()> done);
    // Large values (texts, contents) read from the file on the main thread so far: the lists,
    // cards and menu need none.
    int largeValueLoads() const;

    // The clip with that id, for work coming back from other threads; null when gone.
    ClipItemPtr itemWithID(const QUuid &id);
    // Runs the block later on the store's (main) thread; callable from any thread.
    void perform(std::function<void()> block) override;

    // The "maxItems" preference when it is 20, 50 or 100, else 50 (an odd value is logged).
    int effectiveMaxItems() const;
    // Lower-cased, diacritics removed: the form the search compares.
    static QString foldForSearch(const QString &text);
    // The same in UTF-8, as the file holds it.
    static QByteArray foldForSearchUtf8(const QString &text);
    // The same, a long text cut at ASCII characters into up to `pieces` that the calling thread
    // and `pool`'s free threads fold. Waits for them.
    static QByteArray foldForSearchUtf8(const QString &text, QThreadPool &pool, int pieces);

    // Opens the store now when it could not be opened before, or tries again to write the new
    // clips the full disk had no room for (the 30 s retry runs this).
    void retryOpen() override;

    // Seams for failures a test cannot make for real (StoreTestHooks).
    using TestHooks = StoreTestHooks;
    static void setTestHooks(TestHooks hooks);
    static const TestHooks &currentTestHooks();

    // The size of the thumbnail of a picture: fits 300x300, never enlarged.
    static QSize thumbnailSize(const QSize &pictureSize);

Q_SIGNALS:
    // Sent when the published count changes.
    void itemCountChanged(int count);
    // General change signal: sent with every publication of the count, and by hand by views.
    void objectWillChange();
    // The writer has finished what it had in hand (see isWriterBusy).
    void writerIdle();
    // deleteAllUnpinned ran: what is still on its way to the store belongs to the removed history.
    void allUnpinnedDeleted();
    // The history opened late (the 30 s retry), before the clips that waited are written.
    void openedLate();

private:
    void publishItemCount(int count);
    // Why the file could not be opened, while it is not.
    const QString &loadError() const override { return m_connection->loadError(); }
    // Raised when a repair replaces the file: rows read before may be gone.
    quint64 fileGeneration() const override { return m_connection->fileGeneration(); }
    // Raised by every removal of rows: a worker's rows may be gone.
    quint64 removalCount() const override;
    void noteChanged(ClipItem &item) override;
    void loadAttribute(const ClipItem &item, ClipItem::Attribute attribute) override;
    void forgetExpired(qint64 storeKey) override;
    void scheduleRelease(const ClipItem &item) override;
    // rowRemovedLater: its row exists and is being removed; the removal takes its files.
    void dropNewItem(const ClipItemPtr &item, const QString &why, bool rowRemovedLater = false) override;
    static quint64 nextInstance();
    bool removeRows(const QString &where, const QVariantList &values, QString *error) override;
    void forgetRemoved(const QList<qint64> &keys) override;
    void forgetDeletedPending() override;
    // A failed statement: a damaged file is repaired on a later turn, once the writer is idle.
    void noteError(const QSqlError &error) override;
    void noteDamage(int sqliteCode, const QString &detail) override;

    // What the writer's hand-offs need of the store (WriteHandoff::Host).
    QList<ClipItemPtr> &pendingClips() override;
    QHash<qint64, std::weak_ptr<ClipItem>> &identityMap() override;
    bool holds(const ClipItem &item) const override;
    void requestCheckpoint() override;
    void noteClipsChanged() override;
    void writerWentIdle() override;
    void retryLater(bool on) override;
    void finishMedia(int milliseconds) override;

    // What the open and the repair need of the store (StoreConnection::Host).
    void startWriter(std::unique_ptr<StoreWriter> writer) override;
    void stopWriter() override;
    void clearDeferred() override;
    void releaseSearcher() override;
    void announceOpenedLate() override;
    void announceWriterIdle() override;

    using MediaFiles = MediaJanitor::Files;
    // Once their clips are gone for good: removes the files, each unless a stored row or a clip
    // in memory still names it. The media worker reads the rows on a connection of its own, and
    // keeps a file that a clip here names meanwhile (claimMedia). A file already gone is fine.
    void removeMedia(MediaFiles files) override;
    // The files a clip names from now on are kept by removals still being decided.
    void claimMedia(const ClipItem &item);
    // At start: removes the files of the two picture folders that no row names.
    void sweepMedia();

    platform::UserDefaults &m_defaults;
    platform::Clock &m_clock;
    QString m_connectionName;
    QString m_storeFilePath;
    QString m_mediaDirectoryPath;
    QString m_linkImageDirectoryPath;
    int m_itemCount = 0;
    quint64 m_changeCount = 0;
    const quint64 m_instance = nextInstance(); // tells this store's file from another's at the same path
    std::unique_ptr<QThreadPool> m_ownReaders;  // where no readers were given
    std::unique_ptr<QThreadPool> m_ownSearcher; // where no searcher's thread was given
    std::unique_ptr<StoreReader> m_reader;
    std::unique_ptr<StoreSearcher> m_searcher;
    std::unique_ptr<StoreFiles> m_ownFiles; // where none were given
    StoreFiles *m_files = nullptr;

    std::unique_ptr<HeldClips> m_held; // outlives the hand-offs and queries, whose clips may still reach it
    std::unique_ptr<StoreConnection> m_connection;     // the main connection's open, checkpoints and repair
    std::unique_ptr<MediaJanitor> m_media;             // writes and removes picture files on its worker
    std::unique_ptr<WriteHandoff> m_handoff;           // the writer and what waits for it
    std::unique_ptr<ClipQueries> m_queries;            // fetches and counts on the main connection
    std::unique_ptr<BackgroundReads> m_reads;          // what the workers may read, and their answers made whole
};
