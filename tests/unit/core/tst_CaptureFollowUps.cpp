/*
 * Tests the work a new clip starts once it has been captured: OCRManager reads the words in a
 * picture and LinkPreviewManager fetches a link's title, domain and picture. Both run against
 * in-memory fakes. The recognizer's script and the provider's pages decide what each request
 * returns, and its requests list counts the fetches. init builds a fresh CoreFixture, hands both
 * services to a new monitor through useServices, and turns link previews on. Results arrive after
 * the copy has returned, so the tests wait for them with QTRY_ and then check what the store kept.
 */
#include "CoreFixture.h"

#include "links/LinkPreviewManager.h"
#include "preferences/Preferences.h"
#include "recognition/OCRManager.h"

#include "platform/memory/MemoryLinkMetadataProvider.h"
#include "platform/memory/MemoryTextRecognizer.h"

#include <QDir>
#include <QTest>

// Lets a data row leave the preference absent, which is distinct from setting it to false.
Q_DECLARE_METATYPE(std::optional<bool>)

// What a new clip starts after the capture: text recognition of a picture, a link's preview.
class tst_CaptureFollowUps : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init();
    void cleanup();

    void pictureGetsItsText();
    void pictureWithoutTextLeavesOcrTextAbsent();
    void textBesidePictureIsNotRecognised();
    void linkGetsTitleHostAndPicture();
    void linkPreviewsOnlyWhenAskedFor_data();
    void linkPreviewsOnlyWhenAskedFor();
    void failedFetchClearsTitleAndPicture();
    void cachedAddressFillsTheNextClipAtOnce();
    void removedClipIsLeftAlone();

private:
    // Rebuilt in init for each test, so every test starts with its own temporary folder and an
    // empty history.
    std::unique_ptr<CoreFixture> f;
    // Shared with the recognizer factory, so the test can set answers, hold and release
    // recognitions, and read the recognition count.
    std::shared_ptr<platform::MemoryTextRecognizer::Script> script;
    std::unique_ptr<OCRManager> ocr;
    std::unique_ptr<platform::MemoryLinkMetadataProvider> providerBox;
    std::unique_ptr<LinkPreviewManager> previews;

    // Relies on history listing the latest clip first; QList::value gives a null pointer when the
    // history is empty.
    ClipItemPtr newest() { return f->history().value(0); }
    // The 5000 ms step puts the next copy past the 2000 ms append window, so each link becomes its
    // own clip instead of joining the previous one.
    void copyLink(const QString &url) { f->copyText(url); f->clock.advance(5000); }
};

void tst_CaptureFollowUps::init()
{
    f = std::make_unique<CoreFixture>();
    script = std::make_shared<platform::MemoryTextRecognizer::Script>();
    ocr = std::make_unique<OCRManager>(platform::MemoryTextRecognizer::factory(script), 1);
    providerBox = std::make_unique<platform::MemoryLinkMetadataProvider>();
    previews = std::make_unique<LinkPreviewManager>(*providerBox, f->dir.path());
    // From here on, each clip the monitor captures is handed to these OCR and preview services.
    f->useServices({ocr.get(), previews.get(), nullptr, {}});
    // Previews are on for every test; the data-driven test then overrides this value or removes
    // it.
    f->defaults.setValue(Preferences::enableLinkPreviews, true);
}

void tst_CaptureFollowUps::cleanup()
{
    // The monitor goes first because it refers to the services. previews is destroyed before
    // providerBox because it holds a reference to the provider. The fixture, whose store the
    // others use, goes last.
    f->monitor.reset();
    previews.reset();
    ocr.reset();
    providerBox.reset();
    f.reset();
}

