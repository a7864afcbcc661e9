/*
 * Integration tests of DataStore on real SQLite files in temporary folders. They cover file
 * layout, reopening, lazy blob loading, one shared object per row, history trimming, search and
 * its folding, background searches, writes and loads, cleanup of picture files and upgrades of
 * fixture files from older schema versions. Most tests build a StoreEnv, add clips through it and
 * check results through the store's API or a RawConnection. Hooks set with DataStore::setTestHooks
 * observe statements, hold threads or pause at decisions, and each test clears them again.
 * Background work is awaited with QTRY_ macros or finishWrites before any file is checked.
 */
#include "StoreTestSupport.h"
#include "../WriterHold.h"

#include "store/DataStoreSchema.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <sqlite3.h>

namespace
{

// A thumbnail file named by the clip, as the capture makes it; its path.
QString giveThumbnail(StoreEnv &env, const ClipItemPtr &item)
{
    // Dereferences the optional name, so saveThumbnail must succeed here. The clip stores only the
    // file name, while the full path is built from the media folder.
    const QString name = *env.store->saveThumbnail(pngOfSize(10, 10), item->id());
    item->setThumbnailPath(name);
    // Saved so the row names the file before any removal decides whether the file is still in use.
    env.store->save();
    return QDir(env.store->mediaDirectoryPath()).filePath(name);
}

// A link picture file named by the clip, as a link preview leaves it; its path.
QString giveLinkImage(StoreEnv &env, const ClipItemPtr &item, const QString &name)
{
    // Makes the link picture folder, which may not exist yet.
    QDir().mkpath(env.store->linkImageDirectoryPath());
    const QString path = QDir(env.store->linkImageDirectoryPath()).filePath(name);
    QFile file(path);
    // The placeholder is written only if the file is missing, so two clips that name the same
    // picture share one file.
    if (!file.exists() && file.open(QIODevice::WriteOnly))
        file.write("jpeg");
    item->setLinkImagePath(name);
    env.store->save();
    return path;
}

// The statements that connections opened on the main thread run there, from their opening on.
// Make it before the store.
class MainThreadStatements
{
public:
    // Only connections opened after this constructor get the trace, which is why it must come
    // before the store. The typeName check guards the cast of the driver handle to a SQLite
    // pointer.
    MainThreadStatements()
    {
        DataStore::setTestHooks({.connectionOpened =
                                     [](QSqlDatabase &db) {
                                         const QVariant handle = db.driver()->handle();
                                         if (QThread::currentThread() == QCoreApplication::instance()->thread() &&
                                             qstrcmp(handle.typeName(), "sqlite3*") == 0)
                                             sqlite3_trace_v2(*static_cast<sqlite3 *const *>(handle.constData()),
                                                              SQLITE_TRACE_STMT, &MainThreadStatements::traced,
                                                              nullptr);
                                     },
                                 .isWritable = {}});
        // Drops statements left over from an earlier test.
        s_statements.clear();
    }
    // Clears every hook, including the one installed above.
    ~MainThreadStatements() { DataStore::setTestHooks({}); }
    MainThreadStatements(const MainThreadStatements &) = delete;
    MainThreadStatements &operator=(const MainThreadStatements &) = delete;

    // Returns and empties the list, so each call sees only the statements traced since the
    // previous call.
    static QStringList take() { return std::exchange(s_statements, {}); }

private:
    // With SQLITE_TRACE_STMT the fourth argument is the statement's SQL text. The thread check is
    // repeated, and the list is unlocked, so it is only touched on the main thread.
    static int traced(unsigned, void *, void *, void *sql)
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            s_statements.append(QString::fromUtf8(static_cast<const char *>(sql)));
        return 0;
    }
    static inline QStringList s_statements;
};

// Backdates the file by two hours so start-up cleanup treats it as old;
// startRemovesPicturesNoClipNames keeps a file written just now.
void writeOldFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::ReadWrite)) {
        file.write("jpeg");
        file.flush(); // before the time is set: a later write would set it again
        file.setFileTime(QDateTime::currentDateTime().addSecs(-7200), QFileDevice::FileModificationTime);
    }
}

} // namespace

class tst_DataStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Test mode redirects standard locations to test folders, so nothing reads or writes the
    // user's own.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void storeFileIsInspectable();
    void columnTableMatchesTheSchema();
    void searchFormIsTheFullFoldingInOnePass();
    void searchFormInPiecesAsWhole_data();
    void searchFormInPiecesAsWhole();
    void deliveredTextHashesAsItsDecodedForm_data();
    void deliveredTextHashesAsItsDecodedForm();
    void recordsSurviveReopen();
    void blobsLoadOnFirstAccess();
    void oneObjectPerStoredRow();
    void recordsOutliveTheirStore();
    void saveWithNothingPendingWritesNothing();
    void failedSaveKeepsChangesForTheNextSave();

    void historyLimit_data();
    void historyLimit();
    void trimKeepsPinnedAndSoftDeleted();

    void search_data();
    void search();
    void searchFunctionAgreesWithInstr_data();
    void searchFunctionAgreesWithInstr();
    void filtersAndHistoryOrder();
    void searchOnAWorkerListsWhatFetchItemsLists_data();
    void searchOnAWorkerListsWhatFetchItemsLists();
    void searchesGivenUpForNewerOnesEndQuietly();
    void searchGivenUpStopsReadingLongTexts();
    void aSearchAskedAgainSeesClipsWrittenSince();
    void counts();
    void sourceAppsByCountThenName();

    void touchItemStampsExistingClip();
    void aLongClipReadWholeIsStampedByTheWriter();
    void touchItemReportsAHashThatOutlivedItsClip();
    void touchItemPrefersTheVisibleClip();
    void editsRehashAndClearLinkFields();
    void ocrAndLinkPreviewUpdates();
    void unpinAllIncludesSoftDeletedFavourites();
    void deleteAllUnpinnedRemovesSoftDeletedToo();
    void clipsLeavingForGoodTakeTheirPictures_data();
    void clipsLeavingForGoodTakeTheirPictures();
    void pictureNamedWhileItsRemovalIsDecidedIsKept_data();
    void pictureNamedWhileItsRemovalIsDecidedIsKept();
    void purgedClipNotYetStoredTakesItsThumbnail();
    void pictureOfAClipWaitingForTheWriterIsKept();
    void startRemovesPicturesNoClipNames();
    void flagOfALongClipWithItsTextReadInIsWrittenOffTheMainThread();
    void removedClipChangesDoNotBlockLaterSaves_data();
    void removedClipChangesDoNotBlockLaterSaves();

    void itemCountPublishesOneTurnLater();
    void performRunsOnTheStoreThread();

    void saveThumbnail_data();
    void saveThumbnail();
    void saveThumbnailReturnsNameWhenTheWriteFails();

    void openFixtureOfVersion1AndUpgradeIt();
    void openFixtureOfVersion2AndUpgradeIt();
    void openFixtureOfVersion3KeepsEveryClip();
    void openFixtureOfVersion4KeepsEveryClipAndTheStartOfItsLongText();
};

// Checks the store's file from outside, as another tool would see it.
void tst_DataStore::storeFileIsInspectable()
{
    StoreEnv env;
    QVERIFY(env.store->isLoaded());
    QCOMPARE(env.store->storeFilePath(), env.dir.filePath("Morvane/Morvane.sqlite"));
    QCOMPARE(env.store->mediaDirectoryPath(), env.dir.filePath("MorvaneMedia"));
    QVERIFY(QFileInfo(env.store->mediaDirectoryPath()).isDir());
    env.add(ClipSpec{.text = "hello", .pinned = true});

    RawConnection raw(env.store->storeFilePath());
    // WAL journal mode; the -wal file is what saveWithNothingPendingWritesNothing measures.
    QCOMPARE(raw.scalar("PRAGMA journal_mode").toString(), "wal");
    // A new file uses 16 KiB pages, while the upgraded fixtures further down keep their 4096.
    QCOMPARE(raw.scalar("PRAGMA page_size").toInt(), 16 * 1024);
    QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
    // Times are stored as ISO text in UTC with milliseconds and a Z suffix. This is the manual
    // clock's starting instant, since it is the first clip.
    QCOMPARE(raw.scalar("SELECT createdAt FROM ClipItem").toString(), "2026-01-15T12:00:00.000Z");
    QCOMPARE(raw.scalar("SELECT isPinned FROM ClipItem").toInt(), 1);
    // Ids are stored as 36-character hyphenated UUID text.
    QCOMPARE(raw.scalar("SELECT length(id) FROM ClipItem").toInt(), 36);
    // The connection name works only while the connection above is the process's first
    // RawConnection; names count from raw-1 and this slot is declared first.
    QSqlQuery columns(QSqlDatabase::database("raw-1"));
    const QStringList attributes{"id",
                                 "createdAt",
                                 "lastUsedAt",
                                 "contentType",
                                 "plainText",
                                 "ocrText",
                                 "contentHash",
                                 "colorHex",
                                 "linkTitle",
                                 "linkDomain",
                                 "linkImagePath",
                                 "thumbnailPath",
                                 "sourceAppBundleID",
                                 "sourceAppName",
                                 "sourceContext",
                                 "contentData",
                                 "richTextData",
                                 "metadataData",
                                 "pasteboardTypesData",
                                 "richHtmlData",
                                 "isPinned",
                                 "isSoftDeleted"};
    // Each attribute must appear exactly once by name in the table.
    for (const QString &attribute : attributes) {
        QVERIFY2(raw.scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('ClipItem') "
                                           "WHERE name = '%1'")
                                .arg(attribute))
                         .toInt() == 1,
                 qPrintable(attribute));
    }
}

// Inserts, lists and lazy loads are built from the column table; the schema scripts make the
// file. Both must name the same columns, in the same order, of the same types.
void tst_DataStore::columnTableMatchesTheSchema()
{
    // The expected list starts with the pk column, which kStoredColumns does not list, and
    // compares by cid, so order and declared types must both match.
    StoreEnv env;
    QStringList expected{QStringLiteral("pk INTEGER")};
    for (const storeschema::StoredColumn &column : storeschema::kStoredColumns)
        expected.append(QStringLiteral("%1 %2").arg(QLatin1String(column.name), QLatin1String(column.sqlType)));
    QStringList actual;
    {
        // Scoped so the query is gone before the RawConnection removes its database.
        RawConnection raw(env.store->storeFilePath());
        QSqlQuery query(QSqlDatabase::database(raw.name()));
        QVERIFY(query.exec(QStringLiteral("SELECT name, type FROM pragma_table_info('ClipItem') ORDER BY cid")));
        while (query.next())
            actual.append(query.value(0).toString() + QLatin1Char(' ') + query.value(1).toString());
    }
    QCOMPARE(actual, expected);
}

