#pragma once

#include <QPoint>
#include <QWidget>

namespace platform {
class Workspace;
}

// A small floating window for heads-up messages: frameless, above other windows, never takes
// the keyboard or activates the program, so the application in front keeps its focus.
class HUDWindow : public QWidget
{
    Q_OBJECT
public:
    explicit HUDWindow(const QSize &size, QWidget *parent = nullptr);

    // Places the window centred horizontally on the main screen's available area, its top
    // edge `topInset` points below that area's top; at the origin without a screen.
    void placeAtTopCentre(int topInset);
    // Only this part of the window shows; the rest is left out of the window's shape, so it
    // is see-through also without a compositor.
    void setVisibleShape(const QRect &rect, qreal radius);

    // The desktop that keeps every heads-up window on all workspaces; none in tests that do not
    // look at it. The entry sets it.
    static void setWorkspace(platform::Workspace *workspace);

protected:
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint m_dragOffset;
    bool m_draggable = false;

protected:
    void setDraggable(bool draggable) { m_draggable = draggable; }
};
