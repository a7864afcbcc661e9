// Clips of many megabytes in the panel: rows, cards, the menu and their measuring work from the
// start of a text held in memory; only the detail pane shows more, read off the main thread.
#include "../Screenshots.h"
#include "ClipCardFixture.h"

#include "MenuBarView.h"
#include "panel/ClipCardPictures.h"
#include "panel/ClipRowDelegate.h"
#include "panel/DetailPreview.h"
#include "panel/PanelFormat.h"

#include "store/ContentHash.h"

#include <QDir>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextEdit>
#include <QThread>

#include <sqlite3.h>

class tst_LongClips : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void largeTextIsNeverLoadedByRowsCardsOrMenu();
    void laterShowingOfAnUnchangedHistoryReadsNoRows();
    void detailPaneShowsTheStartOfALongTextReadOffTheMainThread();
    void pictureWithoutThumbnailIsReadOffTheMainThread();
    void pictureCardKeepsItsHeightWhenThePictureArrives();
    void selectedRowIsInViewAfterSwitchingToTheList();
    void actionsLandOnTheClipActedOnWhileItsValueLoads();
    void editOfALongTextIsSavedWhole();
    void keysTypedWhileTheTextLoadsAreRefusedVisibly();
    void editOfALongTextWithWindowsLineEndsIsFollowed();
    void copyOfAPictureReadsItsBytesOffTheMainThread();
    void longPreviewIsLaidOutAgainOnlyWhenShownAndChanged();
    void saveLaysOutTheSavedTextOnce();
    void textWithAnOverlongLineIsNotEditedButCopied();
    void actionsUnderASearchNeverMatchItOnTheMainThread_data();
    void actionsUnderASearchNeverMatchItOnTheMainThread();
    void keysBeforeTheAnswerMatchNothingOnTheMainThread();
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
// The pane asks no more than the file keeps apart, or its read walks the search form again.
static_assert(DetailPreview::maxShownChars <= DataStore::storedStartLength);

// Many lines, as a log or a listing: the editor can take it slice by slice.
QString manyLines(const QString &word, int lines)
{
    QString text;
    for (int i = 0; i < lines; ++i)
        text += word + QStringLiteral(" line %1 of a long listing\n").arg(i);
    return text;
}

QString plainTextOnPasteboard(const ClipCardFixture &f)
{
    for (const auto &[type, data] : f.pasteboard.content()) {
        if (type == QLatin1String(platform::PasteboardType::PlainText))
            return QString::fromUtf8(data);
    }
    return {};
}

// What the history file holds for the clip, read beside the store.
struct StoredRow {
    QString text, folded, hash;
    bool pinned = false, softDeleted = false;
};
StoredRow storedRow(ClipCardFixture &f, const ClipItemPtr &clip)
{
    StoredRow row;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("beside"));
        db.setDatabaseName(f.store->storeFilePath());
        if (db.open()) {
            QSqlQuery query(db);
            query.prepare(QStringLiteral("SELECT plainText, plainTextFolded, contentHash, isPinned, isSoftDeleted "
                                         "FROM ClipItem WHERE id = ?"));
            query.addBindValue(clip->id().toString(QUuid::WithoutBraces));
            if (query.exec() && query.next())
                row = {query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                       query.value(3).toInt() != 0, query.value(4).toInt() != 0};
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("beside"));
    return row;
}

// The statements the store's main connection runs on the main thread, from its opening on.
class MainThreadStatements
{
public:
    MainThreadStatements()
    {
        DataStore::setTestHooks({.connectionOpened = [](QSqlDatabase &db) {
                                     const QVariant handle = db.driver()->handle();
                                     if (QThread::currentThread() != QCoreApplication::instance()->thread() ||
                                         qstrcmp(handle.typeName(), "sqlite3*") != 0)
                                         return;
                                     sqlite3_trace_v2(*static_cast<sqlite3 *const *>(handle.constData()),
                                                      SQLITE_TRACE_STMT, &MainThreadStatements::traced, nullptr);
                                 },
                                 .isWritable = {}});
        s_statements.clear();
    }
    ~MainThreadStatements() { DataStore::setTestHooks({}); }
    MainThreadStatements(const MainThreadStatements &) = delete;
    MainThreadStatements &operator=(const MainThreadStatements &) = delete;

