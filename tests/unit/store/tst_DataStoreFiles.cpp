/*
 * Checks the clip history store against what it finds on disk. The cases are old files it
 * upgrades, damaged, foreign or unwritable files, a full disk, another connection holding the
 * file's write lock, and how much of each clip's values stays in memory. Each test builds a store
 * over a temporary folder, either directly or through StoreEnv, and drives it through its public
 * calls. It then checks the result through the store and through a separate RawConnection to the
 * SQLite file, so what reached the file can be told apart from what the store only holds. Hooks
 * set with DataStore::setTestHooks shape each connection the store opens, and cleanup clears them
 * after every test. Background work is awaited with callbacks and QTRY macros, and log lines are
 * matched either with QTest::ignoreMessage or by counting them through StoreMessages.
 */
#include "../FullDisk.h"
#include "../WriterHold.h"
#include "StoreTestSupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlError>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTest>
#include <QThread>

#include <unistd.h>

// The history file as it is found on disk: older versions, damaged or foreign files, a disk
// that fills up, and how much of each clip stays in memory.
class tst_DataStoreFiles : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Test mode makes every location resolved through QStandardPaths during the run a test-only
    // one.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    // Runs after every test function and every data row, so hooks one test sets never reach the
    // next, even when a check fails before the test clears them itself.
    void cleanup() { DataStore::setTestHooks({}); }

    void upgradeGivesIdsAndTheSharedThumbnailToItsOwner_data();
    void upgradeGivesIdsAndTheSharedThumbnailToItsOwner();
    void twoPicturesKeepTwoThumbnails();

    void unusableHistoryFile_data();
    void unusableHistoryFile();
    void diskFullAtStartIsTriedAgain();
    void clipsWaitingForTheHistoryAreBounded();
    void clipTooBigForTheRoomLeftWaitsAndLaterOnesAreKept();
    void copiesThatMeetAFullDiskWaitAndAreWrittenWhenThereIsRoom();
    void damageMetWhileRunningStartsAFreshHistory_data();
    void damageMetWhileRunningStartsAFreshHistory();
    void damageNoQueryReadsIsFoundAtStart();
    void repairStopsTheSearchInHand();
    void damagedFileThatCannotBeRenamedKeepsItsClips();
    void failedThumbnailWriteIsLogged();

    void walIsCutBackAfterABigClip();
    void largeClipsAreWrittenInTheBackground();
    void appendsAreWrittenInTheBackground_data();
    void largeClipsBeyondTheLimitAreRemovedInTheBackground();
    void savesFollowTheWriter();
    void changesWaitingForTheWriterAreWrittenAtQuit();
    void savesWhileAnotherProgramHoldsTheLockWaitOffTheMainThread();
    void searchesMatchLongTextsAsTheyWaitForTheLock();
    void quitWritesWhatWaitedForAnotherProgramsLock();
    void textWithItsFormsWaitsForTheLockOnTheWriter();
    void appendsAreWrittenInTheBackground();
    void largeValuesAreLetGoAfterUse();
    void textWrittenAsUtf8ReadsTheSame();
    void listsReadTheStartOfLongTexts();
    void textStartIsCutAtACharacter_data();
    void textStartIsCutAtACharacter();
    void textStartFollowsTheFile();
    void textStartFollowsEdits_data();
    void textStartFollowsEdits();
    void contentReadInTheBackgroundIsTheFilesBytes();
};

namespace
{

// Name of the thumbnail file the upgrade test places in the media folder before opening the store.
// The test then checks whether this file was renamed to the owner's id or left where it was.
const QString kShared = QStringLiteral("00000000-0000-0000-0000-000000000000.jpg");

// A wait for a busy machine.
int scaled(int ms)
{
    // Multiplies a wait by the timeout scale read from the environment as a decimal number, or 1
    // when the variable is unset; with the variable at 2.5, scaled(30000) gives 75000 ms.
    return int(ms * qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble());
}

// SHA-256 of the whole file, used to prove a file was left byte for byte as it was. A file that
// cannot be opened, such as one that does not exist, gives an empty array, so two missing files
// compare equal.
QByteArray digestOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Writes a solid blue picture of the given size as JPEG; only its pixel size matters, read back
// later through QImageReader.
void writeJpeg(const QString &path, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QVERIFY(image.save(path, "JPEG"));
}

// Every message of the store while it lives.
struct StoreMessages {
    // Static because a message handler is a plain function pointer with no object to reach; every
    // instance therefore shares this one list, cleared whenever an instance is made.
    static inline QStringList lines;
    static void collect(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        // Keeps only lines of the store's logging category and drops all others. The handler it
        // replaced is never called, so while an instance lives these lines are neither printed nor
        // passed on.
        if (QByteArray(context.category) == "com.morvane.clipboard.DataStore")
            lines.append(text);
    }
    QtMessageHandler previous;
    // Installing in the constructor and restoring in the destructor ties the capture to the
    // object's scope, and the counts start from zero for each test.
    StoreMessages() : previous(qInstallMessageHandler(&collect)) { lines.clear(); }
    ~StoreMessages() { qInstallMessageHandler(previous); }
    // Counts captured lines that match anywhere; the patterns anchor with ^ and $ where a whole
    // line is meant.
    int count(const QString &pattern) const { return int(lines.filter(QRegularExpression(pattern)).size()); }
};

// The start of the stored text of a long clip the store holds only the start of.
std::pair<std::optional<QString>, bool> readStart(DataStore &store, const ClipItemPtr &item, int maxChars)
{
    // The outer optional is set only once the callback has run, so an answer whose start is
    // nullopt still counts as answered.
    std::optional<std::pair<std::optional<QString>, bool>> read;
    store.readTextStart(item, maxChars, [&](const std::optional<QString> &start, bool whole) {
        read = std::pair{start, whole};
    });
    // QTRY_VERIFY returns from the enclosing function on failure, so it runs inside a void lambda.
    // After a timeout the test is already marked failed, and the fallback below is what gets
    // returned.
    [&] { QTRY_VERIFY(read); }();
    return read.value_or(std::pair{std::nullopt, false});
}

ClipItemPtr handLargeClipToWriter(DataStore &store, bool *written)
{
    // 'large ' repeated 20000 times gives 120000 characters, far over the length the store keeps
    // apart as a start.
    const QString large = QStringLiteral("large ").repeated(20000);
    ClipItemPtr item = store.createItem();
    item->setPlainText(large);
    item->setContentData(large.toUtf8());
    // Last used at the epoch, so once written this clip sorts after every other clip in the
    // history, as savesFollowTheWriter expects.
    item->setLastUsedAt(QDateTime::fromSecsSinceEpoch(0, QTimeZone::utc()));
    // The callback sets *written when the writer is done. The flag must therefore outlive the
    // background save, so callers keep it on their stack and wait for it with QTRY.
    store.saveInBackground(item, [written] { *written = true; });
    return item;
}

// Random bytes over one page in the middle of a clip's values, as a failing disk leaves them.
void damagePageOf(const QString &path, const QByteArray &marker)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    const QByteArray bytes = file.readAll();
    // The page size is stored big-endian in two bytes at offset 16 of the SQLite database header:
    // bytes 0x10 0x00 give 4096.
    const int pageSize = (quint8(bytes.at(16)) << 8) | quint8(bytes.at(17));
    QList<qsizetype> pages;
    // Hits are found in ascending order, so comparing with the last page listed is enough to list
    // each marked page once. With 4096-byte pages and hits at 5000, 9000 and 13000, the list is 1,
    // 2, 3.
    for (qsizetype at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + 1)) {
        if (pages.isEmpty() || pages.last() != at / pageSize)
            pages.append(at / pageSize);
    }
    // At least three marked pages, so the page chosen below has marked pages on both sides of it.
    QVERIFY(pages.size() >= 3);
    QByteArray noise(pageSize, Qt::Uninitialized);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    QRandomGenerator random(7);
    // pageSize / 4 words of 32 bits fill the whole buffer, since SQLite page sizes are multiples
    // of 4.
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), pageSize / 4);
    // The middle entry of the list: for pages 1, 2, 3 that is page 2, written from byte 8192.
    QVERIFY(file.seek(pages.at(pages.size() / 2) * pageSize));
    QCOMPARE(file.write(noise), pageSize);
}

} // namespace

void tst_DataStoreFiles::upgradeGivesIdsAndTheSharedThumbnailToItsOwner_data()
{
    // Size of the picture placed under the shared name, or an invalid size for no file at all.
    QTest::addColumn<QSize>("sharedFile");
    // Whether the clip of pk 3 is expected to take that file over under its own name.
    QTest::addColumn<bool>("ownerKeepsIt");
    // Only a 300x100 file is expected to end up as pk 3's thumbnail.
    QTest::newRow("the newest picture's thumbnail") << QSize(300, 100) << true;
    // A file that does not belong to pk 3 is expected to stay under its shared name.
    QTest::newRow("the thumbnail of a clip no longer stored") << QSize(64, 64) << false;
    QTest::newRow("no thumbnail file") << QSize() << false;
}

void tst_DataStoreFiles::upgradeGivesIdsAndTheSharedThumbnailToItsOwner()
{
    QFETCH(QSize, sharedFile);
    QFETCH(bool, ownerKeepsIt);
    QTemporaryDir dir;
    // Places the version-one fixture with pictures in dir and returns its path; the store opened
    // below upgrades that file.
    const QString file = placeFixture(dir, QStringLiteral("morvane-v1-pictures.sqlite"));
    const QDir media(dir.filePath(QStringLiteral("MorvaneMedia")));
    QVERIFY(media.mkpath(QStringLiteral(".")));
    // The last data row places no file, leaving the media folder empty.
    if (sharedFile.isValid())
        writeJpeg(media.filePath(kShared), sharedFile);
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    // Opening the store runs the upgrade; everything checked in the block below is read straight
    // from the file afterwards.
    auto store = std::make_unique<DataStore>(dir.path(), defaults, clock);
    QVERIFY(store->isLoaded());

    {
        RawConnection raw(file);
        // The file now carries this program's schema version.
        QCOMPARE(raw.scalar("PRAGMA user_version").toInt(), DataStore::schemaVersion);
        // Three distinct ids, none starting with '00000000-', show that each of the three rows
        // received its own id.
        QCOMPARE(raw.scalar("SELECT COUNT(DISTINCT id) FROM ClipItem WHERE id IS NOT NULL AND id NOT LIKE '00000000-%'")
                     .toInt(),
                 3);
        // pk 1 ends without a thumbnail in every data row.
        QVERIFY(raw.scalar("SELECT thumbnailPath FROM ClipItem WHERE pk = 1").isNull());
        // Thumbnail names are the id in upper case plus .jpg, so upper() gives the expected file
        // name directly.
        const QString ownerId = raw.scalar("SELECT upper(id) FROM ClipItem WHERE pk = 3").toString();
        const QVariant ownerThumbnail = raw.scalar("SELECT thumbnailPath FROM ClipItem WHERE pk = 3");
        // With the 300x100 file, pk 3 takes it over under its own name and the shared name
        // disappears. Otherwise pk 3 gets no thumbnail, and a file that was there is left in
        // place.
        if (ownerKeepsIt) {
            QCOMPARE(ownerThumbnail.toString(), ownerId + ".jpg");
            QCOMPARE(QImageReader(media.filePath(ownerId + ".jpg")).size(), QSize(300, 100));
            QVERIFY(!media.exists(kShared));
        } else {
            QVERIFY(ownerThumbnail.isNull());
            QCOMPARE(media.exists(kShared), sharedFile.isValid()); // someone else's: left alone
        }
        // A row that has nothing to do with thumbnails keeps its text through the upgrade.
        QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem WHERE pk = 2").toString(), "between");
    }

    // A second start finds nothing more to do.
    store.reset();
    // A second store over the upgraded file finds the same three clips and leaves the thumbnail
    // count as the first start set it: one when the owner kept the picture, none otherwise.
    store = std::make_unique<DataStore>(dir.path(), defaults, clock);
    QCOMPARE(store->fetchHistory(10).size(), 3);
    QCOMPARE(RawConnection(file).scalar("SELECT COUNT(*) FROM ClipItem WHERE thumbnailPath IS NOT NULL").toInt(),
             ownerKeepsIt ? 1 : 0);
}

