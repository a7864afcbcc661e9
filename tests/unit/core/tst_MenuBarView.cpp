/*
 * Tests MenuBarView, the menu of recent clips from CoreFixture's store, which pastes through a
 * PasteEngine and an in-memory keyboard and reports to AnalyticsService through a captured sender.
 * The tests cover titles for each content type, the fixed commands, the ten-row limit with
 * favourites first and Ctrl+digit shortcuts, and rows kept to one line. They also check what
 * choosing a row does to the pasteboard, order, analytics and keystrokes, and how the paste target
 * is kept when the menu opens and dropped when it closes without a choice. Delete-all confirmation
 * is tested both through a hook and as an alert that does not block, and so are shortcuts typed
 * into the open menu.
 */
#include "CoreFixture.h"

#include "MenuBarView.h"
#include "paste/PasteEngine.h"
#include "services/AnalyticsService.h"

#include "platform/memory/MemoryKeyboardSynthesizer.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

class tst_MenuBarView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void titles_data();
    void titles();
    void emptyHistory();
    void tenRowsFavouritesFirst();
    void rowsStayOneLine();
    void choosingARowPastesStampsAndTracks();
    void pasteTargetLastsOnlyForTheMenusChoice();
    void deleteAllAsksFirst();
    void deleteAllAlertAnswersLater();
    void dismissedMenuForgetsItsPasteTarget();
    void shownKeysWorkInTheOpenMenu_data();
    void shownKeysWorkInTheOpenMenu();
};

namespace {

// Member order matters: keyboard comes before engine, and signalsSent before view, since later
// members are built from earlier ones or from CoreFixture's pasteboard, workspace and store.
struct MenuFixture : CoreFixture {
    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine{pasteboard, keyboard, workspace};
    AnalyticsService analytics{QStringLiteral("APP")};
    QList<QPair<QString, QMap<QString, QString>>> signalsSent;
    MenuBarView view{*store, engine, &analytics};

    MenuFixture()
    {
        // Replaces the sender so each analytics signal is recorded here with its name and
        // parameters.
        analytics.setSender([this](const QString &n, const QMap<QString, QString> &p) { signalsSent.append({n, p}); });
    }

    // Rebuilds first so the rows match the store, then keeps each action's text before the tab
    // (the shortcut column) until the first separator, which ends the clip rows.
    QStringList rowTexts()
    {
        view.rebuild();
        QStringList texts;
        for (QAction *action : view.menu()->actions()) {
            if (action->isSeparator())
                break;
            texts.append(action->text().section(QLatin1Char('\t'), 0, 0));
        }
        return texts;
    }
};

// Metadata is set only when JSON is given, so rows without it test the fallback titles.
ClipItemPtr make(const QString &type, std::optional<QString> text, const QString &metadataJson = {})
{
    auto item = std::make_shared<ClipItem>();
    item->setContentType(type);
    item->setPlainText(text);
    if (!metadataJson.isEmpty())
        item->setMetadataData(metadataJson.toUtf8());
    return item;
}

} // namespace

