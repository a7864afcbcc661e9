/*
 * Qt Test cases for the panel's card grid and detail pane, each building its own ClipCardFixture,
 * showing the real panel and driving it with mouse and key events, with card context menus from
 * buildCardMenu, or with direct calls on FloatingPanelState. The checks cover the two-column
 * geometry, click, double-click and keyboard selection, menu contents per content type and the
 * favourites limit, the inline editor's lifetime across reloads and hiding, cards kept between
 * showings and searches, scrolling to the selection, the notes hook and accessibility labels. The
 * last case stocks a store with one clip of each kind plus pictures on disk, and saves panel
 * images to screenshotFolder once the pictures have come and animations have stopped.
 */
#include "../Screenshots.h"
#include "ClipCardFixture.h"

#include "panel/ClipCardPictures.h"
#include "panel/ClipListModel.h"
#include "panel/PanelStyle.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTextEdit>

class tst_ClipCardGrid : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Test mode sends QStandardPaths to test locations, so nothing here reads or writes the user's
    // own data folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void gridIsTheStartingLayoutAndSwitches();
    void columnsSplitByPosition();
    void singleClickSelectsDoubleClickPastesOnce();
    void commandClickTogglesLikeTheList();
    void gridKeysMoveByTwo_data();
    void gridKeysMoveByTwo();
    void cardMenuItems_data();
    void cardMenuItems();
    void favouriteItemDisabledAtTwentyFavourites();
    void cardDeleteTakesItsClipOutOfTheDetailPane();
    void inlineEditorSurvivesRefreshAndSavesIntoItsClip();
    void inlineEditorClosesWhenItsClipLeaves();
    void inlineEditorOutlivesThePanelsViews();
    void hoverFollowsTheClip();
    void cardsKeptWhileHiddenShowTheirAgeOfNow();
    void cardsKeptAcrossSearchesFollowTheirClip();
    void selectionIsScrolledIntoView();
    void notesGoThroughThePanelHook();
    void accessibilityLabel_data();
    void accessibilityLabel();
    void screenshots();
};

namespace
{

// Returns the first action whose text matches exactly, or nullptr. Several tests call trigger on
// the result directly, so a renamed menu entry shows up there as a crash.
QAction *findAction(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

// Separators read as "-", which lets the expected lists in cardMenuItems_data show where the
// separator sits.
QStringList actionTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions())
        texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

} // namespace

void tst_ClipCardGrid::gridIsTheStartingLayoutAndSwitches()
{
    ClipCardFixture f;
    f.addMany(3);
    f.show();
    // The grid is the layout the panel opens in, with no toggle beforehand.
    QCOMPARE(f.panelState().viewMode(), ViewMode::grid);
    // QTRY waits because visibility can change only once the event loop has run after showing.
    QTRY_VERIFY(f.grid()->isVisible());
    QVERIFY(!f.view()->clipColumn()->listView()->isVisible());
    const auto selected = f.panelState().selectedItem();
    f.panelState().toggleViewMode();
    QTRY_VERIFY(f.view()->clipColumn()->listView()->isVisible());
    QVERIFY(!f.grid()->isVisible());
    // Switching layouts keeps the same selected clip.
    QCOMPARE(f.panelState().selectedItem(), selected);
    f.panelState().toggleViewMode();
    QTRY_VERIFY(f.grid()->isVisible());
}

void tst_ClipCardGrid::columnsSplitByPosition()
{
    ClipCardFixture f;
    f.add(QStringLiteral("only"));
    f.show();
    QVERIFY(f.grid()->cardRect(0).isValid());
    // A single card stays in the left half rather than stretching across both columns, and row 1
    // has an invalid rect because there is no such card.
    QVERIFY(f.grid()->cardRect(0).right() < f.grid()->viewport()->width() / 2);
    QVERIFY(!f.grid()->cardRect(1).isValid());

    f.addMany(4);
    f.store->refreshItemCount();
    // With one clip already shown, four more make five rows, and QTRY waits for the model to
    // reload.
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 5);
    QTRY_VERIFY(f.grid()->cardRect(4).isValid());
    const int left = f.grid()->cardRect(0).left();
    const int right = f.grid()->cardRect(1).left();
    QVERIFY(right > left);
    QCOMPARE(f.grid()->cardRect(0).width(), f.grid()->cardRect(1).width());
    // Rows alternate between columns: 0, 2 and 4 on the left, 1 and 3 on the right.
    for (int row : {2, 4})
        QCOMPARE(f.grid()->cardRect(row).left(), left);
    QCOMPARE(f.grid()->cardRect(3).left(), right);
    // Each column stacks its own cards, 8 apart.
    QCOMPARE(f.grid()->cardRect(2).top(), f.grid()->cardRect(0).bottom() + 1 + ClipCardGrid::spacing);
    QCOMPARE(f.grid()->cardRect(3).top(), f.grid()->cardRect(1).bottom() + 1 + ClipCardGrid::spacing);
    // The first card starts one margin down from the top of the viewport.
    QCOMPARE(f.grid()->cardRect(0).top(), ClipCardGrid::margin);
}