void tst_DataStore::recordsSurviveReopen()
{
    StoreEnv env;
    const QUuid id = QUuid::createUuid();
    {
        // A record from createItem counts as inserted until a save writes it, as checked after the
        // save below.
        ClipItemPtr item = env.store->createItem();
        QVERIFY(item->isInserted());
        item->setId(id);
        // A creation time with milliseconds checks that they survive the round trip.
        item->setCreatedAt(QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, QTimeZone::utc()));
        item->setLastUsedAt(env.clock.now());
        item->setContentType(QStringLiteral("color"));
        item->setPlainText(QStringLiteral("#FF8800"));
        item->setOcrText(QStringLiteral("")); // empty, not absent
        item->setContentHash(contentHash("#FF8800"));
        item->setColorHex(QStringLiteral("#FF8800"));
        item->setThumbnailPath(QStringLiteral("X.jpg"));
        item->setSourceAppBundleID(QStringLiteral("org.inkscape.Inkscape"));
        item->setSourceAppName(QStringLiteral("Inkscape"));
        item->setContentData(QByteArray("#FF8800"));
        item->setRichTextData(QByteArray("{\\rtf1}"));
        item->setRichHtmlData(QByteArray("<b>#FF8800</b>"));
        item->setMetadataData(QByteArray(R"({"hex":"#FF8800"})"));
        item->setPasteboardTypesData(QByteArray(R"(["text/plain"])"));
        item->setIsPinned(true);
        QVERIFY(env.store->save());
        QVERIFY(!item->isInserted());
    }
    env.reopen();
    const QList<ClipItemPtr> items = env.store->fetchHistory(10);
    QCOMPARE(items.size(), 1);
    const ClipItemPtr item = items.first();
    QCOMPARE(item->id(), id);
    QCOMPARE(item->createdAt()->toMSecsSinceEpoch(), 1'700'000'000'123);
    QCOMPARE(item->lastUsedAt(), env.clock.now());
    QCOMPARE(item->category(), ContentCategory::color);
    QCOMPARE(item->plainText(), "#FF8800");
    QCOMPARE(item->ocrText(), std::optional<QString>(QStringLiteral("")));
    // Fields never set, such as linkTitle here and sourceContext below, read back as absent.
    QCOMPARE(item->linkTitle(), std::nullopt);
    QCOMPARE(item->contentHash(), contentHash("#FF8800"));
    QCOMPARE(item->colorHex(), "#FF8800");
    QCOMPARE(item->thumbnailPath(), "X.jpg");
    QCOMPARE(item->sourceAppBundleID(), "org.inkscape.Inkscape");
    QCOMPARE(item->sourceAppName(), "Inkscape");
    QCOMPARE(item->sourceContext(), std::nullopt);
    QCOMPARE(item->contentData(), QByteArray("#FF8800"));
    QCOMPARE(item->richTextData(), QByteArray("{\\rtf1}"));
    QCOMPARE(item->richHtmlData(), QByteArray("<b>#FF8800</b>"));
    QCOMPARE(item->metadata()->value("hex"), "#FF8800");
    QCOMPARE(item->pasteboardTypesData(), QByteArray(R"(["text/plain"])"));
    QVERIFY(item->isPinned());
    QVERIFY(!item->isSoftDeleted());
}

void tst_DataStore::blobsLoadOnFirstAccess()
{
    StoreEnv env;
    env.add("first");
    env.reopen();
    // After a reopen the listing has not read the blob columns yet.
    const ClipItemPtr item = env.store->fetchHistory(1).first();
    // Rewritten behind the store's back after the list was read: the getter reads the row now.
    RawConnection raw(env.store->storeFilePath());
    // The bytes the getter later returns are whatever the row holds at the moment of the first
    // read.
    QVERIFY(raw.exec("UPDATE ClipItem SET contentData = X'6C617465', richTextData = NULL"));
    QCOMPARE(item->contentData(), QByteArray("late"));
    QCOMPARE(item->richTextData(), std::nullopt);

    // A blob set before it was ever read keeps the new value, the others load.
    env.reopen();
    const ClipItemPtr again = env.store->fetchHistory(1).first();
    // Set before any read, so the stored value never overwrites it; contentData, still unread,
    // comes from the file.
    again->setRichTextData(QByteArray("rtf"));
    QCOMPARE(again->contentData(), QByteArray("late"));
    QCOMPARE(again->richTextData(), QByteArray("rtf"));
}

void tst_DataStore::oneObjectPerStoredRow()
{
    StoreEnv env;
    const ClipItemPtr created = env.add("shared");
    env.add("other");
    // While a record for a row is alive, the store returns that same object whether it came from
    // add, a search or itemWithID.
    const ClipItemPtr fromList = env.store->fetchItems(200, {}, "shared").first();
    QCOMPARE(fromList.get(), created.get());
    QCOMPARE(env.store->itemWithID(created->id()).get(), created.get());
    // An unknown id gives a null pointer.
    QVERIFY(!env.store->itemWithID(QUuid::createUuid()));

    // After a reopen the objects are new, but two different fetches still share one per row.
    env.reopen();
    const ClipItemPtr a = env.store->fetchHistory(10).last();
    const ClipItemPtr b = env.store->fetchItems(10, ContentCategory::text, "shared").first();
    QCOMPARE(a.get(), b.get());
    a->setIsPinned(true); // seen by every holder, before any save
    QVERIFY(b->isPinned());
    QVERIFY(env.store->save());
    // Saving does not swap the object for a fresh one.
    QCOMPARE(env.store->fetchHistory(1).first().get(), a.get());
}

void tst_DataStore::recordsOutliveTheirStore()
{
    StoreEnv env;
    // Three times the preview length, so a listing holds only the preview until the full text is
    // read.
    const QString longText(ClipItem::previewLength * 3, QLatin1Char('x'));
    env.add(longText);
    env.reopen();
    const ClipItemPtr listed = env.store->fetchHistory(1).first();
    QCOMPARE(listed->plainTextPreview()->size(), ClipItem::previewLength); // its text still in the file
    const ClipItemPtr unsaved = env.store->createItem();
    // Never saved, so the record lives only in memory.
    unsaved->setPlainText(QStringLiteral("never saved"));
    QVERIFY(unsaved->isInserted());

    // Gone first, the store leaves its records complete in memory and belonging to no store.
    env.store.reset();
    QCoreApplication::processEvents(); // no release of loaded values follows
    QCOMPARE(listed->plainText(), longText);
    QCOMPARE(listed->contentData(), longText.toUtf8());
    QCOMPARE(listed->plainTextPreview()->size(), ClipItem::previewLength);
    QVERIFY(!listed->isDeleted());
    // With no store left, the unsaved record no longer counts as inserted, yet it keeps its text.
    QVERIFY(!unsaved->isInserted());
    QCOMPARE(unsaved->plainText(), "never saved");

    // Writes stay in the record; the next store neither sees them nor hands the record out.
    listed->setIsPinned(true);
    listed->setRichTextData(QByteArray("rtf"));
    QVERIFY(listed->isPinned());
    QCOMPARE(listed->richTextData(), QByteArray("rtf"));
    // A new store on the same file reads only what was saved, so the pin set after the old store
    // was gone is not there.
    env.open();
    const QList<ClipItemPtr> stored = env.store->fetchHistory(10);
    QCOMPARE(stored.size(), 1);
    QVERIFY(stored.first().get() != listed.get());
    QVERIFY(!stored.first()->isPinned());
}

void tst_DataStore::saveWithNothingPendingWritesNothing()
{
    StoreEnv env;
    env.add("one");
    // Each committed write appends frames to the -wal file, so an unchanged size means nothing was
    // written.
    const QString wal = env.store->storeFilePath() + "-wal";
    const qint64 before = QFileInfo(wal).size();
    QVERIFY(before > 0);
    QVERIFY(env.store->save());
    QCOMPARE(QFileInfo(wal).size(), before);
    // Setting a value it already holds is no change either.
    const ClipItemPtr item = env.store->fetchHistory(1).first();
    item->setPlainText(QStringLiteral("one"));
    // Setting a value equal to the current one marks no attribute as changed.
    QCOMPARE(item->changedAttributes(), 0u);
    QVERIFY(env.store->save());
    QCOMPARE(QFileInfo(wal).size(), before);
}

void tst_DataStore::failedSaveKeepsChangesForTheNextSave()
{
    StoreEnv env;
    RawConnection raw(env.store->storeFilePath());
    // The trigger lives in the file, so the store's own insert of the "bad" clip aborts.
    QVERIFY(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON ClipItem WHEN NEW.plainText = 'bad' "
                     "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    const ClipItemPtr good = env.store->createItem();
    good->setPlainText(QStringLiteral("good"));
    const ClipItemPtr bad = env.store->createItem();
    bad->setPlainText(QStringLiteral("bad"));
    // The store logs the failure as critical; the test expects that message.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData save error: .*disk full"));
    QVERIFY(!env.store->save());
    // Both inserts run in one transaction, so the good clip is not written either.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 0); // all or nothing

    QVERIFY(raw.exec("DROP TRIGGER refuse"));
    // With nothing else called, the next save retries both pending clips.
    QVERIFY(env.store->save());
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 2);
}

void tst_DataStore::historyLimit_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("limit");
    // In these rows only 20, 50 and 100 are kept. Absent, 0, 30, 200 and text that is not a number
    // all give 50, and "100" as INI text counts as the number.
    QTest::newRow("absent") << QVariant() << 50;
    QTest::newRow("0") << QVariant(0) << 50;
    QTest::newRow("30") << QVariant(30) << 50;
    QTest::newRow("200") << QVariant(200) << 50;
    QTest::newRow("not a number") << QVariant("many") << 50;
    QTest::newRow("20") << QVariant(20) << 20;
    QTest::newRow("50") << QVariant(50) << 50;
    QTest::newRow("100") << QVariant(100) << 100;
    QTest::newRow("100 as INI text") << QVariant("100") << 100;
}

void tst_DataStore::historyLimit()
{
    QFETCH(QVariant, stored);
    QFETCH(int, limit);
    StoreEnv env;
    if (stored.isValid())
        env.defaults.setValue("maxItems", stored);
    QCOMPARE(env.store->effectiveMaxItems(), limit);
}

void tst_DataStore::trimKeepsPinnedAndSoftDeleted()
{
    StoreEnv env;
    // The oldest clips of all are pinned or soft-deleted: they must not count or go.
    for (int i = 0; i < 3; ++i)
        env.add(ClipSpec{.text = QStringLiteral("pinned %1").arg(i), .pinned = true});
    for (int i = 0; i < 4; ++i)
        env.add(ClipSpec{.text = QStringLiteral("hidden %1").arg(i), .softDeleted = true});
    const ClipItemPtr oldest = env.add("unpinned 0");
    for (int i = 1; i < 51; ++i)
        env.add(QStringLiteral("unpinned %1").arg(i));
    // Recently used again: the second oldest by creation is no longer the least recently used.
    env.store->touchItem(contentHash("unpinned 1"));

    env.store->enforceMaxItems();
    QVERIFY(oldest->isDeleted());
    // A limit of 0 lists every visible clip: 50 unpinned plus 3 pinned make 53.
    QCOMPARE(env.store->fetchItems(0).size(), 53);
    QVERIFY(!env.store->hashExists(contentHash("unpinned 0")));
    QVERIFY(env.store->hashExists(contentHash("unpinned 1")));
    QVERIFY(env.store->hashExists(contentHash("unpinned 2")));
    QCOMPARE(env.store->pinnedCount(), 3);
    RawConnection raw(env.store->storeFilePath());
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem WHERE isSoftDeleted = 1").toInt(), 4);

    // Within the limit nothing happens; a smaller limit trims to it.
    env.store->enforceMaxItems();
    // 57 rows are the 58 minus the one trimmed, so a second run at the same limit removes nothing.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 57);
    env.defaults.setValue("maxItems", 20);
    env.store->enforceMaxItems();
    // Limit 20 keeps the touched "unpinned 1" and the 19 newest, "unpinned 32" to "unpinned 50":
    // 20 plus 3 pinned make 23.
    QCOMPARE(env.store->fetchItems(0).size(), 23);
    QVERIFY(env.store->hashExists(contentHash("unpinned 1"))); // touched: among the 20 most recent
    QVERIFY(!env.store->hashExists(contentHash("unpinned 31")));
    QVERIFY(env.store->hashExists(contentHash("unpinned 32")));
}