void tst_DataStoreFiles::twoPicturesKeepTwoThumbnails()
{
    // StoreEnv supplies a store over its own temporary folder as env.store.
    StoreEnv env;
    QList<ClipItemPtr> pictures;
    for (const QSize size : {QSize(600, 200), QSize(100, 50)}) {
        const QByteArray png = pngOfSize(size.width(), size.height());
        // createItem already gives the clip an id, which the thumbnail name below is built from.
        ClipItemPtr item = env.store->createItem(); // as the capture makes a clip
        QVERIFY(!item->id().isNull());
        item->setContentType(QStringLiteral("image"));
        item->setContentData(png);
        // Each thumbnail is saved under its own clip's id, so two pictures never share a file.
        item->setThumbnailPath(env.store->saveThumbnail(png, item->id()));
        QVERIFY(env.store->save());
        pictures.append(item);
    }
    QVERIFY(pictures[0]->id() != pictures[1]->id());
    QVERIFY(pictures[0]->thumbnailPath() != pictures[1]->thumbnailPath());
    const QDir media(env.store->mediaDirectoryPath());
    // 600x200 comes back as 300x100, halved in each direction, while 100x50 keeps its size; the
    // two sizes tell the files apart.
    QCOMPARE(QImageReader(media.filePath(*pictures[0]->thumbnailPath())).size(), QSize(300, 100));
    QCOMPARE(QImageReader(media.filePath(*pictures[1]->thumbnailPath())).size(), QSize(100, 50));
}

void tst_DataStoreFiles::unusableHistoryFile_data()
{
    // Which damage or obstacle the data row prepares before the store opens.
    QTest::addColumn<QString>("setup");
    // The critical line the store must log for that case, as a regular expression.
    QTest::addColumn<QString>("logLine");
    QTest::addColumn<QString>("mode"); // fresh file, memory, read-only
    // How many clips the history lists once the store is open.
    QTest::addColumn<int>("listed");

    // The set-aside name ends in a stamp of eight and six digits; the line also says a fresh
    // history began.
    const QString damaged =
        QStringLiteral("^History file .*/Morvane.sqlite is damaged; moved it to .*/Morvane.sqlite.broken-\\d{8}-\\d{6} "
                       "and started a fresh history$");
    // %1 takes each row's reason why the file is left as it is.
    const QString unchanged = QStringLiteral("^History file .*/Morvane.sqlite left unchanged \\(%1\\); this session "
                                             "keeps its history in memory only$");
    // A damaged file is moved aside and a fresh, empty history begins, so nothing is listed.
    QTest::newRow("random bytes") << "random" << damaged << "fresh" << 0;
    QTest::newRow("truncated") << "truncated" << damaged << "fresh" << 0;
    // A schema newer than this program, or one missing columns the program needs, is left
    // untouched, and the session works from memory.
    QTest::newRow("newer version") << "newer" << unchanged.arg("schema version 99 is newer than this program's \\d+")
                                   << "memory" << 0;
    QTest::newRow("missing columns") << "columns"
                                     << unchanged.arg("its ClipItem table lacks the columns contentHash, sourceContext")
                                     << "memory" << 0;
    // Readable but not writable: the v1 fixture, upgraded first, lists its three clips, while
    // nothing new is kept.
    QTest::newRow("read-only folder")
        << "read-only"
        << "^History file .*/Morvane.sqlite cannot be written: its clips can be pasted, but new copies are not kept$"
        << "read-only" << 3;
    // The steps after version 3 only added columns that reading does without: such a file reads
    // as it is.
    QTest::newRow("read-only folder, version 3")
        << "read-only-v3"
        << "^History file .*/Morvane.sqlite cannot be written: its clips can be pasted, but new copies are not kept$"
        << "read-only" << 2;
    // Version 4 files also open read-only without an upgrade and list their two clips.
    QTest::newRow("read-only folder, version 4")
        << "read-only-v4"
        << "^History file .*/Morvane.sqlite cannot be written: its clips can be pasted, but new copies are not kept$"
        << "read-only" << 2;
    // A plain file sits where the history folder should be, so nothing can be created there and
    // the session works from memory.
    QTest::newRow("folder is a file")
        << "blocked"
        << "^History folder .*/Morvane cannot be written; this session keeps its history in memory only$"
        << "memory" << 0;
}

void tst_DataStoreFiles::unusableHistoryFile()
{
    QFETCH(QString, setup);
    QFETCH(QString, logLine);
    QFETCH(QString, mode);
    QFETCH(int, listed);
    QTemporaryDir dir;
    const QString folder = dir.filePath("Morvane");
    const QString file = dir.filePath("Morvane/Morvane.sqlite");
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;

    QByteArray original;
    // An empty file at the folder's path keeps the store from making the folder.
    if (setup == "blocked") {
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else if (setup == "random") {
        QVERIFY(QDir(dir.path()).mkpath("Morvane"));
        QFile garbage(file);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        // 1024 chunks of eight hex characters, each padded with 'f', make 8192 bytes of text that
        // is not a database. std::rand without srand gives the same sequence on every run.
        for (int i = 0; i < 1024; ++i)
            garbage.write(QByteArray::number(quint32(std::rand()), 16).leftJustified(8, 'f'));
        // A leftover log beside the file; the checks below expect it to be moved aside with the
        // file.
        QFile wal(file + "-wal");
        QVERIFY(wal.open(QIODevice::WriteOnly));
        wal.write("left over");
    } else if (setup == "read-only-v3" || setup == "read-only-v4") {
        // section('-', -1) of 'read-only-v3' is 'v3', so morvane-v3.sqlite or morvane-v4.sqlite is
        // placed as it stands, with no upgrade.
        placeFixture(dir, QStringLiteral("morvane-%1.sqlite").arg(setup.section('-', -1)));
    } else {
        // Every other setup starts from the v1 fixture and changes it.
        placeFixture(dir, QStringLiteral("morvane-v1.sqlite"));
        if (setup == "truncated") {
            // The file is cut to three 4096-byte pages, 12288 bytes.
            QVERIFY(QFile::resize(file, 3 * 4096));
        } else if (setup == "newer") {
            // A schema version above this program's own.
            QVERIFY(RawConnection(file).exec("PRAGMA user_version = 99"));
        } else if (setup == "columns") {
            RawConnection raw(file);
            // The index on contentHash goes first, because SQLite refuses to drop a column that an
            // index uses.
            QVERIFY(raw.exec("DROP INDEX ClipItem_contentHash"));
            QVERIFY(raw.exec("ALTER TABLE ClipItem DROP COLUMN contentHash"));
            QVERIFY(raw.exec("ALTER TABLE ClipItem DROP COLUMN sourceContext"));
        } else if (setup == "read-only") {
            // Opening and closing a store upgrades the v1 file, so the read-only store later meets
            // a current file.
            DataStore upgrade(dir.path(), defaults, clock); // brought to this version first
        }
    }
    if (mode == "read-only") {
        // The file becomes readable only, and the folder readable and searchable by its owner but
        // not writable, so nothing new can be created in it.
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup));
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        if (geteuid() == 0) // root writes anywhere: the store is told what a user would find
            DataStore::setTestHooks({.connectionOpened = {}, .isWritable = [](const QString &) { return false; }});
    }
    // Gives the folder its write bit back on every exit, so QTemporaryDir can remove it.
    const auto restore =
        qScopeGuard([&] { QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner); });
    // Taken after setup and before the store opens, so the later checks prove the store changed no
    // byte. For 'blocked' there is no file, and the digest is empty.
    original = digestOf(file);

    // QtTest fails the test if an ignored message never arrives, so each row also proves its log
    // line.
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(logLine));
    // Every mode except read-only also logs the general open failure.
    if (mode != "read-only")
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData store failed: .+"));
    DataStore store(dir.path(), defaults, clock);
    QVERIFY(store.isLoaded());
    QCOMPARE(store.isInMemory(), mode == "memory");
    QCOMPARE(store.isReadOnly(), mode == "read-only");
    QCOMPARE(store.fetchHistory(10).size(), listed);

    if (mode == "fresh") {
        // Sorted by name, the set-aside file comes before its -wal and -shm files, so first() is
        // the file itself.
        const QStringList aside = QDir(folder).entryList({"Morvane.sqlite.broken-*"}, QDir::Files, QDir::Name);
        QVERIFY(!aside.isEmpty());
        // The file set aside is the damaged file, unchanged.
        QCOMPARE(digestOf(QDir(folder).filePath(aside.first())), original);
        if (setup == "random") // with its -wal (and the -shm the reader made)
            QVERIFY(aside.contains(aside.first() + "-wal"));
    } else if (setup != "blocked") {
        // In memory and read-only modes, the file at its own path stays untouched.
        QCOMPARE(digestOf(file), original);
    }
    if (setup == "read-only-v4") {
        // No start kept apart in that file: the long text's start is read from the text.
        const QList<ClipItemPtr> stored = store.fetchHistory(10);
        // The HTML form is read from a version 4 file even though no upgrade ran.
        QCOMPARE(stored.at(0)->richHtmlData(), QByteArray("<b>Fett</b> und <i>kursiv</i>"));
        const auto [start, whole] = readStart(store, stored.at(1), DataStore::storedStartLength);
        QCOMPARE(start, QStringLiteral("Langes Protokoll ") + QString(19982, QLatin1Char('x')));
        QVERIFY(!whole);
    } else if (mode == "read-only") {
        // Read-only still hands out the clip's bytes for pasting, while its HTML form comes back
        // empty.
        const ClipItemPtr stored = store.fetchHistory(10).first();
        QCOMPARE(stored->contentData(), QByteArray("https://example.org/café")); // still pasteable
        QCOMPARE(stored->richHtmlData(), std::nullopt);
    }

    // A copy now: kept (in the fresh file or in memory), or dropped with a line when read-only.
    ClipItemPtr copy = store.createItem();
    copy->setPlainText(QStringLiteral("copied now"));
    copy->setContentData(QByteArray("copied now"));
    copy->setLastUsedAt(clock.now());
    if (mode == "read-only") {
        // 'copied now' is 10 bytes, the size named in the line.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Dropped a new clip of 10 bytes \\(text\\): the "
                                                               "history is read-only$"));
        // save() fails and the new clip is marked deleted rather than kept anywhere; the history
        // lists the same count as before.
        QVERIFY(!store.save());
        QVERIFY(copy->isDeleted());
        QCOMPARE(store.fetchHistory(10).size(), listed);
    } else {
        QVERIFY(store.save());
        // Kept in the fresh file or in memory, and listed first.
        QCOMPARE(textsOf(store.fetchHistory(1)), QStringList{"copied now"});
    }
    // Except after a fresh start, the file the test began with ends byte for byte the same, even
    // after the copy.
    if (mode != "fresh" && setup != "blocked")
        QCOMPARE(digestOf(file), original);
}