void tst_ClipCardGrid::singleClickSelectsDoubleClickPastesOnce()
{
    ClipCardFixture f;
    const auto clips = f.addMany(4);
    f.show();
    QWidget *viewport = f.grid()->viewport();
    // The spy counts selection changes so the check after the paste can tell whether one arrived
    // late.
    QSignalSpy selections(&f.panelState(), &FloatingPanelState::selectionChanged);

    QTest::mouseClick(viewport, Qt::LeftButton, {}, f.cardCentre(clips.at(1)));
    QCOMPARE(f.panelState().selectedItem(), clips.at(1));
    // A single click only selects: nothing is retrieved and the panel stays open.
    QCOMPARE(f.retrievals(), 0);
    QVERIFY(f.controller->isPanelVisible());

    // The double-click is on a different card from the single click, so the paste has to come from
    // the card under the double-click.
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, f.cardCentre(clips.at(2)));
    QCOMPARE(f.retrievals(), 1);
    QCOMPARE(f.pasted(), QStringLiteral("clip 2"));
    QTRY_VERIFY(!f.controller->isPanelVisible());
    // Nothing was left waiting to select once the panel is gone.
    const int afterPaste = int(selections.size());
    const auto selectedAfterPaste = f.panelState().selectedItem();
    // Waits 300 ms so that any selection still pending from the double-click's first click would
    // have fired. Neither the count nor the selected clip may change.
    QTest::qWait(300);
    QCOMPARE(int(selections.size()), afterPaste);
    QCOMPARE(f.panelState().selectedItem(), selectedAfterPaste);
    QCOMPARE(f.retrievals(), 1);
    // The paste stamps lastUsedAt with the fixture clock, which has not moved since addMany made
    // the last clip.
    QVERIFY(clips.at(2)->lastUsedAt() == f.clock.now());
}

void tst_ClipCardGrid::commandClickTogglesLikeTheList()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    f.panelState().setSelectedItem(clips.at(2));
    // The Control modifier stands for Command here. The click adds clip 0 to the existing
    // selection of clip 2 instead of replacing it.
    QTest::mouseClick(f.grid()->viewport(), Qt::LeftButton, Qt::ControlModifier, f.cardCentre(clips.at(0)));
    QCOMPARE(f.panelState().selectedItemIDs(), (QSet<QUuid>{clips.at(2)->id(), clips.at(0)->id()}));
    // With two clips picked, there is no single selected item.
    QVERIFY(!f.panelState().selectedItem());
    QVERIFY(f.panelState().isClipSelected(*clips.at(0)));
    QVERIFY(f.panelState().isClipSelected(*clips.at(2)));
}

// Cards are laid out as in columnsSplitByPosition, with even rows on the left and odd rows on the
// right. With 5 cards the left column is 0, 2, 4 and the right is 1, 3: down from 4 wraps to 1, up
// from 1 wraps back to 4, and down from 3 or up from 0 stays. With 4 cards the left column ends at
// 2, so up from 1 goes to 2 and down from 2 goes to 1.
void tst_ClipCardGrid::gridKeysMoveByTwo_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("from");
    // Keys are kept as int so QTest can carry them in a column, and they are cast back to Qt::Key
    // when sent.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("to");
    QTest::newRow("5: down the left column") << 5 << 2 << int(Qt::Key_Down) << 4;
    QTest::newRow("5: down off the left column to the right top") << 5 << 4 << int(Qt::Key_Down) << 1;
    QTest::newRow("5: down at the right bottom stays") << 5 << 3 << int(Qt::Key_Down) << 3;
    QTest::newRow("5: up off the right top to the left bottom") << 5 << 1 << int(Qt::Key_Up) << 4;
    QTest::newRow("5: up at the left top stays") << 5 << 0 << int(Qt::Key_Up) << 0;
    QTest::newRow("4: up off the right top") << 4 << 1 << int(Qt::Key_Up) << 2;
    QTest::newRow("4: down off the left bottom") << 4 << 2 << int(Qt::Key_Down) << 1;
    QTest::newRow("4: down at the right bottom stays") << 4 << 3 << int(Qt::Key_Down) << 3;
    QTest::newRow("1: down stays") << 1 << 0 << int(Qt::Key_Down) << 0;
}

