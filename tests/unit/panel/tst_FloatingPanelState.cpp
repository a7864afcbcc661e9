/*
 * Unit tests drive FloatingPanelState through a PanelFixture, which provides the state, its
 * DataStore, a clock, fake keyboard, pasteboard and workspace, and counters of panel dismissals
 * and signals sent. Each test adds clips through the fixture, calls the state's selection, delete,
 * favourite, paste, search and filter methods, and checks the result in the store, the fakes or
 * the state's own getters. Searches can be answered after setSearchText returns, so tests wait
 * with QTRY_ checks or on awaitsAnswer and hasWaitingActions before reading the list. Keys and
 * actions sent while an answer is pending are held and then run, in order, on that answer. Clips
 * are listed newest first, and at most 200 are listed.
 */
#include "PanelFixture.h"

#include "../WriterHold.h"

#include <QSignalSpy>
#include <QTest>

// QtTest runs each private slot as one test; a slot ending in _data fills a table, and the slot of
// the same name without the suffix runs once per row.
class tst_FloatingPanelState : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // With test mode on, QStandardPaths hands out Qt's test locations, so files the store writes
    // there stay out of the user's own folders.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void listNavigation();
    void gridNavigation_data();
    void gridNavigation();
    void commandAndShiftClicks();
    void deleteOneClip();
    void deleteMultiSelectionOnlyListedClips();
    void deletedFavouriteIsNoHiddenFavourite();
    void deleteWithNothingToDeleteShowsNoAlert();
    void rowMenuDeleteAndReselect();
    void favouritesLimit();
    void clearAllFavourites();
    void pasteSelectedHidesAndSignals();
    void spacePasteKeepsPanelAndHandsKeyboardOver();
    void spacePasteWithoutTargetPastesNothing();
    void pasteFirstResultSendsNoSignal();
    void pasteNotificationKeepOpen_data();
    void pasteNotificationKeepOpen();
    void keysPressedBeforeTheAnswerActOnIt_data();
    void keysPressedBeforeTheAnswerActOnIt();
    void searchFoldsCaseAndAccentsTakesPercentLiterally();
    void searchThroughLongTextsRunsOnWorker();
    void searchBesideChangesWaitingForTheWriterListsThem();
    void typingListsWhatTheLastTextMatches();
    void searchEveryClipMatchesRedrawsNothing();
    void searchOfALargeHistoryListsEveryMatch();
    void keysTypedAndTakenBackListWhatAFetchLists();
    void listIsCappedAt200();
    void sidebarFilterRules();
    void firstClipSelectedWhenCountChanges();
    void viewModeRawValues();
};

void tst_FloatingPanelState::listNavigation()
{
    PanelFixture f;
    // List mode moves by one row per step; grid mode, the default, maps steps as gridNavigation's
    // table shows.
    f.state->setViewMode(ViewMode::list);
    const auto clips = f.addMany(4);
    // Listed newest first: clips[3] at 0 ... clips[0] at 3.

    f.state->moveSelection(-1); // nothing selected: up takes the last
    // Four clips give indices 0 to 3, so "the last" is index 3, which holds clips[0].
    QCOMPARE(f.selectedIndex(), 3);
    f.state->moveSelection(+1); // at the end: stays
    QCOMPARE(f.selectedIndex(), 3);
    // The selection is cleared so that the next step starts from nothing again.
    f.state->setSelectedItem(nullptr);
    f.state->moveSelection(+1); // nothing selected: down takes the first
    QCOMPARE(f.selectedIndex(), 0);
    f.state->moveSelection(-1);
    QCOMPARE(f.selectedIndex(), 0);
    f.state->moveSelection(+1);
    QCOMPARE(f.selectedIndex(), 1);

    // A selection the filter hides counts as none.
    f.add(QStringLiteral("needle"));
    // Only clips[0] holds "clip 0" ("needle" does not), so the selection at index 1 is hidden and
    // the step up takes the last, and only, listed clip; QTRY waits for the search's answer.
    f.state->setSearchText(QStringLiteral("clip 0"));
    f.state->moveSelection(-1);
    QTRY_COMPARE(f.state->selectedItem()->id(), clips.at(0)->id());

    // No listed clips: nothing moves.
    f.state->setSearchText(QStringLiteral("nothing matches"));
    // The spy is made after the search is set, so it counts only changes caused by the step below.
    QSignalSpy spy(f.state.get(), &FloatingPanelState::selectionChanged);
    f.state->moveSelection(+1);
    // The step may be held until the search is answered; once nothing waits, a count of 0 means
    // the step really changed nothing.
    QTRY_VERIFY(!f.state->hasWaitingActions());
    QCOMPARE(spy.count(), 0);
}

void tst_FloatingPanelState::gridNavigation_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("to");
    // Every row fits two columns with even indices on the left and odd ones on the right, down
    // walking the left column and then the right: with 5 clips the order is 0, 2, 4, 1, 3, so down
    // from 4 gives 1, up from 1 gives 4, and the ends stay put.
    QTest::newRow("5: down from 4 to right top") << 5 << 4 << 1 << 1;
    QTest::newRow("5: down from 3 stays") << 5 << 3 << 1 << 3;
    QTest::newRow("5: up from 1 to left bottom") << 5 << 1 << -1 << 4;
    QTest::newRow("5: up from 0 stays") << 5 << 0 << -1 << 0;
    QTest::newRow("5: down from 2") << 5 << 2 << 1 << 4;
    // With 4 clips the order is 0, 2, 1, 3: up from 1 gives 2 and down from 2 gives 1.
    QTest::newRow("4: up from 1") << 4 << 1 << -1 << 2;
    QTest::newRow("4: down from 2") << 4 << 2 << 1 << 1;
    QTest::newRow("4: down from 3 stays") << 4 << 3 << 1 << 3;
    QTest::newRow("2: down from 0") << 2 << 0 << 1 << 1;
    QTest::newRow("2: up from 1") << 2 << 1 << -1 << 0;
    QTest::newRow("1: down stays") << 1 << 0 << 1 << 0;
    QTest::newRow("1: up stays") << 1 << 0 << -1 << 0;
}

