/*
 * Drives the detail pane through ClipCardFixture, which supplies a store, a clock, a panel state
 * and the shown view. Each case changes FloatingPanelState (selection, Ctrl-clicks, search,
 * editing) or clicks the pane's buttons, then looks up the pane's children by object name. The
 * pane takes one of three forms: placeholder, single or multi. It redraws when the store or the
 * state changes, sometimes by making new child widgets, so the cases look children up again after
 * each change rather than holding on to them. An edit belongs to the clip it started on, not to
 * whatever is selected now. Picture choice is checked twice: once through
 * DetailPreview::pictureSource with a cache of the case's own, and once in the previewPicture
 * widget the pane builds.
 */
#include "ClipCardFixture.h"

#include "panel/ClipCardPictures.h"
#include "panel/DetailPreview.h"
#include "panel/PanelStyle.h"

#include "services/HUDNotification.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>

class tst_DetailPane : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void threeForms();
    void multiSelectionSummary();
    void actionButtonsByCategory_data();
    void actionButtonsByCategory();
    void favouriteKeepsSelectionWithoutPlaceholder();
    void favouriteButtonAtTheLimit();
    void saveWritesThroughTheStore();
    void editBelongsToTheClipItStartedOn();
    void favoriteAllWithinTheLimit();
    void deleteAllAsksFirst();
    void deselectAll();
    void copyAndNotes();
    void pictureFallbacks_data();
    void pictureFallbacks();
    void previewTexts();
};

namespace
{

// Finds a descendant by object name, of type QWidget unless told otherwise; a null result is how
// the cases check that something is not shown.
template <typename T = QWidget> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

// Collects the object names of the action buttons that would be visible within the pane, so
// buttons that exist but are hidden do not count.
QStringList buttonNames(DetailPane *pane)
{
    QStringList names;
    const auto buttons = pane->findChildren<DetailActionButton *>();
    for (DetailActionButton *button : buttons) {
        if (button->isVisibleTo(pane))
            names.append(button->objectName());
    }
    return names;
}

// Creates the parent folders first; a failed open returns from this helper only, and nothing is
// written.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

void tst_DetailPane::threeForms()
{
    ClipCardFixture f;
    f.show();
    // With no clips yet the pane shows its placeholder.
    QCOMPARE(f.detail()->form(), DetailPane::Form::placeholder);
    QVERIFY(child(f.detail(), "detailPlaceholder"));

    const auto clips = f.addMany(3);
    // Selection of the first clip follows the list filling in, so the form is waited for.
    QTRY_COMPARE(f.detail()->form(), DetailPane::Form::single); // the first clip gets selected
    f.panelState().setSelectedItem(clips.at(0));
    QCOMPARE(child<QLabel>(f.detail(), "detailTitle")->text(), QStringLiteral("Text"));
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText(), QStringLiteral("clip 0"));

    // Ctrl-clicking a second clip turns the selection into a multi-selection and switches the pane
    // to the summary.
    f.panelState().handleItemClick(clips.at(1), Qt::ControlModifier);
    QCOMPARE(f.detail()->form(), DetailPane::Form::multi);
    // An arrow key during a multi-selection sets a single clip too: the summary still shows.
    f.panelState().moveSelection(+1);
    QVERIFY(f.panelState().selectedItem());
    QCOMPARE(f.detail()->form(), DetailPane::Form::multi);
}