void tst_DataStore::search_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("found");
    QTest::newRow("empty adds no search")
        << "" << QStringList{"<none>", "<none>",     "<none>",    "<none>",      "it's",
                             "plain",  "snake_case", "100% sure", "CAFÉ au lait"};
    QTest::newRow("case and diacritics") << "cafe" << QStringList{"CAFÉ au lait"};
    QTest::newRow("accented search") << "Café AU" << QStringList{"CAFÉ au lait"};
    // % and _ are matched as plain characters, not as LIKE wildcards.
    QTest::newRow("percent is literal") << "%" << QStringList{"100% sure"};
    QTest::newRow("underscore is literal") << "e_c" << QStringList{"snake_case"};
    // The search text is bound as a value, so the quote needs no escaping.
    QTest::newRow("quote is a value") << "it's" << QStringList{"it's"};
    // The space is not trimmed. It matches "Rust Book", "Ünïcode App" and "Scanned Receipt"
    // (text-less, newest first), then "100% sure" and "CAFÉ au lait", but not "docs.example.com".
    QTest::newRow("one space, untrimmed")
        << " " << QStringList{"<none>", "<none>", "<none>", "100% sure", "CAFÉ au lait"};
    // OCR text, app name, link title and link domain are searched too, ignoring case and
    // diacritics.
    QTest::newRow("ocrText") << "RECEIPT" << QStringList{"<none>"};
    QTest::newRow("sourceAppName") << "unicode" << QStringList{"<none>"};
    QTest::newRow("linkTitle") << "rust b" << QStringList{"<none>"};
    QTest::newRow("linkDomain") << "DOCS.EXAMPLE" << QStringList{"<none>"};
    QTest::newRow("no match") << "zebra" << QStringList{};
}

void tst_DataStore::search()
{
    QFETCH(QString, search);
    QFETCH(QStringList, found);
    StoreEnv env;
    env.add("CAFÉ au lait");
    env.add("100% sure");
    env.add("snake_case");
    env.add("plain");
    env.add("it's");
    env.add(ClipSpec{.text = {}, .ocrText = "Scanned Receipt"});
    env.add(ClipSpec{.text = {}, .appName = "Ünïcode App"});
    env.add(ClipSpec{.text = {}, .linkTitle = "Rust Book"});
    env.add(ClipSpec{.text = {}, .linkDomain = "docs.example.com"});
    // It would match "cafe", but soft-deleted clips are never listed.
    env.add(ClipSpec{.text = "cafe, hidden", .softDeleted = true});
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, search)), found);
}

void tst_DataStore::searchFunctionAgreesWithInstr_data()
{
    QTest::addColumn<QVariant>("text");
    QTest::addColumn<QString>("part");
    const QString text = QStringLiteral("café au lait\u00a0\U0001F600 end");
    for (const QString &part : {QStringLiteral("caf"), QStringLiteral("é"), QStringLiteral("é au"), QStringLiteral(" end"),
                                QStringLiteral("end "), QStringLiteral("\U0001F600"), QStringLiteral("e"), QString(),
                                text, text + QLatin1Char('!'), QStringLiteral("x")}) {
        // Each part is tried against the same text stored as TEXT and as UTF-8 BLOB.
        QTest::addRow("text, \"%s\"", qUtf8Printable(part)) << QVariant(text) << part;
        QTest::addRow("bytes, \"%s\"", qUtf8Printable(part)) << QVariant(text.toUtf8()) << part;
    }
    QTest::newRow("empty text") << QVariant(QString(QLatin1String(""))) << QStringLiteral("a");
    // A typed null QString binds as SQL NULL; instr then gives NULL, and both functions must too.
    QTest::newRow("no text") << QVariant(QMetaType::fromType<QString>()) << QStringLiteral("a");
    // A BLOB with a zero byte inside; the match lies after the zero.
    QTest::newRow("a zero inside") << QVariant(QByteArray("ab\0cd", 5)) << QStringLiteral("cd");
    // Longer than the piece a stored text is read in: a match across two pieces, or at either end.
    const int piece = storeschema::kStoredTextPieceBytes;
    const QString needle = QStringLiteral("néedle");
    auto longText = [&](qsizetype at) {
        QString t(2 * piece + 100, QLatin1Char('x'));
        return t.replace(at, needle.size(), needle);
    };
    QTest::newRow("long, across two pieces") << QVariant(longText(piece - 3)) << needle;
    // "néedle" is 6 units and 7 UTF-8 bytes. With only ASCII before it, placing it at piece-7
    // makes its last byte the last byte of the first piece.
    QTest::newRow("long, ending a piece") << QVariant(longText(piece - needle.size() - 1)) << needle;
    QTest::newRow("long, at the start") << QVariant(longText(0)) << needle;
    QTest::newRow("long, at the end") << QVariant(longText(2 * piece + 100 - needle.size())) << needle;
    // Values are stored unfolded here, so "needle" is not inside "néedle".
    QTest::newRow("long, not held") << QVariant(longText(0)) << QStringLiteral("needle");
    QTest::newRow("long, a search longer than a piece")
        << QVariant(QString(3 * piece, QLatin1Char('x'))) << QString(piece + 10, QLatin1Char('x'));
}

void tst_DataStore::searchFunctionAgreesWithInstr()
{
    QFETCH(QVariant, text);
    QFETCH(QString, part);
    const QString name = QStringLiteral("searchFunction");
    {
        // A private in-memory database, so only the registered functions are under test.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(db.open());
        QVERIFY(storeschema::addSearchFunction(db));
        QSqlQuery query(db);
        // The table copies the store's names because storedTextHolds gets only the row key and
        // reads the text from the row.
        QVERIFY(query.exec(QStringLiteral("CREATE TABLE ClipItem (pk INTEGER PRIMARY KEY, plainTextFolded TEXT)")));
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO ClipItem (pk, plainTextFolded) VALUES (7, ?)")));
        query.addBindValue(text);
        QVERIFY(query.exec());
        // The same text as a value, read from its row, and by instr.
        QVERIFY(query.prepare(QStringLiteral("SELECT holds(plainTextFolded, ?), storedTextHolds(pk, ?), "
                                             "instr(plainTextFolded, ?) > 0 FROM ClipItem")));
        for (int i = 0; i < 3; ++i)
            query.addBindValue(part);
        QVERIFY2(query.exec() && query.next(), qPrintable(query.lastError().text()));
        // holds and storedTextHolds must match instr > 0 both in null-ness and in value.
        for (int i : {0, 1}) {
            QCOMPARE(query.value(i).isNull(), query.value(2).isNull());
            QCOMPARE(query.value(i).toInt(), query.value(2).toInt());
        }
    }
    // Called after the scope, once the database and query objects are gone.
    QSqlDatabase::removeDatabase(name);
}

void tst_DataStore::searchOnAWorkerListsWhatFetchItemsLists_data()
{
    QTest::addColumn<QString>("search");
    // grown contains the search, so its answer must be a subset of the first answer.
    QTest::addColumn<QString>("grown"); // a text that contains the search
    QTest::addColumn<std::optional<ContentCategory>>("category");
    QTest::addColumn<bool>("favoritesOnly");
    QTest::addColumn<QString>("app");
    QTest::newRow("long and short texts") << "needle" << "needle 2" << std::optional<ContentCategory>() << false << "";
    QTest::newRow("accents and case") << "CRÈME" << "creme b" << std::optional<ContentCategory>() << false << "";
    QTest::newRow("favourites") << "needle" << "needle 1" << std::optional<ContentCategory>() << true << "";
    QTest::newRow("category") << "needle" << "needle 3" << std::optional(ContentCategory::code) << false << "";
    QTest::newRow("application") << "e" << "ed" << std::optional<ContentCategory>() << false << "org.example.editor";
    QTest::newRow("no match") << "zebra" << "zebras" << std::optional<ContentCategory>() << false << "";
}

void tst_DataStore::searchOnAWorkerListsWhatFetchItemsLists()
{
    QFETCH(QString, search);
    QFETCH(QString, grown);
    QFETCH(std::optional<ContentCategory>, category);
    QFETCH(bool, favoritesOnly);
    QFETCH(QString, app);
    // The hold is made before the store; the guard below calls release even if a check returns
    // early.
    WriterHold writer;
    StoreEnv env;
    const auto letGo = qScopeGuard([&] { writer.release(); });
    // Filler longer than the preview, so a match after it is found only by reading the full stored
    // text.
    const QString filler(ClipItem::previewLength + 500, QLatin1Char('x'));
    env.add(ClipSpec{.text = filler + " needle 1 at the end", .pinned = true});
    env.add(ClipSpec{.text = "needle 2, short", .bundleID = "org.example.editor", .appName = "Editor"});
    env.add(ClipSpec{.text = filler + " needle 3", .contentType = "code"});
    env.add(ClipSpec{.text = "crème brûlée", .pinned = true});
    env.add(ClipSpec{.text = filler + " needle 2, hidden", .softDeleted = true});
    env.add(ClipSpec{.text = filler + " Crème 2", .bundleID = "org.example.editor", .appName = "Editor"});
    env.add(ClipSpec{.text = "nothing", .linkTitle = "Needle Works"});
    // A change the writer has not written yet is listed as it stands in memory.
    const auto moved = env.add(ClipSpec{.text = filler + " needle and crème, moved"});
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(); // its long text let go, as a listed clip's is
    moved->setIsPinned(true);
    moved->setLastUsedAt(env.clock.now().addDays(-1));
    // The change goes to the writer, which the hold keeps from finishing, so it exists only in
    // memory for now.
    env.store->saveChangesInBackground({moved});
    QVERIFY(env.store->isWriterBusy());

    // The inner lambda gives QVERIFY and QTRY_VERIFY something to return from. On failure answer
    // returns an empty answer, and the comparisons after it fail.
    auto answer = [&](const QString &text, const std::optional<DataStore::LongTextHint> &hint) {
        std::optional<DataStore::SearchAnswer> got;
        bool done = false;
        const bool started = env.store->searchInBackground(200, category, text, favoritesOnly, app, hint,
                                                           [&](const std::optional<DataStore::SearchAnswer> &a) {
                                                               got = a;
                                                               done = true;
                                                           });
        [&] {
            QVERIFY(started);
            QTRY_VERIFY(done);
            QVERIFY(got);
        }();
        return got.value_or(DataStore::SearchAnswer{});
    };
    QVERIFY(env.store->isWriterBusy());
    const DataStore::SearchAnswer first = answer(search, std::nullopt);
    // The synchronous listing is the expected result for every background answer below.
    const QList<ClipItemPtr> expected = env.store->fetchItems(200, category, search, favoritesOnly, app);
    QCOMPARE(textsOf(first.items), textsOf(expected));
    QCOMPARE(first.items, expected); // the same objects
    // Asked again with what the first answer knew: the same clips.
    QCOMPARE(textsOf(answer(search, DataStore::LongTextHint{first.keys, true}).items), textsOf(expected));
    QCOMPARE(textsOf(answer(grown, DataStore::LongTextHint{first.keys, false}).items),
             textsOf(env.store->fetchItems(200, category, grown, favoritesOnly, app)));
    // The file does not hold the change the writer still has: the first answer is not narrowed.
    QVERIFY(!env.store->narrowInBackground(first.items, grown, [](const auto &) { QFAIL("narrowed"); }));
    writer.release();
    QTRY_VERIFY(!env.store->isWriterBusy());
    // With the writer free, a fresh search still agrees.
    QCOMPARE(textsOf(answer(search, std::nullopt).items), textsOf(expected));

    // Every match of the search answered: the grown text's matches are those of them it matches.
    std::optional<DataStore::SearchAnswer> narrowed;
    QVERIFY(env.store->narrowInBackground(first.items, grown, [&](const auto &a) { narrowed = a.value_or(DataStore::SearchAnswer{}); }));
    QTRY_VERIFY(narrowed);
    const QList<ClipItemPtr> grownExpected = env.store->fetchItems(200, category, grown, favoritesOnly, app);
    QCOMPARE(textsOf(narrowed->items), textsOf(grownExpected));
    // One key per narrowed match.
    QCOMPARE(narrowed->keys.size(), grownExpected.size());
}

