/*
 * Checks ClipCardPictures in three areas: the rule that joins a stored picture name onto its
 * folder, the choice of a clip's picture path by category, and the cache that decodes pictures in
 * the background. A picture is asked for either by file path or by a key with bytes, always with a
 * box size. The first ask answers loading and hands the decode to the worker pool. Later asks of
 * the same source and box answer ready or failed. All cases share one pool from makeWorkers, and
 * each builds its own ClipCardPictures on it.
 */
#include "PanelFixture.h"

#include "panel/ClipCardPictures.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include <memory>

class tst_ClipCardPictures : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Test mode points QStandardPaths at throwaway locations, so the stores that fixtures build
    // never touch the user's real folders; it must be on before any case makes one.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void onlyBareNamesAreJoined_data();
    void onlyBareNamesAreJoined();
    void picturePathByCategory_data();
    void picturePathByCategory();
    void decodesOffTheMainThreadToItsBox();
    void reloadsWhenTheFileChanges();
    void missingOrUnreadableFails();
    void bytesDecode();

private:
    // The pool is a member so it outlives every ClipCardPictures the cases build on it by
    // reference.
    const std::unique_ptr<QThreadPool> m_workers = ClipCardPictures::makeWorkers();
};

namespace
{

// Creates the parent folders first so a path in a folder that does not exist yet can still be
// written; a failed QVERIFY here returns from this helper only, and the calling case goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// A plain name, even with several dots, is joined. Empty, ".", "..", any slash or backslash, an
// absolute path, or ".." anywhere inside the name ("a..png") gives no path.
void tst_ClipCardPictures::onlyBareNamesAreJoined_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("joined");
    QTest::newRow("bare") << "3F2A.png" << true;
    QTest::newRow("bare with dots") << "thumb.v2.jpg" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("parent") << ".." << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("climbs out") << "../../.ssh/id_rsa" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("subfolder") << "sub/x.png" << false;
    QTest::newRow("backslash") << "..\\x.png" << false;
    QTest::newRow("dot dot inside") << "a..png" << false;
}

void tst_ClipCardPictures::onlyBareNamesAreJoined()
{
    QFETCH(QString, name);
    QFETCH(bool, joined);
    // An empty optional means refused; a joined name is the folder, a '/', then the name
    // unchanged, as the comparison below spells out.
    const auto path = ClipCardPictures::bareFilePath(QStringLiteral("/data/MorvaneMedia"), name);
    QCOMPARE(bool(path), joined);
    if (joined)
        QCOMPARE(*path, QStringLiteral("/data/MorvaneMedia/") + name);
    // A name that is absent (nullopt) is refused in every row.
    QVERIFY(!ClipCardPictures::bareFilePath(QStringLiteral("/data"), std::nullopt));
}

void tst_ClipCardPictures::picturePathByCategory_data()
{
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("thumbnail");
    QTest::addColumn<QString>("linkImage");
    // Expected paths use media/ and links/ as placeholders, which are swapped for the store's real
    // folders at run time.
    QTest::addColumn<QString>("expected"); // "media/<name>", "links/<name>" or empty
    QTest::newRow("image with thumbnail") << "image"
                                          << "t.png"
                                          << ""
                                          << "media/t.png";
    QTest::newRow("image without thumbnail") << "image"
                                             << ""
                                             << ""
                                             << "";
    QTest::newRow("image, thumbnail outside") << "image"
                                              << "../t.png"
                                              << ""
                                              << "";
    QTest::newRow("link picture") << "link"
                                  << ""
                                  << "l.png"
                                  << "links/l.png";
    // When a link clip has both pictures, the thumbnail in the media folder is chosen.
    QTest::newRow("link with both: thumbnail wins") << "link"
                                                    << "t.png"
                                                    << "l.png"
                                                    << "media/t.png";
    // A link's thumbnail alone yields nothing; without a link picture the link gets no path.
    QTest::newRow("link thumbnail without picture") << "link"
                                                    << "t.png"
                                                    << ""
                                                    << "";
    QTest::newRow("link picture outside") << "link"
                                          << ""
                                          << "../../l.png"
                                          << "";
    // A text clip never gets a picture, whatever names it holds.
    QTest::newRow("text never has one") << "text"
                                        << "t.png"
                                        << "l.png"
                                        << "";
}

void tst_ClipCardPictures::picturePathByCategory()
{
    QFETCH(QString, category);
    QFETCH(QString, thumbnail);
    QFETCH(QString, linkImage);
    QFETCH(QString, expected);
    PanelFixture f;
    ClipItem item;
    item.setContentType(category);
    if (!thumbnail.isEmpty())
        item.setThumbnailPath(thumbnail);
    if (!linkImage.isEmpty())
        item.setLinkImagePath(linkImage);
    const auto path = ClipCardPictures::picturePath(item, *f.store);
    if (expected.isEmpty()) {
        QVERIFY(!path);
        return;
    }
    QVERIFY(path);
    // This picks the link-picture folder from the media folder's parent, not from inside the media
    // folder itself.
    const QString media = f.store->mediaDirectoryPath();
    const QString links = ClipCardPictures::linkImageFolder(*f.store);
    QCOMPARE(links, QFileInfo(media).absolutePath() + QStringLiteral("/Morvane/media"));
    QString want = expected;
    // Swap the placeholders so that "media/t.png" becomes the media folder, '/', then "t.png".
    want.replace(QStringLiteral("media/"), media + QLatin1Char('/'));
    want.replace(QStringLiteral("links/"), links + QLatin1Char('/'));
    QCOMPARE(*path, want);
}