void tst_ClipCardGrid::gridKeysMoveByTwo()
{
    QFETCH(int, count);
    QFETCH(int, from);
    QFETCH(int, key);
    QFETCH(int, to);
    ClipCardFixture f;
    f.addMany(count);
    f.show();
    // The list is taken before the click, so the indices in the data rows name the same clips as
    // the grid rows.
    const auto items = f.panelState().filteredItems();
    // A click on the card puts the keyboard on the grid, as the user would.
    QTest::mouseClick(f.grid()->viewport(), Qt::LeftButton, {}, f.grid()->cardRect(from).center());
    QCOMPARE(f.panelState().selectedItem(), items.at(from));
    // The key goes to whichever widget has focus, so the click must have given focus to the grid
    // itself.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.grid()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(f.panelState().selectedItem(), items.at(to));
}

void tst_ClipCardGrid::cardMenuItems_data()
{
    // Every type ends with a separator and Delete. Links lose Quick Look; image, file, color and
    // design lose both Edit and Quick Look. The unknown "sticker" type gets the same entries as
    // text.
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QStringList>("items");
    const QString fav = QStringLiteral("Add to Favorites");
    const QString copy = QStringLiteral("Copy as Plain Text");
    const QString edit = QStringLiteral("Edit");
    const QString look = QStringLiteral("Quick Look");
    const QString notes = QStringLiteral("Add to Notes");
    const QString del = QStringLiteral("Delete");
    const QString sep = QStringLiteral("-");
    QTest::newRow("text") << "text" << QStringList{fav, copy, edit, look, notes, sep, del};
    QTest::newRow("code") << "code" << QStringList{fav, copy, edit, look, notes, sep, del};
    QTest::newRow("link") << "link" << QStringList{fav, copy, edit, notes, sep, del};
    QTest::newRow("image") << "image" << QStringList{fav, copy, notes, sep, del};
    QTest::newRow("file") << "file" << QStringList{fav, copy, notes, sep, del};
    QTest::newRow("color") << "color" << QStringList{fav, copy, notes, sep, del};
    QTest::newRow("design") << "design" << QStringList{fav, copy, notes, sep, del};
    QTest::newRow("unknown type") << "sticker" << QStringList{fav, copy, edit, look, notes, sep, del};
}

void tst_ClipCardGrid::cardMenuItems()
{
    QFETCH(QString, contentType);
    QFETCH(QStringList, items);
    ClipCardFixture f;
    auto clip = f.add(QStringLiteral("sample"));
    // The content type is set as a raw string after the clip is made, so types outside
    // ContentCategory can be tried. The clip is saved again before the panel loads it.
    clip->setContentType(contentType);
    f.store->save();
    f.show();
    // The menu is built directly for row 0, the only clip, and is owned here by the unique_ptr
    // rather than shown.
    std::unique_ptr<QMenu> menu(f.grid()->buildCardMenu(0, nullptr));
    QVERIFY(menu);
    QCOMPARE(actionTexts(menu.get()), items);
}

void tst_ClipCardGrid::favouriteItemDisabledAtTwentyFavourites()
{
    ClipCardFixture f;
    // 19 pinned clips plus the one added through the menu below make 20.
    f.pinMany(19);
    auto plain = f.add(QStringLiteral("not a favourite"));
    auto other = f.add(QStringLiteral("another"));
    f.show();
    std::unique_ptr<QMenu> menu(f.grid()->buildCardMenu(f.rowOf(plain), nullptr));
    QAction *add = findAction(menu.get(), QStringLiteral("Add to Favorites"));
    QVERIFY(add && add->isEnabled());
    add->trigger();
    QVERIFY(plain->isPinned());
    QCOMPARE(f.store->pinnedCount(), 20);

    // At 20: adding is disabled, removing is not.
    menu.reset(f.grid()->buildCardMenu(f.rowOf(other), nullptr));
    add = findAction(menu.get(), QStringLiteral("Add to Favorites"));
    QVERIFY(add && !add->isEnabled());
    menu.reset(f.grid()->buildCardMenu(f.rowOf(plain), nullptr));
    QAction *remove = findAction(menu.get(), QStringLiteral("Remove from Favorites"));
    QVERIFY(remove && remove->isEnabled());
    remove->trigger();
    QVERIFY(!plain->isPinned());
    // Unpinning brings the count back to 19, and adding is enabled again.
    menu.reset(f.grid()->buildCardMenu(f.rowOf(other), nullptr));
    QVERIFY(findAction(menu.get(), QStringLiteral("Add to Favorites"))->isEnabled());
}

