#include "../Screenshots.h"
#include "PanelFixture.h"

#include "panel/ClipColumn.h"
#include "panel/ClipListModel.h"
#include "panel/DetailPane.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelView.h"
#include "panel/Motion.h"
#include "panel/PanelFooter.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"
#include "panel/SidebarView.h"
#include "services/HotkeyManager.h"

#include "platform/memory/MemoryGlobalHotKeys.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <algorithm>

class tst_FloatingPanelView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void panelFrame_data();
    void panelFrame();
    void toggleShowsAndHides();
    void laterShowingShowsTheHistoryOfNow();
    void laterShowingPaintsNothingStale();
    void firstPaintOfAShowingDrawsEveryPart();
    void translucentOnlyOverACompositor();
    void firstShowingSelectsTheNewestClip();
    void warmUpShowsNothing();
    void showingDuringWarmUp_data();
    void showingDuringWarmUp();
    void fades();
    void keysInTheSearchField();
    void typedCharacterIsDrawnBeforeTheSearch();
    void keyDrawsTheSearchFieldOnce();
    void keysWithTheListFocused();
    void keysTypedBeforeTheAnswerKeepTheirOrder();
    void alertKeepsItsKeys();
    void alertsAnswered();
    void spacePasteSwallowsKeysUntilKeyboardIsBack();
    void hoverDoesNotOutliveThePanel();
    void columnTextsAndSidebar();
    void rowMenuItems();
    void clipValuesArePlainText();
    void dragCarriesPlainText();
    void keyboardSelectionScrollsIntoView();
    void backgroundMovesOnlyPastTheDragDistance_data();
    void backgroundMovesOnlyPastTheDragDistance();
    void screenshots();
};

namespace
{

struct ViewFixture : PanelFixture {
    std::unique_ptr<FloatingPanelController> controller;

    ViewFixture()
    {
        controller = std::make_unique<FloatingPanelController>(
            FloatingPanelController::Services{*store, engine, workspace, &analytics, clock});
        // These tests are about the list; the grid has tests of its own.
        controller->state().setViewMode(ViewMode::list);
    }
    FloatingPanelState &panelState() { return controller->state(); }
    FloatingPanelView *view() { return controller->view(); }

    void show()
    {
        controller->showPanel();
        QVERIFY(QTest::qWaitForWindowActive(controller->panel()));
    }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : controller->panel();
        QTest::keyClick(target, key, modifiers);
    }
    void focusList() { view()->clipColumn()->listView()->setFocus(); }
    QStringList listed()
    {
        QStringList out;
        for (const auto &item : panelState().filteredItems())
            out.append(item->plainText().value_or(QString()));
        return out;
    }
};

} // namespace

void tst_FloatingPanelView::panelFrame_data()
{
    using Area = FloatingPanelController::ScreenArea;
    QTest::addColumn<QList<Area>>("screens");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<int>("primary");
    QTest::addColumn<QRect>("frame");
    const Area left{QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050)};
    const Area right{QRect(1920, 0, 2560, 1440), QRect(1920, 0, 2560, 1400)};
    const Area small{QRect(0, 0, 800, 600), QRect(0, 0, 800, 600)};
    QTest::newRow("pointer on the second screen")
        << QList<Area>{left, right} << QPoint(2000, 10) << 0 << QRect(1920 + 1280 - 550, 700 - 350, 1100, 700);
    QTest::newRow("pointer nowhere: primary")
        << QList<Area>{left, right} << QPoint(-50, -50) << 1 << QRect(1920 + 1280 - 550, 700 - 350, 1100, 700);
    QTest::newRow("visible area, not the frame")
        << QList<Area>{left} << QPoint(5, 5) << 0 << QRect(960 - 550, 30 + 525 - 350, 1100, 700);
    QTest::newRow("small screen: not shrunk")
        << QList<Area>{small} << QPoint(5, 5) << 0 << QRect(400 - 550, 300 - 350, 1100, 700);
    QTest::newRow("no screen") << QList<Area>{} << QPoint() << 0 << QRect();
}

void tst_FloatingPanelView::panelFrame()
{
    using Area = FloatingPanelController::ScreenArea;
    QFETCH(QList<Area>, screens);
    QFETCH(QPoint, pointer);
    QFETCH(int, primary);
    QFETCH(QRect, frame);
    QCOMPARE(FloatingPanelController::panelFrame(screens, pointer, primary), frame);
}

void tst_FloatingPanelView::toggleShowsAndHides()
{
    ViewFixture f;
    f.controller->hidePanel(); // before any show: nothing
    QVERIFY(!f.controller->panel());
    f.addMany(3);
    f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 77);
    f.controller->togglePanel();
    QVERIFY(f.controller->isPanelVisible());
    QCOMPARE(f.panelState().pasteTarget(), quint64(77));
    QCOMPARE(f.controller->panel()->size(), QSize(1100, 700));
    // Opening with a history selects its first clip and puts the keyboard in the search.
    QCOMPARE(f.panelState().selectedItem(), f.panelState().filteredItems().first());
    QVERIFY(QTest::qWaitForWindowActive(f.controller->panel()));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.view()->searchField()));
    f.controller->togglePanel();
    QVERIFY(!f.controller->isPanelVisible());
    // The search and the selection survive hiding; the widgets are the same.
    f.controller->togglePanel();
    f.view()->searchField()->setText(QStringLiteral("clip"));
    const auto selected = f.panelState().filteredItems().at(1);
    f.panelState().setSelectedItem(selected);
    const QPointer<FloatingPanelView> view = f.view();
    f.controller->togglePanel();
    QTRY_VERIFY(!f.controller->isPanelVisible());
    f.controller->togglePanel();
    QVERIFY(QTest::qWaitForWindowActive(f.controller->panel()));
    QCOMPARE(f.view(), view.data());
    QCOMPARE(f.view()->searchField()->text(), QStringLiteral("clip"));
    QCOMPARE(f.panelState().selectedItem(), selected);
    QVERIFY(f.view()->clipColumn()->model()->index(1).data(ClipListModel::SelectedRole).toBool());
}

