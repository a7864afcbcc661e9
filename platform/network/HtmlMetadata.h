#pragma once

#include "platform/LinkMetadataProvider.h"

#include <QByteArray>
#include <QUrl>

namespace platform {

// The title and preview picture a page declares: "og:title", else the first <title>, with
// entities decoded and white space collapsed; "og:image" resolved against the page's address,
// kept only when it is http or https. `charset` is the one the server named, if any; else the
// page's own declaration, else UTF-8. Safe on any bytes (the page comes from the network).
LinkMetadata extractLinkMetadata(const QByteArray &html, const QUrl &pageURL, const QByteArray &charset = {});

} // namespace platform