    static QStringList take() { return std::exchange(s_statements, {}); }
    // The ones that match a search: they read the folded form of every long text.
    static QStringList searches()
    {
        QStringList found;
        for (const QString &sql : take()) {
            if (sql.contains(QLatin1String("holds(")))
                found.append(sql.left(200));
        }
        return found;
    }

private:
    static int traced(unsigned, void *, void *, void *sql)
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            s_statements.append(QString::fromUtf8(static_cast<const char *>(sql)));
        return 0;
    }
    static inline QStringList s_statements;
};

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
    auto listing = f.add(manyLines(QStringLiteral("entry"), 30'000), ContentCategory::code, false,
                         QStringLiteral("org.gnome.TextEditor"), QStringLiteral("Text Editor"));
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

    // The editor while the text is read, once it is all in, and a text it cannot take.
    f.panelState().setSelectedItem(listing);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QVERIFY(f.panelState().isEditTextLoading());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(f.detail()->grab().save(dir + QStringLiteral("/long-text-edit-loading.png")));
    QTRY_VERIFY(!f.panelState().isEditTextLoading() && !f.detail()->isFillingEditor());
    QVERIFY(f.grabSettled(f.detail(), *arrivals).save(dir + QStringLiteral("/long-text-edit.png")));
    // Saved: the preview shows the new start at once.
    f.detail()->editor()->moveCursor(QTextCursor::Start);
    QTest::keyClicks(f.detail()->editor(), QStringLiteral("edited "));
    child<QPushButton>(f.detail(), "detailSave")->click();
    QVERIFY(f.grabSettled(f.detail(), *arrivals).save(dir + QStringLiteral("/long-text-saved.png")));
    f.panelState().setSelectedItem(big);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QTRY_VERIFY(child(f.detail(), "detailEditRefused"));
    QVERIFY(f.grabSettled(f.detail(), *arrivals).save(dir + QStringLiteral("/long-text-edit-refused.png")));
}

QTEST_MAIN(tst_LongClips)
#include "tst_LongClips.moc"