void tst_FloatingPanelView::laterShowingShowsTheHistoryOfNow()
{
    ViewFixture f;
    const QList<ClipItemPtr> clips = f.addMany(2);
    f.show();
    ClipListModel *model = f.view()->clipColumn()->model();
    const auto firstRow = [model](int role) { return model->index(0).data(role).toString(); };
    QCOMPARE(firstRow(ClipListModel::PreviewRole), QStringLiteral("clip 1"));
    const QString ageThen = firstRow(ClipListModel::AgeRole);
    f.controller->hidePanelNow();

    // While hidden: hours pass, and the older clip is pasted from the menu (stamped and saved,
    // with no change of the count announced).
    f.clock.advance(3 * 3600 * 1000);
    clips.at(0)->setLastUsedAt(f.clock.now());
    QVERIFY(f.store->save());
    f.show();
    QCOMPARE(firstRow(ClipListModel::PreviewRole), QStringLiteral("clip 0"));
    QCOMPARE(model->index(1).data(ClipListModel::AgeRole).toString(),
             PanelFormat::relativeTimeString(clips.at(1)->lastUsedAt(), f.clock.now()));
    QVERIFY(model->index(1).data(ClipListModel::AgeRole).toString() != ageThen);

    // A clip copied while hidden is listed and counted at the next showing.
    f.controller->hidePanelNow();
    f.add(QStringLiteral("copied while hidden"), ContentCategory::text, true);
    f.store->refreshItemCount();
    QTRY_COMPARE(model->rowCount(), 3);
    f.show();
    QCOMPARE(firstRow(ClipListModel::PreviewRole), QStringLiteral("copied while hidden"));
    QTRY_COMPARE(f.view()->sidebar()->rows().at(0)->content().count, 1); // Favorites
    QTRY_COMPARE(f.view()->sidebar()->rows().at(1)->content().count, 3); // All
}

void tst_FloatingPanelView::laterShowingPaintsNothingStale()
{
    // What the window holds after a later showing is the panel of now, drawn whole, in both
    // layouts: nothing painted before the hiding stands for it.
    const int savedFlash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0); // the caret stays drawn in both pictures
    auto restore = qScopeGuard([savedFlash] { QApplication::setCursorFlashTime(savedFlash); });
    const int wait = int(5000 * qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble());
    for (const ViewMode mode : {ViewMode::list, ViewMode::grid}) {
        ViewFixture f;
        f.panelState().setViewMode(mode);
        const QList<ClipItemPtr> clips = f.addMany(3);
        f.show();
        QWidget *panel = f.controller->panel();
        const auto onScreen = [panel] {
            // A part left out of the drawing stays out of the grab too, and would miss changes.
            const QList<QWidget *> parts = panel->findChildren<QWidget *>();
            if (!std::all_of(parts.cbegin(), parts.cend(), [](QWidget *w) { return w->updatesEnabled(); }))
                return false;
            // Corners outside the window's shape are never drawn.
            QImage shown = panel->screen()->grabWindow(panel->winId()).toImage().convertToFormat(QImage::Format_RGB32);
            QImage drawn = panel->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (QImage *image : {&shown, &drawn}) {
                QPainter p(image);
                p.setClipRegion(QRegion(image->rect()) - panel->mask());
                p.fillRect(image->rect(), Qt::black);
            }
            return shown == drawn;
        };
        QTRY_VERIFY_WITH_TIMEOUT(onScreen(), wait);
        f.controller->hidePanelNow();

        // While hidden: a clip comes in, another is made a favourite, hours pass.
        f.add(QStringLiteral("copied while hidden"));
        clips.at(1)->setIsPinned(true);
        QVERIFY(f.store->save());
        f.store->refreshItemCount();
        QTRY_COMPARE_WITH_TIMEOUT(f.view()->sidebar()->rows().at(1)->content().count, 4, wait); // All
        f.clock.advance(3 * 3600 * 1000);
        f.show();
        QCOMPARE(f.view()->clipColumn()->model()->index(0).data(ClipListModel::PreviewRole).toString(),
                 QStringLiteral("clip 1"));
        QTRY_VERIFY_WITH_TIMEOUT(onScreen(), wait);

        // Hidden again before it was drawn, and shown.
        f.controller->hidePanelNow();
        f.controller->showPanel();
        f.controller->hidePanelNow();
        f.show();
        QTRY_VERIFY_WITH_TIMEOUT(onScreen(), wait);
    }
}

namespace
{

// The parts of the panel the first paint after a showing draws. Qt paints a window's widgets
// together, in one go; the pass ends at the next event the loop hands out.
class FirstPaint : public QObject
{
public:
    QSet<QObject *> painted;