void tst_FloatingPanelState::gridNavigation()
{
    QFETCH(int, count);
    QFETCH(int, from);
    QFETCH(int, offset);
    QFETCH(int, to);
    PanelFixture f;
    // The table's offsets are grid moves, so the default mode is checked first.
    QCOMPARE(f.state->viewMode(), ViewMode::grid);
    f.addMany(count);
    // from indexes the listed clips, the same positions selectedIndex reports.
    f.state->setSelectedItem(f.state->filteredItems().at(from));
    f.state->moveSelection(offset);
    QCOMPARE(f.selectedIndex(), to);
}

void tst_FloatingPanelState::commandAndShiftClicks()
{
    PanelFixture f;
    f.addMany(8);
    const auto items = f.state->filteredItems();

    // Shift with nothing selected: nothing.
    f.state->handleItemClick(items.at(3), Qt::ShiftModifier);
    QVERIFY(!f.state->selectedItem());
    QVERIFY(f.state->selectedItemIDs().isEmpty());

    // Shift from a single selection at 2 to 5.
    f.state->handleItemClick(items.at(2), Qt::NoModifier);
    QCOMPARE(f.state->selectedItem(), items.at(2));
    f.state->handleItemClick(items.at(5), Qt::ShiftModifier);
    // A Shift range drops the single selection and puts every clip from index 2 to index 5
    // inclusive into the id set.
    QVERIFY(!f.state->selectedItem());
    QCOMPARE(f.state->selectedItemIDs(),
             (QSet<QUuid>{items.at(2)->id(), items.at(3)->id(), items.at(4)->id(), items.at(5)->id()}));
    QVERIFY(f.state->isClipSelected(*items.at(4)));
    QVERIFY(!f.state->isClipSelected(*items.at(6)));

    // Plain click: back to one clip; editing ends.
    f.state->editFromMenu(items.at(1));
    QVERIFY(f.state->isEditingInDetail());
    f.state->handleItemClick(items.at(0), Qt::NoModifier);
    QVERIFY(!f.state->isEditingInDetail());
    QCOMPARE(f.state->selectedItem(), items.at(0));
    QVERIFY(f.state->selectedItemIDs().isEmpty());

    // Ctrl on the single selection: a multi-selection of one.
    f.state->handleItemClick(items.at(0), Qt::ControlModifier);
    QVERIFY(!f.state->selectedItem());
    QCOMPARE(f.state->selectedItemIDs(), QSet<QUuid>{items.at(0)->id()});
    // Ctrl on another grows it (Shift held too still toggles).
    f.state->handleItemClick(items.at(6), Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(f.state->selectedItemIDs(), (QSet<QUuid>{items.at(0)->id(), items.at(6)->id()}));
    // Ctrl on a member removes it, leaving items[0] as the only member for the next step.
    f.state->handleItemClick(items.at(6), Qt::ControlModifier);
    // Ctrl on the only member: it becomes the single selection.
    f.state->handleItemClick(items.at(0), Qt::ControlModifier);
    QVERIFY(f.state->selectedItemIDs().isEmpty());
    QCOMPARE(f.state->selectedItem(), items.at(0));

    // Ctrl with one clip selected: both join.
    f.state->handleItemClick(items.at(7), Qt::ControlModifier);
    QCOMPARE(f.state->selectedItemIDs(), (QSet<QUuid>{items.at(0)->id(), items.at(7)->id()}));

    // Keys move only the single selection; the multi-selection stays beside it.
    f.state->moveSelection(+1);
    QCOMPARE(f.state->selectedItemIDs().size(), 2);
    QVERIFY(f.state->selectedItem());
}

void tst_FloatingPanelState::deleteOneClip()
{
    PanelFixture f;
    // appear matters: before the panel is shown, a published count selects nothing (see
    // firstClipSelectedWhenCountChanges).
    f.state->appear();
    const auto clips = f.addMany(3);
    f.state->setSelectedItem(clips.at(1));
    f.state->requestDelete();
    // One selected clip gives the singular title and message.
    QVERIFY(f.state->showDeleteConfirmation());
    QCOMPARE(f.state->deleteAlertTitle(), QStringLiteral("Delete Clip?"));
    QCOMPARE(f.state->deleteAlertMessage(), QStringLiteral("This clip will be permanently deleted."));

    // The selected clip is deleted even when the filter no longer lists it.
    f.state->setSearchText(QStringLiteral("clip 2"));
    f.state->confirmDelete();
    QVERIFY(!f.state->showDeleteConfirmation());
    // The clip is only marked soft deleted, so the shared pointer still reads its state.
    QVERIFY(clips.at(1)->isSoftDeleted());
    QVERIFY(!f.state->selectedItem());
    f.state->setSearchText(QString());
    // 3 clips less the one deleted leave 2.
    QCOMPARE(f.state->filteredItems().size(), 2);
    // The published count brings the first listed clip into the selection.
    QTRY_COMPARE(f.store->itemCount(), 2);
    // clips.at(2) is the newest, so it is the first listed.
    QCOMPARE(f.state->selectedItem(), clips.at(2));
}

void tst_FloatingPanelState::deleteMultiSelectionOnlyListedClips()
{
    PanelFixture f;
    // Names are picked against "ap": apple and apricot hold it, banana and avocado do not.
    const auto a = f.add(QStringLiteral("apple"));
    const auto b = f.add(QStringLiteral("banana"));
    const auto c = f.add(QStringLiteral("apricot"));
    const auto gone = f.add(QStringLiteral("avocado"));
    f.state->handleItemClick(a, Qt::ControlModifier);
    f.state->handleItemClick(b, Qt::ControlModifier);
    f.state->handleItemClick(c, Qt::ControlModifier);
    // All four clips now sit in the multi-selection, with no single selection.
    f.state->handleItemClick(gone, Qt::ControlModifier);
    // One member is deleted elsewhere (a card's menu), one is filtered out.
    f.state->softDeleteClip(gone);
    f.state->setSearchText(QStringLiteral("ap"));

    f.state->requestDelete();
    // QTRY: the request may wait for the "ap" search to be answered.
    QTRY_VERIFY(f.state->showDeleteConfirmation());
    // The alert counts what goes, and says why the pane's count of 4 is more.
    QCOMPARE(f.state->deleteAlertTitle(), QStringLiteral("Delete 2 Clips?"));
    QCOMPARE(f.state->deleteAlertMessage(),
             QStringLiteral("2 clips will be permanently deleted. 2 selected clips not shown in the list are left "
                            "as they are."));
    f.state->confirmDelete();
    // The two deleted are the members listed under "ap"; banana was filtered out and avocado was
    // already gone.
    QVERIFY(a->isSoftDeleted());
    QVERIFY(c->isSoftDeleted());
    QVERIFY(!b->isSoftDeleted());
    QVERIFY(f.state->selectedItemIDs().isEmpty());
    QVERIFY(!f.state->selectedItem()); // nothing listed any more under "ap"
    f.state->setSearchText(QString());
    // Of the four clips only banana is left.
    QCOMPARE(f.state->filteredItems().size(), 1);
}

void tst_FloatingPanelState::deletedFavouriteIsNoHiddenFavourite()
{
    PanelFixture f;
    // The third argument true adds the clip as a favourite (pinned).
    const auto fav = f.add(QStringLiteral("favourite"), ContentCategory::text, true);
    const auto menuFav = f.add(QStringLiteral("menu favourite"), ContentCategory::text, true);
    QCOMPARE(f.store->pinnedCount(), 2);
    f.state->setSelectedItem(fav);
    // confirmDelete acts on the selected clip even though requestDelete opened no alert first.
    f.state->confirmDelete();
    f.state->softDeleteClip(menuFav);
    // Both delete paths unpin, the direct confirm and the row menu's softDeleteClip.
    QVERIFY(!fav->isPinned());
    QVERIFY(!menuFav->isPinned());
    // The purge of unpinned clips now removes them for good.
    f.store->deleteAllUnpinned();
    // isDeleted, not just isSoftDeleted: being unpinned, both fall to the purge.
    QVERIFY(fav->isDeleted());
    QVERIFY(menuFav->isDeleted());
}

void tst_FloatingPanelState::deleteWithNothingToDeleteShowsNoAlert()
{
    PanelFixture f;
    f.addMany(2);
    // The panel never appeared, so the counts after the adds selected nothing and there is nothing
    // to delete.
    f.state->requestDelete();
    QVERIFY(!f.state->showDeleteConfirmation());
    // The delete notification takes the same path and also asks nothing.
    f.state->receiveNotification(QStringLiteral("morvaneDelete"));
    QVERIFY(!f.state->showDeleteConfirmation());

    // A multi-selection whose clips are all filtered out deletes nothing, so asks nothing.
    const auto items = f.state->filteredItems();
    // Ctrl with no single selection starts a multi-selection holding this one clip.
    f.state->handleItemClick(items.at(0), Qt::ControlModifier);
    f.state->setSearchText(QStringLiteral("no such clip"));
    f.state->requestDelete();
    QVERIFY(!f.state->showDeleteConfirmation());
}

void tst_FloatingPanelState::rowMenuDeleteAndReselect()
{
    PanelFixture f;
    f.state->appear();
    const auto clips = f.addMany(3);
    // After appear, the first published count selects the first listed clip.
    QTRY_COMPARE(f.store->itemCount(), 3);
    QCOMPARE(f.state->selectedItem(), clips.at(2)); // the first count selected the first clip
    f.state->softDeleteClip(clips.at(2));
    // Deleting the selected clip clears the selection at once; the next count (QTRY) picks the new
    // first listed clip, clips.at(1).
    QVERIFY(!f.state->selectedItem());
    QTRY_COMPARE(f.state->selectedItem(), clips.at(1));

    // A member of the multi-selection keeps its id there.
    f.state->handleItemClick(clips.at(0), Qt::ControlModifier);
    f.state->softDeleteClip(clips.at(0));
    // A deleted member's id stays in the set; deleteMultiSelectionOnlyListedClips counts such ids
    // among those "not shown in the list".
    QVERIFY(f.state->selectedItemIDs().contains(clips.at(0)->id()));
}

void tst_FloatingPanelState::favouritesLimit()
{
    PanelFixture f;
    QList<ClipItemPtr> favs;
    // 20 favourites fill the limit this test checks.
    for (int i = 0; i < 20; ++i)
        favs.append(f.add(QStringLiteral("fav %1").arg(i), ContentCategory::text, true));
    const auto plain = f.add(QStringLiteral("plain"));
    // A 21st pin is refused: the clip stays unpinned and the count stays 20.
    f.state->toggleFavoriteFromMenu(plain);
    QVERIFY(!plain->isPinned());
    QCOMPARE(f.store->pinnedCount(), 20);
    // Un-pinning is never limited; then there is room again.
    f.state->toggleFavoriteFromMenu(favs.at(3));
    QVERIFY(!favs.at(3)->isPinned());
    // With favs[3] unpinned, 19 are pinned, so this pin is taken and brings the count back to 20.
    f.state->toggleFavoriteFromMenu(plain);
    QVERIFY(plain->isPinned());
    QCOMPARE(f.store->pinnedCount(), 20);
    // The count the panel keeps follows each change.
    QCOMPARE(f.state->pinnedCount(), 20);
    f.state->toggleFavoriteFromMenu(plain);
    // Unpinning plain takes the state's count from 20 to 19, so its count tracks the store's.
    QCOMPARE(f.state->pinnedCount(), 19);
}

void tst_FloatingPanelState::clearAllFavourites()
{
    PanelFixture f;
    f.add(QStringLiteral("a"), ContentCategory::text, true);
    f.add(QStringLiteral("b"), ContentCategory::text, true);
    f.add(QStringLiteral("c"));
    f.state->toggleFavoritesFilter();
    // The favourites filter lists the two pinned clips a and b, and leaves c out.
    QCOMPARE(f.state->filteredItems().size(), 2);
    // The message counts the pinned clips: 2 here.
    QCOMPARE(f.state->clearFavoritesAlertMessage(),
             QStringLiteral("This will remove all 2 items from favorites. The clips will remain in your history."));
    QCOMPARE(f.state->pinnedCount(), 2);
    // The spy checks that clearing every favourite announces the store change once, not once per
    // clip.
    QSignalSpy changed(f.store.get(), &DataStore::objectWillChange);
    f.state->openClearFavoritesAlert();
    QVERIFY(f.state->showClearFavoritesConfirmation());
    f.state->clearAllFavorites();
    QVERIFY(!f.state->showClearFavoritesConfirmation());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(f.store->pinnedCount(), 0);
    QCOMPARE(f.state->pinnedCount(), 0);
    // The favourites filter stays on after the clear, and so lists nothing.
    QVERIFY(f.state->showFavoritesOnly());
    QVERIFY(f.state->filteredItems().isEmpty());
}

void tst_FloatingPanelState::pasteSelectedHidesAndSignals()
{
    PanelFixture f;
    const auto clips = f.addMany(3);
    f.state->setSelectedItem(clips.at(0));
    // The clock moves 60 s on, so lastUsedAt can only equal now() if the paste stamped it.
    f.clock.advance(60000);
    f.state->pasteSelected(false);
    // The panel is dismissed within the call, while the keystroke comes later, hence QTRY for
    // pasteCount.
    QCOMPARE(f.dismissals, 1); // hidden before the keystroke
    QCOMPARE(f.keyboard.pasteCount, 0);
    QCOMPARE(clips.at(0)->lastUsedAt(), f.clock.now());
    QCOMPARE(f.signalsSent, QStringList{QStringLiteral("clip.retrieved source=panel")});
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    // Focus went back to the window that was in front when the panel opened.
    QCOMPARE(f.workspace.activations, QList<quint64>{PanelFixture::targetWindow});
    // value(0).second is the data of the pasteboard's first entry: the pasted clip's text.
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("clip 0"));

    // Nothing listed and nothing selected: nothing happens.
    f.state->setSelectedItem(nullptr);
    f.state->setSearchText(QStringLiteral("nothing"));
    // With nothing listed and nothing selected the paste does nothing: no new dismissal and no new
    // signal.
    f.state->pasteSelected(false);
    QCOMPARE(f.dismissals, 1);
    QCOMPARE(f.signalsSent.size(), 1);
}