void tst_ClipCardGrid::cardDeleteTakesItsClipOutOfTheDetailPane()
{
    ClipCardFixture f;
    const auto clips = f.addMany(4);
    f.show();
    // Builds the menu for the clip's current row each time, since rows shift as clips are deleted.
    const auto deleteFromCard = [&f](const ClipItemPtr &clip) {
        std::unique_ptr<QMenu> menu(f.grid()->buildCardMenu(f.rowOf(clip), nullptr));
        findAction(menu.get(), QStringLiteral("Delete"))->trigger();
    };
    const auto shownText = [&f] {
        // Reads the detail pane's preview text, or an empty string while no such child exists.
        const auto *text = f.detail()->findChild<QTextEdit *>(QStringLiteral("previewText"));
        return text ? text->toPlainText() : QString();
    };
    // Another clip's card leaves the selection alone.
    f.panelState().setSelectedItem(clips.at(1));
    deleteFromCard(clips.at(0));
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 3);
    QCOMPARE(f.panelState().selectedItem(), clips.at(1));

    // The selected clip's card: the pane shows the first listed clip, not the one gone with its
    // buttons, now and at the next opening.
    deleteFromCard(clips.at(1));
    QVERIFY(clips.at(1)->isSoftDeleted());
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 2);
    QTRY_COMPARE(f.panelState().selectedItem(), clips.at(3));
    QTRY_COMPARE(shownText(), QStringLiteral("clip 3"));
    // Waits until the pane draws again before grabbing, or the saved image could show a blank
    // pane.
    QTRY_VERIFY(f.detail()->updatesEnabled()); // drawn once the showing lets its parts go
    f.detail()->grab().save(screenshotFolder() + QStringLiteral("/detail-after-card-delete.png"));
    f.controller->hidePanelNow();
    // qWait(0) lets the hide finish in the event loop before the panel is shown again.
    QTest::qWait(0);
    f.show();
    QCOMPARE(f.panelState().selectedItem(), clips.at(3));
    // On reopening, the pane is back in the single-clip form for the clip that took over.
    QCOMPARE(f.detail()->form(), DetailPane::Form::single);
    QTRY_COMPARE(shownText(), QStringLiteral("clip 3"));
    // The clips stay in the store, hidden.
    QCOMPARE(f.store->fetchHistory(10).size(), 2);
}

void tst_ClipCardGrid::inlineEditorSurvivesRefreshAndSavesIntoItsClip()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    auto link = f.add(QStringLiteral("https://example.org/a"), ContentCategory::link);
    link->setLinkTitle(QStringLiteral("Example"));
    link->setLinkDomain(QStringLiteral("example.org"));
    // These link fields are set so the save below can show that editing the text clears them.
    link->setLinkImagePath(QStringLiteral("preview.png"));
    f.store->save();
    f.show();
    std::unique_ptr<QMenu> menu(f.grid()->buildCardMenu(f.rowOf(link), nullptr));
    findAction(menu.get(), QStringLiteral("Edit"))->trigger();
    QPlainTextEdit *editor = f.grid()->editor();
    QVERIFY(editor);
    QCOMPARE(editor->toPlainText(), QStringLiteral("https://example.org/a"));
    QCOMPARE(f.grid()->editingID(), link->id());
    editor->setPlainText(QStringLiteral("edited"));

    // The list reloads (a new copy arrives) and the selection moves: the edit stays with its clip.
    f.add(QStringLiteral("newer copy"));
    f.store->refreshItemCount();
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 5);
    f.panelState().moveSelection(+1);
    f.panelState().setSelectedItem(clips.at(0));
    QCOMPARE(f.grid()->editor(), editor);
    QCOMPARE(editor->toPlainText(), QStringLiteral("edited"));
    QCOMPARE(f.grid()->editingID(), link->id());
    const QRect editorArea(editor->mapTo(f.grid()->viewport(), QPoint(0, 0)), editor->size());
    QVERIFY(f.grid()->cardRect(f.rowOf(link)).contains(editorArea));

    // Moving the clock 5 s apart from the clip's creation lets the lastUsedAt check show that
    // saving stamped a fresh time.
    f.clock.advance(5000);
    f.grid()->findChild<QPushButton *>(QStringLiteral("cardEditorSave"))->click();
    QVERIFY(!f.grid()->editor());
    QCOMPARE(link->plainText(), QStringLiteral("edited"));
    // After the save, the link's title and image path are expected to be gone, since they came
    // from the old URL.
    QCOMPARE(link->linkTitle(), std::nullopt);
    QCOMPARE(link->linkImagePath(), std::nullopt);
    QCOMPARE(link->lastUsedAt(), f.clock.now());
    // Only the edited clip changes; the selected clip 0 keeps its text.
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("clip 0"));

    // Cancel leaves the clip as it was.
    menu.reset(f.grid()->buildCardMenu(f.rowOf(clips.at(0)), nullptr));
    findAction(menu.get(), QStringLiteral("Edit"))->trigger();
    f.grid()->editor()->setPlainText(QStringLiteral("dropped"));
    f.grid()->findChild<QPushButton *>(QStringLiteral("cardEditorCancel"))->click();
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("clip 0"));
}