    FirstPaint() { qApp->installEventFilter(this); }
    ~FirstPaint() override { qApp->removeEventFilter(this); }
    void reset()
    {
        painted.clear();
        m_started = m_ended = false;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_ended)
            return false;
        switch (event->type()) {
        case QEvent::Paint:
            if (auto *widget = qobject_cast<QWidget *>(watched);
                widget && widget->window()->objectName() == QLatin1String("floatingPanel")) {
                m_started = true;
                painted.insert(watched);
            }
            break;
        case QEvent::Timer:
        case QEvent::MetaCall:
        case QEvent::UpdateRequest:
        case QEvent::UpdateLater:
            m_ended = m_started;
            break;
        default:
            break;
        }
        return false;
    }

private:
    bool m_started = false;
    bool m_ended = false;
};

} // namespace

void tst_FloatingPanelView::firstPaintOfAShowingDrawsEveryPart()
{
    // Without a compositor nothing hides what a showing maps: a part drawn after the rest
    // would be seen missing. The first showing and a later one, with and without motion.
    for (const bool reduce : {false, true}) {
        Motion::setReduceMotion(reduce);
        auto restore = qScopeGuard([] { Motion::setReduceMotion(false); });
        ViewFixture f;
        f.addMany(2);
        FirstPaint first;
        for (const char *showing : {"first", "later"}) {
            first.reset();
            f.controller->showPanel();
            const QList<QWidget *> all = f.controller->panel()->findChildren<QWidget *>();
            QVERIFY2(std::all_of(all.cbegin(), all.cend(), [](QWidget *w) { return w->updatesEnabled(); }), showing);
            QVERIFY(QTest::qWaitForWindowExposed(f.controller->panel()));
            QTRY_VERIFY(!first.painted.isEmpty());
            for (QWidget *part : f.view()->parts()) {
                const QString what = QStringLiteral("%1 showing, reduced motion %2: %3")
                                         .arg(QLatin1String(showing))
                                         .arg(reduce)
                                         .arg(QLatin1String(part->metaObject()->className()));
                QVERIFY2(first.painted.contains(part), qPrintable(what));
            }
            f.controller->hidePanelNow();
        }
    }
}

void tst_FloatingPanelView::translucentOnlyOverACompositor()
{
    for (const bool compositor : {false, true}) {
        ViewFixture f;
        f.workspace.compositor = compositor;
        f.controller->showPanel();
        QWidget *panel = f.controller->panel();
        QVERIFY(panel);
        QCOMPARE(panel->testAttribute(Qt::WA_TranslucentBackground), compositor);
        QCOMPARE(panel->mask().isEmpty(), compositor);
    }
}

void tst_FloatingPanelView::firstShowingSelectsTheNewestClip()
{
    // The panel's state is made at launch; copies come in before it is first shown.
    ViewFixture f;
    f.copyText(QStringLiteral("A"));
    QTRY_COMPARE(f.store->itemCount(), 1);
    f.clock.advance(5000); // not appended to A
    f.copyText(QStringLiteral("B"));
    QTRY_COMPARE(f.store->itemCount(), 2);
    f.show();
    QVERIFY(f.panelState().selectedItem());
    QCOMPARE(f.panelState().selectedItem()->plainText(), QStringLiteral("B"));
}

void tst_FloatingPanelView::warmUpShowsNothing()
{
    ViewFixture f;
    f.addMany(3);
    f.controller->warmUp();
    QVERIFY(f.controller->isWarmingUp());
    // Every step runs on a turn of the event loop: no window may appear in any of them.
    while (f.controller->isWarmingUp()) {
        QCoreApplication::processEvents();
        for (QWidget *window : QApplication::topLevelWidgets())
            QVERIFY2(!window->isVisible(), qPrintable(window->objectName()));
    }
    QVERIFY(f.controller->panel());
    QVERIFY(!f.controller->isPanelVisible());
    QCOMPARE(QApplication::focusWidget(), nullptr);
    // The readied panel stays for the showings.
    QTest::qWait(100);
    QVERIFY(f.controller->panel());
}

void tst_FloatingPanelView::showingDuringWarmUp_data()
{
    QTest::addColumn<int>("stage");
    QTest::newRow("before its first step") << 0;
    QTest::newRow("panel built, not yet drawn") << 1;
    QTest::newRow("after it ended") << 2;
}

void tst_FloatingPanelView::showingDuringWarmUp()
{
    QFETCH(int, stage);
    ViewFixture f;
    const QList<ClipItemPtr> clips = f.addMany(5);
    f.controller->warmUp();
    if (stage >= 1)
        QTRY_VERIFY(f.controller->panel());
    if (stage >= 2)
        QTRY_VERIFY(!f.controller->isWarmingUp());
    f.show();
    QTRY_VERIFY(!f.controller->isWarmingUp());
    QVERIFY(f.controller->isPanelVisible());

    // The whole list, the newest clip selected and shown in the detail pane, the search focused.
    QCOMPARE(f.view()->clipColumn()->model()->rowCount(), 5);
    QCOMPARE(f.view()->clipColumn()->model()->index(0).data(ClipListModel::PreviewRole).toString(),
             QStringLiteral("clip 4"));
    QVERIFY(f.view()->clipColumn()->model()->index(0).data(ClipListModel::SelectedRole).toBool());
    DetailPane *detail = f.view()->detailPane();
    QTRY_COMPARE(detail->form(), DetailPane::Form::single);
    QTRY_VERIFY(detail->findChild<QTextEdit *>(QStringLiteral("previewText")));
    QCOMPARE(detail->findChild<QTextEdit *>(QStringLiteral("previewText"))->toPlainText(), QStringLiteral("clip 4"));
    QCOMPARE(QApplication::focusWidget(), f.view()->searchField());

    // Hidden and shown again, it is the same panel, whole.
    f.controller->hidePanelNow();
    f.show();
    QCOMPARE(f.view()->clipColumn()->model()->rowCount(), 5);
    QCOMPARE(detail, f.view()->detailPane());
}

