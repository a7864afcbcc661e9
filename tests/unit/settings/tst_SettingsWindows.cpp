/*
 * Tests SettingsWindows, which builds and shows at most one preferences window and one About
 * window from a SettingsFixture context. Each test makes its own fixture and SettingsWindows and
 * drives the windows with simulated keys and clicks. It then checks what is visible, what landed
 * in the fixture's defaults and how often hotkeys were reloaded. presentSettings and presentAbout
 * are expected to return true when they create a window and false when one is already shown. About
 * links are caught by QDesktopServices URL handlers aimed at a UrlSink, and the last test saves
 * every pane to PNG files.
 */
#include "../Screenshots.h"
#include "SettingsFixture.h"

#include "settings/AboutSettingsView.h"
#include "settings/SettingsView.h"
#include "settings/SettingsWindows.h"
#include "settings/ShortcutsSettingsView.h"

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <algorithm>

// Records what would have been opened in the browser.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // Reached through QDesktopServices::setUrlHandler with the slot name "open", so it must stay a
    // slot taking a const QUrl reference.
    void open(const QUrl &url) { opened << url; }
};

class tst_SettingsWindows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void settingsWindowOpensOnceAndClosesOnEscape();
    void escapeInAnotherWindowLeavesBothAlone();
    void escapeClosesAnOpenPickerListFirst();
    void ctrlCommaOpensPreferences();
    void ctrlCommaGoesThroughTheOpenerWhenGiven();
    void closingTheWindowEndsARecording();
    void aboutWindow();
    void aboutLinks_data();
    void aboutLinks();
    void screenshots();

private:
    // Sends Escape where a real key press would land: the focused child if there is one, otherwise
    // the window itself.
    static void pressEscapeIn(QWidget *window)
    {
        QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Escape);
    }
};

// QTest runs this before every test function; the application version and the buildNumber property
// are process-wide, so the values aboutWindow sets would otherwise carry into later tests.
void tst_SettingsWindows::init()
{
    QCoreApplication::setApplicationVersion(QString());
    qApp->setProperty("buildNumber", QVariant());
}

void tst_SettingsWindows::settingsWindowOpensOnceAndClosesOnEscape()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    QVERIFY(windows.presentSettings());
    QPointer<QWidget> window = windows.settingsWindow();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Morvane Preferences"));
    QCOMPARE(window->size(), QSize(570, 580));
    QCOMPARE(window->findChild<SettingsView *>()->selectedTab(), 0);
    QVERIFY(QTest::qWaitForWindowActive(window));

    // Asked again while shown: the same window comes forward.
    QVERIFY(!windows.presentSettings());
    QCOMPARE(windows.settingsWindow(), window.data());

    pressEscapeIn(window);
    // Escape hides the window at once, but the object is destroyed later, so the QPointer is
    // polled until it clears, and the getter must then return null too.
    QVERIFY(!window->isVisible());
    QTRY_VERIFY(!window);
    QVERIFY(!windows.settingsWindow());

    // Opened again: a new window on the General tab.
    QVERIFY(windows.presentSettings());
    QVERIFY(windows.settingsWindow()->isVisible());
}

void tst_SettingsWindows::escapeInAnotherWindowLeavesBothAlone()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    windows.presentSettings();
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    // Escape sent to an unrelated window must neither close it nor reach the preferences window.
    QTest::keyClick(&other, Qt::Key_Escape);
    QVERIFY(other.isVisible());
    QVERIFY(windows.settingsWindow()->isVisible());
}

void tst_SettingsWindows::escapeClosesAnOpenPickerListFirst()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    windows.presentSettings();
    QWidget *window = windows.settingsWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto *picker = window->findChild<QComboBox *>(QStringLiteral("maxItems"));
    picker->showPopup();
    QTRY_VERIFY(QApplication::activePopupWidget());
    // The open list takes the Escape, so the window stays open; dismissing the list without
    // choosing must write nothing to defaults.
    QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QVERIFY(window->isVisible());
    QVERIFY(f.defaults.keys().isEmpty());
}

void tst_SettingsWindows::ctrlCommaOpensPreferences()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    // No opener is set here, so Ctrl+, presents the window directly, even while another window is
    // active.
    QTest::keyClick(&other, Qt::Key_Comma, Qt::ControlModifier);
    QVERIFY(windows.settingsWindow());
    QVERIFY(windows.settingsWindow()->isVisible());
}

// The program hands Ctrl+, to its delegate, which logs the opening before presenting.
void tst_SettingsWindows::ctrlCommaGoesThroughTheOpenerWhenGiven()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    int opened = 0;
    // The lambda captures windows by reference, which holds because windows lives to the end of
    // the test; counting calls shows the shortcut went through the opener exactly once.
    windows.setSettingsOpener([&] {
        ++opened;
        windows.presentSettings();
    });
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_Comma, Qt::ControlModifier);
    QCOMPARE(opened, 1);
    QVERIFY(windows.settingsWindow() && windows.settingsWindow()->isVisible());
}

void tst_SettingsWindows::closingTheWindowEndsARecording()
{
    SettingsFixture f;
    SettingsWindows windows(f.context());
    windows.presentSettings();
    QWidget *window = windows.settingsWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    auto *view = window->findChild<SettingsView *>();
    // Tab 1 is the Shortcuts pane, so currentPane can be cast to ShortcutsSettingsView; the click
    // then starts recording.
    view->setSelectedTab(1);
    auto *pane = qobject_cast<ShortcutsSettingsView *>(view->currentPane());
    QTest::mouseClick(pane->field(QStringLiteral("openMorvane")), Qt::LeftButton);
    QVERIFY(pane->field(QStringLiteral("openMorvane"))->isRecording());
    // Closing while recording must end it: afterwards a Ctrl+Alt+V typed in another window writes
    // no keys and causes no hotkey reload.
    window->close();
    QTRY_VERIFY(!windows.settingsWindow());

    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    QTest::keyClick(&other, Qt::Key_V, Qt::ControlModifier | Qt::AltModifier);
    QCOMPARE(f.defaults.keys(), QStringList());
    QCOMPARE(f.hotkeyReloads, 0);
}