void tst_ClipCardGrid::inlineEditorClosesWhenItsClipLeaves()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    // startEditing opens the editor directly, without going through the menu.
    f.grid()->startEditing(clips.at(1));
    QVERIFY(f.grid()->editor());
    // Deleting the clip under the editor closes it and clears its id, so no editor is left
    // pointing at a clip that is not listed.
    f.panelState().softDeleteFromCard(clips.at(1));
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 2);
    QVERIFY(!f.grid()->editor());
    QVERIFY(f.grid()->editingID().isNull());
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("clip 0"));
}

void tst_ClipCardGrid::inlineEditorOutlivesThePanelsViews()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    f.grid()->startEditing(clips.at(1));
    // keyClicks types at the cursor, and the expected text shows it lands after the existing "clip
    // 1". The text is mirrored into the panel state, which is what lets it outlive the views.
    QTest::keyClicks(f.grid()->editor(), QStringLiteral(" typed"));
    QCOMPARE(f.panelState().cardEditText(), QStringLiteral("clip 1 typed"));
    // Escape hides the panel; the next showing finds the editor as it was.
    f.controller->hidePanelNow();
    QTest::qWait(0);
    f.show();
    // After hiding and showing, the editor comes back with the typed text and the same clip.
    QVERIFY(f.grid()->editor());
    QCOMPARE(f.grid()->editor()->toPlainText(), QStringLiteral("clip 1 typed"));
    QCOMPARE(f.grid()->editingID(), clips.at(1)->id());
    // The selection is moved to clip 2 before saving, so the checks show the save goes to the
    // edited clip and not to the selected one.
    f.panelState().setSelectedItem(clips.at(2));
    f.grid()->findChild<QPushButton *>(QStringLiteral("cardEditorSave"))->click();
    QCOMPARE(clips.at(1)->plainText(), QStringLiteral("clip 1 typed"));
    QCOMPARE(clips.at(2)->plainText(), QStringLiteral("clip 2"));
    QVERIFY(!f.panelState().cardEditingItem());
}

void tst_ClipCardGrid::cardsKeptWhileHiddenShowTheirAgeOfNow()
{
    ClipCardFixture f;
    f.addMany(3);
    f.show();
    // A first grab to compare against after hiding and showing again.
    const QImage then = f.grid()->viewport()->grab().toImage();
    f.controller->hidePanelNow();
    f.show();
    QCOMPARE(f.grid()->viewport()->grab().toImage(), then); // nothing moved on: the same cards
    f.controller->hidePanelNow();
    // 3 * 3600 * 1000 ms is three hours. Cards kept while hidden must redraw their age against the
    // new time, so the image differs.
    f.clock.advance(3 * 3600 * 1000);
    f.show();
    QVERIFY(f.grid()->viewport()->grab().toImage() != then); // "3h ago", not "1m ago"
}

void tst_ClipCardGrid::cardsKeptAcrossSearchesFollowTheirClip()
{
    ClipCardFixture f;
    auto note = f.add(QStringLiteral("note one"));
    f.add(QStringLiteral("other"));
    f.add(QStringLiteral("note two"));
    f.show();
    FloatingPanelState &state = f.panelState();
    // Measures the note's card at whatever row it currently has.
    auto height = [&] { return f.grid()->cardRect(f.rowOf(note)).height(); };
    state.setSearchText(QStringLiteral("note"));
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 2);
    const int before = height();
    const QImage shown = f.grid()->viewport()->grab().toImage();

    // Edited while listed: measured and drawn anew.
    state.updateClipText(note, QStringLiteral("note one\nline 2\nline 3\nline 4"));
    QTRY_VERIFY(!f.store->isWriterBusy());
    QTRY_VERIFY(height() > before);
    const int grown = height();
    QVERIFY(f.grid()->viewport()->grab().toImage() != shown);

    // A key taken back and typed again lists it at its new height.
    state.setSearchText(QStringLiteral("not"));
    QTRY_VERIFY(!state.isSearchInFlight());
    state.setSearchText(QStringLiteral("note"));
    QTRY_VERIFY(!state.isSearchInFlight());
    QCOMPARE(f.view()->clipColumn()->model()->rowCount(), 2);
    QCOMPARE(height(), grown);

    // The desktop turns dark with nothing else changed: the kept cards are not shown.
    state.setSelectedItem(nullptr);
    const QImage light = f.grid()->viewport()->grab().toImage();
    // The guard puts the light style back even when a check below fails and leaves the test early.
    const auto backToLight = qScopeGuard([] { PanelStyle::setDark(false); });
    PanelStyle::setDark(true);
    QVERIFY(f.grid()->viewport()->grab().toImage() != light);
}

