/*
 * Builds the panel's small widgets from PanelStyle colours and fonts, and paints plain areas in
 * bands. It also tracks a left-button press until the pointer has travelled the drag distance, and
 * only then hands the window move on.
 */
#include "panel/PanelWidgets.h"

#include "panel/PanelStyle.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <utility>

namespace PanelWidgets
{

namespace
{

// A widget that only paints its colour, in bands, over the damaged region of each paint event; it
// backs both fill() and divider().
class Fill : public QWidget
{
public:
    Fill(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color) {}

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        fillRectInBands(p, event->rect(), m_color);
    }

private:
    QColor m_color;
};

// Fewer rows than the painter's threshold for its workers.
constexpr int kRowsPerFill = 64;

} // namespace

void fillRectInBands(QPainter &painter, const QRect &rect, const QColor &color)
{
    // A rect from row 0 to row 149 becomes bands of 64, 64 and 22 rows; an empty rect, whose
    // bottom lies above its top, paints nothing.
    for (int y = rect.top(); y <= rect.bottom(); y += kRowsPerFill)
        painter.fillRect(QRect(rect.left(), y, rect.width(), std::min(kRowsPerFill, rect.bottom() + 1 - y)), color);
}

void setTextColor(QWidget *widget, const QColor &color)
{
    // Sets the three text roles that labels and buttons read on a copy of the widget's palette,
    // then applies the copy.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel *label(const QString &text, qreal pixelSize, const QColor &color, QFont::Weight weight, QWidget *parent)
{
    auto *l = new QLabel(parent);
    // Plain text is set before the text itself, so clip values that contain tags show literally.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(PanelStyle::font(pixelSize, weight));
    setTextColor(l, color);
    return l;
}

void setSymbol(QLabel *label, const QString &name, const QColor &color, qreal pixelSize)
{
    label->setPixmap(PanelStyle::symbolPixmap(name, color, qRound(pixelSize), label->devicePixelRatioF()));
}

QLabel *symbol(const QString &name, const QColor &color, qreal pixelSize, int box, QWidget *parent)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setFixedSize(box, box);
    setSymbol(l, name, color, pixelSize);
    return l;
}

QWidget *fill(const QColor &color, QWidget *parent)
{
    return new Fill(color, parent);
}

QWidget *divider(qreal opacity, bool vertical, QWidget *parent)
{
    auto *line = new Fill(PanelStyle::separator(opacity), parent);
    if (vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    return line;
}

} // namespace PanelWidgets

bool BackgroundMove::press(const QMouseEvent &event)
{
    if (event.button() != Qt::LeftButton)
        return false;
    m_pressedAt = event.globalPosition().toPoint();
    return true;
}

bool BackgroundMove::move(const QMouseEvent &event)
{
    // No press is being tracked: either none happened, or this press has already been handed on as
    // a move.
    if (!m_pressedAt)
        return false;
    if (!(event.buttons() & Qt::LeftButton)) {
        m_pressedAt.reset(); // the release went elsewhere
        return false;
    }
    // The press point is taken out to measure the distance, and put back below while the pointer
    // is still within range. From a press at (100, 100), a move to (103, 104) has length 7, so
    // with a drag distance of 10 the press stays recorded. Past the distance the point stays
    // cleared, so one press asks for at most one move.
    const QPoint moved = event.globalPosition().toPoint() - *std::exchange(m_pressedAt, std::nullopt);
    if (moved.manhattanLength() < QApplication::startDragDistance()) {
        m_pressedAt = event.globalPosition().toPoint() - moved;
        return true;
    }
    return m_startMove && m_startMove(moved);
}
