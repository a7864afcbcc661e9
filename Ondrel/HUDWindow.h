#pragma once

#include <QPoint>
#include <QWidget>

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

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint m_dragOffset;
    bool m_draggable = false;

protected:
    void setDraggable(bool draggable) { m_draggable = draggable; }
};
