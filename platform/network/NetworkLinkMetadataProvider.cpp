/*
 * Fetches a page's metadata or a picture's bytes on a worker thread owned by the provider.
 * fetchMetadata and loadImage each build a shared Fetch holding a completion callback and queue
 * Worker::start onto that thread. start arms one timer for the whole fetch and calls request. The
 * reply's signals reach onHeaders, onData and onFinished only while fetch->reply still points at
 * that reply, and every outcome goes through finish, which calls the callback at most once.
 */
#include "NetworkLinkMetadataProvider.h"

#include "HtmlMetadata.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <memory>

Q_LOGGING_CATEGORY(lcLinkFetch, "com.morvane.clipboard.LinkMetadataProvider")

namespace platform {

namespace {

// Neither sends nor keeps a cookie.
class NoCookieJar final : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    // Hands out no cookies and accepts none, so nothing is stored between fetches.
    QList<QNetworkCookie> cookiesForUrl(const QUrl &) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie> &, const QUrl &) override { return false; }
};

// Used as the reply's read buffer size, so onData can stop at the byte limit without the whole
// body sitting in memory.
constexpr qint64 kReadChunk = 256 * 1024;

// Applied to the first address and to every redirect target, so no user name or password is sent
// with a request.
QUrl withoutCredentials(QUrl url)
{
    url.setUserInfo(QString());
    return url;
}

// Only these five statuses are followed; 300 and 304 fall to the error-status branch in onHeaders.
bool isRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A missing type counts as HTML; "Text/HTML; charset=utf-8" reduces to "text/html" and passes.
bool isHtml(const QByteArray &contentType)
{
    const QByteArray mime = contentType.split(';').first().trimmed().toLower();
    return mime.isEmpty() || mime == "text/html" || mime == "application/xhtml+xml";
}

// For `text/html; Charset="ISO-8859-1"`, mid(8) skips the eight characters of "charset=" and the
// quotes are dropped, giving ISO-8859-1; with no charset the result is empty.
QByteArray charsetOf(const QByteArray &contentType)
{
    for (const QByteArray &part : contentType.split(';')) {
        const QByteArray p = part.trimmed();
        if (p.toLower().startsWith("charset="))
            return p.mid(8).trimmed().replace('"', "");
    }
    return {};
}

} // namespace

// One GET with its limits, followed through redirects. Lives on the worker thread.
struct Fetch {
    enum class Kind { page, image };
    Kind kind = Kind::page;
    QUrl url;
    // Counts redirects already followed, checked against maxRedirects.
    int redirects = 0;
    QByteArray body;
    QByteArray contentType;
    bool truncated = false;
    // Set by finish, so a timeout and a reply ending together still call done only once.
    bool finished = false;
    // Cleared before each abort, so signals the aborted reply still emits are ignored by the
    // lambdas in request.
    QPointer<QNetworkReply> reply;
    std::unique_ptr<QTimer> timer;
    std::function<void(const Fetch &, bool ok)> done;

    qint64 limit() const
    {
        return kind == Kind::page ? LinkMetadataProvider::maxPageBytes : LinkMetadataProvider::maxImageBytes;
    }
};

class NetworkLinkMetadataProvider::Worker : public QObject {
public:
    void start(const std::shared_ptr<Fetch> &fetch, std::chrono::milliseconds timeout);

private:
    QNetworkAccessManager &network();
    void request(const std::shared_ptr<Fetch> &fetch);
    void onHeaders(const std::shared_ptr<Fetch> &fetch);
    void onData(const std::shared_ptr<Fetch> &fetch);
    void onFinished(const std::shared_ptr<Fetch> &fetch);
    void finish(const std::shared_ptr<Fetch> &fetch, bool ok, const char *why = nullptr);

    QNetworkAccessManager *m_network = nullptr;
};

// Created on first use, which is inside start on the worker thread, so the manager is a child of
// the Worker and lives on that thread.
QNetworkAccessManager &NetworkLinkMetadataProvider::Worker::network()
{
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        m_network->setCookieJar(new NoCookieJar(m_network));
        m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        // No credentials are ever given; the request then ends with its 401 or 407.
    }
    return *m_network;
}

void NetworkLinkMetadataProvider::Worker::start(const std::shared_ptr<Fetch> &fetch, std::chrono::milliseconds timeout)
{
    fetch->timer = std::make_unique<QTimer>();
    fetch->timer->setSingleShot(true);
    // One timer for the whole chain of redirects; when it fires, the fetch fails at whatever stage
    // it has reached.
    QObject::connect(fetch->timer.get(), &QTimer::timeout, this, [this, fetch] { finish(fetch, false, "timed out"); });
    fetch->timer->start(timeout);
    request(fetch);
}