void tst_ClipCardGrid::hoverFollowsTheClip()
{
    ClipCardFixture f;
    const auto clips = f.addMany(3);
    f.show();
    QTest::mouseMove(f.grid()->viewport(), f.cardCentre(clips.at(0)));
    // Hover is tracked by clip id. A newer clip moves every row down by one, and the hovered id
    // stays on clip 0.
    QTRY_COMPARE(f.grid()->hoveredID(), clips.at(0)->id());
    f.add(QStringLiteral("newer"));
    f.store->refreshItemCount();
    QTRY_COMPARE(f.view()->clipColumn()->model()->rowCount(), 4);
    QCOMPARE(f.grid()->hoveredID(), clips.at(0)->id());
    f.controller->hidePanelNow();
    // After hiding, clearHover leaves no hovered id.
    f.view()->clearHover();
    QVERIFY(f.grid()->hoveredID().isNull());
}

namespace
{

// Paints a diagonal gradient with a white ring a third of the way across and returns it encoded as
// PNG bytes. The painter ends before saving, so the image is complete when encoded.
QByteArray picture(int width, int height, QColor from, QColor to)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    p.fillRect(image.rect(), gradient);
    p.setPen(QPen(Qt::white, 6));
    p.drawEllipse(QPoint(width / 3, height / 2), height / 4, height / 4);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void saveFile(const QString &path, const QByteArray &bytes)
{
    // Creates any missing parent folders first, so pictures can go into store folders that may not
    // exist yet.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

void tst_ClipCardGrid::selectionIsScrolledIntoView()
{
    ClipCardFixture f;
    // 40 clips are enough to need scrolling, so selecting row 30 has to move the scroll bar off 0.
    f.addMany(40);
    f.show();
    QScrollBar *bar = f.grid()->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    const auto items = f.panelState().filteredItems();
    f.panelState().setSelectedItem(items.at(30));
    const QRect card = f.grid()->cardRect(30);
    QVERIFY(bar->value() > 0);
    // The selected card is centred, to within one pixel of the middle of the viewport.
    QVERIFY(qAbs(card.center().y() - f.grid()->viewport()->height() / 2) <= 1);
    // Clearing the selection or a Command-click leaves the scroll where it is.
    const int value = bar->value();
    f.panelState().setSelectedItem(nullptr);
    // Neither clearing the selection nor a Control-click moves the scroll position.
    f.panelState().handleItemClick(items.at(0), Qt::ControlModifier);
    QCOMPARE(bar->value(), value);
}

void tst_ClipCardGrid::notesGoThroughThePanelHook()
{
    ClipCardFixture f;
    const auto clips = f.addMany(2);
    QList<ClipItemPtr> exported;
    // The panel's notes hook is replaced by one that records which clip it was given.
    f.panelState().notesExporter = [&](const ClipItemPtr &clip) {
        exported.append(clip);
        return false; // a failure looks the same: nothing is shown
    };
    f.show();
    std::unique_ptr<QMenu> menu(f.grid()->buildCardMenu(f.rowOf(clips.at(0)), nullptr));
    findAction(menu.get(), QStringLiteral("Add to Notes"))->trigger();
    // The menu entry hands exactly the card's clip to the hook, once, and the panel stays open.
    QCOMPARE(exported, QList<ClipItemPtr>{clips.at(0)});
    QVERIFY(f.controller->isPanelVisible());
}

// Expected label rules: text is cut to 100 characters, a missing app reads Unknown, code has no
// text part, a link without a domain shows its URL, file counts and names come from the metadata
// JSON (with "unknown" when there is no name), and design shows only its app.
void tst_ClipCardGrid::accessibilityLabel_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("metadata");
    QTest::addColumn<QString>("label");
    const QString long250 = QString(250, QLatin1Char('a'));
    QTest::newRow("text, cut at 100") << "text" << long250 << "Editor"
                                      << ""
                                      << "Text from Editor: " + QString(100, QLatin1Char('a'));
    QTest::newRow("text without app or text") << "text" << QString() << QString() << ""
                                              << "Text from Unknown: ";
    QTest::newRow("unknown type reads as text") << "sticker"
                                                << "hi"
                                                << "Chat"
                                                << ""
                                                << "Text from Chat: hi";
    QTest::newRow("code") << "code"
                          << "x"
                          << "IDE"
                          << ""
                          << "Code from IDE";
    QTest::newRow("link without domain") << "link"
                                         << "https://a.b"
                                         << "Web"
                                         << ""
                                         << "Link from Web: https://a.b";
    QTest::newRow("image") << "image" << QString() << QString() << ""
                           << "Image from Unknown";
    QTest::newRow("files") << "file"
                           << ""
                           << "Files"
                           << R"({"fileCount":"3"})"
                           << "3 files from Files";
    QTest::newRow("one file") << "file"
                              << ""
                              << "Files"
                              << R"({"fileName":"a.pdf"})"
                              << "File: a.pdf";
    QTest::newRow("file without name") << "file"
                                       << ""
                                       << "Files"
                                       << ""
                                       << "File: unknown";
    QTest::newRow("design") << "design"
                            << ""
                            << "Draw"
                            << ""
                            << "Design from Draw";
}

void tst_ClipCardGrid::accessibilityLabel()
{
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(QString, app);
    QFETCH(QString, metadata);
    QFETCH(QString, label);
    ClipItem item;
    item.setContentType(type);
    // Only rows given QString() leave the text unset. Rows given "" pass an empty, non-null
    // string, so an empty text is still set.
    if (!text.isNull())
        item.setPlainText(text);
    if (!app.isEmpty())
        item.setSourceAppName(app);
    if (!metadata.isEmpty())
        item.setMetadataData(metadata.toUtf8());
    QCOMPARE(ClipCardDelegate::accessibilityLabel(item), label);
    // A character made of two code units is never split.
    ClipItem emoji;
    // 99 plain characters put the emoji's two UTF-16 units at positions 99 and 100, right across
    // the 100-character cut. The label must end with the whole emoji instead of half of it.
    emoji.setPlainText(QString(99, QLatin1Char('b')) + QStringLiteral("\U0001F600tail"));
    QVERIFY(ClipCardDelegate::accessibilityLabel(emoji).endsWith(QStringLiteral("\U0001F600")));
}

// Pictures of the grid and of the detail previews, to look at.
void tst_ClipCardGrid::screenshots()
{
    const QString dir = screenshotFolder();
    ClipCardFixture f;
    // Pictures are written into the store's media folder and its link-image folder, where the
    // thumbnail and link image paths below are looked up by file name.
    const QString media = f.store->mediaDirectoryPath();
    const QString links = ClipCardPictures::linkImageFolder(*f.store);
    saveFile(media + QStringLiteral("/photo.png"),
             picture(1200, 800, QColor(0x2E, 0x86, 0xDE), QColor(0xF3, 0x9C, 0x12)));
    saveFile(links + QStringLiteral("/article.png"),
             picture(1200, 630, QColor(0x8E, 0x44, 0xAD), QColor(0x1A, 0xBC, 0x9C)));

    auto text =
        f.add(QStringLiteral("Meeting notes: ship the panel on Friday. Bring the review list and the new icons; "
                             "ask about the release date and the translations."),
              ContentCategory::text, true, QStringLiteral("org.gnome.TextEditor"), QStringLiteral("Text Editor"));
    auto code = f.add(QStringLiteral("for (int i = 0; i < n; ++i) {\n    sum += values[i];\n}\nreturn sum / n;"),
                      ContentCategory::code, false, QStringLiteral("code"), QStringLiteral("Code"));
    code->setMetadataData(QByteArray(R"({"language":"C++"})"));
    auto link = f.add(QStringLiteral("https://example.org/articles/clipboard-history"), ContentCategory::link, false,
                      QStringLiteral("firefox"), QStringLiteral("Firefox"));
    link->setLinkTitle(QStringLiteral("Keeping a clipboard history that people trust"));
    link->setLinkDomain(QStringLiteral("example.org"));
    link->setLinkImagePath(QStringLiteral("article.png"));
    auto image = f.add(QString(), ContentCategory::image, false, QStringLiteral("org.gnome.Screenshot"),
                       QStringLiteral("Screenshot"));
    image->setPlainText(std::nullopt);
    image->setThumbnailPath(QStringLiteral("photo.png"));
    image->setOcrText(QStringLiteral("INVOICE 2026-118\nTotal due: 1 240,00 EUR\nPay by 31 December"));
    auto color =
        f.add(QStringLiteral("#FF9500"), ContentCategory::color, false, QStringLiteral("gimp"), QStringLiteral("GIMP"));
    color->setColorHex(QStringLiteral("#FF9500"));
    color->setMetadataData(QByteArray(R"j({"hex":"#FF9500","rgb":"rgb(255, 149, 0)","hsl":"hsl(35, 100%, 50%)"})j"));
    auto file = f.add(QStringLiteral("/home/ada/report.pdf"), ContentCategory::file, false,
                      QStringLiteral("org.gnome.Nautilus"), QStringLiteral("Files"));
    file->setMetadataData(QByteArray(R"({"fileName":"report.pdf","fileSize":"1.2 MB","fileExtension":"pdf"})"));
    auto missing = f.add(QString(), ContentCategory::image, false, QStringLiteral("org.gnome.Screenshot"),
                         QStringLiteral("Screenshot"));
    missing->setPlainText(std::nullopt);
    // This thumbnail path leads above the media folder, so the grid screenshots show how such a
    // card is drawn.
    missing->setThumbnailPath(QStringLiteral("../../outside.png"));
    auto design = f.add(QString(), ContentCategory::design);
    design->setPlainText(std::nullopt);
    design->setMetadataData(QByteArray(R"({"fileName":"Landing page","pageName":"Hero","nodeCount":"3"})"));
    auto shortText = f.add(QStringLiteral("ok, see you at 10"), ContentCategory::text, false,
                           QStringLiteral("org.gnome.Chat"), QStringLiteral("Chat"));
    // 90 s pass after the last clip, so every card's age is taken from the fixture clock rather
    // than from zero.
    f.clock.advance(90 * 1000);
    f.store->save();
    f.store->refreshItemCount();
    // The pictures are watched from before the first paint, so grabSettled can tell when every
    // requested picture has come.
    const auto arrivals = f.showWatchingPictures<ClipCardPictures>();
    auto grab = [&](const QString &name) {
        // grabSettled returns a null pixmap when the panel never settles. Saving that fails, and
        // so does the QVERIFY.
        QVERIFY(f.grabSettled(f.controller->panel(), *arrivals).save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    };
    f.panelState().setSelectedItem(link);
    // Waits for the detail pane's picture widget, so the link's image is in place before the grab.
    QTRY_VERIFY(f.detail()->findChild<QWidget *>(QStringLiteral("previewPicture")));
    // The pointer rests on another card, so the hover look shows in the grid image.
    QTest::mouseMove(f.grid()->viewport(), f.cardCentre(shortText));
    grab(QStringLiteral("grid-mixed-selected"));
    grab(QStringLiteral("detail-link"));
    f.panelState().setSelectedItem(image);
    QTRY_VERIFY(f.detail()->findChild<QWidget *>(QStringLiteral("previewPicture")));
    grab(QStringLiteral("detail-image"));
    f.panelState().setSelectedItem(color);
    grab(QStringLiteral("detail-color"));
    f.panelState().setSelectedItem(code);
    grab(QStringLiteral("detail-code"));
    // Control-clicking another clip while one is selected makes two selected, which puts the pane
    // in its multi-clip form.
    f.panelState().handleItemClick(text, Qt::ControlModifier);
    grab(QStringLiteral("detail-multi"));
    f.panelState().setSelectedItem(nullptr);
    // Both the single and the multiple selection are cleared, so the editing shot shows only the
    // editor.
    f.panelState().deselectAll();
    f.grid()->startEditing(shortText);
    grab(QStringLiteral("grid-editing"));
    f.grid()->cancelEditing();
    f.controller->hidePanelNow();
    // The style turns dark while the panel is hidden, so it is drawn dark from its next showing.
    PanelStyle::setDark(true);
    f.show();
    f.panelState().setSelectedItem(code);
    grab(QStringLiteral("grid-dark"));
    PanelStyle::setDark(false);
    // These clips are only seen as cards in the grid images; none of them is selected.
    Q_UNUSED(file);
    Q_UNUSED(missing);
    Q_UNUSED(design);
}

// QTEST_MAIN creates the application object and runs the private slots in the order they are
// declared. The .moc include is needed because the Q_OBJECT class lives in this .cpp.
QTEST_MAIN(tst_ClipCardGrid)
#include "tst_ClipCardGrid.moc"
