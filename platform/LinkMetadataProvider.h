#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace platform {

// What a web page says about itself.
struct LinkMetadata {
    // Entities decoded, white space collapsed, at most maxTitleLength characters (a longer
    // one is cut and ends in "…"); none when empty.
    std::optional<QString> title;
    std::optional<QUrl> imageURL; // the page's preview picture, absolute; none when not offered
};

// Fetches web pages and their preview pictures, off the caller's thread.
//
// Only http and https are fetched, on the first request and after every redirect; no cookies
// are sent or kept and no credentials are given. Each handler runs exactly once, on the
// provider's own thread, so the handler may do slow work (decoding, writing files) there.
class LinkMetadataProvider {
public:
    using MetadataHandler = std::function<void(std::optional<LinkMetadata>)>;
    using ImageHandler = std::function<void(std::optional<QByteArray>)>;

    virtual ~LinkMetadataProvider() = default;

    // The page's metadata; none on any failure (scheme, network, status, timeout).
    virtual void fetchMetadata(const QUrl &url, std::chrono::milliseconds timeout, MetadataHandler handler) = 0;
    // The bytes of a picture; none on any failure, and when it is larger than maxImageBytes.
    virtual void loadImage(const QUrl &url, std::chrono::milliseconds timeout, ImageHandler handler) = 0;

    static constexpr qint64 maxPageBytes = 2 * 1024 * 1024;   // read no more of a page
    static constexpr qint64 maxImageBytes = 10 * 1024 * 1024; // a larger picture is refused
    static constexpr int maxRedirects = 5;
    static constexpr int maxTitleLength = 300; // UTF-16 code units

    // http and https; what this provider may fetch.
    static bool isFetchableScheme(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
               !url.host().isEmpty();
    }
};

} // namespace platform