void NetworkLinkMetadataProvider::Worker::request(const std::shared_ptr<Fetch> &fetch)
{
    // Checked again for every redirect target, since request is also called from onHeaders.
    if (!isFetchableScheme(fetch->url)) {
        finish(fetch, false, "not an http or https address");
        return;
    }
    QNetworkRequest request(fetch->url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("Morvane link preview"));
    request.setRawHeader("Accept", fetch->kind == Fetch::Kind::page ? QByteArrayLiteral("text/html,application/xhtml+xml")
                                                                     : QByteArrayLiteral("image/*"));
    QNetworkReply *reply = network().get(request);
    // At most kReadChunk bytes are buffered before onData drains them.
    reply->setReadBufferSize(kReadChunk);
    fetch->reply = reply;
    // Each lambda keeps its own reply, so a reply replaced by a redirect or cut off by finish no
    // longer drives the fetch.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, fetch, reply] {
        if (fetch->reply == reply)
            onHeaders(fetch);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, fetch, reply] {
        if (fetch->reply == reply)
            onData(fetch);
    });
    connect(reply, &QNetworkReply::finished, this, [this, fetch, reply] {
        if (fetch->reply == reply)
            onFinished(fetch);
        // Every reply is deleted once it finishes, including those aborted or superseded.
        reply->deleteLater();
    });
}

void NetworkLinkMetadataProvider::Worker::onHeaders(const std::shared_ptr<Fetch> &fetch)
{
    QNetworkReply *reply = fetch->reply;
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // metaDataChanged can arrive before the status is known; the headers are looked at again
    // later.
    if (!statusValue.isValid())
        return;
    const int status = statusValue.toInt();
    if (isRedirect(status)) {
        const QByteArray location = reply->rawHeader("Location");
        fetch->reply = nullptr;
        reply->abort();
        if (location.isEmpty()) {
            finish(fetch, false, "redirect without a location");
            return;
        }
        const QUrl next = withoutCredentials(fetch->url.resolved(QUrl::fromEncoded(location)));
        if (!isFetchableScheme(next)) {
            finish(fetch, false, "redirect to an address that is not http or https refused");
            return;
        }
        // With maxRedirects at N, N redirects are followed and the next one fails the fetch.
        if (++fetch->redirects > maxRedirects) {
            finish(fetch, false, "too many redirects");
            return;
        }
        fetch->url = next;
        request(fetch);
        return;
    }
    if (status < 200 || status > 299) {
        fetch->reply = nullptr;
        reply->abort();
        finish(fetch, false, "answered with an error status");
        return;
    }
    fetch->contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    // Only pictures are refused by Content-Length up front; a page is instead cut at its limit in
    // onData.
    if (fetch->kind == Fetch::Kind::image && length.isValid() && length.toLongLong() > fetch->limit()) {
        fetch->reply = nullptr;
        reply->abort();
        finish(fetch, false, "picture larger than allowed");
        return;
    }
    if (fetch->kind == Fetch::Kind::page && !isHtml(fetch->contentType)) {
        // Not a page (a download, a picture): nothing to read from it.
        fetch->reply = nullptr;
        reply->abort();
        // A success with no body: the callback in fetchMetadata then yields an empty LinkMetadata.
        finish(fetch, true);
    }
}

void NetworkLinkMetadataProvider::Worker::onData(const std::shared_ptr<Fetch> &fetch)
{
    QNetworkReply *reply = fetch->reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Bodies of redirects and error answers are never collected.
    if (!status.isValid() || status.toInt() < 200 || status.toInt() > 299)
        return;
    // With a limit of 1000 and 900 bytes held, at most 100 more are read; any bytes still waiting
    // after that mean the answer is over the limit.
    const qint64 room = fetch->limit() - fetch->body.size();
    fetch->body += reply->read(std::max<qint64>(room, 0));
    if (reply->bytesAvailable() == 0)
        return;
    // More than the limit: a page is read no further, a picture is refused.
    fetch->reply = nullptr;
    reply->abort();
    if (fetch->kind == Fetch::Kind::page) {
        fetch->truncated = true;
        finish(fetch, true);
    } else {
        finish(fetch, false, "picture larger than allowed");
    }
}

