/*
 * Drives the settings window and its panes through QTest mouse, key and signal calls, each test on
 * a fresh SettingsFixture. Widgets are found by object name, and checks read back the memory
 * preferences, whose keys() lists exactly what was written, along with the stored clips, the login
 * item and the purge marker file. Counts, application names and pane deletions can arrive after
 * the triggering call, which is why those checks use QTRY_ to wait.
 */
#include "SettingsFixture.h"

#include "platform/memory/MemoryScreenLockObserver.h"

#include "services/PurgeManager.h"
#include "settings/GeneralSettingsView.h"
#include "settings/PrivacySettingsView.h"
#include "settings/SettingsSection.h"
#include "settings/SettingsStyle.h"
#include "settings/SettingsView.h"
#include "settings/ShortcutsSettingsView.h"

#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

// The General and Privacy panes and the tab bar, against the memory backends.
class tst_SettingsPanes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void showingEveryPaneWritesNothing();
    void generalControlWritesExactlyItsKey_data();
    void generalControlWritesExactlyItsKey();
    void autoPurgeShowsItsTriggerWithoutWritingIt();
    void owedPurgeMarkerFollowsTheTriggerAtOnce();
    void loweringTheLimitTrimsAtOnce();
    void raisingTheLimitRemovesNothing();
    void launchAtLogin_data();
    void launchAtLogin();
    void tabs();
    void sectionTitlesInCapitals();
    void sensitiveFilterSwitch();
    void ignoredApplicationsLoad();
    void addAndRemoveIgnoredApplications();
    void identifierWithCommaIsRefused();
    void clearAllHistoryKeepsFavouritesAfterConfirming_data();
    void clearAllHistoryKeepsFavouritesAfterConfirming();

private:
    // Warns by name when no child matches, so a renamed widget shows up in the log before the null
    // pointer fails the test.
    template <typename T> static T *child(QWidget *root, const QString &name)
    {
        T *found = root->findChild<T *>(name);
        if (!found)
            qWarning("no child %s", qPrintable(name));
        return found;
    }
    // setCurrentIndex alone does not emit activated, which Qt sends only for a user's choice, so
    // it is emitted here as well to make the change look like one.
    static void choose(QComboBox *box, int index)
    {
        box->setCurrentIndex(index);
        Q_EMIT box->activated(index);
    }
};

void tst_SettingsPanes::showingEveryPaneWritesNothing()
{
    SettingsFixture f;
    SettingsView view(f.context());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *general = qobject_cast<GeneralSettingsView *>(view.currentPane());
    QVERIFY(general);
    // Defaults as shown: 50 items kept, auto-purge, link previews and launch at login off, and on
    // the Privacy tab the sensitive-content filter on.
    QCOMPARE(child<QComboBox>(general, QStringLiteral("maxItems"))->currentText(), QStringLiteral("50 items"));
    QVERIFY(!child<ToggleSwitch>(general, QStringLiteral("purgeEnabled"))->isChecked());
    QVERIFY(!child<ToggleSwitch>(general, QStringLiteral("enableLinkPreviews"))->isChecked());
    QVERIFY(!child<ToggleSwitch>(general, QStringLiteral("launchAtLogin"))->isChecked());
    // Tab 1 is Shortcuts and tab 2 Privacy.
    view.setSelectedTab(1);
    QVERIFY(qobject_cast<ShortcutsSettingsView *>(view.currentPane()));
    view.setSelectedTab(2);
    auto *privacy = qobject_cast<PrivacySettingsView *>(view.currentPane());
    QVERIFY(privacy);
    QVERIFY(child<ToggleSwitch>(privacy, QStringLiteral("filterSensitiveContent"))->isChecked());
    // The names of the installed applications come from another thread: nothing written once they are in.
    const auto loadingNames = [privacy] {
        const QObjectList children = privacy->children();
        return std::any_of(children.cbegin(), children.cend(),
                           [](const QObject *o) { return o->inherits("QFutureWatcherBase"); });
    };
    // The check must first see the load running, or waiting for its end below would prove nothing.
    QVERIFY(loadingNames());
    QTRY_VERIFY(!loadingNames());
    // No key written and no call to the login item after all three panes and the finished load.
    QCOMPARE(f.defaults.keys(), QStringList());
    QCOMPARE(f.loginItem.calls, 0);
}