// Keys typed quickly over long texts: each search is given up for the next, mid-read where it
// had started; only the last answers, and nothing is logged as a failure.
void tst_DataStore::searchesGivenUpForNewerOnesEndQuietly()
{
    // Any warning about a text that cannot be searched fails the test, so given-up searches must
    // end without one.
    QTest::failOnWarning(QRegularExpression("cannot be searched"));
    StoreEnv env;
    for (int i = 0; i < 4; ++i)
        env.add(ClipSpec{.text = QString(4 * 1000 * 1000, QLatin1Char(char('a' + i))) + " long"});
    env.add(ClipSpec{.text = "a zebra, short"});
    QTRY_VERIFY(!env.store->isWriterBusy());
    // The narrowing rows start from this full listing.
    const QList<ClipItemPtr> listed = env.store->fetchItems(200, {}, {});

    for (int round = 0; round < 3; ++round) {
        QStringList answered;
        const QString word = QStringLiteral("zebra");
        for (int typed = 1; typed <= word.size(); ++typed) {
            const QString text = word.left(typed);
            auto done = [&answered, text](const std::optional<DataStore::SearchAnswer> &answer) {
                answered.append(answer ? text + ": " + textsOf(answer->items).join(QLatin1Char('|')) : text + ": failed");
            };
            // Each way a key's search goes: searched anew, or narrowed from what is listed.
            const bool started = typed % 2 ? env.store->searchInBackground(200, {}, text, false, {}, std::nullopt, done)
                                           : env.store->narrowInBackground(listed, text, done);
            QVERIFY(started);
            // Pauses of 0, 5 and 10 ms over the rounds let the previous key's search be queued,
            // running or midway.
            QTest::qWait(5 * round); // the search of the key before under way, or not yet
        }
        // Only the search for the last key answers; every earlier one is given up without calling
        // back.
        QTRY_COMPARE(answered, QStringList{"zebra: a zebra, short"});
        QTest::qWait(50); // no late answer of a search given up
        QCOMPARE(answered.size(), 1);
    }
}

// A search given up for a newer one reads no more long texts than the one in hand when it was
// given up: counted by the rows it reads, not by its time.
void tst_DataStore::searchGivenUpStopsReadingLongTexts()
{
    StoreEnv env;
    constexpr int longTexts = 12;
    for (int i = 0; i < longTexts; ++i)
        env.add(QString(300 * 1000, QLatin1Char('x')) + QString::number(i));
    QTRY_VERIFY(!env.store->isWriterBusy());
    QSemaphore firstRead;
    QSemaphore newerAsked;
    std::atomic<int> readForOld{0};
    DataStore::TestHooks hooks;
    // The hook counts reads for the old search only. Its first read signals the test and then
    // waits until the newer search is asked.
    hooks.storedTextRead = [&](const QByteArray &part) {
        if (part != "old needle")
            return;
        if (readForOld++ == 0) {
            firstRead.release();
            newerAsked.tryAcquire(1, 30000);
        }
    };
    DataStore::setTestHooks(hooks);
    const auto noHooks = qScopeGuard([] { DataStore::setTestHooks({}); });
    // Releases the paused read even if a check fails, so the worker is not left waiting.
    const auto unblock = qScopeGuard([&] { newerAsked.release(); });

    bool oldAnswered = false;
    std::optional<DataStore::SearchAnswer> newer;
    QVERIFY(env.store->searchInBackground(200, {}, "old needle", false, {}, std::nullopt,
                                          [&](const auto &) { oldAnswered = true; }));
    QVERIFY(firstRead.tryAcquire(1, 30000));
    QVERIFY(env.store->searchInBackground(200, {}, "new needle", false, {}, std::nullopt, [&](const auto &answer) {
        // A failed answer becomes a key list holding -1, so the comparison below fails visibly.
        newer = answer.value_or(DataStore::SearchAnswer{{}, {qint64(-1)}});
    }));
    newerAsked.release();
    QTRY_VERIFY(newer);
    QCOMPARE(newer->keys, QList<qint64>());
    // The given-up search never answers.
    QVERIFY(!oldAnswered);
    // Of twelve long texts, the old search may read the one it was paused on and at most one more.
    QCOMPARE_LE(readForOld.load(), 2);
}

// The searcher keeps its statements from one key to the next: one run again reads the file as it
// is then, not as it was at its last run.
void tst_DataStore::aSearchAskedAgainSeesClipsWrittenSince()
{
    StoreEnv env;
    env.add(ClipSpec{.text = "needle one"});
    env.add(ClipSpec{.text = "hay"});
    QTRY_VERIFY(!env.store->isWriterBusy());
    const auto search = [&](const QString &text) {
        std::optional<DataStore::SearchAnswer> got;
        [&] {
            QVERIFY(env.store->searchInBackground(200, {}, text, false, {}, std::nullopt,
                                                  [&](const auto &answer) { got = answer.value_or(DataStore::SearchAnswer{}); }));
            QTRY_VERIFY(got);
        }();
        return got ? textsOf(got->items) : QStringList{"no answer"};
    };
    QCOMPARE(search("needle"), QStringList{"needle one"});
    QCOMPARE(search("hay"), QStringList{"hay"}); // the same statement, another value
    const QList<ClipItemPtr> listed = env.store->fetchItems(200, {}, {});
    const auto narrow = [&](const QString &text) {
        std::optional<DataStore::SearchAnswer> got;
        [&] {
            QVERIFY(env.store->narrowInBackground(listed, text, [&](const auto &answer) {
                got = answer.value_or(DataStore::SearchAnswer{});
            }));
            QTRY_VERIFY(got);
        }();
        return got ? textsOf(got->items) : QStringList{"no answer"};
    };
    QCOMPARE(narrow("needle"), QStringList{"needle one"});

    env.add(ClipSpec{.text = "needle two"});
    QTRY_VERIFY(!env.store->isWriterBusy());
    // Newest first; the clip written after the last run is found.
    QCOMPARE(search("needle"), (QStringList{"needle two", "needle one"}));
    // The same clips narrowed again after one of them changed in the file.
    QCOMPARE(textsOf(listed), (QStringList{"hay", "needle one"}));
    // Changed and written in the background; narrowing must read the row as the file now holds it.
    listed.first()->setPlainText(QStringLiteral("needle in the hay"));
    env.store->saveChangesInBackground({listed.first()});
    QTRY_VERIFY(!env.store->isWriterBusy());
    QCOMPARE(narrow("needle"), (QStringList{"needle in the hay", "needle one"}));
}

// A paste reads a long clip whole and then stamps it: the row, megabytes long, is written again
// by the writer, not on the main thread, although its text is in memory by then.
void tst_DataStore::aLongClipReadWholeIsStampedByTheWriter()
{
    StoreEnv env;
    // 307,200 characters.
    const ClipItemPtr clip = env.add(ClipSpec{.text = QString(300 * 1024, QLatin1Char('x'))});
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(); // its long text let go, as a listed clip's is
    int handed = -1; // clips the writer has once the stamp is saved
    // The callback runs once the text is loaded, as a paste does.
    QVERIFY(env.store->loadInBackground(clip, [&] {
        // As a paste does, while the text is in memory.
        clip->setLastUsedAt(env.clock.now());
        env.store->saveChangesInBackground({clip});
        handed = env.store->backgroundWrites();
    }));
    QTRY_VERIFY(handed >= 0);
    // The stamp went to the writer; it was not written right away on the main thread.
    QCOMPARE(handed, 1);
    QTRY_VERIFY(!env.store->isWriterBusy());
    env.reopen();
    // Read back after a reopen, the stamp is in the file.
    QCOMPARE(env.store->fetchHistory(1).first()->lastUsedAt(), env.clock.now());
}

void tst_DataStore::filtersAndHistoryOrder()
{
    StoreEnv env;
    env.add(ClipSpec{.text = "old code", .contentType = "code", .bundleID = "org.gnome.gedit"});
    env.add(ClipSpec{.text = "pinned link", .contentType = "link", .pinned = true});
    env.add(ClipSpec{.text = "untyped", .contentType = {}});
    env.add(ClipSpec{.text = "new code", .contentType = "code", .bundleID = "org.gnome.Terminal"});
    env.add(ClipSpec{.text = "odd type", .contentType = "video"});

    // Pinned first, then newest use first; "video" is listed like any other type.
    QCOMPARE(textsOf(env.store->fetchItems(200)),
             (QStringList{"pinned link", "odd type", "new code", "untyped", "old code"}));
    QCOMPARE(textsOf(env.store->fetchItems(2)), (QStringList{"pinned link", "odd type"}));
    QCOMPARE(textsOf(env.store->fetchItems(200, ContentCategory::code)), (QStringList{"new code", "old code"}));
    // The filter compares the stored type: untyped clips are drawn as text but not listed as text.
    QCOMPARE(textsOf(env.store->fetchItems(200, ContentCategory::text)), QStringList{});
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, {}, true)), QStringList{"pinned link"});
    // A search combined with a source app filter.
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, "code", false, "org.gnome.gedit")), QStringList{"old code"});

    // Using a clip moves it up; equal last use falls back to creation.
    const ClipItemPtr old = env.store->fetchItems(1, ContentCategory::code, "old").first();
    // Both get the same last-use time. "untyped" was created later, so it ranks above "old code".
    old->setLastUsedAt(env.clock.now());
    const ClipItemPtr untyped = env.store->fetchItems(1, {}, "untyped").first();
    untyped->setLastUsedAt(env.clock.now());
    env.store->save();
    QCOMPARE(textsOf(env.store->fetchHistory(3)), (QStringList{"pinned link", "untyped", "old code"}));
}

void tst_DataStore::counts()
{
    StoreEnv env;
    env.add(ClipSpec{.text = "a", .contentType = "code", .pinned = true});
    env.add(ClipSpec{.text = "b", .contentType = "code", .pinned = true, .softDeleted = true});
    env.add(ClipSpec{.text = "c", .contentType = "code"});
    env.add(ClipSpec{.text = "d", .contentType = {}});
    // The soft-deleted pinned clip does not count.
    QCOMPARE(env.store->pinnedCount(), 1);
    // "a" and "c"; "b" is soft-deleted, and "d" has no stored type, so text counts 0.
    QCOMPARE(env.store->countForCategory(ContentCategory::code), 2);
    QCOMPARE(env.store->countForCategory(ContentCategory::text), 0);
    QVERIFY(env.store->hashExists(contentHash("a")));
    QVERIFY(!env.store->hashExists(contentHash("b"))); // only in a soft-deleted clip
    QVERIFY(!env.store->hashExists(contentHash("z")));
    // Three visible clips: a, c and d. The count arrives later, hence QTRY.
    env.store->refreshItemCount();
    QTRY_COMPARE(env.store->itemCount(), 3);
}

void tst_DataStore::sourceAppsByCountThenName()
{
    StoreEnv env;
    env.add(ClipSpec{.text = "1", .bundleID = "org.a", .appName = "Alpha"});
    env.add(ClipSpec{.text = "2", .bundleID = "org.a", .appName = "Renamed"});
    env.add(ClipSpec{.text = "3", .bundleID = "org.a"});
    env.add(ClipSpec{.text = "4", .bundleID = "org.lower", .appName = "zed"});
    env.add(ClipSpec{.text = "5", .bundleID = "org.upper", .appName = "Zed"});
    env.add(ClipSpec{.text = "6", .bundleID = "org.noname"});
    env.add(ClipSpec{.text = "7", .softDeleted = true, .bundleID = "org.noname"});
    env.add(ClipSpec{.text = "8", .bundleID = "", .appName = "Empty"});
    env.add(ClipSpec{.text = "9", .appName = "Absent"});

    // org.a groups three clips under one entry, shown as "Alpha" although a newer clip says
    // "Renamed". A clip without a name shows its bundle id. Soft-deleted clips and empty or absent
    // bundle ids make no entry.
    const QList<DataStore::SourceApp> apps = env.store->sourceApps();
    QStringList summary;
    for (const DataStore::SourceApp &app : apps)
        summary.append(QStringLiteral("%1|%2|%3").arg(app.bundleID, app.name).arg(app.count));
    // Equal counts by code point: "Zed" < "org.noname" < "zed".
    QCOMPARE(summary, (QStringList{"org.a|Alpha|3", "org.upper|Zed|1", "org.noname|org.noname|1", "org.lower|zed|1"}));
}