void tst_FloatingPanelState::spacePasteKeepsPanelAndHandsKeyboardOver()
{
    PanelFixture f;
    const auto clips = f.addMany(2);
    // With a multi-selection and no single selection the first listed clip goes.
    f.state->handleItemClick(clips.at(0), Qt::ControlModifier);
    f.state->setSelectedItem(nullptr);
    QSignalSpy started(f.state.get(), &FloatingPanelState::pasteHandoverStarted);
    QSignalSpy finished(f.state.get(), &FloatingPanelState::pasteHandoverFinished);
    // true asks to keep the panel open: it is not dismissed, and the handover is bracketed by the
    // started and finished signals.
    f.state->pasteSelected(true);
    QCOMPARE(f.dismissals, 0);
    QCOMPARE(started.count(), 1);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(f.keyboard.pasteCount, 1);
    // clips[1] is the newest, so the first listed clip is pasted, not the multi-selection's
    // member.
    QCOMPARE(clips.at(1)->lastUsedAt(), f.clock.now());
    QCOMPARE(f.signalsSent.size(), 1);

    // A second Space paste still goes to the same window.
    f.state->pasteSelected(true);
    QTRY_COMPARE(finished.count(), 2);
    // Each Space paste activates the paste target again, so both land in the same window.
    QCOMPARE(f.workspace.activations, (QList<quint64>{PanelFixture::targetWindow, PanelFixture::targetWindow}));
}