void tst_DetailPane::multiSelectionSummary()
{
    ClipCardFixture f;
    // 22 clips, so the selection can grow past 20, where the favourite limit applies.
    const auto clips = f.addMany(22);
    f.show();
    f.panelState().setSelectedItem(clips.at(0));
    // Ctrl-clicking the clip already selected makes a multi-selection holding one id, shown with
    // the singular caption.
    f.panelState().handleItemClick(clips.at(0), Qt::ControlModifier); // a multi-selection of one
    QCOMPARE(child<QLabel>(f.detail(), "selectionCount")->text(), QStringLiteral("1"));
    QCOMPARE(child<QLabel>(f.detail(), "selectionCaption")->text(), QStringLiteral("clip selected"));
    for (int i = 1; i < 20; ++i)
        f.panelState().handleItemClick(clips.at(i), Qt::ControlModifier);
    QCOMPARE(child<QLabel>(f.detail(), "selectionCount")->text(), QStringLiteral("20"));
    QCOMPARE(child<QLabel>(f.detail(), "selectionCaption")->text(), QStringLiteral("clips selected"));
    // At 20 selected both Favorite All and Delete All are offered; at 21 Favorite All is gone.
    QCOMPARE(buttonNames(f.detail()), (QStringList{QStringLiteral("favoriteAll"), QStringLiteral("deleteAll")}));
    f.panelState().handleItemClick(clips.at(20), Qt::ControlModifier);
    QCOMPARE(child<QLabel>(f.detail(), "selectionCount")->text(), QStringLiteral("21"));
    QCOMPARE(buttonNames(f.detail()), QStringList{QStringLiteral("deleteAll")});
    // Ids the filter hides still count.
    f.panelState().setSearchText(QStringLiteral("clip 21"));
    // The search leaves one listed row, yet the count still reads 21 because it counts selected
    // ids, not visible rows.
    QTRY_COMPARE(f.panelState().filteredItems().size(), 1);
    QCOMPARE(child<QLabel>(f.detail(), "selectionCount")->text(), QStringLiteral("21"));
}

void tst_DetailPane::actionButtonsByCategory_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<bool>("editable");
    // Editable categories add Edit, placed second, between Favorite and Copy, as the insert at
    // index 1 below shows.
    for (const char *type : {"text", "code", "link", "sticker"})
        QTest::newRow(type) << QString::fromLatin1(type) << true;
    for (const char *type : {"image", "file", "color", "design"})
        QTest::newRow(type) << QString::fromLatin1(type) << false;
}

void tst_DetailPane::actionButtonsByCategory()
{
    QFETCH(QString, contentType);
    QFETCH(bool, editable);
    ClipCardFixture f;
    auto clip = f.add(QStringLiteral("x"));
    clip->setContentType(contentType);
    // Saved so the pane reads the new category from the store.
    f.store->save();
    f.show();
    f.panelState().setSelectedItem(clip);
    QStringList expected{QStringLiteral("detailFavorite"), QStringLiteral("detailCopy"), QStringLiteral("detailNotes"),
                         QStringLiteral("detailDelete")};
    if (editable)
        expected.insert(1, QStringLiteral("detailEdit"));
    QCOMPARE(buttonNames(f.detail()), expected);
    if (contentType == QLatin1String("sticker")) {
        // A sticker is shown like text: the doc.text symbol and a text preview.
        QCOMPARE(child(f.detail(), "detailIcon")->property("symbol").toString(), QStringLiteral("doc.text"));
        QVERIFY(child(f.detail(), "previewText"));
    }
}

void tst_DetailPane::favouriteKeepsSelectionWithoutPlaceholder()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    f.panelState().setSelectedItem(clips.at(1));
    QApplication::processEvents();
    // Records how many times the form has changed; redraws inside the single form must leave this
    // count alone.
    const int forms = f.detail()->formChanges();
    // A QPointer turns null if the button is deleted, which lets the check below accept a button
    // that was either deleted or detached from the pane.
    const QPointer<DetailActionButton> shown = child<DetailActionButton>(f.detail(), "detailFavorite");
    shown->click();
    QVERIFY(clips.at(1)->isPinned());
    QCOMPARE(f.panelState().selectedItem(), clips.at(1));
    // The icon updates only after the pane redraws for the store's change, so it is waited for.
    QTRY_COMPARE(child<DetailActionButton>(f.detail(), "detailFavorite")->icon(), QStringLiteral("star.fill"));
    // The pane has redrawn for the store's change (its buttons are new ones), and in the same form.
    QTRY_VERIFY(!shown || !f.detail()->isAncestorOf(shown));
    QCOMPARE(f.detail()->formChanges(), forms);
    QCOMPARE(f.detail()->form(), DetailPane::Form::single);
    QCOMPARE(f.panelState().selectedItem(), clips.at(1));
    // And back.
    child<DetailActionButton>(f.detail(), "detailFavorite")->click();
    QVERIFY(!clips.at(1)->isPinned());
    QTRY_COMPARE(child<DetailActionButton>(f.detail(), "detailFavorite")->icon(), QStringLiteral("star"));
    QCOMPARE(f.detail()->formChanges(), forms);
}

