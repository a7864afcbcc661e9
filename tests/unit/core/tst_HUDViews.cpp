/*
 * Checks the two heads-up windows: the paste-stack counter that PasteStackManager builds through a
 * factory and destroys on stop, and the short message view that HUDNotification queues and
 * HUDMessageView keeps as its one current panel. The tests check the size and top-centre position
 * on the primary screen's available area, text updates, fading and closing, one message replacing
 * another, window flags that keep the keyboard away, and the workspace hint asked for before each
 * show. Both views also save screenshots into the shared folder.
 */
#include "../Screenshots.h"
#include "hud/HUDMessageView.h"
#include "hud/PasteStackHUDView.h"
#include "paste/PasteStackManager.h"
#include "services/HUDNotification.h"

#include "platform/memory/MemoryWorkspace.h"

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

class tst_HUDViews : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void stackHudAtTopCentreWithItsCount();
    void messageAtTopCentreThenFades();
    void newMessageReplacesTheOneOnScreen();
    void windowsNeverTakeTheKeyboard();
    void windowsShowOnEveryDesktop();
};

void tst_HUDViews::stackHudAtTopCentreWithItsCount()
{
    PasteStackManager manager;
    manager.setHudFactory(&PasteStackHUDView::create);
    manager.startStack();
    auto *hud = qobject_cast<PasteStackHUDView *>(manager.hudPanel());
    QVERIFY(hud);
    QVERIFY(hud->isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(hud->size(), QSize(200, 36));
    // Centred by half the 200-pixel width: on an area 1920 wide starting at x 0, the panel sits at
    // x 860, 14 pixels below the area's top.
    QCOMPARE(hud->pos(), QPoint(area.left() + area.width() / 2 - 100, area.top() + 14));
    QCOMPARE(hud->text(), QStringLiteral("Stack: Waiting..."));

    manager.addToStack(std::make_shared<ClipItem>());
    QCOMPARE(hud->text(), QStringLiteral("Stack: 1 items"));
    manager.addToStack(std::make_shared<ClipItem>());
    manager.addToStack(std::make_shared<ClipItem>());
    QCOMPARE(hud->text(), QStringLiteral("Stack: 3 items"));
    // The count text must fit inside the fixed 200-pixel window.
    QVERIFY(hud->contentRect().width() <= 200);
    QVERIFY(hud->grab().save(screenshotFolder() + QStringLiteral("/hud-count.png")));

    // QPointer turns null only when the widget is deleted, so this proves stopStack destroys the
    // panel and does not just hide it.
    QPointer<PasteStackHUDView> gone(hud);
    manager.stopStack();
    QVERIFY(gone.isNull());
}

void tst_HUDViews::messageAtTopCentreThenFades()
{
    // The duration here is in seconds (0.2), while HUDMessageView::present below takes
    // milliseconds.
    HUDNotification::showHUDMessage(&HUDMessageView::present, QStringLiteral("Appended to previous clip"), 0.2);
    QVERIFY(!HUDMessageView::currentPanel()); // queued, also on the main thread
    QTRY_VERIFY(HUDMessageView::currentPanel());
    QPointer<HUDMessageView> view = HUDMessageView::currentPanel();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(view->size(), QSize(280, 40));
    // Half of the 280-pixel width is 140, and the message sits 20 pixels below the area's top,
    // lower than the stack panel's 14.
    QCOMPARE(view->pos(), QPoint(area.left() + area.width() / 2 - 140, area.top() + 20));
    QCOMPARE(view->message(), QStringLiteral("Appended to previous clip"));
    // The drawn capsule is narrower than the window around it.
    QVERIFY(view->capsuleRect().width() < 280);
    QVERIFY(view->grab().save(screenshotFolder() + QStringLiteral("/hud-message.png")));
    // 0.2 s on screen, 0.3 s of fade, then closed and forgotten.
    QTRY_VERIFY_WITH_TIMEOUT(view.isNull(), 2000);
    // Once closed, the view no longer counts as the current panel.
    QVERIFY(!HUDMessageView::currentPanel());
}

void tst_HUDViews::newMessageReplacesTheOneOnScreen()
{
    // 300 ms on screen, passed straight in milliseconds.
    HUDMessageView::present(QStringLiteral("first"), 300);
    QPointer<HUDMessageView> first = HUDMessageView::currentPanel();
    QVERIFY(QTest::qWaitForWindowExposed(first)); // on screen when the next one comes
    HUDMessageView::present(QStringLiteral("second"), 1500);
    QPointer<HUDMessageView> second = HUDMessageView::currentPanel();
    QVERIFY(first != second);
    // The first view may already be deleted or only hidden; either way it must not be visible.
    QVERIFY(!first || !first->isVisible()); // closed at once
    QTRY_VERIFY(first.isNull());
    // The first one's timer is gone with it: past its 300 ms the second is still shown whole
    // (its own 1.5 s leave a wide margin for a loaded machine).
    QTest::qWait(350);
    QVERIFY(second && second->isVisible());
    // Full opacity shows that no fade has started, so no leftover timer from the first view
    // reached this one.
    QCOMPARE(second->windowOpacity(), 1.0);
    // 4000 ms covers the 1.5 s display plus the fade on a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 4000);
    QVERIFY(!HUDMessageView::currentPanel());
}

void tst_HUDViews::windowsNeverTakeTheKeyboard()
{
    PasteStackManager manager;
    // Built directly and never shown: the flags and attributes are set at construction.
    PasteStackHUDView hud(manager);
    HUDMessageView message(QStringLiteral("x"));
    // Both are cast to QWidget so the braced list has a single element type.
    for (QWidget *w : {static_cast<QWidget *>(&hud), static_cast<QWidget *>(&message)}) {
        QVERIFY(w->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(w->testAttribute(Qt::WA_ShowWithoutActivating));
        QCOMPARE(w->focusPolicy(), Qt::NoFocus);
    }
}

void tst_HUDViews::windowsShowOnEveryDesktop()
{
    // Asked before each show: the window manager reads the hint when the window is mapped and
    // forgets it when the window is hidden.
    platform::MemoryWorkspace workspace;
    // The workspace is static to HUDWindow and this one is local, so it is reset to nullptr at the
    // end.
    HUDWindow::setWorkspace(&workspace);
    PasteStackManager manager;
    manager.setHudFactory(&PasteStackHUDView::create);
    manager.startStack();
    QPointer<QWidget> hud = qobject_cast<QWidget *>(manager.hudPanel());
    QVERIFY(hud);
    // winId gives the native id that the workspace records.
    const quint64 hudId = quint64(hud->winId());
    hud->hide();
    hud->show();
    HUDMessageView::present(QStringLiteral("Appended to previous clip"), 1500);
    QVERIFY(HUDMessageView::currentPanel());
    const quint64 messageId = quint64(HUDMessageView::currentPanel()->winId());
    // The stack panel shows up twice, once when startStack shows it and once after the hide and
    // show, and the message once: three requests in show order.
    QCOMPARE(workspace.allDesktopWindows, (QList<quint64>{hudId, hudId, messageId}));
    manager.stopStack();
    // Closes the message so it does not outlive the local workspace.
    HUDMessageView::currentPanel()->close();
    HUDWindow::setWorkspace(nullptr);
}

QTEST_MAIN(tst_HUDViews)
#include "tst_HUDViews.moc"