void tst_CaptureFollowUps::pictureGetsItsText()
{
    // Only a 64-pixel-wide picture has words; any other size gets nullopt.
    script->answerWith([](const QImage &image) {
        return image.width() == 64 ? std::optional<QStringList>(QStringList{QStringLiteral("Total due"), QStringLiteral("42 EUR")})
                                   : std::nullopt;
    });
    f->copy({{QStringLiteral("image/png"), CoreFixture::png(64, 32)}});
    const ClipItemPtr clip = newest();
    QCOMPARE(clip->category(), ContentCategory::image);
    // Results find their clip by id; every clip has its own (and so its own thumbnail).
    QVERIFY(!clip->id().isNull());
    // The thumbnail's file name is the clip's id in upper case, without braces, followed by .jpg.
    QCOMPARE(clip->thumbnailPath(), clip->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg"));
    // copy has already settled the capture, yet the result is not there, so recognition runs apart
    // from the capture.
    QCOMPARE(clip->ocrText(), std::nullopt); // the capture does not wait for it
    QTRY_COMPARE(clip->ocrText(), QStringLiteral("Total due 42 EUR"));
    QCOMPARE(clip->changedAttributes(), 0u); // saved
    // The search finds the picture by its words.
    QCOMPARE(f->store->fetchItems(200, {}, QStringLiteral("42 eur")).value(0), clip);
}

void tst_CaptureFollowUps::pictureWithoutTextLeavesOcrTextAbsent()
{
    // Only the later, wider picture has words: its result comes after the blank one's.
    script->answerWith([](const QImage &image) {
        // The 64-wide picture yields an empty list, and the 48-wide one yields "later".
        return std::optional<QStringList>(image.width() == 64 ? QStringList{} : QStringList{QStringLiteral("later")});
    });
    f->copy({{QStringLiteral("image/png"), CoreFixture::png(64, 32)}});
    const ClipItemPtr blank = newest();
    // Waiting for the first recognition to finish fixes the order before the second picture is
    // copied.
    QTRY_COMPARE(script->recognitions.load(), 1);
    f->clock.advance(5000);
    f->copy({{QStringLiteral("image/png"), CoreFixture::png(48, 32)}});
    QTRY_COMPARE(newest()->ocrText(), QStringLiteral("later"));
    // An empty recognition result leaves ocrText absent rather than set to an empty string.
    QCOMPARE(blank->ocrText(), std::nullopt);
}

void tst_CaptureFollowUps::textBesidePictureIsNotRecognised()
{
    // The picture is recognised, not the text that came with it.
    script->answerWith([](const QImage &image) {
        // The answer spells out the image size, which shows the picture was read: 30x10 is the
        // PNG, not the "caption" text.
        return std::optional<QStringList>(QStringList{QStringLiteral("%1x%2").arg(image.width()).arg(image.height())});
    });
    f->copy({{QStringLiteral("text/plain;charset=utf-8"), QByteArray("caption")},
             {QStringLiteral("image/png"), CoreFixture::png(30, 10)}});
    QTRY_COMPARE(newest()->ocrText(), QStringLiteral("30x10"));
}

void tst_CaptureFollowUps::linkGetsTitleHostAndPicture()
{
    const QUrl page(QStringLiteral("https://example.org/news"));
    const QUrl picture(QStringLiteral("https://example.org/cover.png"));
    providerBox->setPage(page, platform::LinkMetadata{QStringLiteral("Morning news"), picture});
    providerBox->setImage(picture, CoreFixture::png(120, 60));
    copyLink(page.toString());
    const ClipItemPtr clip = newest();
    QCOMPARE(clip->category(), ContentCategory::link);
    QTRY_COMPARE(clip->linkTitle(), QStringLiteral("Morning news"));
    QCOMPARE(clip->linkDomain(), QStringLiteral("example.org"));
    QCOMPARE(clip->linkImagePath(), QStringLiteral("link_-68732128250145154.jpg"));
    // The fetched picture is stored as a file under the manager's media directory, and the clip
    // keeps only its file name.
    QVERIFY(QFile::exists(QDir(previews->mediaDirectory()).filePath(*clip->linkImagePath())));
    // The media directory lies under the folder given to LinkPreviewManager, at Morvane/media.
    QCOMPARE(previews->mediaDirectory(), QDir(f->dir.path()).filePath(QStringLiteral("Morvane/media")));
    QCOMPARE(clip->changedAttributes(), 0u);
}

void tst_CaptureFollowUps::linkPreviewsOnlyWhenAskedFor_data()
{
    QTest::addColumn<std::optional<bool>>("preference");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fetched");
    QTest::newRow("absent") << std::optional<bool>() << QStringLiteral("https://example.org/a") << false;
    QTest::newRow("off") << std::optional<bool>(false) << QStringLiteral("https://example.org/a") << false;
    QTest::newRow("on") << std::optional<bool>(true) << QStringLiteral("https://example.org/a") << true;
    QTest::newRow("on, not a valid address") << std::optional<bool>(true) << QStringLiteral("https://exa mple.org/a b")
                                             << false;
}

void tst_CaptureFollowUps::linkPreviewsOnlyWhenAskedFor()
{
    QFETCH(std::optional<bool>, preference);
    QFETCH(QString, text);
    QFETCH(bool, fetched);
    if (preference)
        f->defaults.setValue(Preferences::enableLinkPreviews, *preference);
    else
        f->defaults.remove(Preferences::enableLinkPreviews);
    copyLink(text);
    QCOMPARE(newest()->plainText(), text);
    QCOMPARE(providerBox->requests.size(), fetched ? 1 : 0);
}

void tst_CaptureFollowUps::failedFetchClearsTitleAndPicture()
{
    const QUrl page(QStringLiteral("https://example.org/gone"));
    // Giving the page nullopt makes its fetch fail.
    providerBox->setPage(page, std::nullopt);
    copyLink(page.toString());
    const ClipItemPtr clip = newest();
    QCOMPARE(clip->linkDomain(), QStringLiteral("example.org")); // the classifier's, at once
    // Waits until the failed fetch's outcome has been saved to the clip.
    QTRY_COMPARE(clip->changedAttributes(), 0u);
    // A later page's title arriving shows the fetches have answered.
    const QUrl later(QStringLiteral("https://example.org/later"));
    providerBox->setPage(later, platform::LinkMetadata{QStringLiteral("Later"), std::nullopt});
    copyLink(later.toString());
    QTRY_COMPARE(newest()->linkTitle(), QStringLiteral("Later"));
    QCOMPARE(clip->linkTitle(), std::nullopt);
    QCOMPARE(clip->linkImagePath(), std::nullopt);
    QCOMPARE(clip->linkDomain(), QStringLiteral("example.org"));
    // A failure leaves nothing in the cache, so a later copy of this address would be fetched
    // again.
    QVERIFY(!previews->cachedPreview(page));
}

void tst_CaptureFollowUps::cachedAddressFillsTheNextClipAtOnce()
{
    const QUrl page(QStringLiteral("https://example.org/docs"));
    providerBox->setPage(page, platform::LinkMetadata{QStringLiteral("Docs"), std::nullopt});
    copyLink(page.toString());
    QTRY_COMPARE(newest()->linkTitle(), QStringLiteral("Docs"));
    // Clearing the history makes the second copy new content rather than known content, which
    // would only touch the old clip.
    f->store->deleteAllUnpinned();

    copyLink(page.toString());
    // The second clip's title comes from the cache, so the provider still counts one request.
    QCOMPARE(providerBox->requests.size(), 1); // no second fetch
    QTRY_COMPARE(newest()->linkTitle(), QStringLiteral("Docs"));
    QCOMPARE(f->history().size(), 1);
}

void tst_CaptureFollowUps::removedClipIsLeftAlone()
{
    // Recognitions wait until release is called, so both clips can be deleted while their results
    // are still pending.
    script->hold();
    script->answerWith([](const QImage &) { return std::optional<QStringList>(QStringList{QStringLiteral("late")}); });
    const QUrl page(QStringLiteral("https://example.org/late"));
    providerBox->setPage(page, platform::LinkMetadata{QStringLiteral("Late"), std::nullopt});
    f->copy({{QStringLiteral("image/png"), CoreFixture::png(64, 32)}});
    f->clock.advance(5000);
    copyLink(page.toString());
    QCOMPARE(f->history().size(), 2);
    // Both clips are deleted while the picture's recognition is held and the page's preview may
    // still be on its way.
    f->store->deleteAllUnpinned();

    script->release();
    QTRY_COMPARE(script->recognitions.load(), 1);
    // The late preview is still cached even though its clip is gone.
    QTRY_VERIFY(previews->cachedPreview(page).has_value());
    // A new picture and a new page after them: once theirs arrive, the late ones have had their turn.
    script->release();
    f->copy({{QStringLiteral("image/png"), CoreFixture::png(48, 32)}});
    // The answer is "late" for any image, so this is the new picture's own result.
    QTRY_COMPARE(newest()->ocrText(), QStringLiteral("late"));
    const QUrl next(QStringLiteral("https://example.org/next"));
    providerBox->setPage(next, platform::LinkMetadata{QStringLiteral("Next"), std::nullopt});
    copyLink(next.toString());
    QTRY_COMPARE(newest()->linkTitle(), QStringLiteral("Next"));
    // The late results did not bring the deleted clips back: only the new picture and the new link
    // remain.
    QCOMPARE(f->history().size(), 2);
    QCOMPARE(f->store->fetchItems(0).size(), 2);
}

QTEST_MAIN(tst_CaptureFollowUps)
#include "tst_CaptureFollowUps.moc"
