/*
 * Checks LinkPreviewManager against a loopback HTTP server that serves scripted routes and records
 * every request it receives. Each test gets its own temporary directory, server, metadata
 * provider, manager and crash logger from init, and cleanup tears them down again so nothing
 * carries over. Tests call fetchAndWait and then compare the answer's title, host and picture file
 * name, the manager's cache through cachedPreview, the server's request log, the files saved under
 * the media directory and the log text. The manager is built with a 1500 ms deadline, and the
 * slow-page test measures against it.
 */
#include "FollowUpTestSupport.h"
#include "LoopbackHttpServer.h"

#include "crashlog/CrashLogger.h"
#include "links/LinkPreviewManager.h"

#include "platform/network/NetworkLinkMetadataProvider.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using followups::fetchAndWait;

// Lets std::optional<QString> serve as a QTest data column type, which
// addressesThatAreNotFetched_data needs for its domain column.
Q_DECLARE_METATYPE(std::optional<QString>)

class tst_LinkPreviewManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void titleHostAndPicture();
    void pageWithoutPicture();
    void noAnswerInTimeClearsAndIsNotCached();
    void redirects_data();
    void redirects();
    void oversizedPageIsCutOff();
    void oversizedPicture_data();
    void oversizedPicture();
    void cachedAddressAnswersAtOnce();
    void cachedAddressWhosePictureIsGoneIsFetchedAgain();
    void noCookiesNoCredentials();
    void addressesThatAreNotFetched_data();
    void addressesThatAreNotFetched();
    void fileNameIsStableAcrossRuns_data();
    void fileNameIsStableAcrossRuns();
    void contextGoneDropsTheAnswer();

private:
    // Every member is rebuilt for each test by init and released by cleanup, so no route, cache
    // entry or saved picture outlives its test.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LoopbackHttpServer> m_server;
    std::unique_ptr<platform::NetworkLinkMetadataProvider> m_provider;
    std::unique_ptr<LinkPreviewManager> m_manager;
    std::unique_ptr<CrashLogger> m_logger;
};

void tst_LinkPreviewManager::initTestCase()
{
    // Points QStandardPaths at test locations, so no test reads or writes the user's real folders.
    QStandardPaths::setTestModeEnabled(true);
}

void tst_LinkPreviewManager::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_server = std::make_unique<LoopbackHttpServer>();
    // A server that cannot start fails the test here, rather than in every fetch that follows.
    QVERIFY(m_server->start());
    m_provider = std::make_unique<platform::NetworkLinkMetadataProvider>();
    // The manager keeps its files in the temporary directory and gives up on a page after 1500 ms,
    // the figure noAnswerInTimeClearsAndIsNotCached checks.
    m_manager = std::make_unique<LinkPreviewManager>(*m_provider, m_dir->path(), nullptr, std::chrono::milliseconds(1500));
    m_logger = std::make_unique<CrashLogger>(m_dir->filePath(QStringLiteral("logs")));
    // The log file sits under the same directory; oversizedPicture reads it back.
    m_manager->setLog(m_logger.get());
}

void tst_LinkPreviewManager::cleanup()
{
    // Torn down against the order of dependency: the manager goes first because it was handed the
    // provider and the logger, and the directory goes last because the logger's files and the
    // media live in it.
    m_manager.reset();
    m_provider.reset();
    m_server.reset();
    m_logger.reset();
    m_dir.reset();
}

void tst_LinkPreviewManager::titleHostAndPicture()
{
    // The og:title holds entities, a line break and padding around the words. The expected "Café &
    // Co" shows the entities decoded, the run of whitespace collapsed to one space and both ends
    // trimmed, with og:title preferred over the title element.
    m_server->route("/page", LoopbackHttpServer::html(
                                 "<html><head><title>Fallback</title>"
                                 "<meta property=\"og:title\" content=\"  Caf&eacute; &amp;\n  Co  \">"
                                 "<meta property=\"og:image\" content=\"img/pic.png\"></head><body></body></html>"));
    // A fully transparent PNG, so the saved copy shows how transparency is flattened.
    QImage picture(40, 20, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    m_server->route("/img/pic.png", {200, {{"Content-Type", "image/png"}}, followups::encode(picture)});

    const QUrl url = m_server->url(QStringLiteral("/page"));
    const auto answer = fetchAndWait(*m_manager, url);
    QVERIFY(answer.called);
    QVERIFY(!answer.calledAtOnce);
    QCOMPARE(answer.title, QStringLiteral("Café & Co"));
    QCOMPARE(answer.domain, QStringLiteral("127.0.0.1"));
    // The name handed back is the one imageFileName derives from the page address alone.
    QCOMPARE(answer.file, LinkPreviewManager::imageFileName(url));

    // The picture lands under Morvane/media/ inside the temporary directory; the relative og:image
    // was resolved against the page address to /img/pic.png.
    const QString path = QDir(m_dir->path()).filePath(QStringLiteral("Morvane/media/") + *answer.file);
    QImageReader saved(path);
    // Stored as JPEG, although the server sent a PNG.
    QCOMPARE(saved.format(), QByteArray("jpeg"));
    const QImage image = saved.read();
    QCOMPARE(image.size(), QSize(40, 20));
    QVERIFY2(qGray(image.pixel(5, 5)) > 240, "transparent areas turn white");
    // Only the page and its picture were asked for; no temporary file is left behind.
    QCOMPARE(m_server->requests.size(), 2);
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files), QStringList{*answer.file});
}