void tst_DataStoreFiles::diskFullAtStartIsTriedAgain()
{
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    // max_page_count = 1 limits the database to one page, so creating the history fails as if the
    // disk were full.
    DataStore::setTestHooks(
        {.connectionOpened = [](QSqlDatabase &db) { QSqlQuery(db).exec(QStringLiteral("PRAGMA max_page_count = 1")); },
         .isWritable = {}});
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData store failed: .*full"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Trying to open the history again every 30 s"));
    DataStore store(dir.path(), defaults, clock);
    // The failed open leaves the store unloaded.
    QVERIFY(!store.isLoaded());

    ClipItemPtr copy = store.createItem();
    copy->setPlainText(QStringLiteral("made while the disk was full"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData save error: .*kept in memory"));
    // save() returns false, yet the clip is held in memory for later, as the expected line says.
    QVERIFY(!store.save());

    // Space is free again; the next attempt opens the file and stores what waited.
    DataStore::setTestHooks({});
    // Called directly, as the 30-second retry would call it, so the test need not wait for the
    // timer.
    store.retryOpen();
    QVERIFY(store.isLoaded());
    QVERIFY(!store.isInMemory());
    // The clip that waited is now in the file itself, not only in memory.
    QCOMPARE(RawConnection(store.storeFilePath()).scalar("SELECT plainText FROM ClipItem").toString(),
             "made while the disk was full");
    // The count can settle only after queued work runs, hence the retrying compare.
    QTRY_COMPARE(store.itemCount(), 1);
}

void tst_DataStoreFiles::clipsWaitingForTheHistoryAreBounded()
{
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    // Closing the connection as soon as it opens leaves the store unloaded, so every save below
    // has to wait in memory.
    DataStore::setTestHooks({.connectionOpened = [](QSqlDatabase &db) { db.close(); }, .isWritable = {}});
    DataStore store(dir.path(), defaults, clock);
    QVERIFY(!store.isLoaded());

    // Makes and saves a clip whose content is size bytes of 'x', and returns it so the test can
    // see whether it was kept.
    auto copy = [&store](const QString &text, qsizetype size) {
        ClipItemPtr item = store.createItem();
        item->setPlainText(text);
        item->setContentData(QByteArray(size, 'x'));
        store.save();
        return item;
    };
    // Large ones are dropped at once; small ones wait until their total reaches the bound.
    std::weak_ptr<ClipItem> large = copy(QStringLiteral("large"), 20 * 1024 * 1024);
    // The returned pointer was a temporary, so the weak pointer expires unless the store itself
    // still holds the clip.
    QVERIFY(large.expired()); // nothing holds its bytes
    // A short text whose formatting is large counts by all it holds.
    std::weak_ptr<ClipItem> largeHtml = [&store] {
        ClipItemPtr item = store.createItem();
        item->setPlainText(QStringLiteral("short"));
        item->setContentData(QByteArrayLiteral("short"));
        item->setRichHtmlData(QByteArray(8 * 1024 * 1024, 'h'));
        store.save();
        return item;
    }();
    QVERIFY(largeHtml.expired());
    QList<ClipItemPtr> small;
    // Twenty clips of 1,000,000 bytes each.
    for (int i = 0; i < 20; ++i)
        small.append(copy(QStringLiteral("small %1").arg(i), 1000 * 1000));
    QList<ClipItemPtr> waiting;
    for (const ClipItemPtr &item : std::as_const(small)) {
        if (!item->isDeleted())
            waiting.append(item);
    }
    // The first sixteen wait, 16,000,000 bytes in all. A seventeenth would pass the bound, so
    // 'small 16' to 'small 19' are dropped.
    QCOMPARE(waiting.size(), 16);
    QCOMPARE(waiting.last()->plainText(), QStringLiteral("small 15"));

    DataStore::setTestHooks({});
    // Once the history opens, exactly the sixteen clips that waited are written.
    store.retryOpen();
    QCOMPARE(store.fetchHistory(100).size(), 16);
}

void tst_DataStoreFiles::clipTooBigForTheRoomLeftWaitsAndLaterOnesAreKept()
{
    // New files use 4096-byte pages, so the page limit below comes to the same number of bytes on
    // every machine.
    DataStore::setTestHooks({.connectionOpened =
                                 [](QSqlDatabase &db) {
                                     // 64 pages of 4096 bytes: the file cannot grow beyond 262144
                                     // bytes.
                                     QSqlQuery(db).exec(QStringLiteral("PRAGMA max_page_count = 64")); // 256 KiB
                                 },
                             .isWritable = {},
                             .writerBusyTimeoutMs = 0,
                             .newFilePageSize = 4096});
    // Installed before the store is made, so every line it logs is counted.
    StoreMessages messages;
    StoreEnv env;
    const ClipItemPtr first = env.add("before");
    const auto picture = [&env](char fill, qsizetype size) {
        ClipItemPtr item = env.store->createItem();
        item->setContentType(QStringLiteral("image"));
        item->setContentData(QByteArray(size, fill));
        return item;
    };

    // A change to a row already stored, saved in the same save as the big clip.
    first->setIsPinned(true); // saved with the big one
    const ClipItemPtr big = picture('x', 1 << 20);
    // 1 MiB does not fit in 256 KiB, so save fails, yet the clip is neither deleted nor dropped.
    QVERIFY(!env.store->save());
    QVERIFY(!big->isDeleted());
    QVERIFY(env.store->waitsInMemory(big));

    // The next save writes the pin and the new clip, while the big clip is tried again and still
    // waits.
    env.add("after");
    RawConnection raw(env.store->storeFilePath());
    QCOMPARE(raw.scalar("SELECT group_concat(plainText || ':' || isPinned, ' ') FROM ClipItem").toString(),
             "before:1 after:0");
    QVERIFY(env.store->waitsInMemory(big)); // tried again, and waits on

    // The same through the background writer.
    const ClipItemPtr bigAgain = picture('y', 1 << 20);
    bool done = false;
    // The background writer meets the same full file, and its clip waits in memory too.
    env.store->saveInBackground(bigAgain, [&] { done = true; });
    QTRY_VERIFY(done);
    QVERIFY(env.store->waitsInMemory(bigAgain));
    // Larger than a clip may be to wait: dropped, and named.
    const ClipItemPtr tooBig = picture('z', 2 << 20);
    QVERIFY(!env.store->save());
    QVERIFY(tooBig->isDeleted());
    env.add("later");
    // Only the clips that fit are in the file, in the order they were saved.
    QCOMPARE(raw.scalar("SELECT group_concat(plainText, ' ') FROM ClipItem").toString(), "before after later");
    QCOMPARE(messages.count("^Dropped a new clip"), 1);
    QCOMPARE(messages.count("^Dropped a new clip of 2097152 bytes \\(image\\): the disk is full, and a clip this "
                            "large does not wait in memory$"),
             1);
    // The full disk is logged once, however many saves meet it.
    QCOMPARE(messages.count("^The disk of history file .* is full"), 1);
}

// The disk fills up under the history: every copy meanwhile, saved here or by the writer, waits
// in memory within its bound and is written once there is room, with nothing else saved.
void tst_DataStoreFiles::copiesThatMeetAFullDiskWaitAndAreWrittenWhenThereIsRoom()
{
    // fill() and makeRoom() below mark when the disk has no room left.
    FullDisk disk;
    StoreMessages messages;
    StoreEnv env;
    const ClipItemPtr first = env.add("before");
    disk.fill();

    const ClipItemPtr one = env.add("first copy");
    const ClipItemPtr two = env.add("second copy");
    // 'large copy ' is 11 characters, so 330000 characters in all.
    const QString large = QStringLiteral("large copy ").repeated(30000);
    const auto toWriter = [&env](const QString &text) {
        ClipItemPtr item = env.store->createItem();
        item->setPlainText(text);
        item->setContentData(text.toUtf8());
        bool written = false;
        // The text's UTF-8 bytes and its search form are handed over ready-made with the clip.
        env.store->saveInBackground(item, [&] { written = true; },
                                    DataStore::TextForms{text.toUtf8(), DataStore::foldForSearchUtf8(text)});
        // Wrapped in a void lambda, since QTRY_VERIFY returns from its function on failure.
        [&] { QTRY_VERIFY(written); }();
        return item;
    };
    const ClipItemPtr three = toWriter(large);
    const ClipItemPtr four = toWriter(QStringLiteral("later copy ").repeated(30000));
    // A change to a stored row, made while the disk is full, waits as well.
    first->setIsPinned(true);
    QVERIFY(!env.store->save());
    // All five wait: two copies saved here, two through the writer, and the pin.
    for (const ClipItemPtr &item : {one, two, three, four, first}) {
        QVERIFY(!item->isDeleted());
        QVERIFY(env.store->waitsInMemory(item));
    }
    // Beyond the bound of what waits: dropped, and named.
    ClipItemPtr huge = env.store->createItem();
    // 2 MiB is over the bound of what may wait, so it is deleted, and one line names it.
    huge->setContentData(QByteArray(2 << 20, 'h'));
    QVERIFY(!env.store->save());
    QVERIFY(huge->isDeleted());
    RawConnection raw(env.store->storeFilePath());
    // Only the clip saved before the disk filled is in the file.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 1);
    // No clip handed to the writer fell back to saving on the main connection.
    QCOMPARE(messages.count("saving on the main connection"), 0);
    QCOMPARE(messages.count("^The disk of history file .* is full"), 1);
    QCOMPARE(messages.count("^Dropped a new clip"), 1);

    disk.makeRoom();
    env.store->retryOpen(); // as the retry every 30 s does
    // substr to 11 characters keeps the long texts short in the compare. Rows come in pk order,
    // which is the order the copies were made in, with the pin written on 'before'.
    QCOMPARE(raw.scalar("SELECT group_concat(substr(plainText, 1, 11) || ':' || isPinned, '|') FROM "
                        "(SELECT * FROM ClipItem ORDER BY pk)")
                 .toString(),
             "before:1|first copy:0|second copy:0|large copy :0|later copy :0");
    // The fourth row holds the whole large text, not only its start.
    QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem WHERE pk = 4").toString(), large);
    for (const ClipItemPtr &item : {one, two, three, four, first})
        QVERIFY(!env.store->waitsInMemory(item));
    // One line names the five clips written at once.
    QCOMPARE(messages.count("has room again; the 5 clips that waited in memory are written"), 1);
    QTRY_COMPARE(env.store->itemCount(), 5);
}

// Damage in pages of the history's one index no list, count or search reads: the check at start finds it.
void damageUnreadIndex(StoreEnv &env)
{
    // Overwrites the root page of the index on sourceAppBundleID with 0xff bytes, after closing
    // the store.
    const QString path = env.store->storeFilePath();
    // The store is closed and the pool's work finished first, so nothing holds the file while it
    // is changed underneath.
    env.store.reset();
    QThreadPool::globalInstance()->waitForDone();
    int page = 0;
    int pageSize = 0;
    {
        RawConnection raw(path);
        // Truncating the log copies every page into the main file, so no newer copy in the log
        // hides the damage written below.
        raw.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        // rootpage is the number of the index's first page, counted from 1.
        page = raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'ClipItem_sourceAppBundleID'").toInt();
        pageSize = raw.scalar("PRAGMA page_size").toInt();
    }
    // Page 1 holds the database header; keeping off it leaves the file recognisable as a database.
    QVERIFY(page > 1);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Page p starts at (p - 1) × page size: root page 5 with 4096-byte pages starts at byte 16384.
    QVERIFY(file.seek(qint64(page - 1) * pageSize));
    QCOMPARE(file.write(QByteArray(pageSize, '\xff')), pageSize);
}

void tst_DataStoreFiles::damageNoQueryReadsIsFoundAtStart()
{
    StoreMessages messages;
    StoreEnv env;
    const QString path = env.store->storeFilePath();
    QStringList texts;
    for (int i = 0; i < 30; ++i) {
        // Prepending keeps the list newest first, the order fetchHistory answers in.
        texts.prepend(QStringLiteral("clip %1").arg(i));
        // Three bundle ids in turn fill the index that gets damaged.
        env.add(ClipSpec{.text = texts.first(), .bundleID = QStringLiteral("org.example.app%1").arg(i % 3)});
    }
    damageUnreadIndex(env);

    // The new store's check at start finds the damage, though no query would ever read that index.
    env.open();
    const QString folder = QFileInfo(path).path();
    // The repair runs in the background, so the set-aside file and the carry line are awaited.
    QTRY_VERIFY(!QDir(folder).entryList({"Morvane.sqlite.broken-*"}, QDir::Files).isEmpty());
    QTRY_COMPARE(messages.count("^Carried 30 of 30 clips of the damaged history into the fresh one$"), 1);
    QCOMPARE(messages.count("^CoreData store failed: the check at start found damage: .+"), 1);
    QCOMPARE(messages.count("^History file .*/Morvane.sqlite is damaged; moved it to .*broken-"), 1);
    QCOMPARE(textsOf(env.store->fetchHistory(100)), texts);
    // The fresh file passes SQLite's quick_check.
    QCOMPARE(RawConnection(path).scalar("PRAGMA quick_check").toString(), "ok");
}

// The file is set aside while a search reads it: the search stops where it is and answers
// without rows, logging no failure, and the repair carries every clip over.
void tst_DataStoreFiles::repairStopsTheSearchInHand()
{
    // A warning that text cannot be searched fails the test: the stopped search must answer
    // without one.
    QTest::failOnWarning(QRegularExpression("cannot be searched"));
    StoreMessages messages;
    StoreEnv env;
    constexpr int longTexts = 12;
    // Twelve texts, each 300,000 x's followed by ' needle N'.
    for (int i = 0; i < longTexts; ++i)
        env.add(ClipSpec{.text = QString(300 * 1000, QLatin1Char('x')) + QStringLiteral(" needle %1").arg(i),
                         .bundleID = QStringLiteral("org.example.app%1").arg(i % 3)});
    damageUnreadIndex(env);
    const QString folder = env.dir.filePath("Morvane");
    std::atomic<int> textsRead{0};
    DataStore::TestHooks hooks;
    // Called as stored text is read. Only the first read for 'needle' is held, while textsRead
    // counts every read, so the test can see how far the search went.
    hooks.storedTextRead = [&](const QByteArray &part) {
        // The first long text is read until the file is set aside.
        if (part != "needle" || textsRead++ != 0)
            return;
        // Held up to 30 s, polling every 5 ms, until the repair has moved the file aside; the
        // search then goes on after the move.
        const QDeadlineTimer deadline(30000);
        while (QDir(folder).entryList({"Morvane.sqlite.broken-*"}, QDir::Files).isEmpty() && !deadline.hasExpired())
            QThread::msleep(5);
    };
    DataStore::setTestHooks(hooks);
    // Clears the hooks on every exit, before the store and env are destroyed.
    const auto noHooks = qScopeGuard([] { DataStore::setTestHooks({}); });

    env.open();
    // Set once the search answers; the inner optional is the answer, and nullopt means no rows.
    std::optional<std::optional<DataStore::SearchAnswer>> answer;
    QVERIFY(env.store->searchInBackground(200, {}, "needle", false, {}, std::nullopt,
                                          [&](const auto &got) { answer = got; }));
    // The held read can keep the answer waiting for up to 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(answer, 30000);
    // Answered, but without rows.
    QVERIFY(!*answer);
    // At most two texts were read, so the search stopped rather than reading all twelve.
    QCOMPARE_LE(textsRead.load(), 2);
    QTRY_COMPARE(messages.count(QStringLiteral("^Carried %1 of %1 clips of the damaged history into the fresh one$")
                                    .arg(longTexts)),
                 1);
    // Every clip survives in the fresh file.
    QCOMPARE(env.store->fetchHistory(100).size(), longTexts);
}

// The damaged file cannot be renamed: it stays where it is, and the session keeps every clip that
// can be read in memory.
void tst_DataStoreFiles::damagedFileThatCannotBeRenamedKeepsItsClips()
{
    StoreMessages messages;
    FailingFiles files;
    StoreEnv env;
    // In place before env.open below, whose store is the one that meets the damage.
    env.workers.files = &files;
    QStringList texts;
    for (int i = 0; i < 10; ++i) {
        texts.prepend(QStringLiteral("clip %1").arg(i));
        env.add(ClipSpec{.text = texts.first(), .bundleID = QStringLiteral("org.example.app%1").arg(i % 3)});
    }
    const QString path = env.store->storeFilePath();
    damageUnreadIndex(env);
    // Renames now fail, so the damaged file cannot be moved aside.
    files.failRename = true;
    env.open();
    // Every clip is still carried, though only into memory, since the fresh file cannot take the
    // old one's place.
    QTRY_COMPARE(messages.count("^Carried 10 of 10 clips of the damaged history into the fresh one$"), 1);
    QCOMPARE(messages.count("^History file .*/Morvane.sqlite cannot be renamed to .*broken-.*: Permission denied$"), 1);
    QCOMPARE(messages.count("^History file .*/Morvane.sqlite is damaged and cannot be moved aside; this session "
                            "keeps its history in memory only$"),
             1);
    // The damaged file stays at its path, and no set-aside copy exists.
    QVERIFY(QFileInfo::exists(path));
    QVERIFY(QDir(QFileInfo(path).path()).entryList({"Morvane.sqlite.broken-*"}, QDir::Files).isEmpty());
    QVERIFY(env.store->isInMemory());
    QCOMPARE(textsOf(env.store->fetchHistory(100)), texts);
}

// A thumbnail that cannot be written is logged; its name is still given (readers fall back to
// the clip's bytes), and no file is left behind.
void tst_DataStoreFiles::failedThumbnailWriteIsLogged()
{
    StoreMessages messages;
    FailingFiles files;
    // Every file save through these operations fails.
    files.failSave = true;
    StoreEnv env;
    env.workers.files = &files;
    // Reopened so the new store uses the failing operations.
    env.reopen();
    const QUuid id = QUuid::createUuid();
    const std::optional<QString> name = env.store->saveThumbnail(pngOfSize(20, 20), id);
    // The name is the upper-case id plus .jpg, returned even though nothing was written.
    QCOMPARE(name, id.toString(QUuid::WithoutBraces).toUpper() + ".jpg");
    // The reason at the end of the line is the one the failing save reported.
    QCOMPARE(messages.count("^The thumbnail .*/MorvaneMedia/" + *name + " could not be written: No space left on device$"), 1);
    const QUuid later = QUuid::createUuid();
    // writeThumbnail takes a thumbnail already made; its failure is logged later, hence the
    // retrying compare.
    const std::optional<QString> written = env.store->writeThumbnail(*DataStore::makeThumbnail(pngOfSize(20, 20)), later);
    QVERIFY(written);
    QTRY_COMPARE(messages.count("^The thumbnail .*/MorvaneMedia/" + *written + " could not be written"), 1);
    // No partly written file remains in the media folder.
    QVERIFY(QDir(env.store->mediaDirectoryPath()).isEmpty());
}

void tst_DataStoreFiles::damageMetWhileRunningStartsAFreshHistory_data()
{
    // How the store first meets the damaged clip.
    QTest::addColumn<QString>("meetBy");
    QTest::addColumn<bool>("logged"); // another program's change still in the file's log
    // Reading every clip's text reaches the damaged one.
    QTest::newRow("reading its text") << "read" << false;
    // As above, but a save lands in the damaged file's log before the repair.
    QTest::newRow("reading its text, then a save before the repair") << "read, save" << false;
    QTest::newRow("saving a change") << "write" << false;
    QTest::newRow("the writer appending") << "writer" << false;
    // A change sits in the log, not yet in the file, when the damage is met.
    QTest::newRow("saving a change, with a change in the log") << "write" << true;
    QTest::newRow("the writer appending, with a change in the log") << "writer" << true;
}

void tst_DataStoreFiles::damageMetWhileRunningStartsAFreshHistory()
{
    QFETCH(QString, meetBy);
    QFETCH(bool, logged);
    // Counts the checkpoints the store reports, so the test can wait for the one the open asks
    // for.
    std::atomic<int> checkpoints{0};
    // Small pages: each clip's values then span several, so the damage falls inside them.
    DataStore::setTestHooks({.connectionOpened = {},
                             .isWritable = {},
                             .writerBusyTimeoutMs = 0,
                             .newFilePageSize = 4096,
                             .checkpointed = [&checkpoints] { ++checkpoints; }});
    StoreEnv env;
    const QString path = env.store->storeFilePath();
    constexpr int clips = 40;
    constexpr int damaged = 17;
    // 'clip05;' for 5, seven characters repeated 1500 times: 10,500 bytes, more than two 4096-byte
    // pages, so damagePageOf finds at least three marked pages.
    auto textOf = [](int i) { return QStringLiteral("clip%1;").arg(i, 2, 10, QLatin1Char('0')).repeated(1500); };
    QList<QUuid> ids;
    for (int i = 0; i < clips; ++i)
        ids.append(env.add(textOf(i))->id());
    // Closed and reopened, so nothing of the clips is held in memory when the damage is made.
    env.store.reset();
    checkpoints = 0;
    env.open(); // all of it in the file itself, nothing read yet
    QThreadPool::globalInstance()->waitForDone(); // the check at start read the file before the damage
    // Lets the open's queued work run before the test waits.
    QCoreApplication::processEvents();
    // The checkpoint the open asks for may copy the log below into the file at any time before
    // the damage is met, as it rightly does; it goes first, so the file stays as it is here
    // until the store meets the damage.
    QTRY_VERIFY_WITH_TIMEOUT(checkpoints.load() > 0, scaled(30000));
    // The damage goes into the file itself: a log left behind (the first check at start may
    // still have held the file when the store closed) would hide it.
    QTRY_COMPARE_WITH_TIMEOUT(RawConnection(path).scalar("PRAGMA wal_checkpoint(TRUNCATE)").toString(), "0",
                              scaled(30000));
    // The marker, two units of clip 17 in a row, lies in that clip's text, so only its values are
    // hit.
    damagePageOf(path, QStringLiteral("clip%1;clip%1;").arg(damaged).toUtf8());
    if (logged) {
        // Committed to the log and not yet copied into the file when the damage is met.
        QVERIFY(RawConnection(path).exec(QStringLiteral("UPDATE ClipItem SET colorHex = '#123456' WHERE id = '%1'")
                                             .arg(ids.at(5).toString(QUuid::WithoutBraces))));
        QVERIFY(QFileInfo(path + "-wal").size() > 0);
    }
    // Digests of the damaged file and its log, taken before the store meets them, to prove both go
    // aside unchanged.
    const QByteArray damagedFile = digestOf(path);
    const QByteArray damagedLog = digestOf(path + "-wal");

    // Held in memory and not saved yet: a change of a clip and a new copy.
    const QList<ClipItemPtr> listed = env.store->fetchHistory(100);
    QCOMPARE(listed.size(), clips);
    const ClipItemPtr pinned = env.store->itemWithID(ids.at(3));
    // Pinned in memory only, with no save.
    pinned->setIsPinned(true);
    const ClipItemPtr unsaved = env.store->createItem();
    unsaved->setPlainText(QStringLiteral("not saved yet"));
    unsaved->setLastUsedAt(env.clock.now());

    const int inDamagedFile = meetBy == "read, save" ? clips + 1 : clips; // with the copy saved before the repair
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData store failed: .*malformed"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^History file .*/Morvane.sqlite is damaged; setting it "
                                                           "aside and carrying the clips that can still be read"));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^History file .*/Morvane.sqlite is damaged; moved it to "
                                            ".*/Morvane.sqlite.broken-\\d{8}-\\d{6} and started a fresh history$"));
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression("^Clip \\d+ of the damaged history cannot be read \\(.*malformed.*\\); "
                                            "it is left out$"));
    // With 'read, save' the new copy also reached the damaged log, so 40 of 41 are carried;
    // otherwise 39 of 40.
    QTest::ignoreMessage(QtCriticalMsg,
                         QRegularExpression(QStringLiteral("^Carried %1 of %2 clips of the damaged history into "
                                                           "the fresh one$")
                                                .arg(inDamagedFile - 1)
                                                .arg(inDamagedFile)));
    const ClipItemPtr victim = env.store->itemWithID(ids.at(damaged));
    // Reading every text reaches clip 17 and meets the damage.
    if (meetBy.startsWith("read")) {
        for (const ClipItemPtr &item : listed)
            item->plainText();
        if (meetBy == "read, save")
            QVERIFY(env.store->save()); // into the damaged file's log, which goes aside with it
    } else if (meetBy == "write") {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData save error: .*malformed"));
        // Saving a change to clip 17 itself meets the damage, and the save fails.
        victim->setLastUsedAt(env.clock.now());
        QVERIFY(!env.store->save());
    } else {
        bool done = false;
        // The writer's append touches clip 17's row in the background.
        env.store->appendTextInBackground(victim, QStringLiteral("tail"), [&] { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, scaled(30000));
    }

    const QString folder = QFileInfo(path).path();
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(folder).entryList({"Morvane.sqlite.broken-*"}, QDir::Files).isEmpty(),
                             scaled(30000));
    const QString aside = QDir(folder).filePath(QDir(folder).entryList({"Morvane.sqlite.broken-*"}, QDir::Files).first());
    QCOMPARE(digestOf(aside), damagedFile); // kept as it was found, its log beside it
    if (logged)
        QCOMPARE(digestOf(aside + "-wal"), damagedLog);

    // Every readable clip carried over with its values, the held changes and copy saved.
    QVERIFY(victim->isDeleted());
    QVERIFY(!pinned->isDeleted());
    RawConnection raw(path);
    // In every data row, 40 rows: the 39 readable clips plus the unsaved copy.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), clips);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT COUNT(*) FROM ClipItem WHERE id = '%1'")
                            .arg(ids.at(damaged).toString(QUuid::WithoutBraces)))
                 .toInt(),
             0);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT isPinned FROM ClipItem WHERE id = '%1'")
                            .arg(ids.at(3).toString(QUuid::WithoutBraces)))
                 .toInt(),
             1);
    // The copy made before the damage is in the fresh file exactly once.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem WHERE plainText = 'not saved yet'").toInt(), 1);
    // The change that sat only in the log is carried when there was one.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem WHERE colorHex = '#123456'").toInt(), logged ? 1 : 0);
    QVERIFY(!unsaved->isInserted());
    QCOMPARE(env.store->fetchHistory(100).size(), clips);
    QCOMPARE(env.store->itemWithID(ids.at(30))->plainText(), textOf(30));
    // Search works on the fresh file, matching 'clip29;' whatever its case.
    QCOMPARE(env.store->fetchItems(100, {}, QStringLiteral("CLIP29;")).size(), 1);
    QTRY_COMPARE(env.store->itemCount(), clips);

    // Later copies go into the fresh file, through the writer too; the damaged one is left alone.
    env.add("after the repair");
    bool written = false;
    // The writer also writes into the fresh file.
    handLargeClipToWriter(*env.store, &written);
    QTRY_VERIFY(written);
    // 40 clips plus the two added after the repair.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), clips + 2);
    QCOMPARE(digestOf(aside), damagedFile);
    // A reopened store finds all 42.
    env.reopen();
    QCOMPARE(env.store->fetchHistory(100).size(), clips + 2);
}