void tst_DetailPane::favouriteButtonAtTheLimit()
{
    ClipCardFixture f;
    // 20 pinned clips fill the favourites limit.
    f.pinMany(20);
    auto plain = f.add(QStringLiteral("plain"));
    f.show();
    f.panelState().setSelectedItem(plain);
    auto *favorite = child<DetailActionButton>(f.detail(), "detailFavorite");
    QVERIFY(!favorite->isEnabled());
    QCOMPARE(favorite->icon(), QStringLiteral("star"));
    QCOMPARE(favorite->toolTip(), QStringLiteral("Favorites limit reached (20 max)"));
    // The button is disabled, so this click must not pin the clip.
    favorite->click();
    QVERIFY(!plain->isPinned());

    // The first listed clip is a pinned one; its button stays enabled so that it can be unpinned.
    const auto pinned = f.panelState().filteredItems().first();
    QVERIFY(pinned->isPinned());
    f.panelState().setSelectedItem(pinned);
    favorite = child<DetailActionButton>(f.detail(), "detailFavorite");
    QVERIFY(favorite->isEnabled());
    QCOMPARE(favorite->icon(), QStringLiteral("star.fill"));
    QVERIFY(favorite->toolTip().isEmpty());
    favorite->click();
    QVERIFY(!pinned->isPinned());
    f.panelState().setSelectedItem(plain);
    // Unpinning freed a place, so the plain clip's button becomes enabled again once the pane
    // redraws.
    QTRY_VERIFY(child<DetailActionButton>(f.detail(), "detailFavorite")->isEnabled());
}

void tst_DetailPane::saveWritesThroughTheStore()
{
    ClipCardFixture f;
    auto code = f.add(QStringLiteral("int x;"), ContentCategory::code);
    f.show();
    f.panelState().setSelectedItem(code);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QPlainTextEdit *editor = f.detail()->editor();
    QVERIFY(editor);
    // Code is edited in the same family that PanelStyle::font gives for these arguments.
    QCOMPARE(editor->font().family(), PanelStyle::font(13, QFont::Normal, true).family());
    QCOMPARE(editor->toPlainText(), QStringLiteral("int x;"));
    editor->setPlainText(QStringLiteral("int y;"));
    // A redraw while typing keeps the editor: the list shows the new clip, and the pane's redraw
    // asked for with it runs next.
    f.add(QStringLiteral("newer"));
    // Adding a clip and refreshing the count makes the list and the pane redraw while the editor
    // is open.
    f.store->refreshItemCount();
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 2);
    QApplication::processEvents();
    // The same editor object, so the text typed into it survived the redraw.
    QCOMPARE(f.detail()->editor(), editor);
    // Moving the clock ahead makes the save's lastUsedAt differ from the time the clip was added,
    // so the check below proves that Save sets it.
    f.clock.advance(3000);
    child<QPushButton>(f.detail(), "detailSave")->click();
    QCOMPARE(code->plainText(), QStringLiteral("int y;"));
    QCOMPARE(code->lastUsedAt(), f.clock.now());
    // Saving leaves edit mode and clears the text held in the state.
    QVERIFY(!f.panelState().isEditingInDetail());
    QVERIFY(f.panelState().editText().isEmpty());
    // The preview comes back in its code form once the pane redraws.
    QTRY_VERIFY(child(f.detail(), "previewCode"));
    // Stored: a fresh store reads the new text.
    DataStore reopened(f.dir.path() + QStringLiteral("/data"), f.defaults, f.clock);
    bool found = false;
    for (const auto &item : reopened.fetchHistory(10))
        found = found || item->plainText() == QStringLiteral("int y;");
    QVERIFY(found);

    // Cancel changes nothing; Edit twice drops what was typed.
    f.panelState().setSelectedItem(code);
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    f.detail()->editor()->setPlainText(QStringLiteral("typed"));
    // Pressing Edit again while editing reloads the stored text and drops what was typed.
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    QCOMPARE(f.detail()->editor()->toPlainText(), QStringLiteral("int y;"));
    f.detail()->editor()->setPlainText(QStringLiteral("typed"));
    child<QPushButton>(f.detail(), "detailCancel")->click();
    QCOMPARE(code->plainText(), QStringLiteral("int y;"));
}