void tst_FloatingPanelView::fades()
{
    ViewFixture f;
    f.addMany(1);
    // Real durations for this test: under test mode every animation is instant.
    QStandardPaths::setTestModeEnabled(false);
    auto restore = qScopeGuard([] {
        QStandardPaths::setTestModeEnabled(true);
        Motion::setReduceMotion(false);
    });
    f.controller->showPanel();
    QWidget *panel = f.controller->panel();
    QTRY_COMPARE(panel->windowOpacity(), 1.0);
    // Hidden with a fade: still visible meanwhile, so a toggle then hides again.
    f.controller->hidePanel();
    QVERIFY(f.controller->isPanelVisible());
    // A show during the fade-out wins: the panel stays, fully opaque.
    f.controller->showPanel();
    QTest::qWait(Motion::fadeOutMs + 100);
    QVERIFY(f.controller->isPanelVisible());
    // The fade back in may still be under way on a loaded machine; it ends fully opaque.
    QTRY_COMPARE(panel->windowOpacity(), 1.0);
    QVERIFY(f.controller->isPanelVisible());
    // A paste hides at once.
    f.panelState().pasteSelected(false);
    QVERIFY(!f.controller->isPanelVisible());
    // Reduced motion: both ways at once.
    Motion::setReduceMotion(true);
    f.controller->showPanel();
    QCOMPARE(panel->windowOpacity(), 1.0);
    f.controller->hidePanel();
    QVERIFY(!f.controller->isPanelVisible());
}

// Counts the paints of a widget and the text it held at each.
struct PaintWatch : QObject {
    QLineEdit *field;
    QStringList painted;
    explicit PaintWatch(QLineEdit *f) : field(f) { field->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted.append(field->text());
        return false;
    }
};

void tst_FloatingPanelView::typedCharacterIsDrawnBeforeTheSearch()
{
    ViewFixture f;
    f.addMany(3);
    f.add(QStringLiteral("Café au lait"));
    f.show();
    QLineEdit *field = f.view()->searchField();
    PaintWatch watch(field);
    // What the field showed when the list was matched for each text.
    QStringList drawnAtSearch;
    connect(&f.panelState(), &FloatingPanelState::listChanged, field,
            [&] { drawnAtSearch.append(watch.painted.value(watch.painted.size() - 1)); });
    QTest::keyClicks(field, QStringLiteral("CAF"));
    // The search is matched on a worker: keys faster than its answers list only the last text.
    QTRY_COMPARE(drawnAtSearch.value(drawnAtSearch.size() - 1), QStringLiteral("CAF"));
    QTRY_COMPARE(f.listed(), QStringList{QStringLiteral("Café au lait")});
}

void tst_FloatingPanelView::keyDrawsTheSearchFieldOnce()
{
    ViewFixture f;
    f.addMany(3);
    f.show();
    const int flashTime = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0); // no blink between the keys
    const auto restore = qScopeGuard([flashTime] { QApplication::setCursorFlashTime(flashTime); });
    QLineEdit *field = f.view()->searchField();
    PaintWatch watch(field);
    QTRY_VERIFY(!watch.painted.isEmpty()); // the showing drew the field
    const QList<std::pair<Qt::Key, QString>> keys{
        {Qt::Key_C, QStringLiteral("c")}, {Qt::Key_L, QStringLiteral("cl")}, {Qt::Key_Backspace, QStringLiteral("c")}};
    for (const auto &[key, text] : keys) {
        watch.painted.clear();
        QTest::keyClick(field, key);
        QTRY_VERIFY(!f.panelState().isSearchInFlight());
        QCoreApplication::processEvents();
        // The text, the cursor and its blink, drawn together: the key's press and release each
        // drew the field again before.
        QCOMPARE(watch.painted, QStringList{text});
    }
}

void tst_FloatingPanelView::keysInTheSearchField()
{
    ViewFixture f;
    f.addMany(3);
    f.add(QStringLiteral("Café au lait"));
    f.show();
    QTest::keyClicks(f.view()->searchField(), QStringLiteral("CAFE"));
    QTRY_COMPARE(f.listed(), QStringList{QStringLiteral("Café au lait")});
    // Space and Delete edit the search; no paste, no alert.
    f.key(Qt::Key_Space);
    f.key(Qt::Key_Backspace);
    QCOMPARE(f.view()->searchField()->text(), QStringLiteral("CAFE"));
    QCOMPARE(f.keyboard.pasteCount, 0);
    QVERIFY(!f.panelState().showDeleteConfirmation());
    // Up and Down reach the panel and move the selection.
    f.panelState().setSelectedItem(nullptr);
    f.key(Qt::Key_Down);
    QTRY_VERIFY(f.panelState().selectedItem());
    QCOMPARE(*f.panelState().selectedItem()->plainText(), QStringLiteral("Café au lait"));
    // Return pastes the first result and hides the panel at once.
    f.key(Qt::Key_Return);
    QVERIFY(!f.controller->isPanelVisible());
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.pasteboard.content().value(0).second, QStringLiteral("Café au lait").toUtf8());

    // Escape in the field hides.
    f.show();
    f.key(Qt::Key_Escape);
    QVERIFY(!f.controller->isPanelVisible());
}