void tst_DataStoreFiles::walIsCutBackAfterABigClip()
{
    StoreEnv env;
    ClipItemPtr big = env.store->createItem();
    // 24 MiB of content in one clip.
    big->setContentData(QByteArray(24 << 20, 'b'));
    QVERIFY(env.store->save());
    // The whole clip first lands in the write-ahead log, which grows past 24 MiB.
    QVERIFY(QFileInfo(env.store->storeFilePath() + "-wal").size() > (24 << 20));
    // Once the background checkpoint has copied the log back, the next write starts the log
    // over, cut back to its limit.
    int written = 0;
    // Each retry adds one small clip and then measures the log; within 10 s, one of those writes
    // must have restarted it at 8 MiB or less.
    QTRY_VERIFY_WITH_TIMEOUT((env.add(QStringLiteral("small %1").arg(++written)),
                              QFileInfo(env.store->storeFilePath() + "-wal").size() <= (8 << 20)),
                             10000);
}

void tst_DataStoreFiles::largeClipsAreWrittenInTheBackground()
{
    // 'Große Zeile\n' is 12 characters, 1,200,000 in all.
    const QString large = QStringLiteral("Große Zeile\n").repeated(100000);
    auto makeLarge = [&](DataStore &store) {
        ClipItemPtr item = store.createItem();
        item->setPlainText(large);
        item->setContentData(large.toUtf8());
        // Its hash set as a capture would set it.
        item->setContentHash(contentHash(large.toUtf8()));
        item->setLastUsedAt(QDateTime::currentDateTimeUtc());
        return item;
    };
    {
        // Stored whole, searchable, and the same object as the store hands out later.
        StoreEnv env;
        ClipItemPtr item = makeLarge(*env.store);
        bool done = false;
        env.store->saveInBackground(item, [&] { done = true; });
        // Counted while the writer has it, and back to zero once it is done.
        QCOMPARE(env.store->backgroundWrites(), 1);
        QTRY_VERIFY(done);
        QCOMPARE(env.store->backgroundWrites(), 0);
        // The store hands out the very object it was given, not a copy read back.
        QCOMPARE(env.store->itemWithID(item->id()).get(), item.get());
        QCOMPARE(env.store->fetchHistory(10).value(0).get(), item.get());
        // Upper case with ß still finds it: the search compares folded forms.
        QCOMPARE(env.store->fetchItems(10, std::nullopt, QStringLiteral("GROßE ZEILE")).size(), 1);
        RawConnection raw(env.store->storeFilePath());
        QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem").toString(), large);
        // The stored preview is exactly previewLength characters long.
        QCOMPARE(raw.scalar("SELECT plainTextPreview FROM ClipItem").toString().size(), ClipItem::previewLength);
    }
    {
        // Changed while being written: the change follows the row.
        StoreEnv env;
        ClipItemPtr item = makeLarge(*env.store);
        bool done = false;
        env.store->saveInBackground(item, [&] { done = true; });
        // Pinned while the writer still has the clip.
        item->setIsPinned(true);
        QTRY_VERIFY(done);
        QCOMPARE(RawConnection(env.store->storeFilePath()).scalar("SELECT isPinned FROM ClipItem").toInt(), 1);
    }
    {
        // The program quits while the clip is being written: the clip is in the file.
        StoreEnv env;
        env.store->saveInBackground(makeLarge(*env.store), [] {});
        // Reopening at once still finds the whole clip in the file.
        env.reopen();
        QCOMPARE(env.store->fetchHistory(10).size(), 1);
        QCOMPARE(env.store->fetchHistory(10).first()->plainText(), large);
    }
    {
        // A history in memory has no writer: the clip is saved at once all the same.
        StoreEnv env;
        // A version above this program's makes the reopened store work from memory.
        QVERIFY(RawConnection(env.store->storeFilePath()).exec("PRAGMA user_version = 99"));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("history in memory only"));
        env.reopen();
        QVERIFY(env.store->isInMemory());
        bool done = false;
        env.store->saveInBackground(makeLarge(*env.store), [&] { done = true; });
        // Listed at once, before the callback has come.
        QCOMPARE(env.store->fetchHistory(10).size(), 1);
        QTRY_VERIFY(done);
    }
}