void tst_DataStore::touchItemStampsExistingClip()
{
    StoreEnv env;
    const ClipItemPtr visible = env.add("again");
    const ClipItemPtr hidden = env.add(ClipSpec{.text = "gone", .softDeleted = true});
    env.clock.advance(60'000);

    QVERIFY(env.store->touchItem(contentHash("again")));
    QCOMPARE(visible->lastUsedAt(), env.clock.now());
    // A soft-deleted clip is still found and stamped, and it stays hidden.
    QVERIFY(env.store->touchItem(contentHash("gone")));
    QCOMPARE(hidden->lastUsedAt(), env.clock.now());
    QVERIFY(hidden->isSoftDeleted());

    // An unknown hash returns false and stamps nothing.
    QVERIFY(!env.store->touchItem(contentHash("never copied")));
    env.reopen();
    // The only visible clip's stamp is in the file after the reopen.
    QCOMPARE(env.store->fetchHistory(1).first()->lastUsedAt(), env.clock.now()); // saved
}

void tst_DataStore::touchItemReportsAHashThatOutlivedItsClip()
{
    StoreEnv env;
    const ClipItemPtr appended = env.add("first line");
    // The appended text is joined by a newline and rehashed, so the old hash no longer names any
    // clip.
    env.store->appendText(appended, "second line");
    QVERIFY(!env.store->touchItem(contentHash("first line")));
    QVERIFY(env.store->touchItem(contentHash("first line\nsecond line")));

    env.store->deleteAllUnpinned();
    // Removed with all unpinned clips, its hash is gone too.
    QVERIFY(!env.store->touchItem(contentHash("first line\nsecond line")));

    env.defaults.setValue("maxItems", 20);
    for (int i = 0; i < 21; ++i)
        env.add(QStringLiteral("clip %1").arg(i));
    // 21 clips over a limit of 20: "clip 0", the oldest, is trimmed.
    env.store->enforceMaxItems();
    QVERIFY(!env.store->touchItem(contentHash("clip 0")));
    QVERIFY(env.store->touchItem(contentHash("clip 1")));
}

void tst_DataStore::touchItemPrefersTheVisibleClip()
{
    StoreEnv env;
    // Deleted, then copied again after a restart: two rows share the hash.
    const ClipItemPtr hidden = env.add(ClipSpec{.text = "twice", .softDeleted = true});
    const ClipItemPtr visible = env.add("twice");
    const QDateTime hiddenUsed = *hidden->lastUsedAt();
    env.clock.advance(60'000);
    QVERIFY(env.store->touchItem(contentHash("twice")));
    QCOMPARE(visible->lastUsedAt(), env.clock.now());
    // Only the visible row is stamped; the hidden one keeps its old time.
    QCOMPARE(hidden->lastUsedAt(), hiddenUsed);
}

void tst_DataStore::editsRehashAndClearLinkFields()
{
    StoreEnv env;
    const ClipItemPtr link = env.add(ClipSpec{
        .text = "https://example.org", .contentType = "link", .linkTitle = "Example", .linkDomain = "example.org"});
    link->setRichTextData(QByteArray("{\\rtf1 x}"));
    link->setRichHtmlData(QByteArray("<a>x</a>"));
    link->setLinkImagePath(QStringLiteral("link_1.jpg"));
    link->setMetadataData(QByteArray(R"({"url":"https://example.org"})"));
    link->setColorHex(QStringLiteral("#000000"));
    env.store->save();
    env.clock.advance(5000);

    // updateText replaces content bytes and hash and stamps last use. It drops both rich forms and
    // the link title, domain and picture, but keeps the type, metadata and colour.
    env.store->updateText(link, QStringLiteral("Just prose, ünïcode"));
    QCOMPARE(link->plainText(), "Just prose, ünïcode");
    QCOMPARE(link->contentData(), QStringLiteral("Just prose, ünïcode").toUtf8());
    QCOMPARE(link->contentHash(), contentHash(QStringLiteral("Just prose, ünïcode").toUtf8()));
    QCOMPARE(link->lastUsedAt(), env.clock.now());
    QCOMPARE(link->richTextData(), std::nullopt);
    QCOMPARE(link->richHtmlData(), std::nullopt); // the old formatting no longer matches the text
    QCOMPARE(link->linkTitle(), std::nullopt);
    QCOMPARE(link->linkDomain(), std::nullopt);
    QCOMPARE(link->linkImagePath(), std::nullopt);
    QCOMPARE(link->category(), ContentCategory::link);
    QVERIFY(link->metadata()->contains("url"));
    QCOMPARE(link->colorHex(), "#000000");

    const ClipItemPtr noText = env.add(ClipSpec{.text = {}, .linkTitle = "Kept"});
    noText->setRichTextData(QByteArray("rtf"));
    noText->setRichHtmlData(QByteArray("<b>html</b>"));
    env.store->save();
    // Appended to a clip without text, the result is a newline followed by the added text.
    env.store->appendText(noText, QStringLiteral("tail"));
    QCOMPARE(noText->plainText(), "\ntail");
    QCOMPARE(noText->contentHash(), contentHash("\ntail"));
    // Neither rich form holds the appended text: without a way to join them, both go.
    QCOMPARE(noText->richTextData(), std::nullopt);
    QCOMPARE(noText->richHtmlData(), std::nullopt);
    QCOMPARE(noText->linkTitle(), "Kept");

    // The search follows the new texts after a reopen too.
    env.reopen();
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, "UNICODE")), QStringList{"Just prose, ünïcode"});
    // The old URL text is no longer searchable.
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, "example")), QStringList{});
    QCOMPARE(textsOf(env.store->fetchItems(200, {}, "tail")), QStringList{"\ntail"});
}

void tst_DataStore::ocrAndLinkPreviewUpdates()
{
    StoreEnv env;
    const ClipItemPtr image = env.add(ClipSpec{.text = {}, .contentType = "image"});
    // The OCR text is searchable after a reopen.
    env.store->updateOCRText(image, QStringLiteral("Invoice Nº 42"));
    const ClipItemPtr link = env.add(
        ClipSpec{.text = "https://a.example", .contentType = "link", .linkTitle = "Old", .linkDomain = "a.example"});
    // A domain given as nullopt clears the stored domain.
    env.store->updateLinkPreview(link, QStringLiteral("Fetched Title"), std::nullopt, QStringLiteral("link_7.jpg"));
    env.reopen();
    // "Nº" matches "no": compatibility decomposition turns the ordinal sign into a plain o before
    // case folding.
    QCOMPARE(env.store->fetchItems(200, {}, "invoice no").first()->ocrText(), "Invoice Nº 42");
    const ClipItemPtr stored = env.store->fetchItems(200, ContentCategory::link).first();
    QCOMPARE(stored->linkTitle(), "Fetched Title");
    QCOMPARE(stored->linkDomain(), std::nullopt);
    QCOMPARE(stored->linkImagePath(), "link_7.jpg");
}

void tst_DataStore::unpinAllIncludesSoftDeletedFavourites()
{
    StoreEnv env;
    env.add(ClipSpec{.text = "fav", .pinned = true});
    env.add(ClipSpec{.text = "hidden fav", .pinned = true, .softDeleted = true});
    // The soft-deleted favourite is unpinned too, so the purge below leaves no rows at all.
    env.store->unpinAll();
    QCOMPARE(env.store->pinnedCount(), 0);
    env.store->deleteAllUnpinned();
    RawConnection raw(env.store->storeFilePath());
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 0);
}

void tst_DataStore::deleteAllUnpinnedRemovesSoftDeletedToo()
{
    StoreEnv env;
    const ClipItemPtr plain = env.add("plain");
    env.add(ClipSpec{.text = "hidden", .softDeleted = true});
    const ClipItemPtr fav = env.add(ClipSpec{.text = "fav", .pinned = true});
    const ClipItemPtr hiddenFav = env.add(ClipSpec{.text = "hidden fav", .pinned = true, .softDeleted = true});
    // Thumbnails for a clip that goes and for one that stays.
    const QString thumbnail = giveThumbnail(env, plain);
    const QString favThumbnail = giveThumbnail(env, hiddenFav);
    QSignalSpy counted(env.store.get(), &DataStore::itemCountChanged);

    // Removes the plain and the soft-deleted unpinned clips, and keeps both pinned clips, hidden
    // or not.
    env.store->deleteAllUnpinned();
    QVERIFY(plain->isDeleted());
    QVERIFY(!fav->isDeleted());
    RawConnection raw(env.store->storeFilePath());
    QCOMPARE(raw.scalar("SELECT group_concat(plainText) FROM ClipItem").toString(), "fav,hidden fav");
    // The removed clip's thumbnail is deleted in the background; the hidden favourite's stays.
    QTRY_VERIFY(!QFile::exists(thumbnail));
    QVERIFY(QFile::exists(favThumbnail));
    // Only "fav" is visible; the signal carries the same count.
    QTRY_COMPARE(env.store->itemCount(), 1);
    QCOMPARE(counted.last().first().toInt(), 1);
    // A removed clip can no longer be found by id.
    QVERIFY(!env.store->itemWithID(plain->id()));
}

void tst_DataStore::clipsLeavingForGoodTakeTheirPictures_data()
{
    QTest::addColumn<bool>("purge"); // else trimmed to the history limit
    // 2 MiB of content in one clip sends the removal through the writer.
    QTest::addColumn<bool>("large"); // the writer removes the rows, off the main thread
    QTest::newRow("trim") << false << false;
    QTest::newRow("trim by the writer") << false << true;
    QTest::newRow("purge") << true << false;
    QTest::newRow("purge by the writer") << true << true;
}

void tst_DataStore::clipsLeavingForGoodTakeTheirPictures()
{
    QFETCH(bool, purge);
    QFETCH(bool, large);
    MainThreadStatements statements;
    StoreEnv env;
    // With limit 20, trimming removes the three oldest unpinned visible clips, "gone", "gone too"
    // and the missing-picture clip, out of 23.
    env.defaults.setValue("maxItems", 20);
    // Any warning about a picture fails the test, including one for the file already deleted
    // below.
    QTest::failOnWarning(QRegularExpression("picture"));
    const ClipItemPtr hidden = env.add(ClipSpec{.text = "hidden", .softDeleted = true});
    const ClipItemPtr gone = env.add("gone");
    const ClipItemPtr goneToo = env.add("gone too");
    const ClipItemPtr missing = env.add("picture file already gone");
    const ClipItemPtr favourite = env.add(ClipSpec{.text = "favourite", .pinned = true});
    const QString hiddenThumbnail = giveThumbnail(env, hidden);
    const QString goneThumbnail = giveThumbnail(env, gone);
    const QString sharedLink = giveLinkImage(env, gone, "link_1.jpg");
    const QString ownLink = giveLinkImage(env, goneToo, "link_2.jpg");
    // "link_2.jpg" is named by two clips that both go, so it must go.
    giveLinkImage(env, missing, "link_2.jpg"); // named by two removed clips
    QVERIFY(QFile::remove(giveThumbnail(env, missing)));
    const QString favouriteThumbnail = giveThumbnail(env, favourite);
    // "link_1.jpg" is named by "gone" and the favourite, so it must stay.
    giveLinkImage(env, favourite, "link_1.jpg");
    if (large) {
        gone->setContentData(QByteArray(2 * 1024 * 1024, 'x'));
        env.store->save();
    }
    for (int i = 0; i < 20; ++i)
        env.add(QStringLiteral("newer %1").arg(i));

    // Clears the statements made while the clips were set up.
    statements.take();
    if (purge)
        env.store->deleteAllUnpinned();
    else
        env.store->enforceMaxItems();
    // Waits for the writer and the media worker, so the file checks below see their results.
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    // Which files are still named is read on the media worker: the main thread reads the
    // picture columns of no row for it.
    for (const QString &sql : statements.take())
        QVERIFY2(!sql.startsWith(QLatin1String("SELECT")) ||
                     !(sql.contains(QLatin1String("thumbnailPath")) || sql.contains(QLatin1String("linkImagePath"))),
                 qPrintable(sql.left(300)));

    QVERIFY(gone->isDeleted() && goneToo->isDeleted() && missing->isDeleted());
    QVERIFY(!QFile::exists(goneThumbnail));
    QVERIFY(!QFile::exists(ownLink));
    QVERIFY(QFile::exists(sharedLink)); // the favourite still names it
    QVERIFY(QFile::exists(favouriteThumbnail));
    // A soft-deleted clip stays stored until the purge takes it.
    QCOMPARE(QFile::exists(hiddenThumbnail), !purge);
}

