#pragma once

#include "platform/LinkMetadataProvider.h"

#include <QThread>

namespace platform {

// Pages and pictures over HTTP(S) with Qt Network, on a thread of its own (started on the first
// fetch), so the caller's thread never waits on the network, the parsing or the handlers.
class NetworkLinkMetadataProvider final : public LinkMetadataProvider {
public:
    NetworkLinkMetadataProvider();
    // Stops the thread; handlers of fetches still running are dropped without being called.
    ~NetworkLinkMetadataProvider() override;

    void fetchMetadata(const QUrl &url, std::chrono::milliseconds timeout, MetadataHandler handler) override;
    void loadImage(const QUrl &url, std::chrono::milliseconds timeout, ImageHandler handler) override;

    class Worker;

private:
    Worker *worker();

    QThread m_thread;
    Worker *m_worker = nullptr;
};

} // namespace platform