void tst_LongClips::actionsLandOnTheClipActedOnWhileItsValueLoads()
{
    ClipCardFixture f;
    const QString firstText = manyLines(QStringLiteral("first"), 20'000);
    const QString secondText = manyLines(QStringLiteral("second"), 20'000);
    auto first = f.add(firstText);
    auto second = f.add(secondText);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    const int before = f.store->largeValueLoads();

    // Each action is taken on the first clip; the selection moves on before its value is in.
    state.setSelectedItem(first);
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    state.setSelectedItem(second);
    QTRY_COMPARE(plainTextOnPasteboard(f).size(), firstText.size());
    QCOMPARE(plainTextOnPasteboard(f), firstText);

    state.setSelectedItem(first);
    child<DetailActionButton>(f.detail(), "detailFavorite")->click();
    state.setSelectedItem(second);
    QVERIFY(first->isPinned());
    QVERIFY(!second->isPinned());
    QCOMPARE(f.store->pinnedCount(), 1); // seen at once, while the writer writes the flag
    QTRY_VERIFY(storedRow(f, first).pinned);
    QVERIFY(!storedRow(f, second).pinned);

    // The paste (Return) of the first clip, then a key moving on at once.
    state.setPasteTarget(PanelFixture::targetWindow);
    f.pasteboard.write({});
    state.setSelectedItem(first);
    state.receiveNotification(QStringLiteral("morvanePaste"), {{QStringLiteral("keepOpen"), true}});
    state.setSelectedItem(second);
    QTRY_COMPARE(plainTextOnPasteboard(f).size(), firstText.size());

    // Edit, then an arrow key: the editor stays on the first clip and fills with its text.
    state.setSelectedItem(first);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    state.moveSelection(+1);
    QCOMPARE(state.editingItem(), first);
    QTRY_VERIFY(!state.isEditTextLoading() && !f.detail()->isFillingEditor());
    QCOMPARE(f.detail()->editor()->document()->blockCount(), 20'001);
    QVERIFY(f.detail()->editor()->document()->findBlockByNumber(0).text().startsWith(QLatin1String("first")));
    child<QPushButton>(f.detail(), "detailCancel")->click();

    // Delete, confirmed: the first clip goes, the second stays.
    state.setSelectedItem(first);
    child<DetailActionButton>(f.detail(), "detailDelete")->click();
    QVERIFY(state.showDeleteConfirmation());
    state.confirmDelete();
    QVERIFY(first->isSoftDeleted());
    QTRY_VERIFY(storedRow(f, first).softDeleted);
    QVERIFY(!storedRow(f, second).softDeleted);
    QVERIFY(!storedRow(f, first).pinned);

    // None of it read a whole value on the main thread.
    QCOMPARE(f.store->largeValueLoads(), before);
}

void tst_LongClips::editOfALongTextIsSavedWhole()
{
    ClipCardFixture f;
    const QString original = manyLines(QStringLiteral("Über"), 12'000); // 5 editor slices and more
    QVERIFY(original.size() > 5 * DetailPane::fillSliceChars);
    auto big = f.add(original, ContentCategory::text);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    state.setSelectedItem(big);
    // Once the text is read the editor takes it slice by slice, read-only and without Save.
    bool seenFilling = false;
    connect(&state, &FloatingPanelState::editingChanged, this, [&] {
        if (state.isEditTextLoading() || !f.detail()->editor())
            return;
        seenFilling = f.detail()->isFillingEditor() && f.detail()->editor()->isReadOnly() &&
                      !child<QPushButton>(f.detail(), "detailSave")->isEnabled() &&
                      child<QLabel>(f.detail(), "detailEditLoading")->text() == QStringLiteral("Loading the whole text\u2026 0%");
    });
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    // While the text is read, the pane says so and offers no Save.
    auto *save = child<QPushButton>(f.detail(), "detailSave");
    QVERIFY(save && !save->isEnabled());
    QVERIFY(state.isEditTextLoading());
    QCOMPARE(child<QLabel>(f.detail(), "detailEditLoading")->text(), QStringLiteral("Loading the whole text\u2026"));
    QTRY_VERIFY(!f.detail()->isFillingEditor() && !state.isEditTextLoading());
    QVERIFY(seenFilling);
    save = child<QPushButton>(f.detail(), "detailSave");
    QVERIFY(save->isEnabled());
    QVERIFY(!f.detail()->editor()->isReadOnly());
    QVERIFY(child<QLabel>(f.detail(), "detailEditLoading")->isHidden());

    // Typed at both ends and in the middle, across a slice's end.
    QPlainTextEdit *editor = f.detail()->editor();
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral("Ende"));
    editor->moveCursor(QTextCursor::Start);
    QTest::keyClicks(editor, QStringLiteral("Anfang "));
    QTextCursor cursor(editor->document());
    cursor.setPosition(int(DetailPane::fillSliceChars) - 3);
    cursor.setPosition(int(DetailPane::fillSliceChars) + 3, QTextCursor::KeepAnchor);
    cursor.insertText(QStringLiteral("MITTE\nZEILE"));
    QString expected = QStringLiteral("Anfang ") + original + QStringLiteral("Ende");
    expected.replace(DetailPane::fillSliceChars - 3, 6, QStringLiteral("MITTE\nZEILE"));

    // Followed change by change, those typed before the pane's own copy of the text was in too.
    QTRY_VERIFY(f.detail()->followsEdits());
    QTest::keyClicks(editor, QStringLiteral("!"));
    expected.insert(7, QLatin1Char('!'));

    f.clock.advance(5000);
    const QPointer<QPlainTextEdit> left = editor;
    save->click();
    QVERIFY(!state.isEditingInDetail());
    QVERIFY(!f.detail()->editor());
    QTRY_VERIFY(!left); // emptied turn by turn, then gone
    QTRY_COMPARE(storedRow(f, big).text.size(), expected.size());
    const StoredRow row = storedRow(f, big);
    QCOMPARE(row.text, expected);
    QCOMPARE(row.hash, contentHash(expected.toUtf8()));
    QCOMPARE(row.folded, DataStore::foldForSearch(expected));
    QTRY_COMPARE(big->contentHash(), row.hash); // the clip takes them once the writer is done
    QCOMPARE(big->plainText(), expected);
    QCOMPARE(big->lastUsedAt(), f.clock.now());
    // The search finds what was typed, with its accents folded.
    QCOMPARE(f.store->fetchItems(10, std::nullopt, QStringLiteral("mitte")).size(), 1);
    QCOMPARE(f.store->fetchItems(10, std::nullopt, QStringLiteral("uber line 11999")).size(), 1);
}

void tst_LongClips::keysTypedWhileTheTextLoadsAreRefusedVisibly()
{
    ClipCardFixture f;
    const QString original = manyLines(QStringLiteral("line"), 20'000);
    QVERIFY(original.size() > DetailPane::fillSliceChars);
    auto big = f.add(original, ContentCategory::text);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    state.setSelectedItem(big);
    const int writes = f.pasteboard.writeCount;
    // Letters, a space (the panel's paste), a line break, a Backspace (the panel's delete).
    const auto type = [](QWidget *editor) {
        editor->setFocus();
        QTest::keyClicks(editor, QStringLiteral("typed early"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTest::keyClick(editor, Qt::Key_Backspace);
    };
    const auto refusedVisibly = [&f] {
        const auto *status = child<QLabel>(f.detail(), "detailEditLoading");
        return f.detail()->editor()->isReadOnly() && status->isVisibleTo(f.detail()) &&
               status->text().startsWith(QStringLiteral("Loading the whole text\u2026")) &&
               status->text().contains(QStringLiteral("You can type once the whole text is in."));
    };
    // Typed again once the text is read, while it goes into the editor.
    bool typedWhileFilling = false;
    bool refusedWhileFilling = false;
    connect(&state, &FloatingPanelState::editingChanged, this, [&] {
        if (typedWhileFilling || state.isEditTextLoading() || !f.detail()->isFillingEditor())
            return;
        typedWhileFilling = true;
        type(f.detail()->editor());
        refusedWhileFilling = refusedVisibly();
    });
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QVERIFY(state.isEditTextLoading());
    type(f.detail()->editor());
    QVERIFY(refusedVisibly());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(f.detail()->grab().save(screenshotFolder() + QStringLiteral("/long-text-edit-typed-while-loading.png")));
    QTRY_VERIFY(!state.isEditTextLoading() && !f.detail()->isFillingEditor());
    QVERIFY(typedWhileFilling);
    QVERIFY(refusedWhileFilling);
    // None reached the panel: nothing pasted, no delete asked.
    QVERIFY(!state.showDeleteConfirmation());
    QCOMPARE(f.pasteboard.writeCount, writes);
    QCOMPARE(state.editingItem(), big);
    // The whole text, as stored; from now on keys are taken and the note is gone.
    QPlainTextEdit *editor = f.detail()->editor();
    QVERIFY(!editor->isReadOnly());
    QVERIFY(child<QLabel>(f.detail(), "detailEditLoading")->isHidden());
    QCOMPARE(editor->document()->characterCount() - 1, original.size());
    editor->moveCursor(QTextCursor::Start);
    QTest::keyClicks(editor, QStringLiteral("typed late "));
    QCOMPARE(editor->toPlainText(), QStringLiteral("typed late ") + original);
}

void tst_LongClips::laterShowingOfAnUnchangedHistoryReadsNoRows()
{
    MainThreadStatements statements;
    ClipCardFixture f;
    f.add(manyLines(QStringLiteral("a long log"), 20'000));
    f.addMany(5);
    letGo(f);
    f.show();
    auto listed = [&f] { return f.view()->clipColumn()->model()->rowCount(); };
    const int before = listed();
    f.controller->hidePanelNow();
    QApplication::processEvents();
    statements.take();

    f.show();
    QCOMPARE(listed(), before);
    QStringList reads;
    for (const QString &sql : statements.take()) {
        if (sql.contains(QLatin1String("FROM ClipItem")))
            reads.append(sql.left(200));
    }
    QCOMPARE(reads.join(QLatin1Char('\n')), QString());

    // A copy made while hidden is listed at the next showing, first.
    f.controller->hidePanelNow();
    auto added = f.add(QStringLiteral("copied while hidden"));
    QApplication::processEvents();
    f.show();
    QTRY_COMPARE(listed(), before + 1);
    QCOMPARE(f.view()->clipColumn()->model()->clipAt(0), added);
}

void tst_LongClips::actionsUnderASearchNeverMatchItOnTheMainThread_data()
{
    QTest::addColumn<ViewMode>("mode");
    QTest::addColumn<bool>("favoritesFilter");
    QTest::newRow("grid") << ViewMode::grid << false;
    QTest::newRow("list") << ViewMode::list << false;
    QTest::newRow("list, favourites") << ViewMode::list << true;
}

void tst_LongClips::actionsUnderASearchNeverMatchItOnTheMainThread()
{
    QFETCH(ViewMode, mode);
    QFETCH(bool, favoritesFilter);
    MainThreadStatements statements;
    ClipCardFixture f;
    const QString firstText = manyLines(QStringLiteral("first log"), 20'000);
    const QString secondText = manyLines(QStringLiteral("second log"), 20'000);
    auto first = f.add(firstText, ContentCategory::text, favoritesFilter);
    auto second = f.add(secondText, ContentCategory::text, favoritesFilter);
    auto shortOne = f.add(QStringLiteral("a short log"), ContentCategory::text, favoritesFilter);
    f.addMany(5);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    state.setViewMode(mode);
    if (favoritesFilter)
        state.toggleFavoritesFilter();
    const int loads = f.store->largeValueLoads();
    auto listed = [&f] { return f.view()->clipColumn()->model()->rowCount(); };
    auto listedFirst = [&f] { return f.view()->clipColumn()->model()->clipAt(0); };
    QApplication::processEvents();
    statements.take();

    // Past the first answer (the detail pane counts the favourites for the clip it selects),
    // a key runs no statement here at all: the worker matches, and answers with the rows.
    state.setSearchText(QStringLiteral("lo"));
    QTRY_COMPARE(listed(), 3);
    statements.take();
    for (const char *text : {"log", "lo", "log"}) {
        state.setSearchText(QString::fromLatin1(text));
        QTRY_COMPARE(listed(), 3);
    }
    QCOMPARE(statements.take().join(QLatin1Char('\n')), QString());
    QCOMPARE(listedFirst(), shortOne);

    // Favourite, and back: the clip moves up and down, the flag reaches the file.
    state.setSelectedItem(second);
    state.toggleFavorite(second);
    if (!favoritesFilter) {
        QTRY_COMPARE(listedFirst(), second);
        QTRY_VERIFY(storedRow(f, second).pinned);
        state.toggleFavorite(second);
        QTRY_COMPARE(listedFirst(), shortOne);
        QTRY_VERIFY(!storedRow(f, second).pinned);
    } else {
        // Under the favourites filter an un-favourited clip leaves the list.
        QTRY_COMPARE(listed(), 2);
        QTRY_VERIFY(!storedRow(f, second).pinned);
        state.toggleFavorite(second);
        QTRY_COMPARE(listed(), 3);
        QTRY_VERIFY(storedRow(f, second).pinned);
    }
    QTRY_VERIFY(!f.store->isWriterBusy());

    // An edit saved: the whole new text is stored, and listed under the search.
    state.beginEditing(first);
    QTRY_VERIFY(!state.isEditTextLoading());
    state.setEditText(state.editText() + QStringLiteral("one more log line"));
    state.saveEditedText();
    QTRY_VERIFY(storedRow(f, first).text.endsWith(QLatin1String("one more log line")));
    QCOMPARE(storedRow(f, first).text.size(), firstText.size() + 17);
    QTRY_VERIFY(!f.store->isWriterBusy());
    QTRY_COMPARE(listed(), 3);

    // Deleted, confirmed, then from the row's menu: each leaves the list and the file's history.
    state.setSelectedItem(first);
    state.requestDelete();
    state.confirmDelete();
    QTRY_COMPARE(listed(), 2);
    QTRY_VERIFY(storedRow(f, first).softDeleted);
    state.softDeleteClip(second);
    QTRY_COMPARE(listed(), 1);
    QTRY_VERIFY(storedRow(f, second).softDeleted);
    QTRY_VERIFY(!f.store->isWriterBusy());
    QTRY_VERIFY(!state.isSearchInFlight()); // the search run again after the delete has answered
    QCOMPARE(listed(), 1);
    QCOMPARE(listedFirst(), shortOne);

    QCOMPARE(statements.searches(), QStringList());
    QCOMPARE(f.store->largeValueLoads(), loads);
}

// A search typed and the keys after it at once: they wait for the worker's answer, and act on it.
void tst_LongClips::keysBeforeTheAnswerMatchNothingOnTheMainThread()
{
    MainThreadStatements statements;
    ClipCardFixture f;
    const QString firstText = manyLines(QStringLiteral("first log"), 20'000);
    auto first = f.add(firstText);
    f.add(manyLines(QStringLiteral("second log"), 20'000));
    f.addMany(5);
    letGo(f);
    f.show();
    f.panelState().setViewMode(ViewMode::list);
    QApplication::processEvents();
    statements.take();

    QLineEdit *field = f.view()->searchField();
    QTest::keyClicks(field, QStringLiteral("first"));
    QTest::keyClick(field, Qt::Key_Down);
    QTest::keyClick(field, Qt::Key_Return);
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.panelState().selectedItem(), first);
    QCOMPARE(plainTextOnPasteboard(f), firstText);
    QCOMPARE(statements.searches(), QStringList());
}

// The editor holds "\r\n" as one line end: Save still takes the text as followed, with "\n".
void tst_LongClips::editOfALongTextWithWindowsLineEndsIsFollowed()
{
    ClipCardFixture f;
    QString original = manyLines(QStringLiteral("crlf"), 3'000);
    original.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    QVERIFY(original.size() > 2 * DetailPane::fillSliceChars);
    auto big = f.add(original, ContentCategory::text);
    letGo(f);
    f.show();
    f.panelState().setSelectedItem(big);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QTRY_VERIFY(!f.detail()->isFillingEditor() && !f.panelState().isEditTextLoading());
    QTRY_VERIFY(f.detail()->followsEdits());
    QPlainTextEdit *editor = f.detail()->editor();
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral("end"));
    QVERIFY(f.detail()->followsEdits());
    child<QPushButton>(f.detail(), "detailSave")->click();
    QString expected = original;
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).append(QStringLiteral("end"));
    QTRY_COMPARE(storedRow(f, big).text.size(), expected.size());
    QCOMPARE(storedRow(f, big).text, expected);
}

void tst_LongClips::copyOfAPictureReadsItsBytesOffTheMainThread()
{
    ClipCardFixture f;
    const QByteArray bytes = CoreFixture::png(1600, 1200, Qt::darkCyan);
    auto picture = f.add(QString(), ContentCategory::image);
    picture->setPlainText(std::nullopt);
    picture->setContentData(bytes);
    letGo(f);
    f.show();
    f.panelState().setSelectedItem(picture);
    f.pasteboard.write({});
    const int before = f.store->largeValueLoads();
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    QTRY_VERIFY(!f.pasteboard.content().isEmpty());
    QCOMPARE(f.pasteboard.content().first().first, QStringLiteral("image/png"));
    QCOMPARE(f.pasteboard.content().first().second, bytes);
    QCOMPARE(f.store->largeValueLoads(), before);
}

// Every copy changes the history; the long text shown was laid out again for each, even with
// the panel hidden.
void tst_LongClips::longPreviewIsLaidOutAgainOnlyWhenShownAndChanged()
{
    ClipCardFixture f;
    auto big = f.add(kBigText);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    state.setSelectedItem(big);
    QTRY_COMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText().size(), DetailPreview::maxShownChars + 1);
    QSignalSpy lists(&state, &FloatingPanelState::listChanged);
    // The panel has taken the change in, and the pane any redraw it asked for.
    auto change = [&](const std::function<void()> &make) {
        const qsizetype before = lists.count();
        make();
        QTRY_VERIFY(lists.count() > before);
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    };
    auto copy = [&](int n) {
        change([&] {
            f.add(QStringLiteral("copy %1").arg(n));
            f.store->refreshItemCount();
        });
    };
    const int built = f.detail()->builds();
    copy(0);
    QCOMPARE(f.detail()->builds(), built);

    f.controller->hidePanel();
    QTRY_VERIFY(!f.detail()->isVisible());
    for (int n = 1; n <= 3; ++n)
        copy(n);
    change([&] { state.toggleFavorite(big); }); // the clip shown changes too
    QCOMPARE(f.detail()->builds(), built);

    f.show();
    QCOMPARE(f.detail()->builds(), built + 1);
    QCOMPARE(child<DetailActionButton>(f.detail(), "detailFavorite")->icon(), QStringLiteral("star.fill"));
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText().size(), DetailPreview::maxShownChars + 1);
    copy(4);
    QCOMPARE(f.detail()->builds(), built + 1);
}

// Save laid the edit's old text out, then again on the next turn, then the start the clip
// holds and the longer start once the writer was done.
void tst_LongClips::saveLaysOutTheSavedTextOnce()
{
    ClipCardFixture f;
    const QString original = manyLines(QStringLiteral("before"), 3'000); // filled in slices
    auto big = f.add(original);
    letGo(f);
    f.show();
    FloatingPanelState &state = f.panelState();
    state.setSelectedItem(big);
    QTRY_COMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText().size(), DetailPreview::maxShownChars + 1);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QTRY_VERIFY(!state.isEditTextLoading() && !f.detail()->isFillingEditor());
    QTRY_VERIFY(f.detail()->followsEdits());
    QPlainTextEdit *editor = f.detail()->editor();
    editor->moveCursor(QTextCursor::Start);
    QTest::keyClicks(editor, QStringLiteral("after "));
    const QString saved = QStringLiteral("after ") + original;
    const QString shown = saved.left(DetailPreview::maxShownChars) + QChar(0x2026);
    const QString oldHash = big->contentHash().value_or(QString());
    QSignalSpy lists(&state, &FloatingPanelState::listChanged);

    const int built = f.detail()->builds();
    child<QPushButton>(f.detail(), "detailSave")->click();
    QCOMPARE(f.detail()->builds(), built + 1);
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText(), shown);
    // The writer is done, the clip holds the text, the panel has heard of it.
    QTRY_VERIFY(big->contentHash() != oldHash);
    const qsizetype heard = lists.count();
    QTRY_VERIFY(lists.count() > heard);
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    QCOMPARE(f.detail()->builds(), built + 1);
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText(), shown);
    QCOMPARE(storedRow(f, big).text, saved);
    QCOMPARE(big->contentHash(), contentHash(saved.toUtf8()));
}

void tst_LongClips::textWithAnOverlongLineIsNotEditedButCopied()
{
    ClipCardFixture f;
    const QString oneLine = QStringLiteral("{\"k\":1},").repeated(int(FloatingPanelState::maxEditableLineLength));
    auto big = f.add(oneLine, ContentCategory::code);
    letGo(f);
    f.show();
    f.panelState().setSelectedItem(big);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QTRY_VERIFY(child(f.detail(), "detailEditRefused"));
    QVERIFY(child<QLabel>(f.detail(), "detailEditRefused")->text().contains(QLatin1String("cannot be edited here")));
    QVERIFY(!f.detail()->editor());
    QVERIFY(!child(f.detail(), "detailSave"));
    f.panelState().saveEditedText(); // nothing whole to save
    QCOMPARE(storedRow(f, big).text, oneLine);
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    QTRY_COMPARE(plainTextOnPasteboard(f), oneLine);
    child<QPushButton>(f.detail(), "detailCancel")->click();
    QVERIFY(!f.panelState().isEditingInDetail());
}