void tst_MenuBarView::titles_data()
{
    QTest::addColumn<ClipItemPtr>("item");
    QTest::addColumn<QString>("title");

    // The newline becomes a space and outer spaces are trimmed.
    QTest::newRow("two lines trimmed") << make("text", "  first\nsecond  ") << "first second";
    // 100 characters are cut to 60, with no ellipsis in the title.
    QTest::newRow("cut at 60") << make("text", QString(100, QLatin1Char('x'))) << QString(60, QLatin1Char('x'));
    // Sixty characters, not sixty code units: emoji and combined letters stay whole.
    const QString thumbsUp = QStringLiteral("\U0001F44D\U0001F3FD"); // with a skin tone: 4 units
    // 59 letters plus the thumbs-up with skin tone (one character, four code units) make exactly
    // 60, so only "tail" is dropped.
    QTest::newRow("emoji at the cut") << make("text", QString(59, QLatin1Char('x')) + thumbsUp + "tail")
                                      << QString(59, QLatin1Char('x')) + thumbsUp;
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");
    // Each flag is two regional indicators counted as one character: 70 flags are cut to 60.
    QTest::newRow("flags") << make("text", flag.repeated(70)) << flag.repeated(60);
    const QString eAcute = QStringLiteral("e\u0301");
    // Each e with its combining accent counts as one: 61 are cut to 60.
    QTest::newRow("combining accents") << make("text", eAcute.repeated(61)) << eAcute.repeated(60);
    // A code clip with no text is titled "Empty".
    QTest::newRow("empty text") << make("code", std::nullopt) << "Empty";
    // "Text" with a capital letter is not a known type and falls back to the trimmed text.
    QTest::newRow("unknown type as text") << make("Text", "\tprose\t") << "prose";
    QTest::newRow("image without app") << make("image", std::nullopt) << "Image from Clipboard";
    // fileCount and parentFolder together give the "N files from folder" title.
    QTest::newRow("files") << make("file", "x", R"({"fileCount":"3","parentFolder":"Docs"})") << "3 files from Docs";
    QTest::newRow("one file") << make("file", "x", R"({"fileName":"a.pdf"})") << "a.pdf";
    QTest::newRow("file without metadata") << make("file", "x") << "File";
    // A colour title does not use the plain text; with no hex in the metadata it is just "Color".
    QTest::newRow("colour without hex") << make("color", "#fff") << "Color";
    QTest::newRow("link text") << make("link", "https://example.com") << "https://example.com";
    QTest::newRow("design") << make("design", std::nullopt) << "Design";

    auto link = make("link", "https://example.com/x");
    link->setLinkDomain(QStringLiteral("example.com"));
    // A link's stored domain takes the place of its full text.
    QTest::newRow("link domain") << link << "example.com";
    auto image = make("image", std::nullopt);
    image->setSourceAppName(QStringLiteral("Viewer"));
    QTest::newRow("image from app") << image << "Image from Viewer";
}

void tst_MenuBarView::titles()
{
    QFETCH(ClipItemPtr, item);
    QFETCH(QString, title);
    QCOMPARE(MenuBarView::menuItemTitle(*item), title);
}

void tst_MenuBarView::emptyHistory()
{
    MenuFixture f;
    f.view.rebuild();
    // With no clips, the first entry is a disabled placeholder.
    QAction *first = f.view.menu()->actions().first();
    QCOMPARE(first->text(), QStringLiteral("No clipboard history yet"));
    QVERIFY(!first->isEnabled());
    QStringList commands;
    for (QAction *action : f.view.menu()->actions()) {
        if (!action->isSeparator())
            commands.append(action->text());
    }
    // Separators are skipped, so these are all the entries in order.
    QCOMPARE(commands, (QStringList{"No clipboard history yet", "Open Morvane", "Delete All History...",
                                    "Preferences...", "Check for Updates...", "About Morvane", "Quit Morvane"}));
}

void tst_MenuBarView::tenRowsFavouritesFirst()
{
    MenuFixture f;
    // The favourite is the oldest clip yet comes first.
    f.addClip(QStringLiteral("old favourite"), true);
    // 11 clips plus "a & b" plus the favourite make 13; 10 rows show: the favourite, "a & b", then
    // clip 10 down to clip 3.
    for (int i = 0; i < 11; ++i)
        f.addClip(QStringLiteral("clip %1").arg(i));
    f.addClip(QStringLiteral("a & b"));
    const QStringList rows = f.rowTexts();
    QCOMPARE(rows.size(), 10);
    QCOMPARE(rows.first(), QStringLiteral("old favourite"));
    QCOMPARE(rows.at(1), QStringLiteral("a && b")); // '&' shown, not a mnemonic
    QCOMPARE(rows.at(2), QStringLiteral("clip 10"));
    const QList<QAction *> actions = f.view.menu()->actions();
    for (int i = 0; i < 10; ++i)
        QCOMPARE(actions.at(i)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + i)));
}