void tst_LinkPreviewManager::pageWithoutPicture()
{
    // A bare title element with no og tags is enough for a title, and with no og:image there is no
    // file.
    m_server->route("/plain", LoopbackHttpServer::html("<title>Just a title</title>"));
    const QUrl url = m_server->url(QStringLiteral("/plain"));
    const auto answer = fetchAndWait(*m_manager, url);
    QCOMPARE(answer.title, QStringLiteral("Just a title"));
    QCOMPARE(answer.domain, QStringLiteral("127.0.0.1"));
    QCOMPARE(answer.file, std::nullopt);
    // An answer without a picture is still cached.
    QVERIFY(m_manager->cachedPreview(url).has_value());
}

void tst_LinkPreviewManager::noAnswerInTimeClearsAndIsNotCached()
{
    // A route that never answers, so only the manager's deadline can end the fetch.
    LoopbackHttpServer::Route hang;
    hang.hang = true;
    m_server->route("/slow", hang);
    const QUrl url = m_server->url(QStringLiteral("/slow"));
    QElapsedTimer timer;
    timer.start();
    const auto answer = fetchAndWait(*m_manager, url);
    QVERIFY(answer.called);
    // The deadline is 1500 ms; the check accepts anything from 1400 ms up.
    QVERIFY(timer.elapsed() >= 1400);
    QCOMPARE(answer.title, std::nullopt);
    // The host is still reported, while the title and the file stay empty.
    QCOMPARE(answer.domain, QStringLiteral("127.0.0.1"));
    QCOMPARE(answer.file, std::nullopt);
    QVERIFY(!m_manager->cachedPreview(url).has_value());

    // Asked again, it fetches again.
    m_server->route("/slow", LoopbackHttpServer::html("<title>Back</title>"));
    // A timed-out address left no cache entry, so this second call reaches the server and gets the
    // new route.
    QCOMPARE(fetchAndWait(*m_manager, url).title, QStringLiteral("Back"));
}

void tst_LinkPreviewManager::redirects_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<int>("hops");
    QTest::addColumn<bool>("followed");
    // Each row builds a chain from /hop1 whose last hop points at location. Five redirects are
    // followed and six are not, and redirects that leave http for file, ftp or data are refused
    // even on the first hop.
    QTest::newRow("to a page, relative") << QByteArray("/target") << 1 << true;
    QTest::newRow("five in a row") << QByteArray("/target") << 5 << true;
    QTest::newRow("six in a row") << QByteArray("/target") << 6 << false;
    QTest::newRow("to a file") << QByteArray("file:///etc/passwd") << 1 << false;
    QTest::newRow("to ftp") << QByteArray("ftp://127.0.0.1/x") << 1 << false;
    QTest::newRow("to data") << QByteArray("data:text/html,<title>x</title>") << 1 << false;
}

void tst_LinkPreviewManager::redirects()
{
    QFETCH(QByteArray, location);
    QFETCH(int, hops);
    QFETCH(bool, followed);
    m_server->route("/target", LoopbackHttpServer::html("<title>Arrived</title>"));
    // For hops = 3, /hop1 redirects to /hop2, /hop2 to /hop3, and /hop3 to location. For hops = 1
    // the loop is skipped and /hop1 points straight at location.
    for (int i = 1; i < hops; ++i)
        m_server->route("/hop" + QByteArray::number(i), LoopbackHttpServer::redirect("/hop" + QByteArray::number(i + 1)));
    m_server->route("/hop" + QByteArray::number(hops), LoopbackHttpServer::redirect(location));

    const QUrl url = m_server->url(QStringLiteral("/hop1"));
    const auto answer = fetchAndWait(*m_manager, url);
    QVERIFY(answer.called);
    QCOMPARE(answer.domain, QStringLiteral("127.0.0.1"));
    // A refused chain still answers, with the host but no title, and caches nothing.
    QCOMPARE(answer.title, followed ? std::optional<QString>(QStringLiteral("Arrived")) : std::nullopt);
    QCOMPARE(m_manager->cachedPreview(url).has_value(), followed);
    if (!followed)
        QVERIFY(m_server->requests.size() <= hops);
}

