#include "links/LinkPreviewManager.h"

#include "crashlog/CrashLogger.h"
#include "images/BoundedImage.h"
#include "images/ImageCodecs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcLinkPreview, "com.morvane.clipboard.LinkPreviewManager")

namespace {

std::optional<QString> hostOf(const QUrl &url)
{
    const QString host = url.host();
    if (host.isEmpty())
        return std::nullopt;
    return host;
}

QString absoluteString(const QUrl &url)
{
    return QString::fromUtf8(url.toEncoded());
}

// Runs on the main thread from any thread. The application object outlives every manager, so
// posting to it is safe while a manager is being destroyed; the guards are read there.
void onMainThread(std::function<void()> block)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

} // namespace

LinkPreviewManager::LinkPreviewManager(platform::LinkMetadataProvider &provider, const QString &applicationSupportDir,
                                       QObject *parent, std::chrono::milliseconds timeout)
    : QObject(parent), m_provider(provider),
      m_mediaDirectory(QDir(applicationSupportDir).filePath(QStringLiteral("Morvane/media"))), m_timeout(timeout)
{
}

std::optional<LinkPreviewManager::CachedPreview> LinkPreviewManager::cachedPreview(const QUrl &url) const
{
    const auto it = m_cache.constFind(url);
    if (it == m_cache.constEnd())
        return std::nullopt;
    return *it;
}

void LinkPreviewManager::fetchPreview(const QUrl &url, QObject *context, Completion completion)
{
    if (const auto it = m_cache.constFind(url); it != m_cache.constEnd()) {
        if (!it->imagePath || QFileInfo::exists(QDir(m_mediaDirectory).filePath(*it->imagePath))) {
            if (completion)
                completion(it->title, it->domain, it->imagePath);
            return;
        }
        m_cache.erase(it); // its picture went with the last clip that named it: fetched anew
    }

    const QPointer<LinkPreviewManager> self(this);
    const QPointer<QObject> guard(context);
    const std::optional<QString> domain = hostOf(url);
    const QString mediaDirectory = m_mediaDirectory;

    auto answer = [self, guard, url, completion](std::optional<CachedPreview> preview, const std::optional<QString> &domain) {
        onMainThread([self, guard, url, completion, preview, domain] {
            if (preview && self)
                self->m_cache.insert(url, *preview);
            if (!guard || !completion)
                return;
            if (preview && self)
                completion(preview->title, preview->domain, preview->imagePath);
            else
                completion(std::nullopt, domain, std::nullopt);
        });
    };

    if (!platform::LinkMetadataProvider::isFetchableScheme(url)) {
        answer(std::nullopt, domain);
        return;
    }

    platform::LinkMetadataProvider *provider = &m_provider;
    const std::chrono::milliseconds timeout = m_timeout;
    CrashLogger *log = m_log;
    m_provider.fetchMetadata(url, timeout, [=](std::optional<platform::LinkMetadata> metadata) {
        // On the provider's thread: only the copied values above are read here.
        if (!metadata) {
            answer(std::nullopt, domain);
            return;
        }
        const std::optional<QString> title = metadata->title;
        if (!metadata->imageURL) {
            answer(CachedPreview{title, domain, std::nullopt}, domain);
            return;
        }
        provider->loadImage(*metadata->imageURL, timeout, [=](std::optional<QByteArray> bytes) {
            const std::optional<QString> file = bytes ? saveImage(*bytes, url, mediaDirectory, log) : std::nullopt;
            answer(CachedPreview{title, domain, file}, domain);
        });
    });
}

qint64 LinkPreviewManager::stableHash(const QByteArray &bytes)
{
    // 64-bit FNV-1a: one address gives one name in every run, so a link copied again after a
    // restart reuses its file instead of leaving another behind.
    quint64 hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= quint8(c);
        hash *= 1099511628211ull;
    }
    return qint64(hash);
}

QString LinkPreviewManager::imageFileName(const QUrl &url)
{
    return QStringLiteral("link_") + QString::number(stableHash(absoluteString(url).toUtf8())) + QStringLiteral(".jpg");
}

std::optional<QString> LinkPreviewManager::saveImage(const QByteArray &imageBytes, const QUrl &url,
                                                     const QString &mediaDirectory, CrashLogger *log)
{
    BoundedImage::Verdict verdict = BoundedImage::Verdict::ok;
    std::optional<QImage> image = BoundedImage::decode(imageBytes, &verdict);
    if (!image) {
        if (verdict == BoundedImage::Verdict::tooLarge) {
            const QString message = BoundedImage::tooLargeMessage(QStringLiteral("a link preview"), {});
            if (log)
                log->log(message);
            else
                qCWarning(lcLinkPreview, "%s", qPrintable(message));
        }
        return std::nullopt;
    }
    if (image->hasAlphaChannel()) {
        // JPEG has no transparency; what was see-through shows as white, not black.
        QImage flat(image->size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        QPainter painter(&flat);
        painter.drawImage(0, 0, *image);
        painter.end();
        image = flat;
    }
    const std::optional<QByteArray> jpeg = ImageCodecs::encodeJpeg(*image, jpegQuality);
    if (!jpeg)
        return std::nullopt;

    const QString name = imageFileName(url);
    QDir().mkpath(mediaDirectory);
    // Written beside and renamed into place, so two fetches of one address never mix.
    QSaveFile file(QDir(mediaDirectory).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(*jpeg) != jpeg->size() || !file.commit())
        qCWarning(lcLinkPreview, "Could not write the link preview %s", qPrintable(name));
    return name;
}