void tst_DataStore::pictureNamedWhileItsRemovalIsDecidedIsKept_data()
{
    QTest::addColumn<bool>("stored"); // the new clip's row is in the file, or waits in memory
    QTest::newRow("stored") << true;
    QTest::newRow("not yet stored") << false;
}

void tst_DataStore::pictureNamedWhileItsRemovalIsDecidedIsKept()
{
    QFETCH(bool, stored);
    QSemaphore decided;
    QSemaphore mayGo;
    // The hook pauses the media worker after it decides which files are unnamed, until the test
    // lets it go.
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .mediaDecided = [&] {
                                 decided.release();
                                 mayGo.acquire();
                             }});
    const auto noHooks = qScopeGuard([] { DataStore::setTestHooks({}); });
    StoreEnv env;
    // Releases many times, so the worker is never left waiting if a check fails.
    const auto unblock = qScopeGuard([&] { mayGo.release(1000); });
    env.defaults.setValue("maxItems", 20);
    const ClipItemPtr old = env.add("https://example.org/");
    const QString thumbnail = giveThumbnail(env, old);
    const QString link = giveLinkImage(env, old, "link_3.jpg");
    for (int i = 0; i < 20; ++i)
        env.add(QStringLiteral("newer %1").arg(i));
    // 21 unpinned clips over limit 20, so "old", the oldest, is trimmed.
    env.store->enforceMaxItems();
    QVERIFY(old->isDeleted());

    // The worker has found no row naming the files; meanwhile the link is copied again and its
    // preview, still at hand, names the same picture.
    QVERIFY(decided.tryAcquire(1, 30000));
    const ClipItemPtr again = env.add("https://example.org/");
    // Named after the worker decided. The test runs this both as a saved row and as a change held
    // only in memory.
    again->setLinkImagePath(QStringLiteral("link_3.jpg"));
    if (stored)
        env.store->save();
    mayGo.release();
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    // The thumbnail, named by no clip, still goes; the link picture, named again, stays.
    QVERIFY(!QFile::exists(thumbnail));
    QVERIFY(QFile::exists(link));
    QCOMPARE(again->linkImagePath(), QStringLiteral("link_3.jpg"));
}

// An action or an edit reads the whole text in; the clip's row is no smaller for that.
void tst_DataStore::flagOfALongClipWithItsTextReadInIsWrittenOffTheMainThread()
{
    MainThreadStatements statements;
    StoreEnv env;
    // Four Mi characters, well beyond what the store writes on the main thread.
    const QString text(4 * 1024 * 1024, QLatin1Char('x'));
    const ClipItemPtr clip = env.add(text);
    const ClipItemPtr shortClip = env.add("short");
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(); // its long text let go, as a listed clip's is
    // Reading the text in full brings the long clip's text back into memory.
    QCOMPARE(clip->plainText()->size(), text.size());
    // Only statements from the background save are checked.
    statements.take();
    clip->setIsSoftDeleted(true);
    shortClip->setIsPinned(true);
    env.store->saveChangesInBackground({clip, shortClip});
    QStringList updates;
    for (const QString &sql : statements.take()) {
        if (sql.startsWith(QLatin1String("UPDATE")))
            updates.append(sql.left(120));
    }
    QCOMPARE(updates, QStringList()); // the short clip's change follows the writer's
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    env.reopen();
    // The long clip, now soft-deleted, is out of the history after the reopen.
    QCOMPARE(textsOf(env.store->fetchHistory(10)), QStringList{"short"});
}

void tst_DataStore::purgedClipNotYetStoredTakesItsThumbnail()
{
    StoreEnv env;
    // Never saved, so the row exists only in memory.
    const ClipItemPtr item = env.store->createItem();
    item->setContentType(QStringLiteral("image"));
    const QString thumbnail =
        QDir(env.store->mediaDirectoryPath()).filePath(*env.store->saveThumbnail(pngOfSize(10, 10), item->id()));
    item->setThumbnailPath(QFileInfo(thumbnail).fileName());
    // Dropping an unsaved clip is logged as critical; the test expects that message.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Dropped a new clip .*purged before it could be stored$"));
    env.store->deleteAllUnpinned();
    QVERIFY(item->isDeleted());
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    QVERIFY(!QFile::exists(thumbnail));
}

// A new clip dropped before it was stored takes its link picture, unless a clip the writer has
// in hand, not yet in the file, names the same one.
void tst_DataStore::pictureOfAClipWaitingForTheWriterIsKept()
{
    // The writer held at its start, and the removal's decision seen.
    QSemaphore writerMayGo;
    QSemaphore decided;
    DataStore::TestHooks hooks;
    // Every connection opened off the main thread waits at its opening, so the writer cannot store
    // the waiting clip.
    hooks.connectionOpened = [&](QSqlDatabase &) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            writerMayGo.acquire();
    };
    hooks.mediaDecided = [&] { decided.release(); };
    DataStore::setTestHooks(hooks);
    const auto noHooks = qScopeGuard([] { DataStore::setTestHooks({}); });
    StoreEnv env;
    const auto letGo = qScopeGuard([&] { writerMayGo.release(1000); });
    QDir().mkpath(env.store->linkImageDirectoryPath());
    const QString link = QDir(env.store->linkImageDirectoryPath()).filePath("link_4.jpg");
    QFile file(link);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("jpeg");
    file.close();
    const auto linkClip = [&](bool pinned) {
        const ClipItemPtr item = env.store->createItem();
        item->setPlainText(QStringLiteral("https://example.org/"));
        item->setLastUsedAt(env.clock.now());
        item->setIsPinned(pinned);
        item->setLinkImagePath(QStringLiteral("link_4.jpg"));
        return item;
    };
    // A pinned clip that names "link_4.jpg" is handed to the writer and stays only in its hands.
    const ClipItemPtr waiting = linkClip(true);
    bool written = false;
    env.store->saveInBackground(waiting, [&] { written = true; });
    QCOMPARE(env.store->backgroundWrites(), 1);
    const ClipItemPtr dropped = linkClip(false);
    const QString thumbnail =
        QDir(env.store->mediaDirectoryPath()).filePath(*env.store->saveThumbnail(pngOfSize(10, 10), dropped->id()));
    dropped->setThumbnailPath(QFileInfo(thumbnail).fileName());
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Dropped a new clip .*purged before it could be stored$"));
    // Drops the unsaved unpinned clip. Its thumbnail goes, but "link_4.jpg" is kept because the
    // waiting clip names it.
    env.store->deleteAllUnpinned();
    QVERIFY(dropped->isDeleted());
    // Decided while the writer still holds the other clip.
    QVERIFY(decided.tryAcquire(1, 30000));
    writerMayGo.release(1000);
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    QTRY_VERIFY(written);
    QVERIFY(!QFile::exists(thumbnail));
    QVERIFY(QFile::exists(link));
}

void tst_DataStore::startRemovesPicturesNoClipNames()
{
    StoreEnv env;
    const ClipItemPtr named = env.add("named");
    const ClipItemPtr hidden = env.add(ClipSpec{.text = "hidden", .softDeleted = true});
    const QDir thumbnails(env.store->mediaDirectoryPath());
    const QDir links(env.store->linkImageDirectoryPath());
    // Kept: files named by a visible or soft-deleted clip, names that do not look like pictures,
    // and a picture-like name outside the media folder.
    const QStringList kept{giveThumbnail(env, named), giveLinkImage(env, named, "link_7.jpg"),
                           giveThumbnail(env, hidden), giveLinkImage(env, hidden, "link_-8.jpg"),
                           thumbnails.filePath("notes.txt"), links.filePath("link_9.jpg.tmp"),
                           QFileInfo(thumbnails.path()).dir().filePath("00000000-0000-0000-0000-0000000000AA.jpg")};
    for (const QString &path : kept)
        writeOldFile(path);
    // Old, picture-like and named by no clip, so start-up removes them.
    const QStringList orphans{thumbnails.filePath("00000000-0000-0000-0000-0000000000AB.jpg"),
                              links.filePath("link_10.jpg")};
    for (const QString &path : orphans)
        writeOldFile(path);
    // Written just now: a clip still being stored may be about to name it.
    const QString recent = thumbnails.filePath("00000000-0000-0000-0000-0000000000AC.jpg");
    // Kept although unnamed, because it was written just now.
    QFile(recent).open(QIODevice::WriteOnly);

    // A history this program cannot read in full (a newer one) tells nothing of its files.
    {
        env.store.reset();
        RawConnection raw(env.dir.filePath("Morvane/Morvane.sqlite"));
        // A schema version above the program's own leaves the store in memory only, so no file is
        // removed.
        QVERIFY(raw.exec("PRAGMA user_version = 99"));
    }
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("newer than this program"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("keeps its history in memory only"));
    env.open();
    QVERIFY(env.store->isInMemory());
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    for (const QString &path : orphans)
        QVERIFY2(QFile::exists(path), qPrintable(path));

    env.store.reset();
    {
        RawConnection raw(env.dir.filePath("Morvane/Morvane.sqlite"));
        // Back at the current version, the next start runs the cleanup.
        QVERIFY(raw.exec(QStringLiteral("PRAGMA user_version = %1").arg(DataStore::schemaVersion)));
    }
    env.open();
    QVERIFY(env.store->finishWrites(QDeadlineTimer(30000)));
    for (const QString &path : orphans)
        QVERIFY2(!QFile::exists(path), qPrintable(path));
    for (const QString &path : kept + QStringList{recent})
        QVERIFY2(QFile::exists(path), qPrintable(path));
}

void tst_DataStore::removedClipChangesDoNotBlockLaterSaves_data()
{
    QTest::addColumn<bool>("changedBeforeRemoval");
    QTest::addColumn<bool>("removedByTrim");
    QTest::newRow("changed after delete all") << false << false;
    QTest::newRow("unsaved change, then delete all") << true << false;
    QTest::newRow("changed after trim") << false << true;
}