void tst_DataStoreFiles::appendsAreWrittenInTheBackground_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("pinned"); // when the clip is pinned without a save: never, before, during
    // 'long line é\n' is 12 characters, 240,000 in all.
    const QString longText = QStringLiteral("long line é\n").repeated(20000);
    QTest::newRow("short to short") << QStringLiteral("first") << QStringLiteral("tail") << "never";
    QTest::newRow("short to long") << longText << QStringLiteral("tail") << "never";
    QTest::newRow("long to short") << QStringLiteral("first") << longText + QStringLiteral("tail") << "never";
    // Pinned before the append, with no save.
    QTest::newRow("clip with an unsaved change") << longText << QStringLiteral("tail") << "before";
    // Pinned while the append is under way.
    QTest::newRow("clip changed while appended to") << longText << QStringLiteral("tail") << "during";
}

void tst_DataStoreFiles::appendsAreWrittenInTheBackground()
{
    QFETCH(QString, first);
    QFETCH(QString, tail);
    QFETCH(QString, pinned);
    StoreEnv env;
    ClipItemPtr item = env.add(first);
    // A turn of the event loop, after which a long clip's values are let go and only its start is
    // held.
    QTest::qWait(0); // its long values let go, as after any capture
    if (pinned == "before")
        item->setIsPinned(true);
    // A minute later, so the append's new last-used time differs from the old one.
    env.clock.advance(60'000);
    // An append joins the old text and the tail with a newline.
    const QString joined = first + QLatin1Char('\n') + tail;
    RawConnection raw(env.store->storeFilePath());
    bool done = false;
    std::optional<QString> previewAtOnce, textAtOnce;
    env.store->appendTextInBackground(item, tail, [&] {
        // As it lands, the clip holds what lists read: a short text whole, a long one by its start,
        // the rest read from the file when asked for (seen by changing the file behind its back).
        done = true;
        previewAtOnce = item->plainTextPreview();
        // The file's text is changed behind the store's back between the two reads, and only a
        // text the clip does not hold whole shows the change.
        QVERIFY(raw.exec("UPDATE ClipItem SET plainText = 'changed: ' || plainText"));
        textAtOnce = item->plainText();
        // Restores the text from contentData, which holds the same bytes after the append.
        QVERIFY(raw.exec("UPDATE ClipItem SET plainText = CAST(contentData AS TEXT)"));
    });
    if (pinned == "during")
        item->setIsPinned(true); // the writer's answer comes in a later turn
    QTRY_VERIFY(done);
    QCOMPARE(previewAtOnce, joined.left(ClipItem::previewLength));
    // A text longer than previewLength reads with the 'changed: ' prefix; a shorter one, such as
    // 'first\ntail', is held whole in memory.
    QCOMPARE(textAtOnce, joined.size() > ClipItem::previewLength ? QStringLiteral("changed: ") + joined : joined);
    QTest::qWait(0); // what was read is let go

    QCOMPARE(item->plainText(), joined);
    QCOMPARE(item->contentData(), joined.toUtf8());
    QCOMPARE(item->contentHash(), contentHash(joined.toUtf8()));
    QCOMPARE(item->lastUsedAt(), env.clock.now());
    // No change is left to save, the pin included.
    QCOMPARE(item->changedAttributes(), 0u); // nothing left to save
    QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem").toString(), joined);
    QCOMPARE(raw.scalar("SELECT contentHash FROM ClipItem").toString(), contentHash(joined.toUtf8()));
    // A pin made before or during the append reached the file with it, though save() was never
    // called.
    QCOMPARE(raw.scalar("SELECT isPinned FROM ClipItem").toInt(), pinned == "never" ? 0 : 1);
    // Both columns are stored as text, not as blobs.
    QCOMPARE(raw.scalar("SELECT typeof(plainText) || typeof(plainTextFolded) FROM ClipItem").toString(), "texttext");
    QCOMPARE(raw.scalar("SELECT plainTextFolded FROM ClipItem").toString(), DataStore::foldForSearch(joined));
    QCOMPARE(env.store->fetchItems(10, std::nullopt, QStringLiteral("TAIL")).size(), 1);
    // Reopened, the clip reads the same.
    env.reopen();
    QCOMPARE(env.store->fetchHistory(1).first()->plainText(), joined);
}

void tst_DataStoreFiles::largeClipsBeyondTheLimitAreRemovedInTheBackground()
{
    // WriterHold keeps the background writer from finishing work until release(); the guard below
    // releases it on any exit.
    WriterHold writer;
    StoreEnv env;
    const auto letGo = qScopeGuard([&] { writer.release(); });
    env.defaults.setValue("maxItems", 20);
    // 'long ' repeated 300000 times: 1,500,000 characters.
    const QString large = QStringLiteral("long ").repeated(300000);
    const ClipItemPtr oldest = env.add(large);
    const QUuid oldestID = oldest->id();
    for (int i = 1; i < 20; ++i)
        env.add(QStringLiteral("clip %1").arg(i));
    // The 21st clip, one over the limit of 20.
    env.add(QStringLiteral("one too many"));
    // The oldest clip, the long one, is over the limit.
    env.store->enforceMaxItems();

    // Gone for every query at once, while the writer has not yet removed the row.
    QVERIFY(oldest->isDeleted());
    QCOMPARE(env.store->fetchHistory(100).size(), 20);
    QVERIFY(!textsOf(env.store->fetchItems(100, std::nullopt, QStringLiteral("long"))).contains(large));
    QCOMPARE(env.store->itemWithID(oldestID), nullptr);
    QVERIFY(!env.store->hashExists(contentHash(large.toUtf8())));
    RawConnection raw(env.store->storeFilePath());
    // The row is still in the file, since its removal waits for the held writer.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 21);

    // Copied again meanwhile: a new clip, not a touch of the row on its way out.
    ClipItemPtr again = env.add(large);
    QCOMPARE(env.store->fetchHistory(1).value(0).get(), again.get());

    writer.release();
    QTRY_COMPARE(raw.scalar(QStringLiteral("SELECT COUNT(*) FROM ClipItem WHERE id = '%1'")
                                .arg(oldestID.toString(QUuid::WithoutBraces)))
                     .toInt(),
                 0);
    QTRY_VERIFY(!env.store->isWriterBusy()); // the copy made meanwhile is written after the removal
    // 20 kept clips plus the new copy, with the old long row gone: 21 rows again.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 21);
    QCOMPARE(env.store->fetchHistory(1).value(0).get(), again.get());
}

void tst_DataStoreFiles::savesFollowTheWriter()
{
    WriterHold writer;
    StoreEnv env;
    const auto letGo = qScopeGuard([&] { writer.release(); });
    const ClipItemPtr pinned = env.add("to pin");
    const ClipItemPtr deleted = env.add("to delete");
    const ClipItemPtr edited = env.add("to edit");
    RawConnection raw(env.store->storeFilePath());
    // The order in which the changes reach the file.
    QVERIFY(raw.exec("CREATE TABLE landed (what TEXT)"));
    // Inserts note the first 5 characters: 'large' for the writer's clip, 'copie' for 'copied
    // meanwhile'.
    QVERIFY(raw.exec("CREATE TRIGGER inserted AFTER INSERT ON ClipItem BEGIN "
                     "INSERT INTO landed VALUES ('insert ' || substr(NEW.plainText, 1, 5)); END"));
    QVERIFY(raw.exec("CREATE TRIGGER updated AFTER UPDATE ON ClipItem BEGIN "
                     "INSERT INTO landed VALUES ('update ' || NEW.plainText); END"));

    bool written = false;
    handLargeClipToWriter(*env.store, &written);
    QVERIFY(raw.exec("BEGIN IMMEDIATE")); // the file's write lock, as the writer holds it while it commits
    pinned->setIsPinned(true);
    deleted->setIsSoftDeleted(true);
    // save() succeeds though the file is locked; the changes wait behind the writer's clip.
    QVERIFY(env.store->save());
    const ClipItemPtr meanwhile = env.add("copied meanwhile");
    env.store->updateText(edited, QStringLiteral("edited"));

    // Nothing written yet, all of it seen at once.
    QCOMPARE(raw.scalar("SELECT COUNT(*) FROM landed").toInt(), 0);
    // Every view already shows the waiting changes: the deleted clip gone, the edit applied, the
    // new copy listed, and the writer's large clip not listed yet.
    QCOMPARE(textsOf(env.store->fetchHistory(10)), (QStringList{"to pin", "edited", "copied meanwhile"}));
    QCOMPARE(env.store->fetchHistory(10).value(2).get(), meanwhile.get());
    // Only the pinned clip passes the pinned filter.
    QCOMPARE(textsOf(env.store->fetchItems(10, {}, {}, true)), QStringList{"to pin"});
    QCOMPARE(textsOf(env.store->fetchItems(10, {}, QStringLiteral("EDIT"))), QStringList{"edited"});
    QCOMPARE(env.store->pinnedCount(), 1);
    QCOMPARE(env.store->countForCategory(ContentCategory::text), 3);
    // The hash lookup follows the edit: the new text's hash is found and the old one's is not.
    QVERIFY(env.store->hashExists(contentHash("edited")));
    QVERIFY(!env.store->hashExists(contentHash("to edit")));
    QCOMPARE(env.store->itemWithID(meanwhile->id()).get(), meanwhile.get());

    // Ending the empty transaction frees the lock, and release() lets the writer go.
    QVERIFY(raw.exec("ROLLBACK"));
    writer.release();
    QTRY_VERIFY(written && !env.store->isWriterBusy());
    // The writer's clip first, then each waiting change, in the order it was made.
    QCOMPARE(raw.scalar("SELECT group_concat(what, ', ') FROM landed").toString(),
             "insert large, update to pin, update to delete, insert copie, update edited");
    // The large clip lists last, having been last used at the epoch.
    QCOMPARE(textsOf(env.store->fetchHistory(10)), (QStringList{"to pin", "edited", "copied meanwhile",
                                                                QStringLiteral("large ").repeated(20000)}));
    // Once written, a change is saved at once again.
    pinned->setIsPinned(false);
    // With the writer idle, the change lands at once.
    QVERIFY(env.store->save());
    QCOMPARE(raw.scalar("SELECT what FROM landed ORDER BY rowid DESC LIMIT 1").toString(), "update to pin");
}

void tst_DataStoreFiles::changesWaitingForTheWriterAreWrittenAtQuit()
{
    WriterHold writer;
    StoreEnv env;
    const auto letGo = qScopeGuard([&] { writer.release(); });
    const ClipItemPtr favourite = env.add("favourite");
    env.add("unpinned");
    bool written = false;
    handLargeClipToWriter(*env.store, &written);
    favourite->setIsPinned(true);
    QVERIFY(env.store->save());
    // Removes the unpinned clips in memory while the writer is still held.
    env.store->deleteAllUnpinned();
    QCOMPARE(textsOf(env.store->fetchHistory(10)), QStringList{"favourite"});

    writer.release();
    env.reopen(); // at once: the writer's clip, then what waited for it
    // After the reopen, the pin reached the file.
    QCOMPARE(textsOf(env.store->fetchItems(10, {}, {}, true)), QStringList{"favourite"});
    // The removal reached the file as well.
    QVERIFY(!textsOf(env.store->fetchHistory(10)).contains("unpinned"));
}

void tst_DataStoreFiles::savesWhileAnotherProgramHoldsTheLockWaitOffTheMainThread()
{
    // The writer gives up waiting for the lock after 50 ms and then tries again.
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .writerBusyTimeoutMs = 50});
    StoreMessages messages;
    StoreEnv env;
    const ClipItemPtr pinned = env.add("to pin");
    // Holds the file's write lock from a separate connection, as another program would.
    LockHolder lock(env.store->storeFilePath());
    QVERIFY(lock.isHeld());

    bool turned = false;
    // Queued, so it runs only when the main thread's event loop turns, showing the loop is not
    // blocked while the writer waits.
    QMetaObject::invokeMethod(env.store.get(), [&turned] { turned = true; }, Qt::QueuedConnection);
    pinned->setIsPinned(true);
    // Returns true at once, with the pin waiting for the writer.
    QVERIFY(env.store->save());
    env.add("copied meanwhile");
    bool written = false;
    handLargeClipToWriter(*env.store, &written);
    // The main thread goes on while the writer waits for the lock, gives up and tries again.
    QTRY_VERIFY(turned);
    QTest::qWait(300); // several of the writer's waits
    QVERIFY(!written);
    QCOMPARE(textsOf(env.store->fetchItems(10, {}, {}, true)), QStringList{"to pin"});
    QCOMPARE(textsOf(env.store->fetchHistory(10)), (QStringList{"to pin", "copied meanwhile"}));
    RawConnection reader(env.store->storeFilePath());
    // The file still holds only the first clip, unpinned: 'to pin' followed by 0.
    QCOMPARE(reader.scalar("SELECT group_concat(plainText || isPinned) FROM ClipItem").toString(), "to pin0");
    // The lock is logged once, not on every retry.
    QCOMPARE(messages.count("^History file .* is locked by another program"), 1);

    lock.release();
    QTRY_VERIFY(written && !env.store->isWriterBusy());
    // All three clips are in the file, and the pin with them.
    QCOMPARE(reader.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 3);
    QCOMPARE(reader.scalar("SELECT isPinned FROM ClipItem WHERE plainText = 'to pin'").toInt(), 1);
    QCOMPARE(messages.count("^History file .* is locked by another program"), 1);
    // Its end is logged once too.
    QCOMPARE(messages.count("is no longer locked"), 1);
    QCOMPARE(messages.count("CoreData save error"), 0);
}