void tst_SettingsPanes::generalControlWritesExactlyItsKey_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("index"); // a picker entry; -1 flips a switch
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");

    // In the maxItems picker index 0 is 20 and index 2 is 100; in purgeTrigger index 0 is lock and
    // 1 restart.
    QTest::newRow("items to keep: 20") << "maxItems" << 0 << "maxItems" << QVariant(20);
    QTest::newRow("items to keep: 100") << "maxItems" << 2 << "maxItems" << QVariant(100);
    QTest::newRow("auto-purge on") << "purgeEnabled" << -1 << "purgeEnabled" << QVariant(true);
    QTest::newRow("purge on restart") << "purgeTrigger" << 1 << "purgeTrigger" << QVariant(QStringLiteral("restart"));
    QTest::newRow("purge on lock") << "purgeTrigger" << 0 << "purgeTrigger" << QVariant(QStringLiteral("lock"));
    QTest::newRow("link previews on") << "enableLinkPreviews" << -1 << "enableLinkPreviews" << QVariant(true);
}

void tst_SettingsPanes::generalControlWritesExactlyItsKey()
{
    QFETCH(QString, control);
    QFETCH(int, index);
    QFETCH(QString, key);
    QFETCH(QVariant, value);

    SettingsFixture f;
    GeneralSettingsView pane(f.context());
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    if (index < 0)
        QTest::mouseClick(child<ToggleSwitch>(&pane, control), Qt::LeftButton);
    else
        choose(child<QComboBox>(&pane, control), index);
    // keys() holding only this key proves the control touched nothing else.
    QCOMPARE(f.defaults.keys(), QStringList{key});
    QCOMPARE(f.defaults.value(key), value);
}

void tst_SettingsPanes::autoPurgeShowsItsTriggerWithoutWritingIt()
{
    SettingsFixture f;
    GeneralSettingsView pane(f.context());
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    auto *trigger = child<QComboBox>(&pane, QStringLiteral("purgeTrigger"));
    // The trigger picker is hidden while auto-purge is off.
    QVERIFY(!trigger->isVisible());
    QTest::mouseClick(child<ToggleSwitch>(&pane, QStringLiteral("purgeEnabled")), Qt::LeftButton);
    QVERIFY(trigger->isVisible());
    QCOMPARE(trigger->currentText(), QStringLiteral("On screen lock"));
    // Turning auto-purge on shows the lock default without storing it.
    QVERIFY(!f.defaults.contains(QStringLiteral("purgeTrigger")));

    // Picking restart, then switching auto-purge off, hides the picker but keeps the stored
    // trigger.
    choose(trigger, 1);
    QTest::mouseClick(child<ToggleSwitch>(&pane, QStringLiteral("purgeEnabled")), Qt::LeftButton);
    QVERIFY(!trigger->isVisible());
    QCOMPARE(f.defaults.value(QStringLiteral("purgeEnabled")), QVariant(false));
    QCOMPARE(f.defaults.value(QStringLiteral("purgeTrigger")), QVariant(QStringLiteral("restart")));
}

void tst_SettingsPanes::owedPurgeMarkerFollowsTheTriggerAtOnce()
{
    SettingsFixture f;
    // Auto-purge is on before the manager exists, with no trigger stored.
    f.defaults.setValue(QStringLiteral("purgeEnabled"), true);
    platform::MemoryScreenLockObserver screenLock;
    PurgeManager purge(*f.store, f.defaults, screenLock);
    // The check below starts from no marker, so each later change of the file comes from the
    // pane's choices.
    purge.purgeIfOwed();
    const QString marker = purge.owedMarkerPath();
    QVERIFY(!QFileInfo::exists(marker));

    SettingsContext context = f.context();
    context.purge = &purge;
    GeneralSettingsView pane(context);
    auto *trigger = child<QComboBox>(&pane, QStringLiteral("purgeTrigger"));
    auto *enabled = child<ToggleSwitch>(&pane, QStringLiteral("purgeEnabled"));
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    // No history change comes between the choice and the check: the choice alone writes it.
    choose(trigger, 1);
    // In this sequence the marker exists only while auto-purge is on and the trigger is restart:
    // choosing restart writes it, switching off removes it, switching on restores it, and choosing
    // lock removes it.
    QVERIFY(QFileInfo::exists(marker));
    QTest::mouseClick(enabled, Qt::LeftButton);
    QVERIFY(!QFileInfo::exists(marker));
    QTest::mouseClick(enabled, Qt::LeftButton);
    QVERIFY(QFileInfo::exists(marker));
    choose(trigger, 0);
    QVERIFY(!QFileInfo::exists(marker));
}

