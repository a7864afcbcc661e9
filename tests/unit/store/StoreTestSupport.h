/*
 * Shared helpers for the store's unit tests. StoreEnv opens a DataStore in a temporary folder with
 * in-memory preferences and a manual clock. It also builds clips from a ClipSpec the way capture
 * does and saves each one at once. RawConnection opens a second SQLite connection to the same
 * file, so a test can read or change rows behind the store's back. FailingFiles fails renames or
 * saves when a test asks it to. placeFixture copies a stored history into place, textsOf turns a
 * clip list into comparable text, and pngOfSize makes real PNG bytes.
 */
#pragma once

#include "store/ContentHash.h"
#include "store/DataStore.h"
#include "store/StoreFiles.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>

#include <atomic>
#include <memory>

// Everything a test may vary about a clip. Unset optionals are stored as absent, except
// contentType, which defaults to "text". Callers pick fields with designated initialisers, so any
// fields they name must appear in declaration order.
struct ClipSpec {
    std::optional<QString> text = std::nullopt;
    std::optional<QString> contentType = QStringLiteral("text");
    bool pinned = false;
    bool softDeleted = false;
    std::optional<QString> bundleID = std::nullopt;
    std::optional<QString> appName = std::nullopt;
    std::optional<QString> ocrText = std::nullopt;
    std::optional<QString> linkTitle = std::nullopt;
    std::optional<QString> linkDomain = std::nullopt;
};

// A store in its own temporary folder, with memory preferences and a manual clock.
struct StoreEnv {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    DataStore::Workers workers; // none given: the store's own
    // Held by pointer so that reopen, and tests that call store.reset(), can destroy the store
    // while clip pointers the test still holds stay alive.
    std::unique_ptr<DataStore> store;

    StoreEnv() { open(); }
    void open() { store = std::make_unique<DataStore>(dir.path(), defaults, clock, workers); }
    // The old store is destroyed before the new one is built, so the new store opens the file
    // alone and reads only what the old one saved.
    void reopen()
    {
        store.reset();
        open();
    }

    // Creates and saves a clip as the capture would; each clip is one second newer.
    ClipItemPtr add(const ClipSpec &spec)
    {
        ClipItemPtr item = store->createItem();
        item->setId(QUuid::createUuid());
        // Creation and last use share one instant, taken before the clock moves on; ordering tests
        // depend on later adds having strictly later stamps.
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        clock.advance(1000);
        item->setContentType(spec.contentType);
        item->setPlainText(spec.text);
        // Content bytes and hash are set only when the clip has text. A clip that carries only OCR
        // text, an app name or link fields has neither.
        if (spec.text) {
            item->setContentData(spec.text->toUtf8());
            // The hash is taken over the UTF-8 bytes, which is the same form the tests pass to
            // touchItem and hashExists through contentHash(text).
            item->setContentHash(contentHash(spec.text->toUtf8()));
        }
        item->setIsPinned(spec.pinned);
        item->setIsSoftDeleted(spec.softDeleted);
        item->setSourceAppBundleID(spec.bundleID);
        item->setSourceAppName(spec.appName);
        item->setOcrText(spec.ocrText);
        item->setLinkTitle(spec.linkTitle);
        item->setLinkDomain(spec.linkDomain);
        // Each add is saved at once, so the row is in the file before the next clip exists; raw
        // reads and reopen tests rely on this.
        store->save();
        return item;
    }
    // A plain clip with content type "text" and nothing else set.
    ClipItemPtr add(const QString &text) { return add(ClipSpec{.text = text}); }
};

#ifdef STORE_FIXTURE_DIR
// The history folder of a data folder, with a fixture copied in; the history file's path.
inline QString placeFixture(const QTemporaryDir &dir, const QString &fixture)
{
    // Makes the subfolder the store looks for. The temporary folder is new, so the copy never
    // meets an existing file that would make it fail.
    QDir(dir.path()).mkpath(QStringLiteral("Morvane"));
    const QString file = dir.filePath(QStringLiteral("Morvane/Morvane.sqlite"));
    QFile::copy(QStringLiteral(STORE_FIXTURE_DIR "/") + fixture, file);
    // Owner read and write are set on the copy whatever the fixture's own permissions were, so the
    // store can upgrade the file in place. Results go unchecked here; callers verify with
    // QFile::exists.
    QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
    return file;
}
#endif

// The system's files, but for the operations a test makes fail.
struct FailingFiles : SystemStoreFiles {
    // Atomic so a flag flipped on the test thread is seen by whichever thread calls the override.
    std::atomic<bool> failRename = false;
    std::atomic<bool> failSave = false;

    bool rename(const QString &from, const QString &to, QString *error) override
    {
        // With the flag clear, the call goes to the real file operation. With it set, the override
        // writes an error text and returns false without touching the disk, so error must not be
        // null.
        if (!failRename)
            return SystemStoreFiles::rename(from, to, error);
        *error = QStringLiteral("Permission denied");
        return false;
    }
    bool save(const QString &path, const QByteArray &bytes, QString *error) override
    {
        if (!failSave)
            return SystemStoreFiles::save(path, bytes, error);
        *error = QStringLiteral("No space left on device");
        return false;
    }
};

inline QStringList textsOf(const QList<ClipItemPtr> &items)
{
    QStringList texts;
    for (const ClipItemPtr &item : items)
        texts.append(item->plainText().value_or(QStringLiteral("<none>")));
    return texts;
}

// A second connection to the same file, as the sqlite3 tool would see it.
class RawConnection
{
public:
    // Connection names must be unique within the process, so each gets "raw-N" from a shared
    // counter. The open result goes unchecked; a failed open shows up as null scalars and false
    // from exec.
    explicit RawConnection(const QString &path) : m_name(QStringLiteral("raw-%1").arg(++s_counter))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    // removeDatabase expects every QSqlDatabase and QSqlQuery of this connection to be gone first,
    // which is why tests scope their queries in blocks inside the connection's lifetime.
    ~RawConnection() { QSqlDatabase::removeDatabase(m_name); }
    QString name() const { return m_name; }

    // Returns the first column of the first row. The QVariant is invalid when the statement fails
    // or yields no row, so toInt gives 0 and toString gives empty.
    QVariant scalar(const QString &sql) const
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        if (!query.exec(sql) || !query.next())
            return {};
        return query.value(0);
    }
    bool exec(const QString &sql) const
    {
        QSqlQuery query(QSqlDatabase::database(m_name));
        return query.exec(sql);
    }

private:
    // One counter shared by every RawConnection in the process and never reset, so names keep
    // counting up across test functions.
    static inline int s_counter = 0;
    QString m_name;
};

// Real PNG bytes of the given size in one colour, for code that must decode an image, such as
// saveThumbnail. QBuffer writes straight into the returned array.
inline QByteArray pngOfSize(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}