void tst_DetailPane::editBelongsToTheClipItStartedOn()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    FloatingPanelState &state = f.panelState();
    state.setViewMode(ViewMode::list);
    f.show();
    // An arrow key moves the selection; the editor stays on its clip with what was typed.
    QWidget *list = f.view()->clipColumn()->listView();
    state.setSelectedItem(clips.at(2));
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    f.detail()->editor()->setPlainText(QStringLiteral("meant for clip 2"));
    list->setFocus();
    // The list shows the newest clip first, so Down moves from clip 2 to clip 1 while the editor
    // stays on clip 2.
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(state.selectedItem(), clips.at(1));
    QVERIFY(state.isEditingInDetail());
    QVERIFY(f.detail()->editor());
    QCOMPARE(f.detail()->editor()->toPlainText(), QStringLiteral("meant for clip 2"));
    child<QPushButton>(f.detail(), "detailSave")->click();
    QCOMPARE(clips.at(2)->plainText(), QStringLiteral("meant for clip 2"));
    // The clip that was selected when Save was pressed keeps its own text.
    QCOMPARE(clips.at(1)->plainText(), QStringLiteral("clip 1"));
    QVERIFY(!f.detail()->editor());
    // Then the column shows the selection again.
    QCOMPARE(child<QTextEdit>(f.detail(), "previewText")->toPlainText(), QStringLiteral("clip 1"));

    // By the row menu's Edit on another clip: the edit moves to that clip with its own text.
    state.beginEditing(clips.at(1));
    state.setEditText(QStringLiteral("typed"));
    // Edit from the menu on another clip moves the edit to that clip, loads its stored text and
    // drops what was typed for clip 1.
    state.editFromMenu(clips.at(0));
    QCOMPARE(state.editingItem(), clips.at(0));
    QCOMPARE(state.editText(), QStringLiteral("clip 0"));
    state.setEditText(QStringLiteral("new zero"));
    f.clock.advance(1000);
    state.saveEditedText();
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("new zero"));
    QCOMPARE(clips.at(1)->plainText(), QStringLiteral("clip 1"));

    // By "Deselect All" after an Edit made during a multi-selection.
    state.handleItemClick(clips.at(1), Qt::ControlModifier);
    state.handleItemClick(clips.at(2), Qt::ControlModifier);
    // An edit begun during a multi-selection stays hidden: the summary keeps showing.
    state.editFromMenu(clips.at(2));
    QCOMPARE(f.detail()->form(), DetailPane::Form::multi);
    state.setEditText(QStringLiteral("typed behind the summary"));
    // Deselect All empties the ids and selects the first listed clip, which reveals the hidden
    // editor for the clip being edited.
    child<QPushButton>(f.detail(), "deselectAll")->click();
    QCOMPARE(state.selectedItem(), state.filteredItems().first());
    QVERIFY(state.selectedItem() != clips.at(2));
    // The edit, hidden behind the summary, now shows; Save still writes into its clip.
    QVERIFY(f.detail()->editor());
    QCOMPARE(f.detail()->editor()->toPlainText(), QStringLiteral("typed behind the summary"));
    state.saveEditedText();
    // Saving writes only into the clip that was being edited; the selected clip keeps the text it
    // was saved with earlier.
    QCOMPARE(state.selectedItem()->plainText(), QStringLiteral("new zero"));
    QCOMPARE(clips.at(2)->plainText(), QStringLiteral("typed behind the summary"));

    // The column's Delete acts on the clip it shows, not on the one the keys went to.
    const auto listed = state.filteredItems();
    state.setSelectedItem(listed.at(0));
    child<DetailActionButton>(f.detail(), "detailEdit")->click();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(state.selectedItem(), listed.at(1));
    // Delete acts on the clip shown in the editor, listed.at(0), not on the one the selection
    // moved to.
    child<DetailActionButton>(f.detail(), "detailDelete")->click();
    // The alert opens after the click has been handled, so it is waited for.
    QTRY_VERIFY(f.view()->openAlert());
    f.view()->openAlert()->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
    QTRY_VERIFY(listed.at(0)->isSoftDeleted());
    QVERIFY(!listed.at(1)->isSoftDeleted());
    // Deleting the clip being edited ends the edit.
    QVERIFY(!state.isEditingInDetail());
}