void tst_SettingsPanes::loweringTheLimitTrimsAtOnce()
{
    SettingsFixture f;
    f.defaults.setValue(QStringLiteral("maxItems"), 100);
    // One pinned clip, 60 plain ones and one soft-deleted one; the count of 61 leaves the
    // soft-deleted clip out.
    f.addClip(QStringLiteral("old favourite"), true);
    for (int i = 0; i < 60; ++i)
        f.addClip(QStringLiteral("clip %1").arg(i));
    f.addClip(QStringLiteral("hidden"), false, true);
    // The count is republished later than the call, so the comparison waits.
    f.store->refreshItemCount();
    QTRY_COMPARE(f.store->itemCount(), 61);

    GeneralSettingsView pane(f.context());
    pane.show();
    // The spy starts before the choice, so the emission counted is the one the trim causes.
    QSignalSpy published(f.store.get(), &DataStore::itemCountChanged);
    choose(child<QComboBox>(&pane, QStringLiteral("maxItems")), 0);

    // At once: the 40 least recently used unpinned clips are gone; the favourite stays.
    const QStringList texts = f.storedTexts();
    // 60 plain clips minus 40 leaves 20, and with the favourite that is 21; clips were added in
    // order, so clip 0 to clip 39 are the least recently used.
    QCOMPARE(texts.size(), 21);
    QVERIFY(texts.contains(QStringLiteral("old favourite")));
    QVERIFY(texts.contains(QStringLiteral("clip 59")));
    QVERIFY(texts.contains(QStringLiteral("clip 40")));
    QVERIFY(!texts.contains(QStringLiteral("clip 39")));
    // Then the count is republished, which the tray menu follows.
    QTRY_COMPARE(f.store->itemCount(), 21);
    // The trim republishes the count exactly once.
    QCOMPARE(published.size(), 1);
}

void tst_SettingsPanes::raisingTheLimitRemovesNothing()
{
    SettingsFixture f;
    f.defaults.setValue(QStringLiteral("maxItems"), 20);
    for (int i = 0; i < 20; ++i)
        f.addClip(QStringLiteral("clip %1").arg(i));
    GeneralSettingsView pane(f.context());
    pane.show();
    // Index 2 raises the limit to 100; the 20 clips already within it stay.
    choose(child<QComboBox>(&pane, QStringLiteral("maxItems")), 2);
    QCOMPARE(f.storedTexts().size(), 20);
    QCOMPARE(f.defaults.value(QStringLiteral("maxItems")), QVariant(100));
}

void tst_SettingsPanes::launchAtLogin_data()
{
    // shown is both the switch state and the login item's state after one click.
    QTest::addColumn<bool>("initially");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("shown");

    QTest::newRow("switched on") << false << false << true;
    QTest::newRow("switched off") << true << false << false;
    // A failed call leaves things as they were: off stays off, on stays on.
    QTest::newRow("registering fails: back to off") << false << true << false;
    QTest::newRow("unregistering fails: stays on") << true << true << true;
}

void tst_SettingsPanes::launchAtLogin()
{
    QFETCH(bool, initially);
    QFETCH(bool, fails);
    QFETCH(bool, shown);

    SettingsFixture f;
    f.loginItem.enabled = initially;
    GeneralSettingsView pane(f.context());
    pane.show();
    auto *toggle = child<ToggleSwitch>(&pane, QStringLiteral("launchAtLogin"));
    QCOMPARE(toggle->isChecked(), initially);
    // Set after the pane has read the initial state, so only the click's call fails.
    f.loginItem.failNextCall = fails;
    QTest::mouseClick(toggle, Qt::LeftButton);
    QCOMPARE(toggle->isChecked(), shown);
    QCOMPARE(f.loginItem.enabled, shown);
    // The choice lives in the login item alone; no preference key is written.
    QCOMPARE(f.defaults.keys(), QStringList());
}

void tst_SettingsPanes::tabs()
{
    SettingsFixture f;
    SettingsView view(f.context());
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The window opens at 550 by 550.
    QCOMPARE(view.size(), QSize(550, 550));
    QVERIFY(view.tab(0)->isSelected());

    // A click in a tab's padding, away from its symbol and title, selects it.
    SettingsTab *privacy = view.tab(2);
    // 3 pixels in from the tab's bottom-left corner.
    QTest::mouseClick(privacy, Qt::LeftButton, {}, QPoint(3, privacy->height() - 3));
    QCOMPARE(view.selectedTab(), 2);
    QVERIFY(privacy->isSelected() && !view.tab(0)->isSelected());
    // QPointer turns null once the pane is deleted, which the check after the next tab switch
    // waits for.
    QPointer<QWidget> pane = view.currentPane();
    QVERIFY(qobject_cast<PrivacySettingsView *>(pane));

    // The selected tab again leaves its pane as it is.
    QTest::mouseClick(privacy, Qt::LeftButton);
    QCOMPARE(view.currentPane(), pane.data());

    // Another tab makes its pane afresh and lets the old one go.
    QTest::mouseClick(view.tab(1), Qt::LeftButton);
    QVERIFY(qobject_cast<ShortcutsSettingsView *>(view.currentPane()));
    // The old pane may be deleted later than the click, so the check waits.
    QTRY_VERIFY(!pane);

    QSignalSpy dismissed(&view, &SettingsView::dismiss);
    // Escape and Ctrl+Period each emit dismiss once.
    QTest::keyClick(&view, Qt::Key_Escape);
    QTest::keyClick(&view, Qt::Key_Period, Qt::ControlModifier);
    QCOMPARE(dismissed.size(), 2);
}