void tst_SettingsWindows::aboutWindow()
{
    SettingsFixture f;
    // Set before the About view is built so its version line reads them; init clears them again
    // for the next test.
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3"));
    qApp->setProperty("buildNumber", QStringLiteral("41"));
    SettingsWindows windows(f.context());
    QVERIFY(windows.presentAbout());
    QPointer<QWidget> window = windows.aboutWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("About Morvane"));
    // The 520-point view is not cut by a 500-point window: the window takes its height.
    QCOMPARE(window->size(), QSize(450, 520));
    auto *view = window->findChild<AboutSettingsView *>();
    QCOMPARE(view->size(), QSize(420, 520));
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("versionLine"))->text(), QStringLiteral("Version 2.3 (41)"));
    QVERIFY(!windows.presentAbout());

    // The description wraps inside its margins rather than being cut.
    auto *description = window->findChild<QLabel *>(QStringLiteral("description"));
    QVERIFY(description->wordWrap());
    QVERIFY(description->height() >= 2 * description->fontMetrics().height());

    QVERIFY(QTest::qWaitForWindowActive(window));
    pressEscapeIn(window);
    QTRY_VERIFY(!window);
    // Once the old window is destroyed, presenting builds a new one and returns true again.
    QVERIFY(windows.presentAbout());
}

// Each row gives the button's object name, an optional defaults key with its stored value, and the
// URL expected at the sink; an empty key stores nothing, and an empty expected URL means nothing
// may be opened at all.
void tst_SettingsWindows::aboutLinks_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("opened");

    QTest::newRow("donation page") << "donate"
                                   << ""
                                   << ""
                                   << "https://morvane.example/donate";
    QTest::newRow("feedback form") << "feedback"
                                   << ""
                                   << ""
                                   << "https://morvane.example/feedback";
    QTest::newRow("configured page") << "feedback"
                                     << "aboutFeedbackURL"
                                     << "https://example.org/form"
                                     << "https://example.org/form";
    // A stored address that is not https is refused, and since the expected list is empty the
    // button does not fall back to its built-in page either.
    QTest::newRow("not a web address") << "donate"
                                       << "aboutDonationURL"
                                       << "file:///etc/passwd"
                                       << "";
}

void tst_SettingsWindows::aboutLinks()
{
    QFETCH(QString, button);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QString, opened);

    SettingsFixture f;
    if (!key.isEmpty())
        f.defaults.setValue(key, stored);
    UrlSink sink;
    // The file scheme is routed to the sink as well, so a refused address that still got opened
    // would show up in sink.opened.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &sink, "open");
    SettingsWindows windows(f.context());
    windows.presentAbout();
    windows.aboutWindow()->findChild<QPushButton *>(button)->click();
    // Unset before sink goes out of scope, so later rows cannot reach it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(sink.opened, opened.isEmpty() ? QList<QUrl>() : QList<QUrl>{QUrl(opened)});
    QVERIFY(windows.aboutWindow()->isVisible());
}

// Renders every pane and the About window to PNG files for a look.
void tst_SettingsWindows::screenshots()
{
    const QString folder = screenshotFolder();
    SettingsFixture f;
    f.defaults.setValue(QStringLiteral("purgeEnabled"), true);
    // The ignored list includes an identifier the application catalog below knows, so the Privacy
    // pane can show its full name.
    f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), QStringLiteral("Gimp,KeePassXC"));
    f.applications.setApplications({{QStringLiteral("Gimp"), QStringLiteral("GNU Image Manipulation Program"), {}}});
    SettingsWindows windows(f.context());
    windows.presentSettings();
    QWidget *window = windows.settingsWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *view = window->findChild<SettingsView *>();
    const char *names[] = {"general", "shortcuts", "privacy"};
    const auto namesGimp = [window] {
        const QList<QLabel *> labels = window->findChildren<QLabel *>();
        return std::any_of(labels.cbegin(), labels.cend(), [](QLabel *label) {
            return label->isVisible() && label->text() == QLatin1String("GNU Image Manipulation Program");
        });
    };
    for (int tag = 0; tag < 3; ++tag) {
        const QPointer<QWidget> previous = view->currentPane();
        view->setSelectedTab(tag);
        // The pane it replaced is gone, the new one laid out; Privacy has named its application.
        QTRY_VERIFY(previous == view->currentPane() || previous.isNull());
        // Only tab 2 waits for the application's name to be visible; the other tabs pass at once.
        QTRY_VERIFY(tag != 2 || namesGimp());
        // The file name follows names[tag], e.g. tag 1 saves settings-shortcuts.png in the
        // screenshot folder.
        QVERIFY(window->grab().save(folder + QStringLiteral("/settings-%1.png").arg(QLatin1String(names[tag]))));
    }
    windows.presentAbout();
    QVERIFY(QTest::qWaitForWindowExposed(windows.aboutWindow()));
    QVERIFY(windows.aboutWindow()->grab().save(folder + QStringLiteral("/about.png")));
}

QTEST_MAIN(tst_SettingsWindows)
#include "tst_SettingsWindows.moc"