void tst_DetailPane::favoriteAllWithinTheLimit()
{
    ClipCardFixture f;
    // 18 pinned plus 5 selected leaves room for only 2 more under the limit of 20.
    f.pinMany(18);
    const auto clips = f.addMany(5);
    f.show();
    // The single selection is cleared first so that the multi-selection holds only the clicked
    // clips.
    f.panelState().setSelectedItem(nullptr);
    for (const auto &clip : clips)
        f.panelState().handleItemClick(clip, Qt::ControlModifier);
    child<DetailActionButton>(f.detail(), "favoriteAll")->click();
    // Newest first: clips 4 and 3 come first in the list.
    QVERIFY(clips.at(4)->isPinned());
    QVERIFY(clips.at(3)->isPinned());
    for (int i : {0, 1, 2})
        QVERIFY(!clips.at(i)->isPinned());
    QCOMPARE(f.store->pinnedCount(), 20);
    // Favorite All then empties the selection, which brings back the placeholder.
    QVERIFY(f.panelState().selectedItemIDs().isEmpty());
    QCOMPARE(f.detail()->form(), DetailPane::Form::placeholder);
}

void tst_DetailPane::deleteAllAsksFirst()
{
    ClipCardFixture f;
    const auto clips = f.addMany(4);
    f.show();
    f.panelState().setSelectedItem(nullptr);
    f.panelState().handleItemClick(clips.at(0), Qt::ControlModifier);
    f.panelState().handleItemClick(clips.at(1), Qt::ControlModifier);
    child<DetailActionButton>(f.detail(), "deleteAll")->click();
    // The click only raises the confirmation flag; nothing is deleted until the alert is
    // confirmed.
    QVERIFY(f.panelState().showDeleteConfirmation());
    QTRY_VERIFY(f.view()->openAlert());
    QVERIFY(!clips.at(0)->isSoftDeleted());
    f.view()->openAlert()->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
    QTRY_VERIFY(clips.at(0)->isSoftDeleted());
    QVERIFY(clips.at(1)->isSoftDeleted());
    QVERIFY(!clips.at(2)->isSoftDeleted());
    // After the deletion the selection moves to the first listed clip still left, which is clip 3.
    QCOMPARE(f.panelState().selectedItem(), clips.at(3));
    QCOMPARE(f.detail()->form(), DetailPane::Form::single);

    // The single clip's Delete asks too, and Cancel keeps it.
    child<DetailActionButton>(f.detail(), "detailDelete")->click();
    QTRY_VERIFY(f.view()->openAlert());
    f.view()->openAlert()->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    QTRY_VERIFY(!f.panelState().showDeleteConfirmation());
    QVERIFY(!clips.at(3)->isSoftDeleted());
}

