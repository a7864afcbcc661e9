#pragma once

#include "platform/LinkMetadataProvider.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class CrashLogger;

// The title, host and preview picture of a copied link, fetched off the main thread. Answers of
// successful fetches are kept for the rest of the run; pictures are saved as JPEG files in
// <applicationSupport>/Morvane/media/, which the store removes with the last clip naming one.
class LinkPreviewManager : public QObject {
    Q_OBJECT
public:
    struct CachedPreview {
        std::optional<QString> title;
        std::optional<QString> domain;
        std::optional<QString> imagePath; // file name inside mediaDirectory()
    };
    using Completion = std::function<void(const std::optional<QString> &title, const std::optional<QString> &domain,
                                          const std::optional<QString> &imageFileName)>;

    static constexpr std::chrono::milliseconds defaultTimeout{10000};
    static constexpr int jpegQuality = 70;

    LinkPreviewManager(platform::LinkMetadataProvider &provider, const QString &applicationSupportDir,
                       QObject *parent = nullptr, std::chrono::milliseconds timeout = defaultTimeout);

    // Main thread. The completion runs exactly once: at once when the address is cached,
    // otherwise later on this thread (not at all when `context` is gone by then). A failed or
    // timed-out fetch answers no title, the address's host and no picture, and is not cached.
    void fetchPreview(const QUrl &url, QObject *context, Completion completion);

    // Writes the picture as JPEG into the folder (atomically: two fetches of one address may
    // race); the file name, or none when the bytes are no picture or too large. The name is
    // given also when the write failed. Any thread.
    // A picture refused for its size is named in `log` (else the logging category only).
    static std::optional<QString> saveImage(const QByteArray &imageBytes, const QUrl &url, const QString &mediaDirectory,
                                            CrashLogger *log = nullptr);
    // "link_<n>.jpg", n a decimal hash of the address, the same in every run.
    static QString imageFileName(const QUrl &url);
    static qint64 stableHash(const QByteArray &bytes);

    QString mediaDirectory() const { return m_mediaDirectory; }
    // For the fetches started from now on.
    void setLog(CrashLogger *log) { m_log = log; }
    std::optional<CachedPreview> cachedPreview(const QUrl &url) const;

private:
    platform::LinkMetadataProvider &m_provider;
    const QString m_mediaDirectory;
    const std::chrono::milliseconds m_timeout;
    CrashLogger *m_log = nullptr;
    QHash<QUrl, CachedPreview> m_cache; // main thread only
};
