#pragma once

#include "platform/LinkMetadataProvider.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>

namespace platform {

// Scripted pages and pictures for tests. Answers come one turn of the main loop later; an
// address without a script never answers (as a fetch that hangs until its time runs out).
class MemoryLinkMetadataProvider final : public LinkMetadataProvider {
public:
    void setPage(const QUrl &url, std::optional<LinkMetadata> metadata) { m_pages.insert(url, metadata); }
    void setImage(const QUrl &url, std::optional<QByteArray> bytes) { m_images.insert(url, bytes); }

    void fetchMetadata(const QUrl &url, std::chrono::milliseconds, MetadataHandler handler) override
    {
        requests.append(url);
        if (!m_pages.contains(url))
            return;
        later([handler, answer = m_pages.value(url)] { handler(answer); });
    }

    void loadImage(const QUrl &url, std::chrono::milliseconds, ImageHandler handler) override
    {
        requests.append(url);
        if (!m_images.contains(url))
            return;
        later([handler, answer = m_images.value(url)] { handler(answer); });
    }

    QList<QUrl> requests;

private:
    static void later(std::function<void()> block)
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(block), Qt::QueuedConnection);
    }

    QHash<QUrl, std::optional<LinkMetadata>> m_pages;
    QHash<QUrl, std::optional<QByteArray>> m_images;
};

} // namespace platform