void tst_SettingsPanes::sectionTitlesInCapitals()
{
    // The section has no parent, so the test deletes it.
    QWidget *section = settingsSection(QStringLiteral("Auto-Purge"), {new QLabel(QStringLiteral("row"))});
    // Section titles are upper-cased: "Auto-Purge" shows as "AUTO-PURGE".
    QCOMPARE(section->findChild<QLabel *>(QStringLiteral("sectionTitle"))->text(), QStringLiteral("AUTO-PURGE"));
    delete section;
}

void tst_SettingsPanes::sensitiveFilterSwitch()
{
    SettingsFixture f;
    PrivacySettingsView pane(f.context());
    pane.show();
    auto *toggle = child<ToggleSwitch>(&pane, QStringLiteral("filterSensitiveContent"));
    // The filter starts on; one click writes false under its key and nothing else.
    QVERIFY(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    QCOMPARE(f.defaults.keys(), QStringList{QStringLiteral("filterSensitiveContent")});
    QCOMPARE(f.defaults.value(QStringLiteral("filterSensitiveContent")), QVariant(false));
}

void tst_SettingsPanes::ignoredApplicationsLoad()
{
    SettingsFixture f;
    // Stored with empty parts and an entry padded with spaces; the catalog knows only the first
    // identifier.
    f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), QStringLiteral(",Gimp,, KeePassXC ,"));
    f.applications.setApplications({{QStringLiteral("Gimp"), QStringLiteral("GNU Image Manipulation Program"), {}}});
    PrivacySettingsView pane(f.context());
    // Nothing is loaded until the pane is shown.
    QCOMPARE(pane.ignoredApps(), QStringList());
    pane.show();
    // Empty parts dropped, spaces kept; showing the list rewrites nothing.
    QCOMPARE(pane.ignoredApps(), (QStringList{QStringLiteral("Gimp"), QStringLiteral(" KeePassXC ")}));
    // One row per non-empty identifier.
    QCOMPARE(pane.findChildren<QWidget *>(QStringLiteral("ignoredApp")).size(), 2);
    // The known identifier gets its application's name once the catalog is read.
    auto showsName = [&pane] {
        const QList<QLabel *> labels = pane.findChildren<QLabel *>();
        return std::any_of(labels.cbegin(), labels.cend(),
                           [](QLabel *l) { return l->text() == QLatin1String("GNU Image Manipulation Program"); });
    };
    QTRY_VERIFY(showsName());
    // Loading and naming leave the stored text exactly as written.
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral(",Gimp,, KeePassXC ,")));

    // The next change rewrites the list without the empty parts.
    pane.removeIgnoredApplication(QStringLiteral("Gimp"));
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral(" KeePassXC ")));
}