void tst_FloatingPanelState::spacePasteWithoutTargetPastesNothing()
{
    PanelFixture f;
    const auto clips = f.addMany(1);
    const auto before = clips.at(0)->lastUsedAt();
    // With the paste target set to 0, a paste that keeps the panel open does nothing.
    f.state->setPasteTarget(0);
    f.state->pasteSelected(true);
    // Twice the paste delay gives any delayed keystroke time to show up before the checks.
    QTest::qWait(PasteEngine::pasteDelayMs * 2);
    QCOMPARE(f.keyboard.pasteCount, 0);
    QVERIFY(f.signalsSent.isEmpty());
    // The clip's last use is left unchanged, as no paste took place.
    QCOMPARE(clips.at(0)->lastUsedAt(), before);
    // A paste that hides the panel hands the keyboard back anyway.
    f.state->pasteSelected(false);
    // A hiding paste still sends its keystroke with the target at 0.
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
}

void tst_FloatingPanelState::pasteFirstResultSendsNoSignal()
{
    PanelFixture f;
    const auto clips = f.addMany(3);
    // The selected clip is clips[0], the oldest, while pasteFirstResult takes clips[2], the
    // newest.
    f.state->setSelectedItem(clips.at(0)); // ignored: the first listed clip goes
    f.clock.advance(5000);
    f.state->pasteFirstResult();
    QCOMPARE(clips.at(2)->lastUsedAt(), f.clock.now());
    QCOMPARE(f.dismissals, 1);
    // Unlike pasteSelected, this paste sends no retrieval signal.
    QVERIFY(f.signalsSent.isEmpty());
    f.state->setSearchText(QStringLiteral("none"));
    // With nothing listed, no paste and no further dismissal.
    f.state->pasteFirstResult();
    QCOMPARE(f.dismissals, 1);
}

void tst_FloatingPanelState::pasteNotificationKeepOpen_data()
{
    QTest::addColumn<QVariantMap>("userInfo");
    QTest::addColumn<bool>("staysOpen");
    QTest::newRow("no userInfo") << QVariantMap() << false;
    QTest::newRow("true") << QVariantMap{{QStringLiteral("keepOpen"), true}} << true;
    QTest::newRow("false") << QVariantMap{{QStringLiteral("keepOpen"), false}} << false;
    // Only a bool true under "keepOpen" keeps the panel open; the string "true" and any other key
    // give the default hide.
    QTest::newRow("a string") << QVariantMap{{QStringLiteral("keepOpen"), QStringLiteral("true")}} << false;
    QTest::newRow("other key") << QVariantMap{{QStringLiteral("open"), true}} << false;
}

void tst_FloatingPanelState::pasteNotificationKeepOpen()
{
    QFETCH(QVariantMap, userInfo);
    QFETCH(bool, staysOpen);
    PanelFixture f;
    f.addMany(1);
    f.state->receiveNotification(QStringLiteral("morvanePaste"), userInfo);
    QCOMPARE(f.dismissals, staysOpen ? 0 : 1);
    // Open or not, the paste itself happens in every row.
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
}