void tst_DataStore::removedClipChangesDoNotBlockLaterSaves()
{
    QFETCH(bool, changedBeforeRemoval);
    QFETCH(bool, removedByTrim);
    StoreEnv env;
    env.defaults.setValue("maxItems", 20);
    const ClipItemPtr held = env.add("held by the paste stack");
    if (changedBeforeRemoval)
        held->setIsPinned(false), held->setOcrText(QStringLiteral("pending"));
    if (removedByTrim) {
        for (int i = 0; i < 20; ++i)
            env.add(QStringLiteral("newer %1").arg(i));
        env.store->enforceMaxItems();
    } else {
        env.store->deleteAllUnpinned();
    }
    QVERIFY(held->isDeleted());

    // Changes to a removed clip are not recorded, so no later save tries to write its row.
    held->setLastUsedAt(env.clock.now().addSecs(3600)); // a paste of the held clip
    held->setIsPinned(true);
    QCOMPARE(held->changedAttributes(), 0u);
    // An OCR result for the removed clip must not bring it back.
    env.store->updateOCRText(held, QStringLiteral("late recognition"));

    const ClipItemPtr fresh = env.add("copied afterwards");
    // The next save still succeeds despite the removed clip.
    QVERIFY(!fresh->isInserted());
    env.reopen();
    QCOMPARE(env.store->fetchItems(200, {}, "copied afterwards").size(), 1);
    QCOMPARE(env.store->fetchItems(200, {}, "held by").size(), 0);
    QVERIFY(!env.store->hashExists(contentHash("held by the paste stack")));
}

void tst_DataStore::itemCountPublishesOneTurnLater()
{
    StoreEnv env;
    QSignalSpy started(env.store.get(), &DataStore::objectWillChange);
    // The store publishes its first count on its own after it opens.
    QVERIFY(started.wait()); // the store's own first count
    QCOMPARE(env.store->itemCount(), 0);
    env.add("a");
    env.add("b");
    QSignalSpy counted(env.store.get(), &DataStore::itemCountChanged);
    QSignalSpy changed(env.store.get(), &DataStore::objectWillChange);
    env.store->refreshItemCount();
    // The count changes on the next turn of the event loop; here it is still the old 0.
    QCOMPARE(env.store->itemCount(), 0); // not yet: on the next turn of the main loop
    QTRY_COMPARE(env.store->itemCount(), 2);
    // One refresh gives exactly one count signal and one change signal.
    QCOMPARE(counted.size(), 1);
    QCOMPARE(changed.size(), 1);
}

void tst_DataStore::performRunsOnTheStoreThread()
{
    StoreEnv env;
    const ClipItemPtr image = env.add(ClipSpec{.text = {}, .contentType = "image"});
    const QUuid id = image->id();
    QThread *ranOn = nullptr;
    DataStore *store = env.store.get();
    // What a recognition worker does: hand plain values back and find the clip again by id.
    auto done = QtConcurrent::run([store, id, &ranOn] {
        store->perform([store, id, &ranOn] {
            ranOn = QThread::currentThread();
            store->updateOCRText(store->itemWithID(id), QStringLiteral("from a worker"));
        });
    });
    // Finishing only queues the closure; QTRY spins the main loop until it runs.
    done.waitForFinished();
    QTRY_COMPARE(ranOn, QThread::currentThread());
    QCOMPARE(image->ocrText(), "from a worker");
}

void tst_DataStore::saveThumbnail_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("thumbnail");
    // Thumbnails fit within 300 by 300 and keep their aspect. 200 by 900 scales by 1/3 to 66.7,
    // rounded to 67 by 300, and smaller images are never enlarged.
    QTest::newRow("wide, shrunk") << QSize(600, 200) << QSize(300, 100);
    QTest::newRow("small, never enlarged") << QSize(100, 50) << QSize(100, 50);
    QTest::newRow("tall, shrunk") << QSize(200, 900) << QSize(67, 300);
    QTest::newRow("large photo") << QSize(4000, 3000) << QSize(300, 225);
}

void tst_DataStore::saveThumbnail()
{
    QFETCH(QSize, source);
    QFETCH(QSize, thumbnail);
    StoreEnv env;
    const QUuid id = QUuid::createUuid();
    const std::optional<QString> name = env.store->saveThumbnail(pngOfSize(source.width(), source.height()), id);
    // The name is the clip's uppercase UUID without braces, with .jpg.
    QCOMPARE(name, id.toString(QUuid::WithoutBraces).toUpper() + ".jpg");
    QImageReader written(QDir(env.store->mediaDirectoryPath()).filePath(*name));
    QCOMPARE(written.format(), QByteArray("jpeg"));
    QCOMPARE(written.size(), thumbnail);

    // Bytes that do not decode as an image, empty ones included, give no name.
    QCOMPARE(env.store->saveThumbnail(QByteArray("not an image"), id), std::nullopt);
    QCOMPARE(env.store->saveThumbnail(QByteArray(), id), std::nullopt);
}

void tst_DataStore::saveThumbnailReturnsNameWhenTheWriteFails()
{
    StoreEnv env;
    QVERIFY(QDir(env.store->mediaDirectoryPath()).removeRecursively());
    // The empty file stands where the media folder should be, so the write cannot succeed.
    QFile blocker(env.store->mediaDirectoryPath()); // a file where the folder should be
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QUuid id = QUuid::createUuid();
    // The name is returned even though nothing was written.
    QCOMPARE(env.store->saveThumbnail(pngOfSize(20, 20), id), id.toString(QUuid::WithoutBraces).toUpper() + ".jpg");
}

void tst_DataStore::openFixtureOfVersion1AndUpgradeIt()
{
    QTemporaryDir dir;
    const QString file = placeFixture(dir, QStringLiteral("morvane-v1.sqlite"));
    QVERIFY(QFile::exists(file));
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    // The test environment silences info messages; this one is under test.
    static QLoggingCategory::CategoryFilter previousFilter = nullptr;
    previousFilter = QLoggingCategory::installFilter([](QLoggingCategory *category) {
        if (previousFilter) // still null during the installing call itself
            previousFilter(category);
        if (qstrcmp(category->categoryName(), "com.morvane.clipboard.DataStore") == 0)
            category->setEnabled(QtInfoMsg, true);
    });
    // Puts the earlier filter back when the test ends.
    const auto restore = qScopeGuard([] { QLoggingCategory::installFilter(previousFilter); });
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression("^CoreData store loaded: file://.*/Morvane/Morvane.sqlite$"));
    DataStore store(dir.path(), defaults, clock);
    QVERIFY(store.isLoaded());
    QTRY_COMPARE(store.itemCount(), 3);

    const QList<ClipItemPtr> history = store.fetchHistory(10);
    QCOMPARE(textsOf(history), (QStringList{"https://example.org/café", "Grüße aus Köln", "<none>"}));
    const ClipItemPtr link = history.at(0);
    QCOMPARE(link->id(), QUuid::fromString(QStringLiteral("6f1c2a7e-3b4d-4e5f-8a9b-0c1d2e3f4a5b")));
    QVERIFY(link->isPinned());
    QCOMPARE(link->category(), ContentCategory::link);
    QCOMPARE(link->linkImagePath(), "link_-42.jpg");
    QCOMPARE(link->metadata()->value("domain"), "example.org");
    QCOMPARE(history.at(1)->lastUsedAt(), QDateTime(QDate(2026, 1, 14), QTime(17, 45, 10, 125), QTimeZone::utc()));
    const ClipItemPtr bare = history.at(2);
    // The clip had no id in the old file and got one during the upgrade.
    QVERIFY(!bare->id().isNull()); // given one by the upgrade
    QCOMPARE(store.itemWithID(bare->id()).get(), bare.get());
    QCOMPARE(bare->createdAt(), std::nullopt);
    QCOMPARE(bare->category(), ContentCategory::text);
    QCOMPARE(bare->metadata(), std::nullopt);

    // Searches on the upgraded file ignore case and accents.
    QCOMPARE(textsOf(store.fetchItems(200, {}, "LE CAFE")), QStringList{"https://example.org/café"});
    QCOMPARE(textsOf(store.fetchItems(200, {}, "koln")), QStringList{"Grüße aus Köln"});
    QVERIFY(!store.hashExists(QString(64, QLatin1Char('2'))));
    QCOMPARE(store.sourceApps().size(), 2);

    // Brought to the current version, and writable.
    store.updateText(history.at(1), QStringLiteral("Hallo"));
    RawConnection raw(file);
    QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
    QCOMPARE(raw.scalar("SELECT plainTextFolded FROM ClipItem WHERE pk = 2").toString(), "hallo");
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem WHERE id IS NULL").toInt(), 0);
    QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem WHERE pk = 3").toString(), "hidden");
}

// Version 2 kept the start of a long text apart; the upgrades after it keep text and preview.
void tst_DataStore::openFixtureOfVersion2AndUpgradeIt()
{
    QTemporaryDir dir;
    const QString file = placeFixture(dir, QStringLiteral("morvane-v2.sqlite"));
    QVERIFY(QFile::exists(file));
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    DataStore store(dir.path(), defaults, clock);
    QVERIFY(store.isLoaded());
    QVERIFY(!store.isReadOnly() && !store.isInMemory());
    QTRY_COMPARE(store.itemCount(), 2);

    const QList<ClipItemPtr> history = store.fetchHistory(10);
    QCOMPARE(history.size(), 2);
    QVERIFY(history.at(0)->isPinned());
    QCOMPARE(history.at(0)->category(), ContentCategory::color);
    QCOMPARE(history.at(0)->colorHex(), "#1E90FF");
    const ClipItemPtr letter = history.at(1);
    // "Langer Brief " is 13 units plus 2600 'x', 2613 in all; the preview is the first 2000.
    const QString whole = QStringLiteral("Langer Brief ") + QString(2600, QLatin1Char('x'));
    QCOMPARE(letter->plainTextPreview().value_or(QString()), whole.left(2000));
    QCOMPARE(letter->plainText().value_or(QString()), whole);
    QCOMPARE(letter->lastUsedAt(), QDateTime(QDate(2026, 1, 22), QTime(11, 0, 0, 250), QTimeZone::utc()));
    QCOMPARE(store.fetchItems(200, {}, "LANGER BRIEF").size(), 1);

    RawConnection raw(file);
    QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
    QCOMPARE(raw.scalar("SELECT length(plainTextPreview) FROM ClipItem WHERE pk = 2").toInt(), 2000);
}

void tst_DataStore::openFixtureOfVersion3KeepsEveryClip()
{
    QTemporaryDir dir;
    const QString file = placeFixture(dir, QStringLiteral("morvane-v3.sqlite"));
    QVERIFY(QFile::exists(file));
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    {
        DataStore store(dir.path(), defaults, clock);
        QVERIFY(store.isLoaded());
        QVERIFY(!store.isReadOnly() && !store.isInMemory());
        QTRY_COMPARE(store.itemCount(), 2);
        const QList<ClipItemPtr> history = store.fetchHistory(10);
        QCOMPARE(textsOf(history), (QStringList{"https://example.org/café", "Fett und kursiv"}));
        QVERIFY(history.at(0)->isPinned());
        QCOMPARE(history.at(0)->metadata()->value("domain"), "example.org");
        const ClipItemPtr rich = history.at(1);
        QCOMPARE(rich->richTextData(), QByteArray("{\\rtf1 {\\b Fett} und {\\i kursiv}}"));
        QCOMPARE(rich->richHtmlData(), std::nullopt);
        QCOMPARE(rich->lastUsedAt(), QDateTime(QDate(2026, 2, 3), QTime(10, 15, 0, 500), QTimeZone::utc()));
        QCOMPARE(textsOf(store.fetchItems(200, {}, "KURSIV")), QStringList{"Fett und kursiv"});

        RawConnection raw(file);
        QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
        // An upgraded file keeps its 4096-byte pages, unlike the 16 KiB of a new file.
        QCOMPARE(raw.scalar("PRAGMA page_size").toInt(), 4096); // a file made before keeps its pages
        QCOMPARE(raw.scalar("PRAGMA quick_check").toString(), "ok");
        QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 3); // the soft-deleted one too
        // Added at the end of the row, after the other long values.
        QCOMPARE(raw.scalar("SELECT name FROM pragma_table_info('ClipItem') ORDER BY cid DESC LIMIT 1").toString(),
                 "richHtmlData");
        rich->setRichHtmlData(QByteArray("<b>Fett</b> und <i>kursiv</i>"));
        // Saved and reread through a new store, the added column holds its value and the rich text
        // is unchanged.
        QVERIFY(store.save());
    }
    DataStore again(dir.path(), defaults, clock);
    QCOMPARE(again.fetchHistory(10).at(1)->richHtmlData(), QByteArray("<b>Fett</b> und <i>kursiv</i>"));
    QCOMPARE(again.fetchHistory(10).at(1)->richTextData(), QByteArray("{\\rtf1 {\\b Fett} und {\\i kursiv}}"));
}

