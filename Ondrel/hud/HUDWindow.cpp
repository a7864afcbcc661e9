/*
 * Base for the heads-up windows: fixed size, frameless, on top and never focused. One workspace
 * pointer is shared by all instances and is used on every show to put the window on all desktops.
 * Subclasses may turn on dragging, which moves the window with the left button.
 */
#include "hud/HUDWindow.h"

#include "platform/Workspace.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

namespace
{
platform::Workspace *s_workspace = nullptr;
}

void HUDWindow::setWorkspace(platform::Workspace *workspace)
{
    // Not owned; a null pointer skips the all-desktops request.
    s_workspace = workspace;
}

HUDWindow::HUDWindow(const QSize &size, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    // With WA_TranslucentBackground, the parts outside the painted shape stay see-through.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(size);
}

void HUDWindow::placeAtTopCentre(int topInset)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        move(0, 0);
        return;
    }
    const QRect area = screen->availableGeometry();
    // On an area 1920 wide at x 0, a 280-wide window goes to x 820.
    move(area.left() + area.width() / 2 - width() / 2, area.top() + topInset);
}

void HUDWindow::setVisibleShape(const QRect &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    // The rounded path is turned into a polygon so that it can serve as the mask region.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void HUDWindow::showEvent(QShowEvent *event)
{
    // Sent before the window is mapped, on every show.
    if (s_workspace)
        s_workspace->showOnAllDesktops(quint64(winId()));
    QWidget::showEvent(event);
}

void HUDWindow::mousePressEvent(QMouseEvent *event)
{
    // The offset from the window's corner to the cursor is kept so that the move below holds that
    // point under the cursor.
    if (m_draggable && event->button() == Qt::LeftButton)
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    QWidget::mousePressEvent(event);
}

void HUDWindow::mouseMoveEvent(QMouseEvent *event)
{
    // The move follows only while the left button is held.
    if (m_draggable && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - m_dragOffset);
    QWidget::mouseMoveEvent(event);
}