void tst_MenuBarView::rowsStayOneLine()
{
    MenuFixture f;
    // A tab inside the text must not read as the shortcut column's separator.
    f.addClip(QStringLiteral("name\tvalue"));
    auto link = f.addClip(QStringLiteral("https://example.com/") + QString(400, QLatin1Char('a')));
    // The type is changed after adding and then saved, so the rebuilt menu sees a link.
    link->setContentType(QStringLiteral("link"));
    f.store->save();
    f.view.rebuild();
    const QList<QAction *> actions = f.view.menu()->actions();
    // The newest row, the 420-character link, is shortened and ends in an ellipsis (U+2026).
    QVERIFY(actions.at(0)->text().section(QLatin1Char('\t'), 0, 0).endsWith(QChar(0x2026)));
    QCOMPARE(actions.at(1)->text().count(QLatin1Char('\t')), 1); // only the shortcut column's
    QCOMPARE(actions.at(1)->text().section(QLatin1Char('\t'), 0, 0), QStringLiteral("name value"));
}

void tst_MenuBarView::choosingARowPastesStampsAndTracks()
{
    MenuFixture f;
    f.addClip(QStringLiteral("older"));
    f.addClip(QStringLiteral("newer"));
    QCOMPARE(f.rowTexts(), (QStringList{"newer", "older"}));
    f.clock.advance(1000); // the stamp comes from the program's clock
    // Row 1 is "older", the second newest.
    f.view.menu()->actions().at(1)->trigger();
    // The chosen clip's text is on the pasteboard as its first entry.
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("older"));
    QCOMPARE(f.signalsSent.size(), 1);
    QCOMPARE(f.signalsSent.first().first, QStringLiteral("clip.retrieved"));
    QCOMPARE(f.signalsSent.first().second.value(QStringLiteral("source")), QStringLiteral("menu"));
    // The chosen clip gets a new stamp and moves to the top.
    QCOMPARE(f.rowTexts(), (QStringList{"older", "newer"}));
    // The paste keystroke comes later, through the event loop.
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
}

void tst_MenuBarView::pasteTargetLastsOnlyForTheMenusChoice()
{
    MenuFixture f;
    f.addClip(QStringLiteral("a"));
    QMenu *menu = f.view.menu();

    // Opened in front of window 77, then chosen from: the paste goes to 77.
    f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    menu->setActiveAction(menu->actions().first());
    QTest::keyClick(menu, Qt::Key_Return);
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QVERIFY(!menu->isVisible());
    // Choosing from the menu brought window 77 back to the front before pasting.
    QCOMPARE(f.workspace.activations, QList<quint64>{77});

    // Opened in front of window 88 and closed without a choice: a later paste elsewhere
    // (here one that records no window of its own) must not bring 88 back to the front.
    f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"), 88);
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    menu->hide();
    // Lets the menu's hide handling run before the next paste.
    QCoreApplication::processEvents();
    f.engine.paste(f.history().first());
    QTRY_COMPARE(f.keyboard.pasteCount, 2);
    // Only the earlier activation of 77 is recorded; 88 was never activated.
    QCOMPARE(f.workspace.activations, QList<quint64>{77});
}

void tst_MenuBarView::deleteAllAsksFirst()
{
    MenuFixture f;
    f.addClip(QStringLiteral("favourite"), true);
    f.addClip(QStringLiteral("plain"));
    // The hook answers no, so nothing is deleted.
    f.view.confirmDeleteAll = [] { return false; };
    f.view.deleteAllHistory();
    QCOMPARE(f.rowTexts().size(), 2);
    f.view.confirmDeleteAll = [] { return true; };
    f.view.deleteAllHistory();
    // Delete all keeps favourites.
    QCOMPARE(f.rowTexts(), QStringList{"favourite"});
}