void tst_FloatingPanelView::keysWithTheListFocused()
{
    ViewFixture f;
    f.addMany(3);
    f.show();
    f.focusList();
    const auto items = f.panelState().filteredItems();
    QCOMPARE(f.panelState().selectedItem(), items.at(0));
    f.key(Qt::Key_Down);
    QCOMPARE(f.panelState().selectedItem(), items.at(1));
    f.key(Qt::Key_Up);
    QCOMPARE(f.panelState().selectedItem(), items.at(0));
    f.key(Qt::Key_Return); // nothing
    QVERIFY(f.controller->isPanelVisible());
    QCOMPARE(f.keyboard.pasteCount, 0);
    // A letter goes on to the window unchanged.
    f.key(Qt::Key_A);
    QVERIFY(f.controller->isPanelVisible());
    // Space pastes and keeps the panel open.
    f.key(Qt::Key_Space);
    QVERIFY(f.controller->isPanelVisible());
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.signalsSent, QStringList{QStringLiteral("clip.retrieved source=panel")});
    // Escape hides.
    QTRY_VERIFY(!f.controller->isHandingKeyboardOver());
    f.focusList();
    f.key(Qt::Key_Escape);
    QVERIFY(!f.controller->isPanelVisible());
}

// Keys faster than the search: a key that acts on the list waits for the answer to what was
// typed before it, what is typed after it follows it, and Escape drops what still waits.
void tst_FloatingPanelView::keysTypedBeforeTheAnswerKeepTheirOrder()
{
    ViewFixture f;
    f.add(QStringLiteral("a zebu"));
    f.add(QStringLiteral("a zebra"));
    const auto other = f.add(QStringLiteral("other"));
    platform::MemoryGlobalHotKeys globalKeys;
    HotkeyManager hotkeys(globalKeys, f.defaults);
    QLineEdit *field = nullptr; // the panel is made at its first showing
    QStringList quickPastes;    // what was selected and typed when Ctrl+digit came
    hotkeys.onQuickPaste = [&](int digit) {
        quickPastes.append(QStringLiteral("%1 %2 %3")
                               .arg(digit)
                               .arg(f.panelState().selectedItem()->plainText().value_or(QString()), field->text()));
    };
    hotkeys.registerHotkeys();
    f.show();
    field = f.view()->searchField();
    QCOMPARE(f.panelState().selectedItem(), other);

    QTest::keyClicks(field, QStringLiteral("zeb"));
    f.key(Qt::Key_Down);
    f.key(Qt::Key_1, Qt::ControlModifier);
    QTest::keyClicks(field, QStringLiteral("u"));
    QCOMPARE(field->text(), QStringLiteral("zeb"));
    QCOMPARE(f.panelState().selectedItem(), other);
    QVERIFY(quickPastes.isEmpty());
    QTRY_COMPARE(field->text(), QStringLiteral("zebu"));
    QCOMPARE(quickPastes, QStringList{QStringLiteral("1 a zebra zeb")});
    QCOMPARE(f.panelState().selectedItem()->plainText().value_or(QString()), QStringLiteral("a zebra"));
    QTRY_COMPARE(f.listed(), QStringList{QStringLiteral("a zebu")});

    // Return pastes the first result of the text typed before it, however soon it comes.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("zebr"));
    f.key(Qt::Key_Return);
    QVERIFY(f.controller->isPanelVisible());
    QTRY_VERIFY(!f.controller->isPanelVisible());
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.pasteboard.content().value(0).second, QByteArray("a zebra"));

    f.show();
    field->clear();
    QTest::keyClicks(field, QStringLiteral("zebu"));
    f.key(Qt::Key_Up);
    f.key(Qt::Key_Return);
    f.key(Qt::Key_Escape);
    QVERIFY(!f.controller->isPanelVisible());
    QTRY_VERIFY(!f.panelState().awaitsAnswer());
    QTest::qWait(PasteEngine::pasteDelayMs * 2);
    QCOMPARE(f.keyboard.pasteCount, 1);
    QCOMPARE(f.panelState().selectedItem()->plainText().value_or(QString()), QStringLiteral("a zebra"));
}

void tst_FloatingPanelView::alertKeepsItsKeys()
{
    ViewFixture f;
    f.addMany(3);
    f.show();
    f.focusList();
    f.key(Qt::Key_Delete);
    QVERIFY(f.panelState().showDeleteConfirmation());
    QMessageBox *alert = f.view()->openAlert();
    QVERIFY(alert);
    QCOMPARE(alert->text(), QStringLiteral("Delete Clip?"));
    QVERIFY(QTest::qWaitForWindowActive(alert));
    // Sized to its texts: the title clears a title bar's buttons, a short message is one line.
    QTRY_VERIFY(alert->width() >= alert->fontMetrics().horizontalAdvance(alert->windowTitle()) + 150);
    const auto *message = alert->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QVERIFY(message);
    QCOMPARE(message->height(), message->heightForWidth(10000));
    // Space, Delete and the arrows in the alert do nothing to the panel.
    const auto selected = f.panelState().selectedItem();
    QTest::keyClick(alert, Qt::Key_Down);
    QTest::keyClick(alert, Qt::Key_Backspace);
    QCOMPARE(f.panelState().selectedItem(), selected);
    QCOMPARE(f.keyboard.pasteCount, 0);
    // Escape cancels the alert and leaves the panel open.
    QTest::keyClick(alert, Qt::Key_Escape);
    QTRY_VERIFY(!f.view()->openAlert());
    QVERIFY(f.controller->isPanelVisible());
    QVERIFY(!f.panelState().showDeleteConfirmation());
    QVERIFY(!selected->isSoftDeleted());

    // The keys of another window of the program belong to it too.
    QLineEdit other;
    other.show();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTest::keyClick(&other, Qt::Key_Escape);
    QVERIFY(f.controller->isPanelVisible());
}