// Long texts are matched from their rows; one whose change waits for the lock is matched as it
// stands now.
void tst_DataStoreFiles::searchesMatchLongTextsAsTheyWaitForTheLock()
{
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .writerBusyTimeoutMs = 50});
    StoreEnv env;
    // Longer than the preview, so a match must come from the text beyond what lists hold.
    const QString filler(ClipItem::previewLength + 500, QLatin1Char('x'));
    const ClipItemPtr changed = env.add(filler + " before");
    env.add(filler + " stored");
    LockHolder lock(env.store->storeFilePath());
    QVERIFY(lock.isHeld());
    changed->setPlainText(filler + " after");
    QVERIFY(env.store->save());
    env.add(filler + " copied meanwhile");
    RawConnection reader(env.store->storeFilePath());
    // The file still has the old text and only two rows.
    QCOMPARE(reader.scalar("SELECT COUNT(*) FROM ClipItem WHERE plainText LIKE '% before'").toInt(), 1);
    QCOMPARE(reader.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 2);
    // 'before' must not match, because the clip now reads 'after'; the copy that waits is matched
    // though it is not in the file.
    for (const QString word : {"before", "after", "stored", "meanwhile"}) {
        const QStringList found = textsOf(env.store->fetchItems(10, {}, word));
        QCOMPARE(found.size(), word == QLatin1String("before") ? 0 : 1);
        if (!found.isEmpty())
            QVERIFY2(found.first().endsWith(word), qPrintable(word));
    }
}