void tst_ClipCardPictures::decodesOffTheMainThreadToItsBox()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.png"));
    writeFile(path, CoreFixture::png(400, 200));
    ClipCardPictures pictures(*m_workers);
    QSignalSpy ready(&pictures, &ClipCardPictures::pictureReady);
    // The first ask returns at once with loading; the decode runs on a worker, off the calling
    // thread.
    auto picture = pictures.file(path, QSize(100, 100));
    QCOMPARE(picture.status, ClipCardPictures::Status::loading);
    QTRY_COMPARE(pictures.file(path, QSize(100, 100)).status, ClipCardPictures::Status::ready);
    // The picture is fitted inside its box with its shape kept: a 400x200 picture in a 100x100 box
    // scales by min(100/400, 100/200) = 0.25, which gives 100x50.
    QCOMPARE(pictures.file(path, QSize(100, 100)).image.size(), QSize(100, 50));
    // Exactly one pictureReady for the one finished decode, however often the retry above asked
    // again.
    QCOMPARE(ready.size(), 1);
    // A small picture is never blown up.
    QTRY_COMPARE(pictures.file(path, QSize(1000, 1000)).status, ClipCardPictures::Status::ready);
    QCOMPARE(pictures.file(path, QSize(1000, 1000)).image.size(), QSize(400, 200));
}

void tst_ClipCardPictures::reloadsWhenTheFileChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.png"));
    writeFile(path, CoreFixture::png(40, 20));
    ClipCardPictures pictures(*m_workers);
    QTRY_COMPARE(pictures.file(path, QSize(100, 100)).status, ClipCardPictures::Status::ready);
    QCOMPARE(pictures.file(path, QSize(100, 100)).image.size(), QSize(40, 20));
    // The same path, rewritten with a different size, is the change the cache must notice.
    writeFile(path, CoreFixture::png(30, 30));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The modification time is pushed a minute ahead so the change shows even when the rewrite
    // falls inside the same tick of the file system's clock.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    file.close();
    // Looked at again within about a second; the old picture shows until then.
    QTRY_COMPARE_WITH_TIMEOUT(pictures.file(path, QSize(100, 100)).image.size(), QSize(30, 30), 5000);
}

void tst_ClipCardPictures::missingOrUnreadableFails()
{
    QTemporaryDir dir;
    ClipCardPictures pictures(*m_workers);
    const QString missing = dir.filePath(QStringLiteral("gone.png"));
    // A path with no file at all ends as failed rather than staying at loading.
    QTRY_COMPARE(pictures.file(missing, QSize(50, 50)).status, ClipCardPictures::Status::failed);
    const QString broken = dir.filePath(QStringLiteral("broken.png"));
    // These bytes only start like a PNG, so decoding must fail and leave a null image.
    writeFile(broken, QByteArray("\x89PNG not really", 16));
    QTRY_COMPARE(pictures.file(broken, QSize(50, 50)).status, ClipCardPictures::Status::failed);
    QVERIFY(pictures.file(broken, QSize(50, 50)).image.isNull());
    // A folder is no picture either.
    QTRY_COMPARE(pictures.file(dir.path(), QSize(50, 50)).status, ClipCardPictures::Status::failed);
    // Written later, it shows at a later look.
    writeFile(missing, CoreFixture::png(10, 10));
    // Failed is not final: once the file exists, a later look decodes it within the timeout.
    QTRY_COMPARE_WITH_TIMEOUT(pictures.file(missing, QSize(50, 50)).status, ClipCardPictures::Status::ready, 5000);
}

void tst_ClipCardPictures::bytesDecode()
{
    ClipCardPictures pictures(*m_workers);
    // The key names the cache entry; the bytes are needed only for the first decode.
    QTRY_COMPARE(pictures.bytes(QStringLiteral("k"), CoreFixture::png(80, 40), QSize(40, 40)).status,
                 ClipCardPictures::Status::ready);
    // Asking again by the same key with empty bytes returns the cached result: 80x40 fitted into a
    // 40x40 box is 40x20.
    QCOMPARE(pictures.bytes(QStringLiteral("k"), {}, QSize(40, 40)).image.size(), QSize(40, 20));
    // Bytes that are no picture end as failed.
    QTRY_COMPARE(pictures.bytes(QStringLiteral("junk"), QByteArray("nope"), QSize(40, 40)).status,
                 ClipCardPictures::Status::failed);
}

QTEST_MAIN(tst_ClipCardPictures)
#include "tst_ClipCardPictures.moc"
