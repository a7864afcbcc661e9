#pragma once

#include "images/BoundedImage.h"

#include <QByteArray>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUuid>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QSqlQuery;
class QThreadPool;
class StoreFiles;

// The picture files of clips: thumbnails made and written, and the files of clips gone for good
// removed once no row and no clip names them.
//
// Owns: its worker (one thread, made on first use, waited for when the janitor goes), which
// writes and removes the files one at a time, so a removal decided after a write comes after it;
// and the claims on files whose removal is being decided.
// Threads: every method on the store's (main) thread but the static ones (any thread). The worker
// reads the rows on a connection of its own to the history file.
// Failure: a file that cannot be written or removed is logged and left; rows that cannot be read
// leave every file for the sweep at the next start.
class MediaJanitor
{
public:
    // The picture files that rows name, by folder.
    struct Files {
        QSet<QString> thumbnails;
        QSet<QString> linkImages;
        bool isEmpty() const { return thumbnails.isEmpty() && linkImages.isEmpty(); }
    };

    // `files` outlives the janitor; `stop` set: work not begun is left for the next start.
    MediaJanitor(const QString &thumbnailFolder, const QString &linkImageFolder, StoreFiles &files,
                 std::shared_ptr<std::atomic<bool>> stop);
    ~MediaJanitor();
    MediaJanitor(const MediaJanitor &) = delete;
    MediaJanitor &operator=(const MediaJanitor &) = delete;

    // Pictures are decoded for thumbnails only up to this many pixels and this much memory.
    static constexpr qint64 thumbnailPixelLimit = BoundedImage::maxPixels;
    static constexpr int thumbnailAllocationLimitMB = BoundedImage::allocationLimitMB;
    // The size of the thumbnail of a picture: fits 300x300, never enlarged.
    static QSize thumbnailSize(const QSize &pictureSize);
    // The JPEG thumbnail of the picture; none for bytes that are no image or a picture beyond the
    // decoding limits (logged).
    static std::optional<QByteArray> makeThumbnail(const QByteArray &imageBytes);
    // <ID>.jpg
    static QString thumbnailName(const QUuid &id);
    // Removes the rows matching `where` on the query's connection (any thread's) and adds the
    // files they named to `media`. False on failure (the query holds the error).
    static bool removeRowsTakingFiles(QSqlQuery &query, const QString &where, const QVariantList &values,
                                      Files *media);

    // Writes the thumbnail of a picture here and now; none when the bytes are no image. The name
    // is returned even when the write fails (logged): readers fall back to the clip's bytes.
    std::optional<QString> saveThumbnail(const QByteArray &imageBytes, const QUuid &id);
    // Names the JPEG bytes and hands their write to the worker.
    QString writeThumbnail(const QByteArray &jpeg, const QUuid &id);

    // Removes the files of clips gone for good, each unless a row of the history file at
    // `storePath` names it or a clip claims it meanwhile. An empty `storePath`: no rows to ask
    // (the caller keeps a link picture that rows it cannot read may name). Files named by clips
    // in memory are the caller's to leave out.
    void remove(Files files, const QString &storePath);
    // A file a clip names from now on is kept by removals still being decided.
    void claim(const std::optional<QString> &thumbnail, const std::optional<QString> &linkImage);
    // At start: removes the files of the two folders that no row of the history file names.
    void sweep(const QString &storePath);
    // Waits for the worker; false when `milliseconds` ran out first.
    bool waitForDone(int milliseconds);

private:
    struct Claims;
    QThreadPool *worker();

    const QString m_thumbnailFolder;
    const QString m_linkImageFolder;
    StoreFiles &m_files;
    const std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<Claims> m_claims; // shared with the worker
    std::unique_ptr<QThreadPool> m_worker;
};