void tst_DataStoreFiles::quitWritesWhatWaitedForAnotherProgramsLock()
{
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .writerBusyTimeoutMs = 50});
    StoreEnv env;
    const ClipItemPtr pinned = env.add("to pin");
    {
        // Held only for a time given as the second argument, so finishWrites can succeed while
        // this object is still in scope.
        LockHolder lock(env.store->storeFilePath(), 400);
        pinned->setIsPinned(true);
        QVERIFY(env.store->save());
        bool written = false;
        handLargeClipToWriter(*env.store, &written);
        // The quit waits for the lock, within its bound, with no event loop turning.
        QVERIFY(env.store->finishWrites(QDeadlineTimer(DataStore::quitBound)));
        // The writer's clip was written before finishWrites returned.
        QVERIFY(written);
    }
    RawConnection reader(env.store->storeFilePath());
    QCOMPARE(reader.scalar("SELECT COUNT(*) FROM ClipItem").toInt(), 2);
    QCOMPARE(reader.scalar("SELECT isPinned FROM ClipItem WHERE plainText = 'to pin'").toInt(), 1);

    // A lock that outlasts the bound: what is not written is named, and nothing waits longer.
    LockHolder lock(env.store->storeFilePath());
    pinned->setIsPinned(false);
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData save error: .*locked"));
    // The 200 ms deadline passes with the lock still held, so finishWrites returns false and logs
    // the unwritten save.
    QVERIFY(!env.store->finishWrites(QDeadlineTimer(200)));
}

// A large text whose forms were made ahead waits for another program's lock on the writer, as
// every other write there does: it never goes through the main connection.
void tst_DataStoreFiles::textWithItsFormsWaitsForTheLockOnTheWriter()
{
    DataStore::setTestHooks({.connectionOpened = {}, .isWritable = {}, .writerBusyTimeoutMs = 50});
    StoreMessages messages;
    StoreEnv env;
    env.add("stored");
    LockHolder lock(env.store->storeFilePath());
    QVERIFY(lock.isHeld());
    // 'large text ' is 11 characters, 1,100,000 in all.
    const QString large = QStringLiteral("large text ").repeated(100000);
    ClipItemPtr item = env.store->createItem();
    item->setPlainText(large);
    item->setContentData(large.toUtf8());
    bool written = false;
    env.store->saveInBackground(item, [&] { written = true; },
                                DataStore::TextForms{large.toUtf8(), DataStore::foldForSearchUtf8(large)});
    // The writer met the lock and waits for it again.
    QTRY_COMPARE(messages.count("^History file .* is locked by another program"), 1);
    QVERIFY(!written);
    // Still busy with the clip while the lock lasts.
    QVERIFY(env.store->isWriterBusy());

    lock.release();
    QTRY_VERIFY(written && !env.store->isWriterBusy());
    // The clip never went through the main connection, and no save failed.
    QCOMPARE(messages.count("saving on the main connection"), 0);
    QCOMPARE(messages.count("CoreData save error"), 0);
    RawConnection reader(env.store->storeFilePath());
    // pk 2, after the clip stored first.
    QCOMPARE(reader.scalar("SELECT plainText FROM ClipItem WHERE pk = 2").toString(), large);
    QCOMPARE(env.store->fetchItems(10, std::nullopt, QStringLiteral("LARGE TEXT")).size(), 1);
}

void tst_DataStoreFiles::largeValuesAreLetGoAfterUse()
{
    StoreEnv env;
    ClipItemPtr item = env.store->createItem();
    // 5000 characters of text beside 1 MiB of content.
    const QString text(5000, QLatin1Char('t'));
    item->setPlainText(text);
    item->setContentData(QByteArray(1 << 20, 'p'));
    item->setRichTextData(QByteArray("{\\rtf1 x}"));
    QVERIFY(env.store->save());
    QCOMPARE(item->contentData()->size(), 1 << 20); // still at hand in the turn that saved it
    // One turn of the event loop, after which the store has let go of the values it held.
    QTest::qWait(0);

    // Rewritten behind the store's back: what the clip gives now was read again from the file.
    RawConnection raw(env.store->storeFilePath());
    // Rewrites all three values through another connection.
    QVERIFY(raw.exec("UPDATE ClipItem SET contentData = X'6E6577', richTextData = NULL, plainText = 'short'"));
    // Each value is read anew from the row, so the rewrite shows.
    QCOMPARE(item->contentData(), QByteArray("new"));
    QCOMPARE(item->richTextData(), std::nullopt);
    QCOMPARE(item->plainText(), "short");
    QCOMPARE(item->plainTextPreview(), "short");

    // A change not yet saved is never let go.
    QVERIFY(raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON ClipItem BEGIN SELECT RAISE(ABORT, 'no'); END"));
    item->setContentData(QByteArray("pending"));
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^CoreData save error: .*no"));
    QVERIFY(!env.store->save());
    QTest::qWait(0);
    // A value still waiting to be saved survives the turn that lets the others go.
    QCOMPARE(item->contentData(), QByteArray("pending"));
}

void tst_DataStoreFiles::listsReadTheStartOfLongTexts()
{
    StoreEnv env;
    // 11 + 9000 = 9011 characters.
    const QString longText = QStringLiteral("Title line\n") + QString(9000, QLatin1Char('x'));
    env.add(longText);
    env.add(QStringLiteral("short"));
    // Reopened, so the list gives clips that hold only what lists read.
    env.reopen();
    const QList<ClipItemPtr> listed = env.store->fetchHistory(10);
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0]->plainTextPreview(), "short");
    const ClipItemPtr item = listed[1];
    // The long clip holds its start as its preview.
    QCOMPARE(item->plainTextPreview(), longText.left(ClipItem::previewLength));
    QCOMPARE(item->plainText(), longText); // the whole text when asked for
    // Search matches text beyond the start held in memory.
    QCOMPARE(env.store->fetchItems(200, {}, QStringLiteral("xxx")).size(), 1);
    // An edit of a listed long text that was never read keeps the new text.
    env.reopen();
    const ClipItemPtr again = env.store->fetchHistory(10).last();
    // Edited without its old text ever having been read in full.
    again->setPlainText(QStringLiteral("edited"));
    QVERIFY(env.store->save());
    env.reopen();
    QCOMPARE(textsOf(env.store->fetchHistory(10)), (QStringList{"short", "edited"}));
}

void tst_DataStoreFiles::textWrittenAsUtf8ReadsTheSame()
{
    // As the capture hands a large text over: its UTF-8 bytes and its search form in UTF-8.
    const QString text = QStringLiteral("Grüße aus KÖLN 😀\n").repeated(8000) + QStringLiteral("tail");
    StoreEnv env;
    ClipItemPtr item = env.store->createItem();
    // The text's UTF-8 bytes, used as its content and as its text form.
    const QByteArray utf8 = text.toUtf8();
    item->setPlainText(text);
    item->setContentData(utf8);
    item->setContentHash(contentHash(utf8));
    bool done = false;
    // Handed over as UTF-8 with a search form in UTF-8, yet the file must still hold text.
    env.store->saveInBackground(item, [&] { done = true; },
                                DataStore::TextForms{utf8, DataStore::foldForSearchUtf8(text)});
    QTRY_VERIFY(done);
    QVERIFY(!item->isDeleted());

    RawConnection raw(env.store->storeFilePath());
    // Text, not bytes: what other readers and SQL's text functions expect.
    QCOMPARE(raw.scalar("SELECT typeof(plainText) || typeof(plainTextFolded) || typeof(contentData) FROM ClipItem")
                 .toString(),
             "texttextblob");
    QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem").toString(), text);
    QCOMPARE(raw.scalar("SELECT plainTextFolded FROM ClipItem").toString(), DataStore::foldForSearch(text));
    // SQL length counts characters: each line is 17 code points, the emoji being two UTF-16 units
    // but one code point, so 17 × 8000 + 4 = 136,004, the size of toUcs4().
    QCOMPARE(raw.scalar("SELECT length(plainText) FROM ClipItem").toLongLong(), text.toUcs4().size());
    // Upper case finds lower case, and KOLN finds KÖLN through the search form.
    QCOMPARE(env.store->fetchItems(10, std::nullopt, QStringLiteral("GRÜßE AUS KOLN")).size(), 1);
    env.reopen();
    const ClipItemPtr read = env.store->fetchHistory(1).first();
    QCOMPARE(read->plainText(), text);
    QCOMPARE(read->contentData(), utf8);
}

namespace
{

// Stores the text and reopens, so nothing of it is held, then returns the clip a fresh list gives,
// or null when the list is empty.
ClipItemPtr longClipOutOfMemory(StoreEnv &env, const QString &text)
{
    env.add(text);
    env.reopen();
    return env.store->fetchHistory(1).value(0);
}

} // namespace