// With no hook set here, the view asks through a QMessageBox.
void tst_MenuBarView::deleteAllAlertAnswersLater()
{
    MenuFixture f;
    f.addClip(QStringLiteral("favourite"), true);
    f.addClip(QStringLiteral("plain"));
    // Gives the first visible message box among the top-level widgets, or null.
    const auto alert = [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
                return box;
        return static_cast<QMessageBox *>(nullptr);
    };
    // Clicks the button with the given text; a failed QVERIFY here leaves only the lambda, though
    // the test is still marked failed.
    const auto answer = [&](const QString &button) {
        QMessageBox *box = alert();
        QVERIFY(box);
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button)
                b->click();
    };

    // The call returns with the alert open: no nested event loop waits for the answer.
    f.view.deleteAllHistory();
    QTRY_VERIFY(alert());
    f.view.deleteAllHistory(); // a second ask shows the same alert
    // Counts visible message boxes to show the second call reused the first alert.
    int open = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        open += qobject_cast<QMessageBox *>(w) && w->isVisible();
    QCOMPARE(open, 1);
    answer(QStringLiteral("Cancel"));
    QTRY_VERIFY(!alert());
    // Cancel deleted nothing.
    QCOMPARE(f.rowTexts().size(), 2);

    f.view.deleteAllHistory();
    QTRY_VERIFY(alert());
    answer(QStringLiteral("Delete All"));
    // The deletion happens when the alert is answered, so the rows are polled.
    QTRY_COMPARE(f.rowTexts(), QStringList{"favourite"});
}

void tst_MenuBarView::dismissedMenuForgetsItsPasteTarget()
{
    MenuFixture f;
    f.addClip(QStringLiteral("one"));
    f.view.menu()->popup(QPoint(10, 10));
    // 42 is the window the fixture's workspace reports as in front when the menu opens, as the
    // activation at the end shows.
    QCOMPARE(f.engine.pasteTarget(), quint64(42));
    f.view.menu()->hide();
    // Polled because the target is forgotten while the hide is handled.
    QTRY_COMPARE(f.engine.pasteTarget(), quint64(0));

    // A clip chosen from the menu still goes to the window in front when it opened.
    f.view.menu()->popup(QPoint(10, 10));
    // The front window changes after opening; the menu must keep 42, not take 5.
    f.workspace.setFrontmost(QStringLiteral("morvane"), QStringLiteral("Morvane"), 5);
    f.view.menu()->hide();
    // The menu was chosen from after hiding, yet the paste still goes to the window recorded at
    // opening.
    f.view.menu()->actions().at(0)->trigger();
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.workspace.activations, QList<quint64>{42});
}

void tst_MenuBarView::shownKeysWorkInTheOpenMenu_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("chosen"); // empty: nothing, and the menu stays open
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << "Quit Morvane";
    QTest::newRow("Ctrl+Alt+C") << int(Qt::Key_C) << int(Qt::ControlModifier | Qt::AltModifier) << "Open Morvane";
    // The row's text holds the clip, a tab, then its shortcut.
    QTest::newRow("Ctrl+0, the first row") << int(Qt::Key_0) << int(Qt::ControlModifier) << "one\tCtrl+0";
    // Ctrl+W is not shown for any entry, so nothing fires.
    QTest::newRow("Ctrl+W, shown nowhere") << int(Qt::Key_W) << int(Qt::ControlModifier) << "";
    QTest::newRow("Q alone") << int(Qt::Key_Q) << int(Qt::NoModifier) << "";
}

void tst_MenuBarView::shownKeysWorkInTheOpenMenu()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, chosen);
    MenuFixture f;
    f.addClip(QStringLiteral("one"));
    QMenu *menu = f.view.menu();
    menu->popup(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    QStringList triggered;
    for (QAction *action : menu->actions())
        connect(action, &QAction::triggered, menu, [&triggered, action] { triggered.append(action->text()); });
    QTest::keyClick(menu, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(triggered, chosen.isEmpty() ? QStringList() : QStringList{chosen});
    // The menu closes only when a key chose something.
    QCOMPARE(menu->isVisible(), chosen.isEmpty());
    // Hides the menu in every case so it does not stay open after the row.
    menu->hide();
}

QTEST_MAIN(tst_MenuBarView)
#include "tst_MenuBarView.moc"