void tst_FloatingPanelState::keysPressedBeforeTheAnswerActOnIt_data()
{
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("hidden"); // Escape once the keys are in
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<bool>("deleteAlert");
    // Under "zebra" the listed order is newest, crossing, oldest; "other" holds no "zebra" and is
    // hidden.
    const QString other = QStringLiteral("other");
    const QString newest = QStringLiteral("a zebra, newest");
    // Return pastes the first listed clip without moving the selection, so "other" stays selected.
    QTest::newRow("Return") << QStringList{QStringLiteral("Return")} << false << other << newest << false;
    // The hidden selection counts as none, so Down takes the first listed clip, the same one
    // Return then pastes.
    QTest::newRow("Down, Return") << QStringList{QStringLiteral("Down"), QStringLiteral("Return")} << false << newest
                                  << newest << false;
    // Down twice reaches "zebra crossing"; Space pastes the selected clip and keeps the panel
    // open.
    QTest::newRow("Down, Down, Space") << QStringList{QStringLiteral("Down"), QStringLiteral("Down"),
                                                      QStringLiteral("Space")}
                                       << false << QStringLiteral("zebra crossing") << QStringLiteral("zebra crossing")
                                       << false;
    // Up from no visible selection takes the last listed clip, the oldest; Delete then opens the
    // alert and nothing is pasted.
    QTest::newRow("Up, Delete") << QStringList{QStringLiteral("Up"), QStringLiteral("Delete")} << false
                                << QStringLiteral("a zebra, oldest") << QString() << true;
    // Here the held keys are dropped before the answer, so none of them acts.
    QTest::newRow("Down, Return, Escape") << QStringList{QStringLiteral("Down"), QStringLiteral("Return")} << true
                                          << other << QString() << false;
}

// Keys faster than the search: each acts, in order, on the answer to the text typed before it.
void tst_FloatingPanelState::keysPressedBeforeTheAnswerActOnIt()
{
    QFETCH(QStringList, keys);
    QFETCH(bool, hidden);
    QFETCH(QString, selected);
    QFETCH(QString, pasted);
    QFETCH(bool, deleteAlert);
    PanelFixture f;
    f.add(QStringLiteral("a zebra, oldest"));
    f.add(QStringLiteral("zebra crossing"));
    f.add(QStringLiteral("a zebra, newest"));
    const auto other = f.add(QStringLiteral("other"));
    f.state->setViewMode(ViewMode::list);
    f.state->setSelectedItem(other);
    // The pasteboard is emptied, so an empty pasteboard at the end proves nothing was pasted.
    f.pasteboard.write({});

    f.state->setSearchText(QStringLiteral("zebra"));
    // The search is not answered yet when the keys come, so each key must be held.
    QVERIFY(f.state->awaitsAnswer());
    for (const QString &key : keys) {
        // Return maps to pasteFirstResult, Space to a keep-open paste notification and the other
        // keys to "morvane" notifications named by the key.
        if (key == QLatin1String("Return"))
            f.state->pasteFirstResult();
        else if (key == QLatin1String("Space"))
            f.state->receiveNotification(QStringLiteral("morvanePaste"), {{QStringLiteral("keepOpen"), true}});
        else
            f.state->receiveNotification(QStringLiteral("morvane") +
                                         (key == QLatin1String("Delete") ? QStringLiteral("Delete")
                                                                         : QStringLiteral("Navigate") + key));
    }
    // Nothing is matched here meanwhile: the keys wait.
    QVERIFY(f.state->hasWaitingActions());
    // The held keys have not moved the selection yet.
    QCOMPARE(f.state->selectedItem(), other);
    if (hidden)
        f.state->dropWaitingActions();

    QTRY_VERIFY(!f.state->awaitsAnswer());
    QVERIFY(!f.state->hasWaitingActions());
    // plainText is optional; value_or keeps the comparison defined if a clip has none.
    QCOMPARE(f.state->selectedItem()->plainText().value_or(QString()), selected);
    QCOMPARE(f.state->showDeleteConfirmation(), deleteAlert);
    if (pasted.isEmpty()) {
        // With no paste expected, the test waits twice the paste delay so that a late paste would
        // be seen.
        QTest::qWait(PasteEngine::pasteDelayMs * 2);
        QVERIFY(f.pasteboard.content().isEmpty());
        QCOMPARE(f.dismissals, 0);
        return;
    }
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.pasteboard.content().value(0).second, pasted.toUtf8());
    // Only Return hides the panel; Space's paste keeps it open.
    QCOMPARE(f.dismissals, keys.contains(QLatin1String("Return")) ? 1 : 0);
}

void tst_FloatingPanelState::searchFoldsCaseAndAccentsTakesPercentLiterally()
{
    PanelFixture f;
    f.add(QStringLiteral("Crème Brûlée recipe"));
    f.add(QStringLiteral("100% sure"));
    f.add(QStringLiteral("100 sure"));
    f.add(QStringLiteral("a_b"));
    f.add(QStringLiteral("axb"));
    auto texts = [&f] {
        QStringList out;
        for (const auto &item : f.state->filteredItems())
            out.append(*item->plainText());
        return out;
    };
    f.state->setSearchText(QStringLiteral("CREME brulee"));
    // Matching folds case and accents, so "CREME brulee" finds "Crème Brûlée recipe".
    QTRY_COMPARE(texts(), QStringList{QStringLiteral("Crème Brûlée recipe")});
    f.state->setSearchText(QStringLiteral("0%"));
    // "%" is matched as itself: "0%" finds "100% sure" and not "100 sure".
    QTRY_COMPARE(texts(), QStringList{QStringLiteral("100% sure")});
    f.state->setSearchText(QStringLiteral("a_"));
    // "_" is matched as itself too: "a_" finds "a_b" but not "axb".
    QTRY_COMPARE(texts(), QStringList{QStringLiteral("a_b")});
    // Spaces alone are a search too.
    f.state->setSearchText(QStringLiteral(" "));
    // Three of the five texts hold a space: the recipe and both "sure" clips.
    QTRY_COMPARE(texts().size(), 3);
    f.state->setSearchText(QString());
    // An empty search is matched at once, so no QTRY is needed.
    QCOMPARE(texts().size(), 5);
}

