#pragma once

#include <QColor>
#include <QLabel>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <optional>

class QMouseEvent;
class QPainter;

// Small building blocks of the panel's views.
namespace PanelWidgets
{

// A label that never reads its text as markup (clip values are plain text).
QLabel *label(const QString &text, qreal pixelSize, const QColor &color, QFont::Weight weight = QFont::Normal,
              QWidget *parent = nullptr);
// A label showing a tinted symbol `pixelSize` high in a `box`-sized frame.
QLabel *symbol(const QString &name, const QColor &color, qreal pixelSize, int box, QWidget *parent = nullptr);
void setSymbol(QLabel *label, const QString &name, const QColor &color, qreal pixelSize);
// A line 1 px thick (horizontal when `vertical` is false) in the separator colour at `opacity`.
// A plain-colour area (a tint or a separator of any thickness).
QWidget *fill(const QColor &color, QWidget *parent = nullptr);
QWidget *divider(qreal opacity, bool vertical = false, QWidget *parent = nullptr);
// Qt's raster painter hands a translucent fill of more than about ninety rows to its worker
// threads and waits for them: on a busy machine the wait outlasts the fill many times over.
// This fills in bands it keeps on the painting thread.
void fillRectInBands(QPainter &painter, const QRect &rect, const QColor &color);
void setTextColor(QWidget *widget, const QColor &color);

} // namespace PanelWidgets

// The move of a window by its background. It starts once the pointer, button held, has gone past
// the platform's drag distance: a press and release in place (a click, a tap) leaves the window
// where it is.
class BackgroundMove
{
public:
    // startMove: hands the move to the window system, the pointer having gone `moved` from the
    // press already; false when it cannot.
    explicit BackgroundMove(std::function<bool(QPoint moved)> startMove) : m_startMove(std::move(startMove)) {}
    // Each tells whether the event was taken.
    bool press(const QMouseEvent &event);
    bool move(const QMouseEvent &event);
    void release() { m_pressedAt.reset(); }

private:
    std::function<bool(QPoint moved)> m_startMove;
    std::optional<QPoint> m_pressedAt; // global, while the left button is held
};