void tst_DetailPane::deselectAll()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    f.panelState().handleItemClick(clips.at(0), Qt::ControlModifier);
    f.panelState().handleItemClick(clips.at(1), Qt::ControlModifier);
    // Deselect All selects the first listed clip, the newest one, which is clip 2.
    child<QPushButton>(f.detail(), "deselectAll")->click();
    QVERIFY(f.panelState().selectedItemIDs().isEmpty());
    QCOMPARE(f.panelState().selectedItem(), clips.at(2));

    // With nothing listed: nothing selected, the placeholder.
    f.panelState().handleItemClick(clips.at(0), Qt::ControlModifier);
    // While nothing matches the search, Deselect All can select nothing, and the pane falls back
    // to its placeholder.
    f.panelState().setSearchText(QStringLiteral("matches nothing"));
    child<QPushButton>(f.detail(), "deselectAll")->click();
    QTRY_COMPARE(f.detail()->form(), DetailPane::Form::placeholder); // once the search has answered
    QVERIFY(!f.panelState().selectedItem());
}

void tst_DetailPane::copyAndNotes()
{
    ClipCardFixture f;
    auto image = f.add(QString(), ContentCategory::image);
    // An image with no plain text but with recognised text copies the recognised text.
    image->setPlainText(std::nullopt);
    image->setOcrText(QStringLiteral("recognised"));
    f.store->save();
    QList<ClipItemPtr> exported;
    // The notes export is replaced by a capture that reports success.
    f.panelState().notesExporter = [&](const ClipItemPtr &clip) {
        exported.append(clip);
        return true;
    };
    f.show();
    f.panelState().setSelectedItem(image);
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    QTRY_COMPARE(f.pasted(), QStringLiteral("recognised")); // once the picture's values are read
    QCOMPARE(f.retrievals(), 0);
    child<DetailActionButton>(f.detail(), "detailNotes")->click();
    QTRY_COMPARE(exported, QList<ClipItemPtr>{image});

    // A picture without any text goes on the clipboard as itself, and nothing is pasted.
    const QByteArray png = f.png(4, 3);
    auto picture = f.add(QString(), ContentCategory::image);
    picture->setPlainText(std::nullopt);
    // Picture bytes and no text at all: the clipboard gets the PNG bytes under image/png.
    picture->setContentData(png);
    f.store->save();
    f.panelState().setSelectedItem(picture);
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    using Content = QList<QPair<QString, QByteArray>>;
    QTRY_COMPARE(f.pasteboard.content(), (Content{{QStringLiteral("image/png"), png}}));
    // Waiting twice the paste delay gives any paste keystroke time to fire before the count is
    // checked.
    QTest::qWait(2 * PasteEngine::pasteDelayMs);
    QCOMPARE(f.keyboard.pasteCount, 0);

    // Nothing to copy: the clipboard keeps what it held, and the user is told.
    QStringList told;
    // Messages for the user are captured instead of being shown.
    f.panelState().hud = [&told](const QString &message, int) { told.append(message); };
    auto nameless = f.add(QString(), ContentCategory::file);
    nameless->setPlainText(std::nullopt);
    f.store->save();
    f.panelState().setSelectedItem(nameless);
    child<DetailActionButton>(f.detail(), "detailCopy")->click();
    QTRY_COMPARE(told, QStringList{QStringLiteral("No text to copy")});
    // The clipboard still holds the picture from the copy before.
    QCOMPARE(f.pasteboard.content(), (Content{{QStringLiteral("image/png"), png}}));

    QCOMPARE(f.detail()->form(), DetailPane::Form::single);
}