void tst_FloatingPanelView::alertsAnswered()
{
    ViewFixture f;
    f.addMany(3);
    f.add(QStringLiteral("fav"), ContentCategory::text, true);
    f.show();
    const auto first = f.panelState().filteredItems().at(1); // not the favourite
    f.panelState().setSelectedItem(first);

    f.panelState().requestDelete();
    QMessageBox *alert = f.view()->openAlert();
    QVERIFY(alert);
    alert->findChild<QPushButton *>(QStringLiteral("confirmButton"))->click();
    QVERIFY(first->isSoftDeleted());
    QVERIFY(!f.panelState().showDeleteConfirmation());

    QPushButton *clear = f.view()->footer()->clearFavoritesButton();
    QVERIFY(clear->isVisibleTo(f.view()));
    clear->click();
    alert = f.view()->openAlert();
    QVERIFY(alert);
    QCOMPARE(alert->text(), QStringLiteral("Clear All Favorites?"));
    alert->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
    QVERIFY(!f.panelState().showClearFavoritesConfirmation());

    // An alert goes with the panel, as cancelled.
    const auto other = f.panelState().filteredItems().last();
    f.panelState().setSelectedItem(other);
    f.panelState().requestDelete();
    QVERIFY(f.view()->openAlert());
    f.controller->hidePanel();
    QTRY_VERIFY(!f.view()->openAlert());
    QVERIFY(!f.panelState().showDeleteConfirmation());
    QVERIFY(!other->isSoftDeleted());
}

void tst_FloatingPanelView::spacePasteSwallowsKeysUntilKeyboardIsBack()
{
    ViewFixture f;
    f.addMany(2);
    f.show();
    f.focusList();
    f.key(Qt::Key_Space);
    // A keystroke that lands in the panel meanwhile is dropped, not typed or acted on.
    f.view()->searchField()->setFocus();
    f.key(Qt::Key_V, Qt::ControlModifier);
    QVERIFY(f.view()->searchField()->text().isEmpty());
    QTRY_COMPARE(f.keyboard.pasteCount, 1);
    // After the handover the panel has its keys again.
    QTRY_VERIFY(!f.controller->isHandingKeyboardOver());
    f.key(Qt::Key_X);
    QCOMPARE(f.view()->searchField()->text(), QStringLiteral("x"));
    QVERIFY(f.workspace.activations.contains(quint64(f.controller->panel()->winId())));
}