void tst_DataStoreFiles::textStartIsCutAtACharacter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("start");
    QTest::addColumn<bool>("whole");
    // The two characters below are measured in bytes of UTF-8 and in UTF-16 units, the units
    // maxChars counts.
    const QString euro = QStringLiteral("\u20AC"); // three bytes of UTF-8
    const QString smile = QStringLiteral("😀"); // four bytes, two UTF-16 units
    // 9000 a's asked for 3000: 3000 come back, and the text is not whole.
    QTest::newRow("ascii, cut") << QString(9000, QLatin1Char('a')) << 3000 << QString(3000, QLatin1Char('a')) << false;
    QTest::newRow("shorter than asked") << QString(2500, QLatin1Char('b')) << 3000 << QString(2500, QLatin1Char('b')) << true;
    // A text exactly as long as asked counts as whole.
    QTest::newRow("exactly as long") << QString(3000, QLatin1Char('c')) << 3000 << QString(3000, QLatin1Char('c')) << true;
    QTest::newRow("one more") << QString(3001, QLatin1Char('c')) << 3000 << QString(3000, QLatin1Char('c')) << false;
    // 2500 euro signs are 7500 bytes. In the next row, 2499 of them end at byte 7497, where the
    // emoji begins.
    QTest::newRow("three-byte characters") << euro.repeated(5000) << 2500 << euro.repeated(2500) << false;
    // The bytes read end inside the emoji: it is left out, not shown broken.
    QTest::newRow("read ends inside a character")
        << euro.repeated(2499) + smile + QString(3000, QLatin1Char('x')) << 2500 << euro.repeated(2499) << false;
    // 'a' plus emoji: 2002 units would end inside the 1001st emoji, so the start stops at 1 + 2 ×
    // 1000 = 2001 units.
    QTest::newRow("never half a surrogate pair")
        << QStringLiteral("a") + smile.repeated(3000) << 2002 << QStringLiteral("a") + smile.repeated(1000) << false;
    // 9 units repeated 400 times, 3600 in all, under the 20000 asked for, so the whole text comes
    // back.
    QTest::newRow("mixed, whole") << (QStringLiteral("Grüße ") + smile + euro).repeated(400) << 20000
                                  << (QStringLiteral("Grüße ") + smile + euro).repeated(400) << true;
    // Around the start the file keeps apart.
    const int kept = DataStore::storedStartLength;
    const QString tail = QStringLiteral(" tail ").repeated(100);
    // A text of exactly the kept length is whole.
    QTest::newRow("kept length exactly") << QString(kept, QLatin1Char('k')) << kept << QString(kept, QLatin1Char('k'))
                                         << true;
    QTest::newRow("kept length and one") << QString(kept + 1, QLatin1Char('k')) << kept
                                         << QString(kept, QLatin1Char('k')) << false;
    // The emoji would straddle the kept length, so it is left out and the start is one unit short.
    QTest::newRow("pair across the kept length")
        << QString(kept - 1, QLatin1Char('p')) + smile + tail << kept << QString(kept - 1, QLatin1Char('p')) << false;
    // Not whole though nothing follows, because the emoji itself is missing from the start.
    QTest::newRow("pair across the kept length, nothing after")
        << QString(kept - 1, QLatin1Char('p')) + smile << kept << QString(kept - 1, QLatin1Char('p')) << false;
    // Kept − 2 units plus the emoji's two end exactly at the kept length, so the pair stays.
    QTest::newRow("pair ending at the kept length")
        << QString(kept - 2, QLatin1Char('p')) + smile + tail << kept << QString(kept - 2, QLatin1Char('p')) + smile
        << false;
    // Each emoji is two units, so kept / 2 of them fill the asked length.
    QTest::newRow("emoji only, kept length") << smile.repeated(kept) << kept << smile.repeated(kept / 2) << false;
    QTest::newRow("three-byte characters, kept length") << euro.repeated(kept + 9000) << kept << euro.repeated(kept)
                                                        << false;
    // Asking for less than is kept gives 100 characters.
    QTest::newRow("less than kept") << QString(kept + 9000, QLatin1Char('l')) << 100 << QString(100, QLatin1Char('l'))
                                    << false;
    // Asking beyond what is kept reads further into the text itself.
    QTest::newRow("more than kept") << QString(kept + 9000, QLatin1Char('m')) << kept + 500
                                    << QString(kept + 500, QLatin1Char('m')) << false;
}

void tst_DataStoreFiles::textStartIsCutAtACharacter()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, start);
    QFETCH(bool, whole);
    StoreEnv env;
    const ClipItemPtr item = longClipOutOfMemory(env, text);
    QVERIFY(item);
    // The clip holds only a short start, so the read below has to go to the file.
    QVERIFY(item->plainTextPreview()->size() < text.size()); // only its start is held
    const auto [read, readWhole] = readStart(*env.store, item, maxChars);
    QCOMPARE(read.value_or(QStringLiteral("<none>")).size(), start.size());
    QCOMPARE(read, start);
    QCOMPARE(readWhole, whole);
}

void tst_DataStoreFiles::textStartFollowsTheFile()
{
    // Another program changed the row under the store: what the file holds now is read.
    StoreEnv env;
    const QString text(9000, QLatin1Char('t'));
    ClipItemPtr item = longClipOutOfMemory(env, text);
    RawConnection raw(env.store->storeFilePath());
    // Stored as a blob now, it is still read as text.
    QVERIFY(raw.exec("UPDATE ClipItem SET plainText = CAST(plainText AS BLOB)"));
    QCOMPARE(readStart(*env.store, item, 100), std::pair(std::optional(QString(100, QLatin1Char('t'))), false));
    // An integer is read as its digits, and '42' is the whole text.
    QVERIFY(raw.exec("UPDATE ClipItem SET plainText = 42"));
    QCOMPARE(readStart(*env.store, item, 100), std::pair(std::optional(QStringLiteral("42")), true));
    // No text in the row gives nullopt.
    QVERIFY(raw.exec("UPDATE ClipItem SET plainText = NULL"));
    QCOMPARE(readStart(*env.store, item, 100).first, std::nullopt);
    // No row at all gives nullopt too.
    QVERIFY(raw.exec("DELETE FROM ClipItem"));
    QCOMPARE(readStart(*env.store, item, 100).first, std::nullopt);
}

void tst_DataStoreFiles::textStartFollowsEdits_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    const int kept = DataStore::storedStartLength;
    // 'first ' is six characters, so kept / 3 of them make about twice the kept length.
    const QString first = QStringLiteral("first ").repeated(kept / 3);
    // 'second ' is seven characters.
    const QString second = QStringLiteral("second ").repeated(kept / 3);
    QTest::newRow("saved edit, long to long") << "edit" << first << second;
    QTest::newRow("saved edit, long to short") << "edit" << first << QStringLiteral("short now");
    // One character below the kept length, so no start is kept apart.
    QTest::newRow("saved edit, long to below the kept length") << "edit" << first << second.left(kept - 1);
    QTest::newRow("saved edit, short to long") << "edit" << QStringLiteral("short") << second;
    QTest::newRow("edit saved here, long to long") << "main" << first << second;
    // The first text stays below the kept length; the append takes it past.
    QTest::newRow("appended past the kept length") << "append" << first.left(kept - 10) << second;
}

void tst_DataStoreFiles::textStartFollowsEdits()
{
    QFETCH(QString, how);
    QFETCH(QString, before);
    QFETCH(QString, after);
    StoreEnv env;
    env.add(before);
    env.reopen();
    ClipItemPtr item = env.store->fetchHistory(1).value(0);
    QVERIFY(item);
    QString text = after;
    bool done = false;
    if (how == "edit") {
        env.store->updateTextInBackground(item, after, [&] { done = true; });
    } else if (how == "main") {
        // Saved on the main thread before updateText returns, so there is nothing to wait for.
        env.store->updateText(item, after);
        done = true;
    } else {
        env.store->appendTextInBackground(item, after, [&] { done = true; });
        // An append joins with a newline.
        text = before + QLatin1Char('\n') + after;
    }
    QTRY_VERIFY(done);
    // Dropped so the reopened store starts with no clip held.
    item.reset();
    env.reopen();
    {
        // Kept exactly for a text longer than its length, and then as the text begins.
        RawConnection raw(env.store->storeFilePath());
        QCOMPARE(raw.scalar("SELECT plainText FROM ClipItem").toString(), text);
        // plainTextStart is NULL exactly when the text fits within the kept length.
        QCOMPARE(raw.scalar("SELECT plainTextStart IS NULL FROM ClipItem").toBool(),
                 text.size() <= DataStore::storedStartLength);
        // When it is kept, it is a prefix of the text.
        QCOMPARE(raw.scalar("SELECT plainTextStart IS NULL OR substr(plainText, 1, length(plainTextStart)) = "
                            "plainTextStart FROM ClipItem")
                     .toInt(),
                 1);
    }
    item = env.store->fetchHistory(1).value(0);
    const int asked = DataStore::storedStartLength;
    const auto [read, whole] = readStart(*env.store, item, asked);
    // Whatever path wrote the text, the start read now is the new text's.
    QCOMPARE(read, text.left(asked));
    QCOMPARE(whole, text.size() <= asked);
}

// Expands to main(), which runs the declared slots with initTestCase first and cleanup after each
// test.
QTEST_MAIN(tst_DataStoreFiles)
void tst_DataStoreFiles::contentReadInTheBackgroundIsTheFilesBytes()
{
    // The bytes as the file holds them, whatever they are, and nothing where it holds none.
    StoreEnv env;
    ClipItemPtr item = longClipOutOfMemory(env, QString(9000, QLatin1Char('t')));
    RawConnection raw(env.store->storeFilePath());
    // Waits for readContentData's answer; the outer optional records that the callback ran.
    auto read = [&] {
        std::optional<std::optional<QByteArray>> got;
        env.store->readContentData(item, [&](const std::optional<QByteArray> &data) { got = data; });
        [&] { QTRY_VERIFY(got); }();
        // 'not answered' fails every compare below if no answer came in time.
        return got.value_or(QByteArray("not answered"));
    };
    // Over many pages, with NULs and bytes that are no UTF-8, and big enough for big pages.
    QByteArray bytes(5 << 20, Qt::Uninitialized);
    // Seed 11 gives the same 5 MiB on every run, and (5 << 20) / 4 words fill it.
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    // Bound as a parameter, which stores the bytes as a blob whatever they hold.
    QSqlQuery write(QSqlDatabase::database(raw.name()));
    QVERIFY(write.prepare(QStringLiteral("UPDATE ClipItem SET contentData = ?")));
    write.addBindValue(bytes);
    QVERIFY(write.exec());
    QCOMPARE(read(), std::optional(bytes));
    QVERIFY(raw.exec("UPDATE ClipItem SET contentData = 'Grüße'"));
    // Text in the column comes back as its UTF-8 bytes.
    QCOMPARE(read(), std::optional(QStringLiteral("Grüße").toUtf8()));
    QVERIFY(raw.exec("UPDATE ClipItem SET contentData = X''"));
    const std::optional<QByteArray> empty = read();
    // An empty blob gives an empty array, not nullopt.
    QVERIFY(empty && empty->isEmpty());
    QVERIFY(raw.exec("UPDATE ClipItem SET contentData = NULL"));
    // NULL gives nullopt.
    QCOMPARE(read(), std::nullopt);
    QVERIFY(raw.exec("DELETE FROM ClipItem"));
    // A row that no longer exists gives nullopt too.
    QCOMPARE(read(), std::nullopt);
}

#include "tst_DataStoreFiles.moc"