void tst_DetailPane::pictureFallbacks_data()
{
    QTest::addColumn<QString>("category");
    // "missing" gives a name whose file is never written; "outside" gives a name that reaches out
    // of the folder.
    QTest::addColumn<QString>("thumbnail"); // "ok", "missing", "broken", "outside" or empty
    QTest::addColumn<QString>("linkImage"); // the same
    QTest::addColumn<bool>("bytes");        // the clip holds picture bytes
    QTest::addColumn<QString>("shows");     // "file", "bytes" or "none"
    QTest::newRow("image: thumbnail") << "image"
                                      << "ok"
                                      << "" << true << "file";
    // A failed thumbnail falls back to the clip's own picture bytes, and the same holds for the
    // broken and outside rows below.
    QTest::newRow("image: thumbnail gone, bytes") << "image"
                                                  << "missing"
                                                  << "" << true << "bytes";
    QTest::newRow("image: thumbnail broken, bytes") << "image"
                                                    << "broken"
                                                    << "" << true << "bytes";
    QTest::newRow("image: thumbnail outside, bytes") << "image"
                                                     << "outside"
                                                     << "" << true << "bytes";
    QTest::newRow("image: nothing") << "image"
                                    << "missing"
                                    << "" << false << "none";
    QTest::newRow("link: picture") << "link"
                                   << ""
                                   << "ok" << false << "file";
    QTest::newRow("link: picture gone") << "link"
                                        << ""
                                        << "missing" << false << "none";
    QTest::newRow("link: picture outside") << "link"
                                           << ""
                                           << "outside" << false << "none";
    QTest::newRow("link: thumbnail wins") << "link"
                                          << "ok"
                                          << "missing" << false << "file";
    // For a link, a thumbnail that fails is not followed by a try of the link picture.
    QTest::newRow("link: thumbnail gone, no second try") << "link"
                                                         << "missing"
                                                         << "ok" << false << "none";
    // A link's thumbnail without a link picture shows nothing, just as picturePath returns nothing
    // for it.
    QTest::newRow("link: thumbnail without picture") << "link"
                                                     << "ok"
                                                     << "" << false << "none";
    QTest::newRow("text") << "text"
                          << "ok"
                          << "ok" << true << "none";
    // Only image and link clips show pictures; text and color clips show none even with files and
    // bytes.
    QTest::newRow("color") << "color"
                           << "ok"
                           << "" << true << "none";
}

void tst_DetailPane::pictureFallbacks()
{
    QFETCH(QString, category);
    QFETCH(QString, thumbnail);
    QFETCH(QString, linkImage);
    QFETCH(bool, bytes);
    QFETCH(QString, shows);
    ClipCardFixture f;
    const QString media = f.store->mediaDirectoryPath();
    const QString links = ClipCardPictures::linkImageFolder(*f.store);
    // Turns a row's kind into the stored name. Empty gives no name. "ok" writes a real 64x32 PNG
    // and "broken" writes bytes that are no picture. "missing" writes nothing but still returns
    // the name. "outside" writes a real picture one folder up and returns "../outside.png", which
    // the name rule refuses.
    auto name = [&](const QString &kind, const QString &folder, const QString &file) -> std::optional<QString> {
        if (kind.isEmpty())
            return std::nullopt;
        if (kind == QLatin1String("ok"))
            writeFile(folder + QLatin1Char('/') + file, CoreFixture::png(64, 32, Qt::blue));
        if (kind == QLatin1String("broken"))
            writeFile(folder + QLatin1Char('/') + file, QByteArray("not a picture"));
        if (kind == QLatin1String("outside")) {
            // A real picture, but outside the folder.
            writeFile(QDir::cleanPath(folder + QStringLiteral("/../outside.png")), CoreFixture::png(64, 32));
            return QStringLiteral("../outside.png");
        }
        return file;
    };
    // The clip is created as text and its category is then overwritten from the row.
    auto clip = f.add(QStringLiteral("https://example.org"), ContentCategory::text);
    clip->setContentType(category);
    clip->setThumbnailPath(name(thumbnail, media, QStringLiteral("thumb.png")));
    clip->setLinkImagePath(name(linkImage, links, QStringLiteral("link.png")));
    if (bytes)
        clip->setContentData(CoreFixture::png(20, 20, Qt::green));
    f.store->save();
    // A pool and a cache apart from the pane's, so asking here does not warm the pane's cache.
    const std::unique_ptr<QThreadPool> workers = ClipCardPictures::makeWorkers();
    ClipCardPictures pictures(*workers);
    using Source = DetailPreview::PictureSource;
    // pictureSource answers loading until the decodes it needs have finished; 1.0 is the pixel
    // ratio it is asked with.
    QTRY_VERIFY(DetailPreview::pictureSource(*clip, *f.store, pictures, 1.0) != Source::loading);
    const Source source = DetailPreview::pictureSource(*clip, *f.store, pictures, 1.0);
    const QString got = source == Source::file    ? QStringLiteral("file")
                        : source == Source::bytes ? QStringLiteral("bytes")
                                                  : QStringLiteral("none");
    QCOMPARE(got, shows);

    // The pane shows the same, and never crashes on the way.
    f.show();
    f.panelState().setSelectedItem(clip);
    if (shows == QLatin1String("none")) {
        // Asked as the pane asks, the pane's own pictures have their answer; its redraw for it runs next.
        auto *panePictures = f.view()->findChild<ClipCardPictures *>();
        QVERIFY(panePictures);
        QTRY_COMPARE(DetailPreview::pictureSource(*clip, *f.store, *panePictures, f.detail()->devicePixelRatioF()),
                     Source::none);
        // Lets the pane's redraw for that answer run before the widget is checked.
        QApplication::processEvents();
        QVERIFY(!child(f.detail(), "previewPicture"));
    } else {
        QTRY_VERIFY(child(f.detail(), "previewPicture"));
        // The widget records where its picture came from, in the same words the table uses.
        QCOMPARE(child(f.detail(), "previewPicture")->property("pictureSource").toString(), shows);
    }
}