void tst_FloatingPanelView::hoverDoesNotOutliveThePanel()
{
    ViewFixture f;
    f.addMany(3);
    f.show();
    ClipListView *list = f.view()->clipColumn()->listView();
    const QPoint onRow = list->visualRect(list->model()->index(1, 0)).center();
    QTest::mouseMove(list->viewport(), onRow);
    QTRY_COMPARE(f.view()->clipColumn()->model()->hoveredRow(), 1);
    SidebarRow *row = f.view()->sidebar()->rows().value(0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(row, &enter);
    QVERIFY(row->isHovering());
    QCOMPARE(f.view()->footer()->clearFavoritesButton()->cursor().shape(), Qt::PointingHandCursor);
    f.controller->hidePanel();
    QCOMPARE(f.view()->clipColumn()->model()->hoveredRow(), -1);
    QVERIFY(!row->isHovering());
    QCOMPARE(row->hoverLevel(), 0.0);
    // The hand belongs to the button alone; nothing application-wide is left set.
    QVERIFY(!QApplication::overrideCursor());
}

void tst_FloatingPanelView::columnTextsAndSidebar()
{
    ViewFixture f;
    f.show();
    auto *column = f.view()->clipColumn();
    auto *title = column->findChild<QLabel *>(QStringLiteral("emptyTitle"));
    QCOMPARE(title->text(), QStringLiteral("No clips"));
    f.add(QStringLiteral("one"), ContentCategory::text, true, QStringLiteral("org.example.editor"),
          QStringLiteral("Editor"));
    f.store->refreshItemCount();
    QTRY_COMPARE(column->findChild<QLabel *>(QStringLiteral("clipCount"))->text(), QStringLiteral("1 clips"));
    QVERIFY(!column->findChild<QWidget *>(QStringLiteral("favoritesBanner"))->isVisibleTo(column));

    f.view()->searchField()->setText(QStringLiteral("zzz"));
    QTRY_COMPARE(title->text(), QStringLiteral("No results"));
    f.view()->searchField()->clear();

    // Sidebar: headings, favourites, All, six categories, one application; counts from the store.
    auto labels = [&f] {
        QStringList out;
        for (SidebarRow *row : f.view()->sidebar()->rows())
            out.append(row->content().label + QLatin1Char('=') + QString::number(row->content().count.value_or(-1)));
        return out;
    };
    QTRY_COMPARE(labels(), (QStringList{"Favorites=1", "All=1", "Text=1", "Code=0", "Links=0", "Images=0", "Files=0",
                                        "Colors=0", "Editor=1"}));
    // Read out as "label, count items", selected while the filter is on.
    SidebarRow *all = f.view()->sidebar()->rows().at(1);
    QAccessibleInterface *readOut = QAccessible::queryAccessibleInterface(all);
    QCOMPARE(readOut->text(QAccessible::Name), QStringLiteral("All, 1 items"));
    QVERIFY(readOut->state().selected);
    QTest::mouseClick(f.view()->sidebar()->rows().at(0), Qt::LeftButton);
    QVERIFY(f.panelState().showFavoritesOnly());
    QTRY_VERIFY(!QAccessible::queryAccessibleInterface(f.view()->sidebar()->rows().at(1))->state().selected);
    auto *banner = column->findChild<QWidget *>(QStringLiteral("favoritesBanner"));
    QVERIFY(banner->isVisibleTo(column));
    const QList<QLabel *> bannerLabels = banner->findChildren<QLabel *>();
    QCOMPARE(bannerLabels.at(1)->text(), QStringLiteral("1 / 20 favorites used"));
    QVERIFY(!bannerLabels.at(2)->isVisibleTo(banner));
    // At the limit the banner says so.
    for (int i = 0; i < 19; ++i)
        f.add(QStringLiteral("fav %1").arg(i), ContentCategory::text, true, {}, {}, false);
    f.store->save();
    f.store->refreshItemCount();
    QTRY_COMPARE(bannerLabels.at(1)->text(), QStringLiteral("20 / 20 favorites used"));
    QVERIFY(bannerLabels.at(2)->isVisibleTo(banner));
    QCOMPARE(bannerLabels.at(2)->text(), QStringLiteral("\u00B7 Remove one to add more"));
}

void tst_FloatingPanelView::rowMenuItems()
{
    ViewFixture f;
    f.add(QStringLiteral("picture"), ContentCategory::image, true);
    f.add(QStringLiteral("words"));
    f.show();
    auto menuTexts = [&f](int row) {
        QStringList texts;
        std::unique_ptr<QMenu> menu(f.view()->clipColumn()->buildRowMenu(row, nullptr));
        for (QAction *a : menu->actions())
            texts.append(a->isSeparator() ? QStringLiteral("-") : a->text());
        return texts;
    };
    // The favourite image first, then the text clip.
    QCOMPARE(menuTexts(0), (QStringList{"Remove from Favorites", "Copy as Plain Text", "Add to Notes", "-", "Delete"}));
    QCOMPARE(menuTexts(1),
             (QStringList{"Add to Favorites", "Copy as Plain Text", "Edit", "Add to Notes", "-", "Delete"}));
}

void tst_FloatingPanelView::clipValuesArePlainText()
{
    ViewFixture f;
    f.add(QStringLiteral("<b>bold</b>"), ContentCategory::text, false, QStringLiteral("x.y"),
          QStringLiteral("<i>App</i>"));
    f.show();
    for (QLabel *label : f.view()->findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);
    // The list paints its rows from the model's plain strings.
    QCOMPARE(f.view()->clipColumn()->model()->index(0).data(ClipListModel::PreviewRole).toString(),
             QStringLiteral("<b>bold</b>"));
}

void tst_FloatingPanelView::dragCarriesPlainText()
{
    ViewFixture f;
    auto image = f.add(QString(), ContentCategory::image);
    image->setPlainText(std::nullopt);
    f.add(QStringLiteral("line one\nline two"));
    f.show();
    ClipListModel *model = f.view()->clipColumn()->model();
    std::unique_ptr<QMimeData> text(model->mimeData({model->index(0)}));
    QCOMPARE(text->text(), QStringLiteral("line one\nline two"));
    std::unique_ptr<QMimeData> picture(model->mimeData({model->index(1)}));
    QVERIFY(picture->hasText());
    QCOMPARE(picture->text(), QString());
}

void tst_FloatingPanelView::keyboardSelectionScrollsIntoView()
{
    ViewFixture f;
    f.addMany(60);
    f.show();
    QScrollBar *bar = f.view()->clipColumn()->listView()->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    f.panelState().setSelectedItem(f.panelState().filteredItems().at(40));
    QVERIFY(bar->value() > 0);
    ClipListView *list = f.view()->clipColumn()->listView();
    const QRect row = list->visualRect(list->model()->index(40, 0));
    QVERIFY(qAbs(row.center().y() - list->viewport()->height() / 2) <= 30);
    // Clearing the selection leaves the scroll position alone.
    const int at = bar->value();
    f.panelState().setSelectedItem(nullptr);
    QCOMPARE(bar->value(), at);
}

void tst_FloatingPanelView::screenshots()
{
    const QString dir = screenshotFolder();
    ViewFixture f;
    const QList<QPair<QString, QString>> apps{
        {"org.gnome.TextEditor", "Text Editor"}, {"firefox", "Firefox"}, {"org.gnome.Nautilus", "Files"}};
    const QList<QPair<ContentCategory, QString>> samples{
        {ContentCategory::text, "Meeting notes: ship the panel on Friday"},
        {ContentCategory::code, "for (int i = 0; i < n; ++i) {\n  sum += v[i];\n}"},
        {ContentCategory::link, "https://example.org/articles/clipboard"},
        {ContentCategory::image, ""},
        {ContentCategory::file, "/home/ada/report.pdf"},
        {ContentCategory::color, "#FF9500"},
        {ContentCategory::design, ""},
    };
    int n = 0;
    for (int round = 0; round < 3; ++round) {
        for (const auto &[category, text] : samples) {
            if (n == 20)
                break;
            const auto &app = apps.at(n % apps.size());
            auto item =
                f.add(text.isEmpty() ? QString() : text + (round ? QStringLiteral(" (%1)").arg(round) : QString()),
                      category, n % 6 == 0, app.first, app.second);
            if (text.isEmpty())
                item->setPlainText(std::nullopt);
            if (category == ContentCategory::image)
                item->setMetadataData(QByteArray(R"({"width":"1920","height":"1080"})"));
            if (category == ContentCategory::file)
                item->setMetadataData(QByteArray(R"({"fileName":"report.pdf"})"));
            if (category == ContentCategory::color)
                item->setColorHex(QStringLiteral("#FF9500"));
            if (category == ContentCategory::link)
                item->setLinkDomain(QStringLiteral("example.org"));
            item->setLastUsedAt(f.clock.now().addSecs(-qint64(n) * n * 300));
            ++n;
        }
    }
    f.clock.advance(90 * 1000);
    f.store->save();
    f.store->refreshItemCount();
    QTRY_COMPARE(f.store->itemCount(), 20);
    f.show();
    QTRY_VERIFY(f.panelState().selectedItem());
    auto grab = [&](const QString &name) {
        QApplication::processEvents();
        QVERIFY(f.controller->panel()->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    };
    grab(QStringLiteral("panel-20-clips"));
    const auto items = f.panelState().filteredItems();
    f.panelState().handleItemClick(items.at(2), Qt::NoModifier);
    f.panelState().handleItemClick(items.at(5), Qt::ShiftModifier);
    f.panelState().handleItemClick(items.at(8), Qt::ControlModifier);
    grab(QStringLiteral("panel-multi-selection"));
    f.panelState().toggleSourceAppFilter(QStringLiteral("firefox"));
    grab(QStringLiteral("panel-source-app"));
    f.panelState().showAllClips();
    f.panelState().toggleFavoritesFilter();
    grab(QStringLiteral("panel-favorites"));
    f.panelState().showAllClips();
    f.view()->searchField()->setText(QStringLiteral("no such clip"));
    grab(QStringLiteral("panel-no-results"));

    // The dark appearance, on a panel made after the desktop said so.
    PanelStyle::setDark(true);
    ViewFixture dark;
    dark.add(QStringLiteral("dark appearance"), ContentCategory::text, true, QStringLiteral("firefox"),
             QStringLiteral("Firefox"));
    dark.add(QStringLiteral("#0A84FF"), ContentCategory::color, false, QStringLiteral("firefox"),
             QStringLiteral("Firefox"));
    dark.show();
    QTRY_VERIFY(dark.view()->sidebar()->rows().size() == 9 && dark.view()->sidebar()->rows().last()->isVisible());
    QVERIFY(dark.controller->panel()->grab().save(dir + QStringLiteral("/panel-dark.png")));
    PanelStyle::setDark(false);
}

QTEST_MAIN(tst_FloatingPanelView)
#include "tst_FloatingPanelView.moc"

void tst_FloatingPanelView::backgroundMovesOnlyPastTheDragDistance_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<int>("distance"); // how far the pointer goes, in drag distances; 0: not at all
    QTest::addColumn<bool>("releasedFirst");
    QTest::addColumn<bool>("moves");
    QTest::newRow("click") << Qt::LeftButton << 0 << false << false;
    QTest::newRow("held, just short of the distance") << Qt::LeftButton << -1 << false << false;
    QTest::newRow("held, past the distance") << Qt::LeftButton << 2 << false << true;
    QTest::newRow("released, then moved") << Qt::LeftButton << 2 << true << false;
    QTest::newRow("right button") << Qt::RightButton << 2 << false << false;
}

void tst_FloatingPanelView::backgroundMovesOnlyPastTheDragDistance()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, distance);
    QFETCH(bool, releasedFirst);
    QFETCH(bool, moves);
    int started = 0;
    QPoint movedBefore;
    BackgroundMove move([&](QPoint moved) {
        ++started;
        movedBefore = moved;
        return true;
    });
    const QPointF at(100, 100);
    const int far = distance < 0 ? QApplication::startDragDistance() - 1 : distance * QApplication::startDragDistance();
    auto event = [](QEvent::Type type, QPointF where, Qt::MouseButton changed, Qt::MouseButtons held) {
        return QMouseEvent(type, where, where, where, changed, held, Qt::NoModifier);
    };
    QVERIFY(move.press(event(QEvent::MouseButtonPress, at, button, button)) == (button == Qt::LeftButton));
    if (releasedFirst)
        move.release();
    const Qt::MouseButtons held = releasedFirst ? Qt::NoButton : Qt::MouseButtons(button);
    // The pointer goes there in small steps, as a hand moves it.
    for (int step = 1; step <= far; ++step)
        move.move(event(QEvent::MouseMove, at + QPointF(step, 0), Qt::NoButton, held));
    move.release();
    // After the release, moves never start one.
    move.move(event(QEvent::MouseMove, at + QPointF(far + 50, 0), Qt::NoButton, held));
    QCOMPARE(started, moves ? 1 : 0);
    // Told how far the pointer went before the move began, so the window can catch up.
    if (moves)
        QCOMPARE(movedBefore, QPoint(QApplication::startDragDistance(), 0));
}