void tst_SettingsPanes::addAndRemoveIgnoredApplications()
{
    SettingsFixture f;
    f.applications.setApplications({{QStringLiteral("Editor"), QStringLiteral("Text Editor"), {}},
                                    {QStringLiteral("Terminal"), QStringLiteral("Terminal"), {}}});
    PrivacySettingsView pane(f.context());
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));

    // pick opens the picker, waits until it has loaded the catalog, types a filter and either
    // presses Return to take the match or rejects the dialog, then waits for the pane to drop the
    // picker.
    auto pick = [&](const QString &filter, bool accept) {
        QTest::mouseClick(child<QPushButton>(&pane, QStringLiteral("addApplication")), Qt::LeftButton);
        ApplicationPicker *picker = pane.picker();
        QVERIFY(picker);
        QTRY_VERIFY(picker->isLoaded());
        QTest::keyClicks(picker->filterField(), filter);
        if (accept)
            QTest::keyClick(picker->filterField(), Qt::Key_Return);
        else
            picker->reject();
        QTRY_VERIFY(!pane.picker());
    };

    // "edit" matches Editor; "text" later picks Editor again through its name Text Editor, so
    // names are searched too, without regard to case.
    pick(QStringLiteral("edit"), true);
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral("Editor")));
    pick(QStringLiteral("term"), false); // cancelled: nothing changes
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral("Editor")));
    pick(QStringLiteral("term"), true);
    pick(QStringLiteral("text"), true); // no duplicate check
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")),
             QVariant(QStringLiteral("Editor,Terminal,Editor")));
    QCOMPARE(pane.findChildren<QWidget *>(QStringLiteral("ignoredApp")).size(), 3);

    // Removing an identifier removes every equal entry; the last removal stores "".
    QToolButton *remove = pane.findChildren<QToolButton *>(QStringLiteral("removeIgnoredApp")).first();
    // The first remove button belongs to the first row, Editor, and both Editor entries go,
    // leaving Terminal.
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral("Terminal")));
    // Rows are rebuilt after the click, so the count waits.
    QTRY_COMPARE(pane.findChildren<QWidget *>(QStringLiteral("ignoredApp")).size(), 1);
    pane.removeIgnoredApplication(QStringLiteral("Terminal"));
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QString()));
    // The key stays present with an empty value rather than being removed.
    QVERIFY(f.defaults.contains(QStringLiteral("ignoredAppBundleIDs")));
}

void tst_SettingsPanes::identifierWithCommaIsRefused()
{
    SettingsFixture f;
    f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), QStringLiteral("Editor"));
    PrivacySettingsView pane(f.context());
    pane.show();
    // The stored list is joined with commas, so an identifier containing one would split into two
    // entries; it is refused instead.
    QVERIFY(!pane.addIgnoredIdentifier(QStringLiteral("Odd,Class"), QStringLiteral("Odd App")));
    QVERIFY(pane.messageLabel()->isVisible());
    // The message names the refused identifier and the reason.
    QVERIFY(pane.messageLabel()->text().contains(QStringLiteral("Odd,Class")));
    QVERIFY(pane.messageLabel()->text().contains(QStringLiteral("comma")));
    QCOMPARE(f.defaults.value(QStringLiteral("ignoredAppBundleIDs")), QVariant(QStringLiteral("Editor")));
    QCOMPARE(pane.ignoredApps(), QStringList{QStringLiteral("Editor")});

    // The next accepted addition clears the message.
    QVERIFY(pane.addIgnoredIdentifier(QStringLiteral("Gimp")));
    QVERIFY(!pane.messageLabel()->isVisible());
}

void tst_SettingsPanes::clearAllHistoryKeepsFavouritesAfterConfirming_data()
{
    QTest::addColumn<bool>("confirm");
    QTest::newRow("confirmed") << true;
    QTest::newRow("cancelled") << false;
}

void tst_SettingsPanes::clearAllHistoryKeepsFavouritesAfterConfirming()
{
    QFETCH(bool, confirm);
    SettingsFixture f;
    // Two favourites and two plain clips, one of each soft-deleted; only the two not deleted are
    // listed.
    f.addClip(QStringLiteral("favourite"), true);
    f.addClip(QStringLiteral("deleted favourite"), true, true);
    f.addClip(QStringLiteral("plain"));
    f.addClip(QStringLiteral("deleted"), false, true);
    PrivacySettingsView pane(f.context());
    pane.show();
    QTest::mouseClick(child<QPushButton>(&pane, QStringLiteral("clearAllHistory")), Qt::LeftButton);
    QMessageBox *box = pane.clearConfirmation();
    QVERIFY(box);
    QVERIFY(box->isVisible());
    // Nothing is removed before the answer.
    QCOMPARE(f.storedTexts().size(), 2);
    QAbstractButton *answer = nullptr;
    // The dialog's buttons are told apart by role: the destructive one confirms, the rejecting one
    // cancels.
    for (QAbstractButton *button : box->buttons()) {
        if (box->buttonRole(button) == (confirm ? QMessageBox::DestructiveRole : QMessageBox::RejectRole))
            answer = button;
    }
    QVERIFY(answer);
    answer->click();
    if (confirm) {
        // Confirming removes the plain clip and keeps the favourite; the published count follows
        // later.
        QCOMPARE(f.storedTexts(), QStringList{QStringLiteral("favourite")});
        QTRY_COMPARE(f.store->itemCount(), 1);
    } else {
        QCOMPARE(f.storedTexts().size(), 2);
    }
}

// QTEST_MAIN with widgets in use creates a QApplication, which the shown windows need.
QTEST_MAIN(tst_SettingsPanes)
#include "tst_SettingsPanes.moc"