void tst_DetailPane::previewTexts()
{
    ClipCardFixture f;
    auto plainCode = f.add(QStringLiteral("x = 1"), ContentCategory::code);
    // A language of exactly "Plain" gives no badge and is added to the title instead; "plain" in
    // lower case below still gets a badge, so the match is case-sensitive.
    plainCode->setMetadataData(QByteArray(R"({"language":"Plain"})"));
    auto lowerCode = f.add(QStringLiteral("x = 1"), ContentCategory::code);
    lowerCode->setMetadataData(QByteArray(R"({"language":"plain"})"));
    auto color = f.add(QStringLiteral("red"), ContentCategory::color);
    color->setMetadataData(QByteArray(R"({"hex":"#FF0000"})"));
    auto file = f.add(QString(), ContentCategory::file);
    auto link = f.add(QStringLiteral("https://example.org/x"), ContentCategory::link);
    link->setLinkTitle(QString());
    link->setLinkDomain(QString());
    auto image = f.add(QString(), ContentCategory::image);
    image->setOcrText(QStringLiteral("INVOICE 42"));
    f.store->save();
    f.show();

    f.panelState().setSelectedItem(plainCode);
    QVERIFY(!child(f.detail(), "languageBadge"));
    QCOMPARE(child<QLabel>(f.detail(), "detailTitle")->text(), QStringLiteral("Code \u2014 Plain"));
    f.panelState().setSelectedItem(lowerCode);
    QCOMPARE(child<QLabel>(f.detail(), "languageBadge")->text(), QStringLiteral("plain"));

    f.panelState().setSelectedItem(color);
    QCOMPARE(child<QLabel>(f.detail(), "colorValueHEX")->text(), QStringLiteral("#FF0000"));
    // Only a hex value is stored, so the RGB label stays empty.
    QVERIFY(child<QLabel>(f.detail(), "colorValueRGB")->text().isEmpty());

    f.panelState().setSelectedItem(file);
    // A file clip with no name shows "File".
    QCOMPARE(child<QLabel>(f.detail(), "fileName")->text(), QStringLiteral("File"));

    f.panelState().setSelectedItem(link);
    // An empty title drops the title label, while the domain label stays in place with no text.
    QVERIFY(!child(f.detail(), "linkTitle"));
    QVERIFY(child<QLabel>(f.detail(), "linkDomain")->text().isEmpty());
    QCOMPARE(child<QTextEdit>(f.detail(), "linkAddress")->toPlainText(), QStringLiteral("https://example.org/x"));

    f.panelState().setSelectedItem(image);
    QVERIFY(child(f.detail(), "recognizedText"));
    image->setOcrText(QString());
    f.panelState().setSelectedItem(nullptr);
    // Selecting nothing and then the image again makes the pane read the changed recognised text,
    // which is now empty, so the section is gone.
    f.panelState().setSelectedItem(image);
    QVERIFY(!child(f.detail(), "recognizedText"));
}

QTEST_MAIN(tst_DetailPane)
#include "tst_DetailPane.moc"
