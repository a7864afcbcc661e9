// Clips of many megabytes in the panel: rows, cards, the menu and their measuring work from the
// start of a text held in memory; only the detail pane shows more, read off the main thread.
#include "../Screenshots.h"
#include "ClipCardFixture.h"

#include "MenuBarView.h"
#include "panel/ClipCardPictures.h"
#include "panel/ClipRowDelegate.h"
#include "panel/DetailPreview.h"
#include "panel/PanelFormat.h"

#include <QDir>
#include <QLabel>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>

class tst_LongClips : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void largeTextIsNeverLoadedByRowsCardsOrMenu();
    void detailPaneShowsTheStartOfALongTextReadOffTheMainThread();
    void pictureWithoutThumbnailIsReadOffTheMainThread();
    void pictureCardKeepsItsHeightWhenThePictureArrives();
    void selectedRowIsInViewAfterSwitchingToTheList();
    void screenshots();
};

namespace
{

template <typename T = QWidget> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

// Saved and let go, as a clip of an earlier session is: only its start stays in memory.
void letGo(ClipCardFixture &f)
{
    f.store->save();
    f.store->refreshItemCount();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

const QString kBigText = QStringLiteral("the quick brown fox jumps over the lazy dog ").repeated(70'000); // ~3 MB

} // namespace

void tst_LongClips::largeTextIsNeverLoadedByRowsCardsOrMenu()
{
    ClipCardFixture f;
    f.addMany(6);
    auto big = f.add(kBigText, ContentCategory::text, false, QStringLiteral("org.example.editor"), QStringLiteral("Editor"));
    f.add(kBigText, ContentCategory::code);
    auto link = f.add(QStringLiteral("https://example.org/") + kBigText.left(100'000), ContentCategory::link);
    link->setLinkTitle(kBigText.left(1'000'000)); // a title as a page may give
    link->setLinkDomain(QStringLiteral("example.org"));
    letGo(f);
    const int before = f.store->largeValueLoads();

    f.show();
    // Grid: measured, painted, hovered, moved through; list: the same; then a search.
    for (ViewMode mode : {ViewMode::grid, ViewMode::list}) {
        f.panelState().setViewMode(mode);
        QApplication::processEvents();
        QWidget *clips = mode == ViewMode::grid ? f.grid()->viewport() : f.view()->clipColumn()->listView()->viewport();
        clips->grab();
        for (int i = 0; i < 4; ++i) {
            f.panelState().moveSelection(+1);
            QApplication::processEvents();
            clips->grab();
        }
        QTest::mouseMove(clips, QPoint(100, 60));
        // The hover fades in.
        QTRY_VERIFY(mode == ViewMode::grid ? !f.grid()->hoveredID().isNull()
                                           : f.view()->clipColumn()->model()->hoveredRow() >= 0);
        QTRY_VERIFY(f.animationsDone());
        clips->grab();
    }
    f.panelState().setSearchText(QStringLiteral("fox"));
    QApplication::processEvents();
    f.view()->clipColumn()->listView()->viewport()->grab();
    f.panelState().setSearchText(QString());
    QApplication::processEvents();

    // The menu titles its rows from the same starts.
    MenuBarView menu(*f.store, f.engine, nullptr);
    // The reads of the detail pane come back, and are drawn, before one asked for after them: the
    // reads go one at a time.
    bool readAfterThem = false;
    f.store->readTextStart(big, 1, [&readAfterThem](const std::optional<QString> &, bool) { readAfterThem = true; });
    QTRY_VERIFY(readAfterThem);
    QApplication::processEvents();

    QCOMPARE(f.store->largeValueLoads(), before);

    // What a row shows of the long text is its start, cut with an ellipsis.
    auto *model = f.view()->clipColumn()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString preview = model->index(row).data(ClipListModel::PreviewRole).toString();
        QVERIFY2(preview.size() <= PanelFormat::lineLimit + 1, qPrintable(QString::number(preview.size())));
        if (model->clipAt(row)->category() != ContentCategory::image && preview.startsWith(QLatin1String("the quick")))
            QVERIFY(preview.endsWith(QChar(0x2026)));
    }
}

void tst_LongClips::detailPaneShowsTheStartOfALongTextReadOffTheMainThread()
{
    ClipCardFixture f;
    auto big = f.add(kBigText);
    auto small = f.add(QStringLiteral("short one"));
    letGo(f);
    f.show();
    const int before = f.store->largeValueLoads();
    f.panelState().setSelectedItem(big);
    // First the start the clip holds, then the longer start, cut with its note.
    QVERIFY(child<QTextEdit>(f.detail(), "previewText"));
    QTRY_COMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText().size(), DetailPreview::maxShownChars + 1);
    QVERIFY(child<QTextEdit>(f.detail(), "previewText")->toPlainText().startsWith(kBigText.left(1000)));
    QVERIFY(child<QTextEdit>(f.detail(), "previewText")->toPlainText().endsWith(QChar(0x2026)));
    QCOMPARE(child<QLabel>(f.detail(), "previewCutNote")->text(), QStringLiteral("Showing the first 20,000 characters"));
    QCOMPARE(f.store->largeValueLoads(), before);

    // A short text shows whole, without a note; an edit of the long one shows its new start.
    f.panelState().setSelectedItem(small);
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText(), QStringLiteral("short one"));
    QVERIFY(!child(f.detail(), "previewCutNote"));
    f.store->updateText(big, QStringLiteral("x").repeated(30'000));
    letGo(f);
    f.panelState().setSelectedItem(big);
    QTRY_VERIFY(child<QTextEdit>(f.detail(), "previewText")->toPlainText().startsWith(QStringLiteral("xxxx")));
    QTRY_COMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText().size(), DetailPreview::maxShownChars + 1);
}

void tst_LongClips::pictureWithoutThumbnailIsReadOffTheMainThread()
{
    ClipCardFixture f;
    auto picture = f.add(QString(), ContentCategory::image);
    picture->setPlainText(std::nullopt);
    picture->setContentData(CoreFixture::png(800, 600, Qt::darkCyan));
    letGo(f);
    f.show();
    const int before = f.store->largeValueLoads();
    f.panelState().setSelectedItem(picture);
    QTRY_VERIFY(child(f.detail(), "previewPicture"));
    QCOMPARE(child(f.detail(), "previewPicture")->property("pictureSource").toString(), QStringLiteral("bytes"));
    QCOMPARE(f.store->largeValueLoads(), before);
}

// Right after the switch to the grid, a picture card was measured at its placeholder's height
// and grew over the card below when the picture arrived.
void tst_LongClips::pictureCardKeepsItsHeightWhenThePictureArrives()
{
    ClipCardFixture f;
    QDir().mkpath(f.store->mediaDirectoryPath());
    QImage thumbnail(300, 150, QImage::Format_RGB32);
    thumbnail.fill(Qt::darkGreen);
    QVERIFY(thumbnail.save(f.store->mediaDirectoryPath() + QStringLiteral("/wide.png"), "PNG"));
    auto picture = f.add(QString(), ContentCategory::image);
    picture->setPlainText(std::nullopt);
    picture->setThumbnailPath(QStringLiteral("wide.png"));
    picture->setMetadataData(QByteArray(R"({"width":"1200","height":"600"})"));
    f.add(QStringLiteral("below"));
    f.add(QStringLiteral("beside"));
    letGo(f);
    const auto arrivals = f.showWatchingPictures<ClipCardPictures>();
    const int row = f.rowOf(picture);
    const int first = f.grid()->cardRect(row).height();
    QTRY_VERIFY(f.grid()->viewport()->grab().isNull() == false);
    // The picture has arrived and the grid laid out again.
    QTRY_VERIFY(arrivals->count() > 0 && arrivals->allIn());
    QApplication::processEvents();
    QVERIFY(qAbs(f.grid()->cardRect(row).height() - first) <= 1);
    QVERIFY(first > 100);
}

// After the switch to the list, the selected row sat half under the column's header.
void tst_LongClips::selectedRowIsInViewAfterSwitchingToTheList()
{
    ClipCardFixture f;
    f.addMany(60);
    letGo(f);
    f.show();
    QCOMPARE(f.panelState().viewMode(), ViewMode::grid);
    for (int i = 0; i < 40; ++i)
        f.panelState().moveSelection(+1);
    QTRY_VERIFY(f.animationsDone()); // the grid has scrolled to the selection
    f.panelState().setViewMode(ViewMode::list);
    QListView *list = f.view()->clipColumn()->listView();
    const int row = f.rowOf(f.panelState().selectedItem());
    QVERIFY(row > 10);
    const QModelIndex selected = f.view()->clipColumn()->model()->index(row);
    QTRY_VERIFY(list->viewport()->rect().contains(list->visualRect(selected)));
}

void tst_LongClips::screenshots()
{
    const QString dir = screenshotFolder();
    ClipCardFixture f;
    QDir().mkpath(f.store->mediaDirectoryPath());
    QImage photo(1200, 800, QImage::Format_RGB32);
    photo.fill(QColor(0x2E, 0x86, 0xDE));
    QVERIFY(photo.save(f.store->mediaDirectoryPath() + QStringLiteral("/photo.png"), "PNG"));
    f.add(QStringLiteral("ok, see you at 10"), ContentCategory::text, false, QStringLiteral("chat"),
          QStringLiteral("Chat"));
    auto picture = f.add(QString(), ContentCategory::image, false, QStringLiteral("shot"), QStringLiteral("Screenshot"));
    picture->setPlainText(std::nullopt);
    picture->setThumbnailPath(QStringLiteral("photo.png"));
    picture->setMetadataData(QByteArray(R"({"width":"1200","height":"800"})"));
    auto link = f.add(QStringLiteral("https://example.org/") + kBigText.left(5000), ContentCategory::link, false,
                      QStringLiteral("firefox"), QStringLiteral("Firefox"));
    link->setLinkTitle(kBigText.left(1'000'000));
    link->setLinkDomain(QStringLiteral("example.org"));
    auto big = f.add(kBigText + kBigText, ContentCategory::text, false, QStringLiteral("org.gnome.TextEditor"),
                     QStringLiteral("Text Editor")); // 6 MB on one line
    letGo(f);
    const auto arrivals = f.showWatchingPictures<ClipCardPictures>();
    f.panelState().setSelectedItem(big);
    QTRY_VERIFY(child(f.detail(), "previewCutNote"));
    QApplication::processEvents();
    QVERIFY(f.controller->panel()->grab().save(dir + QStringLiteral("/long-text-grid.png")));
    f.panelState().setViewMode(ViewMode::list);
    QTRY_VERIFY(arrivals->count() > 0 && arrivals->allIn());
    QVERIFY(f.view()->clipColumn()->grid()); // the grid's pictures arrived meanwhile: grid again
    f.panelState().setViewMode(ViewMode::grid);
    QVERIFY(f.grabSettled(f.controller->panel(), *arrivals).save(dir + QStringLiteral("/long-text-grid-pictures.png")));
    f.panelState().setViewMode(ViewMode::list);
    QVERIFY(f.grabSettled(f.controller->panel(), *arrivals).save(dir + QStringLiteral("/long-text-list.png")));
    // The text is laid out bit by bit in the background: taken to its end at once, the pane knows
    // its height.
    child<QTextEdit>(f.detail(), "previewText")->moveCursor(QTextCursor::End);
    // Looked up each time: a redraw of the pane brings a scroll area of its own.
    const auto bar = [&f] { return child<QScrollArea>(f.detail(), "detailScroll")->verticalScrollBar(); };
    QTRY_VERIFY(bar()->maximum() > 1000);
    QApplication::processEvents();
    bar()->setValue(bar()->maximum());
    QVERIFY(f.grabSettled(f.detail(), *arrivals).save(dir + QStringLiteral("/long-text-detail-end.png")));
}

QTEST_MAIN(tst_LongClips)
#include "tst_LongClips.moc"