void tst_LinkPreviewManager::oversizedPageIsCutOff()
{
    LoopbackHttpServer::Route big = LoopbackHttpServer::html("<html><head><title>Huge page</title></head><body>");
    // The title comes first, followed by 64 MiB of streamed body; the title is still found, so the
    // manager stops reading the page without dropping it.
    big.streamedBytes = 64 * 1024 * 1024;
    m_server->route("/big", big);
    const auto answer = fetchAndWait(*m_manager, m_server->url(QStringLiteral("/big")));
    QCOMPARE(answer.title, QStringLiteral("Huge page"));
    // The client stopped reading near the limit (socket buffers take a few megabytes more).
    QVERIFY2(m_server->streamedBytesWritten < 16 * 1024 * 1024, qPrintable(QString::number(m_server->streamedBytesWritten)));
}

void tst_LinkPreviewManager::oversizedPicture_data()
{
    // Three ways a picture is too big: a declared length, a stream with no length, or a small file
    // whose header claims 30000 × 30000 pixels.
    QTest::addColumn<bool>("sendLength");
    QTest::addColumn<bool>("bomb");
    QTest::newRow("announced by its length") << true << false;
    QTest::newRow("streamed without a length") << false << false;
    QTest::newRow("small file, huge picture") << true << true;
}