// Version 5 rebuilt the table to keep the start of a long text ahead of the search forms.
void tst_DataStore::openFixtureOfVersion4KeepsEveryClipAndTheStartOfItsLongText()
{
    // Lists each schema entry's type, name and SQL ordered by name, so two files compare entry by
    // entry.
    const auto schemaOf = [](const QString &path) {
        RawConnection raw(path);
        QSqlQuery query(QSqlDatabase::database(raw.name()));
        QStringList entries;
        query.exec(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY name"));
        while (query.next())
            entries.append(QStringList{query.value(0).toString(), query.value(1).toString(), query.value(2).toString()}
                               .join(QLatin1Char('|')));
        return entries;
    };
    QTemporaryDir dir;
    const QString file = placeFixture(dir, QStringLiteral("morvane-v4.sqlite"));
    QVERIFY(QFile::exists(file));
    // 17 units of prefix and 19,982 'x' make 19,999, so the emoji's surrogate pair fills units
    // 19,999 and 20,000.
    const QString whole = QStringLiteral("Langes Protokoll ") + QString(19982, QLatin1Char('x')) +
                          QStringLiteral("😀 Ende ") + QString(5000, QLatin1Char('y'));
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    {
        DataStore store(dir.path(), defaults, clock);
        QVERIFY(store.isLoaded());
        QVERIFY(!store.isReadOnly() && !store.isInMemory());
        QTRY_COMPARE(store.itemCount(), 2);
        const QList<ClipItemPtr> history = store.fetchHistory(10);
        QCOMPARE(history.size(), 2);
        const ClipItemPtr pinned = history.at(0);
        QVERIFY(pinned->isPinned());
        QCOMPARE(pinned->plainText(), QStringLiteral("Fett und kursiv"));
        QCOMPARE(pinned->richHtmlData(), QByteArray("<b>Fett</b> und <i>kursiv</i>"));
        QCOMPARE(pinned->pasteboardTypesData(), QByteArray(R"(["text/plain;charset=utf-8","text/html"])"));
        const ClipItemPtr log = history.at(1);
        QCOMPARE(log->plainTextPreview(), whole.left(2000));
        QCOMPARE(log->lastUsedAt(), QDateTime(QDate(2026, 3, 3), QTime(10, 15, 0, 500), QTimeZone::utc()));
        QCOMPARE(textsOf(store.fetchItems(200, {}, "ENDE YYY")).size(), 1);

        // The start ends before the emoji that the 20,000th unit would cut in two.
        std::optional<std::pair<std::optional<QString>, bool>> read;
        store.readTextStart(log, DataStore::storedStartLength,
                            [&](const std::optional<QString> &start, bool all) { read = std::pair{start, all}; });
        QTRY_VERIFY(read);
        // Ends one unit short of storedStartLength, before the emoji, and reports that this is not
        // the whole text.
        QCOMPARE(read->first, whole.left(DataStore::storedStartLength - 1));
        QVERIFY(!read->second);
        QCOMPARE(log->plainText(), whole);

        RawConnection raw(file);
        QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
        QCOMPARE(raw.scalar("PRAGMA page_size").toInt(), 4096); // a file made before keeps its pages
        QCOMPARE(raw.scalar("PRAGMA quick_check").toString(), "ok");
        QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 3); // the soft-deleted one too
        QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem WHERE pk = 3").toString(), "hidden");
        QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem WHERE plainTextStart IS NOT NULL").toInt(), 1);
        // Exactly one row keeps the start of its long text, equal to the first 20,000 characters.
        QCOMPARE(raw.scalar("SELECT plainTextStart = substr(plainText, 1, 20000) FROM ClipItem WHERE pk = 2").toInt(), 1);
    }
    // Laid out, indexed and ordered as a history made by this version.
    StoreEnv fresh;
    // The upgraded file's tables and indexes match those of a history created now.
    QCOMPARE(schemaOf(file), schemaOf(fresh.store->storeFilePath()));
}

namespace
{

// The search form as every stored history has it: the whole text decomposed, marks dropped,
// then case-folded.
QString referenceFold(const QString &text)
{
    // Compatibility decomposition first, so marks can be dropped before case folding.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString result;
    for (const QChar ch : decomposed) {
        const auto category = ch.category();
        if (category != QChar::Mark_NonSpacing && category != QChar::Mark_SpacingCombining &&
            category != QChar::Mark_Enclosing)
            result.append(ch);
    }
    return result.toCaseFolded();
}

} // namespace

void tst_DataStore::searchFormIsTheFullFoldingInOnePass()
{
    // Stretches that decompose, reorder, fold to several characters or sit in other planes,
    // next to ASCII and to each other.
    const QStringList pieces{QStringLiteral("Ab Z@[`{"), QStringLiteral("é"), QStringLiteral("e\u0301"),
                             QStringLiteral("\u0301"), QStringLiteral("a\u0323\u0302"), QStringLiteral("\u0302\u0323"),
                             QStringLiteral("Straße"), QStringLiteral("ﬁ"), QStringLiteral("\u212A"),
                             QStringLiteral("한국"), QStringLiteral("Ǆ"), QStringLiteral("İ"), QStringLiteral("ΣΑΣ"),
                             QStringLiteral("①"), QStringLiteral("😀"), QStringLiteral("\U0001D7CE"),
                             QStringLiteral("\U0001D167"), QStringLiteral("\uFEFF"), QString(QChar(0)),
                             QStringLiteral("\n\t"), QStringLiteral("Ⅻ"), QStringLiteral("ǅ\u0345")};
    // A fixed seed makes every run use the same texts.
    QRandomGenerator random(7);
    for (int round = 0; round < 2000; ++round) {
        QString text;
        // Each text joins 1 to 7 random pieces.
        const int count = random.bounded(1, 8);
        for (int i = 0; i < count; ++i)
            text += pieces.at(random.bounded(int(pieces.size())));
        const QString expected = referenceFold(text);
        QCOMPARE(DataStore::foldForSearch(text), expected);
        QCOMPARE(DataStore::foldForSearchUtf8(text), expected.toUtf8());
    }
    // An empty input folds to an empty result.
    QCOMPARE(DataStore::foldForSearch(QString()), QString());
    // Long stretches without ASCII, folded in parts: a cut never splits what reorders or
    // decomposes together (a mark, nor a starter whose decomposition begins with a mark).
    const QStringList noAscii{QStringLiteral("é"), QStringLiteral("\u0301"), QStringLiteral("\u0302\u0323"),
                              QStringLiteral("한"), QStringLiteral("\u0F73"), QStringLiteral("\u0F71\u0F80"),
                              QStringLiteral("\u0344"), QStringLiteral("ﷺ"), QStringLiteral("😀"),
                              QStringLiteral("\U0001D167"), QStringLiteral("\u00A0"), QStringLiteral("Ǆ")};
    for (int round = 0; round < 40; ++round) {
        QString text;
        // No ASCII anywhere, so no natural cut point exists in these 3000-unit texts.
        while (text.size() < 3000)
            text += noAscii.at(random.bounded(int(noAscii.size())));
        QCOMPARE(DataStore::foldForSearchUtf8(text), referenceFold(text).toUtf8());
    }
}

void tst_DataStore::searchFormInPiecesAsWhole_data()
{
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<QString>("end");
    QTest::newRow("prose") << QStringLiteral("Lorem Ipsum DOLOR sit\n") << QString();
    QTest::newRow("marks after ASCII letters") << QStringLiteral("e\u0301a\u0323\u0302 ") << QString();
    // Where a cut would fall inside a letter and its marks, a pair of surrogates or a run of
    // Hangul, it moves to the next ASCII character.
    QTest::newRow("marks without a base") << QStringLiteral("\u0302\u0323\u0301x") << QString();
    QTest::newRow("pairs of surrogates") << QStringLiteral("😀\U0001D7CE\U0001D167a") << QString();
    QTest::newRow("folds to more bytes than units") << QStringLiteral("한국어ﷺ㌀ΣΑΣ ") << QString();
    QTest::newRow("folds to fewer bytes than units") << QStringLiteral("ÉTÉ Straße ﬁ\u212A ") << QString();
    QTest::newRow("one long stretch without ASCII") << QStringLiteral("ab") << QStringLiteral("é").repeated(700'000);
    QTest::newRow("no ASCII at all") << QStringLiteral("é\u0301") << QString();
}

// Cut at ASCII characters and folded side by side, a long text folds as it does whole.
void tst_DataStore::searchFormInPiecesAsWhole()
{
    QFETCH(QString, fragment);
    QFETCH(QString, end);
    QString text;
    // At least 1 Mi units made by repeating the fragment, then the end.
    while (text.size() < 1024 * 1024)
        text += fragment;
    text += end;
    const QByteArray whole = DataStore::foldForSearchUtf8(text);
    QThreadPool pool;
    pool.setMaxThreadCount(2);
    // Two threads for up to eight pieces, so pieces queue for the pool.
    for (const int pieces : {2, 3, 5, 8})
        QVERIFY2(DataStore::foldForSearchUtf8(text, pool, pieces) == whole, qPrintable(QString::number(pieces)));
}

void tst_DataStore::deliveredTextHashesAsItsDecodedForm_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // True rows re-encode to exactly the delivered bytes. False rows change on decoding, so the
    // decoder must build a new array.
    QTest::addColumn<bool>("asDelivered"); // its UTF-8 form is the delivered bytes themselves
    QTest::newRow("ASCII") << QByteArray("plain text") << true;
    QTest::newRow("multilingual, four-byte characters") << QStringLiteral("Grüße – 한국 😀").toUtf8() << true;
    QTest::newRow("NUL inside") << QByteArray("a\0b", 3) << true;
    QTest::newRow("noncharacters") << QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF") << true;
    QTest::newRow("byte-order mark in front") << QByteArray("\xEF\xBB\xBFtext") << false;
    QTest::newRow("byte-order mark inside") << QByteArray("te\xEF\xBB\xBFxt") << true;
    QTest::newRow("invalid byte") << QByteArray("caf\xE9") << false;
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80x") << false;
    QTest::newRow("overlong") << QByteArray("\xC0\xAF") << false;
    QTest::newRow("cut off") << QByteArray("ab\xE2\x82") << false;
    QTest::newRow("empty") << QByteArray("") << false;
}

void tst_DataStore::deliveredTextHashesAsItsDecodedForm()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, asDelivered);
    // Stored hashes are of the decoded text's UTF-8: decoding once must keep them.
    const Utf8Text decoded = Utf8Text::decode(bytes);
    const QString text = QString::fromUtf8(bytes);
    QCOMPARE(decoded.text, text);
    QCOMPARE(decoded.utf8, text.toUtf8());
    QCOMPARE(contentHash(decoded.utf8), contentHash(text.toUtf8()));
    if (asDelivered)
        QVERIFY(decoded.utf8.constData() == bytes.constData()); // shared, not copied
}

QTEST_MAIN(tst_DataStore)
#include "tst_DataStore.moc"
