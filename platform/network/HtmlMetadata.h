#pragma once

#include "platform/LinkMetadataProvider.h"

#include <QByteArray>
#include <QUrl>

namespace platform {

// The title and preview picture a page declares: "og:title", else the first <title>, with
// entities decoded and white space collapsed; "og:image" resolved against the page's address,
// kept only when it is http or https. `charset` is the one the server named, if any; else the
// page's own declaration, else UTF-8. Only the head is read: what comes after "<body" or
// "</head>", or after the first 2048 tags, is ignored, and so are the attributes of a tag
// beyond its 64th. Safe on any bytes, in time linear in their length.
LinkMetadata extractLinkMetadata(const QByteArray &html, const QUrl &pageURL, const QByteArray &charset = {});

} // namespace platform