void tst_LinkPreviewManager::oversizedPicture()
{
    QFETCH(bool, sendLength);
    QFETCH(bool, bomb);
    m_server->route("/page", LoopbackHttpServer::html(
                                 "<title>Big picture</title><meta property=\"og:image\" content=\"/pic\">"));
    LoopbackHttpServer::Route picture{200, {{"Content-Type", "image/png"}}, followups::png(8, 8)};
    // In the bomb row the body is only a header; in the others the route streams 11 MiB.
    if (bomb)
        picture.body = followups::pngHeaderOnly(30000, 30000);
    else
        picture.streamedBytes = 11 * 1024 * 1024;
    picture.sendLength = sendLength;
    m_server->route("/pic", picture);

    const auto answer = fetchAndWait(*m_manager, m_server->url(QStringLiteral("/page")));
    QCOMPARE(answer.title, QStringLiteral("Big picture"));
    QCOMPARE(answer.file, std::nullopt);
    // No picture file, whole or partial, is left behind: the media folder is either absent or
    // empty.
    QVERIFY(!QDir(m_manager->mediaDirectory()).exists() || QDir(m_manager->mediaDirectory()).isEmpty());
    if (bomb) {
        QFile log(m_logger->logFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        // Only the oversized-dimensions row is checked for a log line.
        QVERIFY(log.readAll().contains("too large for a link preview"));
    }
}

void tst_LinkPreviewManager::cachedAddressAnswersAtOnce()
{
    m_server->route("/page", LoopbackHttpServer::html("<title>Once</title>"));
    const QUrl url = m_server->url(QStringLiteral("/page"));
    QCOMPARE(fetchAndWait(*m_manager, url).title, QStringLiteral("Once"));
    // Requests counted after the first fetch, to show that the second fetch adds none.
    const int requests = int(m_server->requests.size());

    const auto again = fetchAndWait(*m_manager, url);
    // A cached answer comes during the call itself, with the same title and host.
    QVERIFY(again.calledAtOnce);
    QCOMPARE(again.title, QStringLiteral("Once"));
    QCOMPARE(again.domain, QStringLiteral("127.0.0.1"));
    QCOMPARE(int(m_server->requests.size()), requests);
}

// The store removes a link's picture with the last clip that names it; a later copy of the
// link must not be handed the name of a file that is gone.
void tst_LinkPreviewManager::cachedAddressWhosePictureIsGoneIsFetchedAgain()
{
    m_server->route("/page", LoopbackHttpServer::html("<title>Pic</title><meta property=\"og:image\" content=\"/p.png\">"));
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    m_server->route("/p.png", {200, {{"Content-Type", "image/png"}}, followups::encode(picture)});
    const QUrl url = m_server->url(QStringLiteral("/page"));
    const auto first = fetchAndWait(*m_manager, url);
    QVERIFY(first.file);
    const QString path = QDir(m_manager->mediaDirectory()).filePath(*first.file);
    // Removing the saved file leaves a cache entry that names a file which no longer exists.
    QVERIFY(QFile::remove(path));

    const auto again = fetchAndWait(*m_manager, url);
    // The cache entry is not used as is, and the page is fetched again. Because the name comes
    // from the address, the new file has the same name and path.
    QVERIFY(!again.calledAtOnce);
    QCOMPARE(again.file, first.file);
    QVERIFY(QFile::exists(path));
}

void tst_LinkPreviewManager::noCookiesNoCredentials()
{
    LoopbackHttpServer::Route first = LoopbackHttpServer::html("<title>One</title>");
    // The first page tries to set a cookie, and its address carries a user and password; the
    // request log below shows that neither was ever sent.
    first.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=abc; Path=/")));
    m_server->route("/one", first);
    m_server->route("/two", LoopbackHttpServer::html("<title>Two</title>"));
    // A 401 response with a Basic challenge, which the manager must not answer with credentials.
    m_server->route("/private", {401, {{"WWW-Authenticate", "Basic realm=\"x\""}}, "no"});

    QUrl withUser = m_server->url(QStringLiteral("/one"));
    withUser.setUserInfo(QStringLiteral("user:secret"));
    QCOMPARE(fetchAndWait(*m_manager, withUser).title, QStringLiteral("One"));
    QCOMPARE(fetchAndWait(*m_manager, m_server->url(QStringLiteral("/two"))).title, QStringLiteral("Two"));
    const auto locked = fetchAndWait(*m_manager, m_server->url(QStringLiteral("/private")));
    QVERIFY(locked.called);
    QCOMPARE(locked.title, std::nullopt);

    // One request per page, so /private was not retried after its 401.
    QCOMPARE(m_server->requests.size(), 3);
    for (const auto &request : std::as_const(m_server->requests)) {
        QVERIFY2(request.header("Cookie").isEmpty(), request.head.constData());
        QVERIFY2(request.header("Authorization").isEmpty(), request.head.constData());
    }
}

void tst_LinkPreviewManager::addressesThatAreNotFetched_data()
{
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<std::optional<QString>>("domain");
    // file and mailto addresses have no host and so give no domain. ftp has a host and reports it,
    // even though nothing is fetched.
    QTest::newRow("file") << QUrl(QStringLiteral("file:///etc/hosts")) << std::optional<QString>();
    QTest::newRow("ftp") << QUrl(QStringLiteral("ftp://example.org/x")) << std::optional<QString>(QStringLiteral("example.org"));
    QTest::newRow("mailto") << QUrl(QStringLiteral("mailto:someone@example.org")) << std::optional<QString>();
}

void tst_LinkPreviewManager::addressesThatAreNotFetched()
{
    QFETCH(QUrl, url);
    QFETCH(std::optional<QString>, domain);
    const auto answer = fetchAndWait(*m_manager, url);
    QVERIFY(answer.called);
    QVERIFY(!answer.calledAtOnce);
    QCOMPARE(answer.title, std::nullopt);
    QCOMPARE(answer.domain, domain);
    QCOMPARE(answer.file, std::nullopt);
    QVERIFY(!m_manager->cachedPreview(url).has_value());
    // None of these addresses reaches the loopback server, and none is cached.
    QVERIFY(m_server->requests.isEmpty());
}

void tst_LinkPreviewManager::fileNameIsStableAcrossRuns_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    // Fixed values: a name must not change between runs or builds.
    QTest::newRow("positive") << QStringLiteral("https://example.org/") << QStringLiteral("link_279476807947389069.jpg");
    // The minus sign in this row's name shows that the number in the name is signed and kept as it
    // is.
    QTest::newRow("negative") << QStringLiteral("https://example.org/news") << QStringLiteral("link_-68732128250145154.jpg");
}

void tst_LinkPreviewManager::fileNameIsStableAcrossRuns()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    // imageFileName is static and needs only the address, not a running manager.
    QCOMPARE(LinkPreviewManager::imageFileName(QUrl(address)), name);
}

void tst_LinkPreviewManager::contextGoneDropsTheAnswer()
{
    m_server->route("/page", LoopbackHttpServer::html("<title>Late</title>"));
    bool called = false;
    {
        QObject context;
        // The callback's context object dies at the end of this block, before any answer can
        // arrive.
        m_manager->fetchPreview(m_server->url(QStringLiteral("/page")), &context,
                                [&called](auto &&...) { called = true; });
    }
    // The fetch still runs to the end and fills the cache; only the delivery to the destroyed
    // context is dropped.
    QTRY_VERIFY(m_manager->cachedPreview(m_server->url(QStringLiteral("/page"))).has_value());
    QVERIFY(!called);
}

QTEST_MAIN(tst_LinkPreviewManager)
#include "tst_LinkPreviewManager.moc"