void NetworkLinkMetadataProvider::Worker::onFinished(const std::shared_ptr<Fetch> &fetch)
{
    QNetworkReply *reply = fetch->reply;
    fetch->reply = nullptr;
    // Any reply error fails the fetch before its status is looked at.
    if (reply->error() != QNetworkReply::NoError) {
        finish(fetch, false, "network error");
        return;
    }
    // Headers may only be complete now (no metaDataChanged for some answers).
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // fetch->reply is restored because onHeaders reads it; if onHeaders neither finished nor
    // started a new request, the status was still unusable and the fetch fails.
    if (status < 200 || status > 299) {
        fetch->reply = reply;
        onHeaders(fetch);
        if (!fetch->finished && fetch->reply == reply) {
            fetch->reply = nullptr;
            finish(fetch, false, "answered with an error status");
        }
        return;
    }
    fetch->reply = reply;
    // Drains whatever is left; if that passed the limit, onData has already finished the fetch.
    onData(fetch);
    if (fetch->finished)
        return;
    fetch->reply = nullptr;
    finish(fetch, true);
}

void NetworkLinkMetadataProvider::Worker::finish(const std::shared_ptr<Fetch> &fetch, bool ok, const char *why)
{
    if (fetch->finished)
        return;
    fetch->finished = true;
    // Possibly inside this timer's own signal: let it go later.
    if (fetch->timer)
        fetch->timer.release()->deleteLater();
    if (QNetworkReply *reply = fetch->reply) {
        fetch->reply = nullptr;
        reply->abort();
    }
    if (why)
        qCInfo(lcLinkFetch, "Link preview of %s: %s", qPrintable(fetch->url.host()), why);
    // Moved out and cleared, so done cannot run again and its captured handler goes once the call
    // returns.
    auto done = std::move(fetch->done);
    fetch->done = nullptr;
    if (done)
        done(*fetch, ok);
}

NetworkLinkMetadataProvider::NetworkLinkMetadataProvider()
{
    m_thread.setObjectName(QStringLiteral("LinkPreviews"));
}

NetworkLinkMetadataProvider::~NetworkLinkMetadataProvider()
{
    if (!m_worker)
        return;
    // The Worker is handed to deleteLater when the thread's finished signal fires; wait keeps the
    // destructor from returning before the thread has stopped.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.quit();
    m_thread.wait();
}

NetworkLinkMetadataProvider::Worker *NetworkLinkMetadataProvider::worker()
{
    // Created on the calling thread and moved before the thread starts, so its queued calls run on
    // that thread.
    if (!m_worker) {
        m_worker = new Worker;
        m_worker->moveToThread(&m_thread);
        m_thread.start(QThread::LowPriority);
    }
    return m_worker;
}

void NetworkLinkMetadataProvider::fetchMetadata(const QUrl &url, std::chrono::milliseconds timeout,
                                                MetadataHandler handler)
{
    auto fetch = std::make_shared<Fetch>();
    fetch->kind = Fetch::Kind::page;
    fetch->url = withoutCredentials(url);
    // Runs on the worker thread, so parsing and the handler run there too. A failure gives
    // nullopt; the content type is checked again because a non-HTML page also ends successfully.
    fetch->done = [handler = std::move(handler)](const Fetch &f, bool ok) {
        if (!ok) {
            handler(std::nullopt);
            return;
        }
        // The page's own address after redirects is the base of its relative links.
        handler(isHtml(f.contentType) ? extractLinkMetadata(f.body, f.url, charsetOf(f.contentType)) : LinkMetadata{});
    };
    Worker *w = worker();
    // Queued, so start, and with it the network manager, run on the worker thread.
    QMetaObject::invokeMethod(w, [w, fetch, timeout] { w->start(fetch, timeout); }, Qt::QueuedConnection);
}

void NetworkLinkMetadataProvider::loadImage(const QUrl &url, std::chrono::milliseconds timeout, ImageHandler handler)
{
    auto fetch = std::make_shared<Fetch>();
    fetch->kind = Fetch::Kind::image;
    fetch->url = withoutCredentials(url);
    fetch->done = [handler = std::move(handler)](const Fetch &f, bool ok) {
        // An empty body is reported as a failure, just like an error.
        if (ok && !f.body.isEmpty())
            handler(f.body);
        else
            handler(std::nullopt);
    };
    Worker *w = worker();
    QMetaObject::invokeMethod(w, [w, fetch, timeout] { w->start(fetch, timeout); }, Qt::QueuedConnection);
}

} // namespace platform
