#pragma once

#include "store/ClipItem.h"

#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class DataStore;
class QThreadPool;

// The pictures of the cards and the detail pane (thumbnails, link previews, image bytes).
// They decode on the workers handed in into a small cache keyed by the file and its modification
// time; until a picture is ready (or when it cannot be read) the caller paints its fallback.
// Main thread only; pictureReady() says when to paint again.
class ClipCardPictures : public QObject
{
    Q_OBJECT
public:
    enum class Status { loading, ready, failed };
    struct Picture {
        Status status = Status::loading;
        QImage image; // set when ready
    };

    // `workers` (as makeWorkers() makes them) outlive the cache: it never waits for a decode.
    explicit ClipCardPictures(QThreadPool &workers, QObject *parent = nullptr);
    ~ClipCardPictures() override;

    // Two low-priority threads, for every picture of the panel.
    static std::unique_ptr<QThreadPool> makeWorkers();

    // A file name stored in a clip joined to its folder. Only a bare name is accepted: none
    // for an absent or empty value, a path separator, "." or "..".
    static std::optional<QString> bareFilePath(const QString &folder, const std::optional<QString> &name);
    // Folder of the link preview pictures: Morvane/media beside the store's thumbnail folder.
    static QString linkImageFolder(const DataStore &store);
    // Where a clip's card or detail picture comes from; none when there is no file to read.
    //   link: the thumbnail when the clip has one, else the link picture; only with a link picture.
    //   image: the thumbnail.
    static std::optional<QString> picturePath(const ClipItem &item, const DataStore &store);

    // The picture of a file, decoded and scaled to fit `box` (device pixels), so it paints
    // one to one. A file is looked at again (off the main thread) at most once a second, and
    // decoded again only when its modification time changed.
    Picture file(const QString &path, QSize box);
    // The picture of bytes held by a clip (an image clip without its thumbnail), keyed by `key`.
    Picture bytes(const QString &key, const QByteArray &data, QSize box);
    // The same for bytes that `read` fetches (on first ask only) and hands back later on the
    // main thread, so a large picture is never read there; none read gives the fallback.
    using ByteReader = std::function<void(std::function<void(const std::optional<QByteArray> &)>)>;
    Picture readBytes(const QString &key, QSize box, const ByteReader &read);

    int cachedCount() const { return int(m_entries.size()); }

Q_SIGNALS:
    void pictureReady(const QString &pathOrKey);

private:
    struct Entry {
        Status status = Status::loading;
        QImage image;
        std::optional<QDateTime> modified;
        qint64 checkedAtMs = 0;
        bool pending = false;
        quint64 lastUse = 0;
    };
    struct Mailbox;

    void startDecode(const QString &key, const QByteArray &data, QSize box);
    void startFileCheck(const QString &key, const QString &path, QSize box, Entry &entry);
    void finished(const QString &key, bool unchanged, const std::optional<QDateTime> &modified, const QImage &image);
    void trim();

    QThreadPool &m_workers;
    std::shared_ptr<Mailbox> m_mailbox;
    QHash<QString, Entry> m_entries;
    quint64 m_useCounter = 0;
};