void tst_FloatingPanelState::searchThroughLongTextsRunsOnWorker()
{
    PanelFixture f;
    // 200 000 leading characters make this clip long enough for the worker path the test is named
    // for.
    const auto longClip = f.add(QString(200'000, QLatin1Char('x')) + QStringLiteral(" Crème 100% needle"));
    f.add(QStringLiteral("100 sure"));
    const auto shortClip = f.add(QStringLiteral("needle"));
    f.add(QStringLiteral("clip"));
    auto listed = [&f] {
        QList<ClipItem *> out;
        for (const auto &item : f.state->listedItems())
            out.append(item.get());
        return out;
    };
    // The store publishes its first count after it opened, and the list is redrawn once for it
    // and the clips just added.
    QSignalSpy redrawn(f.state.get(), &FloatingPanelState::listChanged);
    // The first redraw, for the first published count, is awaited before the spy that counts
    // search redraws is made.
    QTRY_VERIFY(!redrawn.isEmpty());
    QSignalSpy changed(f.state.get(), &FloatingPanelState::listChanged);

    // Two quick keys: each returns before any match, the list stays until the worker answers,
    // and only the last search is ever listed.
    f.state->setSearchText(QStringLiteral("clip"));
    f.state->setSearchText(QStringLiteral("CREME 100%"));
    // Neither call changed the list: both searches are still waiting for the worker.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(listed().size(), 4);
    // An action meanwhile waits for the answer to the search typed, not the list shown.
    QVERIFY(f.state->awaitsAnswer());
    QTRY_COMPARE(changed.count(), 1);
    // The 100 ms wait shows that no late answer for "clip" redraws the list after the last
    // search's answer.
    QTest::qWait(100);
    QCOMPARE(changed.count(), 1);
    // Only the long clip holds "crème 100%" once case and accents fold.
    QCOMPARE(listed(), QList<ClipItem *>{longClip.get()});
    QCOMPARE(f.state->filteredItems().value(0), longClip);

    // A clip stored under a search listed from the worker's keys is matched anew.
    f.state->setSearchText(QStringLiteral("needle"));
    QTRY_COMPARE(listed(), (QList<ClipItem *>{shortClip.get(), longClip.get()}));
    // The new clip is added after "needle" was answered; after the count refresh it is matched and
    // listed first as the newest.
    const auto newer = f.add(QStringLiteral("one more NEEDLE"));
    f.store->refreshItemCount();
    QTRY_COMPARE(listed(), (QList<ClipItem *>{newer.get(), shortClip.get(), longClip.get()}));
    // So is one another filter lets through.
    f.state->toggleFavoritesFilter();
    // No clip is a favourite yet, so the favourites filter lists nothing.
    QTRY_VERIFY(listed().isEmpty());
    newer->setIsPinned(true);
    f.store->save();
    // Toggling the filter off and on again makes it look at the newly pinned clip.
    f.state->toggleFavoritesFilter();
    f.state->toggleFavoritesFilter();
    QTRY_COMPARE(listed(), QList<ClipItem *>{newer.get()});

    // No search: matched at once.
    changed.clear();
    // showAllClips clears the favourites filter, so the empty search lists all 5 clips at once.
    f.state->showAllClips();
    f.state->setSearchText(QString());
    QCOMPARE(listed().size(), 5);
}

void tst_FloatingPanelState::searchBesideChangesWaitingForTheWriterListsThem()
{
    // WriterHold keeps the store's writer busy until released.
    WriterHold writer;
    PanelFixture f;
    // The guard releases the writer when the function leaves, even when a failed check returns
    // early.
    const auto letGo = qScopeGuard([&] { writer.release(); });
    f.add(QString(200'000, QLatin1Char('y')));
    auto large = f.store->createItem();
    large->setContentType(rawValue(ContentCategory::text));
    large->setPlainText(QString(200'000, QLatin1Char('z')));
    // Saving a large clip in the background while the writer is held keeps the writer busy.
    f.store->saveInBackground(large, [] {});
    const auto waiting = f.add(QStringLiteral("saved while the writer works"));
    QVERIFY(f.store->isWriterBusy());

    // The worker does not see the clip waiting for the writer: it is judged from memory.
    f.state->setSearchText(QStringLiteral("WRITER"));
    // The worker cannot see the clip still waiting to be written, yet it is listed: it is matched
    // in memory, with "WRITER" matching its lower-case text.
    QTRY_COMPARE(f.state->listedItems(), QList<ClipItemPtr>{waiting});
    QVERIFY(f.store->isWriterBusy());
    writer.release();
    QTRY_VERIFY(!f.store->isWriterBusy());
}

void tst_FloatingPanelState::typingListsWhatTheLastTextMatches()
{
    PanelFixture f;
    const QString filler(200'000, QLatin1Char('x'));
    const auto zeal = f.add(filler + QStringLiteral(" zeal"));
    const auto crossing = f.add(filler + QStringLiteral(" ZÉBRA crossing"));
    const auto shortOne = f.add(QStringLiteral("a zebra"));
    f.add(QStringLiteral("nothing"));
    // The first redraw, for the first count, is awaited before shown starts recording.
    QSignalSpy first(f.state.get(), &FloatingPanelState::listChanged);
    QTRY_VERIFY(!first.isEmpty());
    auto listed = [&f] {
        QList<ClipItem *> out;
        for (const auto &item : f.state->listedItems())
            out.append(item.get());
        return out;
    };
    const QList<ClipItem *> zebras{shortOne.get(), crossing.get()};

    // Keys faster than the worker answers: no list but the last text's is ever shown.
    QList<QList<ClipItem *>> shown;
    // Each redraw records the list it shows, so any list from an earlier key would appear in
    // shown.
    connect(f.state.get(), &FloatingPanelState::listChanged, f.state.get(), [&] { shown.append(listed()); });
    // The four keys come faster than the worker answers; only "zebr"'s answer may be drawn.
    for (const char *text : {"z", "ze", "zeb", "zebr"})
        f.state->setSearchText(QString::fromLatin1(text));
    QTRY_COMPARE(shown.size(), 1);
    QTest::qWait(100);
    // "ZÉBRA" folds to "zebra", so the long crossing clip matches along with "a zebra".
    QCOMPARE(shown, QList<QList<ClipItem *>>{zebras});

    // One key at a time, each answered before the next; accents and case fold on the way.
    const QList<std::pair<const char *, QList<ClipItem *>>> steps{
        {"zebra", zebras},      {"zebra c", {crossing.get()}},
        {"zebra", zebras},      {"ze", {shortOne.get(), crossing.get(), zeal.get()}},
        {"zeal", {zeal.get()}}, {"zebra", zebras},
    };
    for (const auto &[text, expected] : steps) {
        f.state->setSearchText(QString::fromUtf8(text));
        QTRY_COMPARE(listed(), expected);
    }

    // A long text ruled out by the last search and changed since is matched anew.
    f.store->updateText(zeal, filler + QStringLiteral(" zebra too"));
    f.store->refreshItemCount();
    f.state->setSearchText(QStringLiteral("zebra t"));
    QTRY_COMPARE(listed(), QList<ClipItem *>{zeal.get()});
    QTest::qWait(100);
    QCOMPARE(listed(), QList<ClipItem *>{zeal.get()});
}

void tst_FloatingPanelState::searchEveryClipMatchesRedrawsNothing()
{
    PanelFixture f;
    const auto first = f.add(QStringLiteral("the quick fox 1"));
    const auto second = f.add(QStringLiteral("the quick fox 2"));
    QSignalSpy redrawn(f.state.get(), &FloatingPanelState::listChanged);
    QTRY_VERIFY(!redrawn.isEmpty());
    // Newest first: second, then first.
    const QList<ClipItemPtr> all{second, first};
    QCOMPARE(f.state->listedItems(), all);

    // Typed and taken out again, a word every clip holds lists the clips already shown.
    QSignalSpy changed(f.state.get(), &FloatingPanelState::listChanged);
    // Each step waits for its answer; as every clip holds "q" and "qu", each list equals the one
    // shown and no redraw is sent.
    for (const char *text : {"q", "qu", "q", ""}) {
        f.state->setSearchText(QString::fromLatin1(text));
        QTRY_VERIFY(!f.state->awaitsAnswer());
        QCOMPARE(f.state->listedItems(), all);
    }
    QCOMPARE(changed.count(), 0);
    // A word fewer clips hold redraws, and so does its last key taken out.
    f.state->setSearchText(QStringLiteral("fox 1"));
    QTRY_COMPARE(f.state->listedItems(), QList<ClipItemPtr>{first});
    f.state->setSearchText(QString());
    QCOMPARE(f.state->listedItems(), all);
    // Two redraws: one for "fox 1" narrowing to one clip, one for the empty search bringing both
    // back.
    QCOMPARE(changed.count(), 2);
}

void tst_FloatingPanelState::searchOfALargeHistoryListsEveryMatch()
{
    // An old history opened before its trim: more clips, and more long texts, than the list holds.
    PanelFixture f;
    // addMany names its clips "clip 0" to "clip 9999".
    f.addMany(10'000);
    for (int i = 0; i < 250; ++i)
        f.add(QString(ClipItem::previewLength + 100, QLatin1Char('x')) + QStringLiteral(" long %1").arg(i),
              ContentCategory::text, false, {}, {}, false);
    f.store->save();
    f.store->refreshItemCount();
    auto texts = [&f] {
        QStringList out;
        for (const auto &item : f.state->listedItems()) {
            const QString text = item->plainText().value_or(QString());
            // mid(previewLength + 101) cuts the 'x's and the space, leaving "long i".
            out.append(text.startsWith(QLatin1Char('x')) ? text.mid(ClipItem::previewLength + 101) : text);
        }
        return out;
    };
    f.state->setSearchText(QStringLiteral("clip 99"));
    // "clip 99" matches clip 99, clip 990 to 999 and clip 9900 to 9999: 1 + 10 + 100 = 111, newest
    // first.
    QTRY_COMPARE(texts().size(), 111);
    QCOMPARE(texts().first(), QStringLiteral("clip 9999"));
    f.state->setSearchText(QStringLiteral("clip 999"));
    // "clip 999" matches clip 999 and clip 9990 to 9999: 11.
    QTRY_COMPARE(texts().size(), 11);
    // "long" lists 200 of its 250 matches: the next search is no narrower for it.
    f.state->setSearchText(QStringLiteral("long"));
    // 250 match "long", capped at 200 newest: long 50 to long 249.
    QTRY_COMPARE(texts().size(), 200);
    QCOMPARE(texts().first(), QStringLiteral("long 249"));
    f.state->setSearchText(QStringLiteral("long 1"));
    // "long 1" matches long 1, long 10 to 19 and long 100 to 199: 111; long 1 to 19 were not among
    // the 200 listed before, so the narrower search could not have been taken from that list
    // alone.
    QTRY_COMPARE(texts().size(), 111);
    QVERIFY(texts().contains(QStringLiteral("long 1")));
    QCOMPARE(texts().last(), QStringLiteral("long 1"));
}

void tst_FloatingPanelState::keysTypedAndTakenBackListWhatAFetchLists()
{
    // Texts a later key narrows: all of the newest 200, some of them, or every match.
    PanelFixture f;
    for (int i = 0; i < 250; ++i) {
        // b is left out when i ends in 0; c holds for i below 60 or divisible by 3; d for even i.
        // For example i = 0 gives "a cd n0" and i = 1 gives "ab c n1".
        const bool b = i % 10 != 0;
        const bool c = i < 60 || i % 3 == 0;
        f.add(QStringLiteral("a%1 %2%3 n%4").arg(b ? "b" : "", c ? "c" : "", i % 2 ? "" : "d").arg(i),
              ContentCategory::text, false, {}, {}, false);
    }
    f.store->save();
    f.store->refreshItemCount();
    auto texts = [](const QList<ClipItemPtr> &items) {
        QStringList out;
        for (const auto &item : items)
            out.append(item->plainText().value_or(QString()));
        return out;
    };
    // Each search must list exactly what a fresh fetch of 200 for the same text returns.
    auto listsAsFetched = [&](const QString &search) {
        f.state->setSearchText(search);
        QTRY_VERIFY(!f.state->isSearchInFlight());
        QCOMPARE(texts(f.state->listedItems()), texts(f.store->fetchItems(200, std::nullopt, search)));
    };
    // The texts narrow key by key, to "ab cdx" which matches nothing, and are then taken back one
    // key at a time.
    for (const char *search : {"a", "ab", "ab ", "ab c", "ab cd", "ab cdx", "ab cd", "ab c", "ab ", "ab", "a", ""}) {
        listsAsFetched(QString::fromLatin1(search));
        // QTRY and QCOMPARE return only from the lambda, so a failure is checked here to stop the
        // loop.
        if (QTest::currentTestFailed())
            return;
    }
    // A clip that comes after a text was answered is listed when the text comes back.
    listsAsFetched(QStringLiteral("ab c"));
    listsAsFetched(QStringLiteral("ab cd"));
    // This clip comes after "ab c" was answered and matches it; it must show when "ab c" is typed
    // again.
    f.add(QStringLiteral("ab c, newest"));
    f.store->refreshItemCount();
    QTRY_VERIFY(!f.store->isWriterBusy());
    listsAsFetched(QStringLiteral("ab c"));
    QCOMPARE(texts(f.state->listedItems()).first(), QStringLiteral("ab c, newest"));
}

void tst_FloatingPanelState::listIsCappedAt200()
{
    PanelFixture f;
    f.addMany(250);
    const auto items = f.state->filteredItems();
    // 250 clips, capped to the newest 200: clip 249 down to clip 50.
    QCOMPARE(items.size(), 200);
    QCOMPARE(*items.first()->plainText(), QStringLiteral("clip 249"));
    f.state->setViewMode(ViewMode::list);
    f.state->setSelectedItem(items.last());
    f.state->moveSelection(+1);
    // Down from the last listed of 200 stays at index 199.
    QCOMPARE(f.selectedIndex(), 199);
}

void tst_FloatingPanelState::sidebarFilterRules()
{
    PanelFixture f;
    // One code clip from a source app, so filters that keep it list 1 clip.
    f.add(QStringLiteral("x"), ContentCategory::code, false, QStringLiteral("org.example.editor"));
    // With no filter set, "all" is selected.
    QVERIFY(f.state->isAllSelected());

    f.state->toggleFavoritesFilter();
    QVERIFY(f.state->showFavoritesOnly());
    f.state->toggleCategoryFilter(ContentCategory::code); // favourites off, category on
    QVERIFY(!f.state->showFavoritesOnly());
    QCOMPARE(f.state->selectedCategory(), ContentCategory::code);
    f.state->toggleSourceAppFilter(QStringLiteral("org.example.editor")); // both hold
    QCOMPARE(f.state->selectedCategory(), ContentCategory::code);
    QCOMPARE(f.state->selectedSourceApp(), QStringLiteral("org.example.editor"));
    QVERIFY(!f.state->isAllSelected());
    // The clip is code from that app, so both filters keep it.
    QCOMPARE(f.state->filteredItems().size(), 1);
    f.state->toggleCategoryFilter(ContentCategory::link); // a category clears the application
    QVERIFY(!f.state->selectedSourceApp());
    f.state->toggleCategoryFilter(ContentCategory::link); // twice: cleared
    QVERIFY(!f.state->selectedCategory());
    QVERIFY(f.state->isAllSelected());

    f.state->toggleCategoryFilter(ContentCategory::text);
    f.state->toggleSourceAppFilter(QStringLiteral("org.example.editor"));
    f.state->toggleFavoritesFilter(); // favourites clear both
    QVERIFY(!f.state->selectedCategory());
    QVERIFY(!f.state->selectedSourceApp());
    f.state->toggleFavoritesFilter(); // and nothing comes back
    // Turning favourites off leaves no filter at all.
    QVERIFY(f.state->isAllSelected());

    f.state->toggleSourceAppFilter(QStringLiteral("org.example.editor"));
    f.state->toggleSourceAppFilter(QStringLiteral("org.example.editor"));
    // Toggling the same app twice clears it.
    QVERIFY(!f.state->selectedSourceApp());
    f.state->toggleCategoryFilter(ContentCategory::image);
    // showAllClips clears the category filter too.
    f.state->showAllClips();
    QVERIFY(f.state->isAllSelected());
}

void tst_FloatingPanelState::firstClipSelectedWhenCountChanges()
{
    PanelFixture f;
    // Before the panel was ever shown, copies select nothing.
    f.add(QStringLiteral("before"));
    f.store->refreshItemCount();
    QTRY_COMPARE(f.store->itemCount(), 1);
    // The count of 1 is published, but the panel was never shown, so nothing is selected.
    QVERIFY(!f.state->selectedItem());
    f.state->setSearchText(QStringLiteral("no match")); // shown with nothing listed
    // appear with nothing listed; the cleared search then lists "before" again without selecting
    // it.
    f.state->appear();
    f.state->setSearchText(QString());
    const auto first = f.add(QStringLiteral("one"));
    // The new clip is not selected until a count is published.
    QVERIFY(!f.state->selectedItem());
    f.store->refreshItemCount();
    QTRY_COMPARE(f.state->selectedItem(), first);
    // A selected clip is never replaced by a count change.
    f.add(QStringLiteral("two"));
    f.store->refreshItemCount();
    QTRY_COMPARE(f.store->itemCount(), 3);
    // The count of 3 is published, but the first clip selected stays selected.
    QCOMPARE(f.state->selectedItem(), first);
}

void tst_FloatingPanelState::viewModeRawValues()
{
    QCOMPARE(rawValue(ViewMode::list), QStringLiteral("list"));
    QCOMPARE(viewModeFromRawValue(QStringLiteral("grid")), ViewMode::grid);
    // Raw values are lower case and matched exactly: "Grid" gives none.
    QVERIFY(!viewModeFromRawValue(QStringLiteral("Grid")));
    PanelFixture f;
    // From the default grid, one toggle gives list.
    f.state->toggleViewMode();
    QCOMPARE(f.state->viewMode(), ViewMode::list);
}

// QTEST_MAIN makes the application object that the signals, timers and QTRY waits need, then runs
// every test slot.
QTEST_MAIN(tst_FloatingPanelState)
#include "tst_FloatingPanelState.moc"
