/*
 * Derives the named colours from the application palette's text and highlight colours, so the
 * panes follow the system's light or dark scheme, and builds the small widgets the panes are made
 * of. The label, note, divider, padded and row helpers return new parentless widgets, which the
 * layout they are added to then owns; scrollingPane instead attaches a scroll area to the pane it
 * is given. ToggleSwitch paints its track and knob from the checked, enabled and focus states
 * QAbstractButton keeps.
 */
#include "settings/SettingsStyle.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QVBoxLayout>

namespace SettingsStyle
{

namespace
{

// Takes the colour by value, so the caller's colour keeps its own alpha.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// Sets all three text roles, so the colour holds whichever one the widget's style paints its text
// with.
void setColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

} // namespace

QColor primary()
{
    // Read on each call, so later calls pick up a palette change; colours already stored in a
    // widget's palette keep the old value.
    return QApplication::palette().color(QPalette::WindowText);
}

QColor secondary()
{
    // 55% of the text colour: opaque black text gives black at alpha 0.55, about 140 of 255.
    return withAlpha(primary(), 0.55);
}

QColor tertiary()
{
    return withAlpha(primary(), 0.35);
}

QColor accent()
{
    return QApplication::palette().color(QPalette::Highlight);
}

QFont font(int pixelSize, QFont::Weight weight)
{
    // Starts from the application font so the family follows the platform; only size and weight
    // change.
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    return f;
}

QFont monospacedFont(int pixelSize)
{
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPixelSize(pixelSize);
    return f;
}

QLabel *label(const QString &text, int pixelSize, const QColor &color, QFont::Weight weight)
{
    auto *l = new QLabel(text);
    // Plain text, so markup characters in the text appear as typed.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font(pixelSize, weight));
    setColor(l, color);
    return l;
}

QWidget *divider(qreal opacity)
{
    auto *line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    // Opacity scales a 20% base: the default 1.0 gives the text colour at alpha 0.2, divider(0.5)
    // gives 0.1.
    palette.setColor(QPalette::Window, withAlpha(primary(), 0.2 * opacity));
    line->setPalette(palette);
    return line;
}

QLabel *note(const QString &text, int pixelSize)
{
    QLabel *l = label(text, pixelSize, secondary());
    l->setWordWrap(true);
    return l;
}

QWidget *padded(QWidget *content, int left, int top, int right, int bottom)
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(content);
    return holder;
}

QWidget *row(const QString &labelText, QWidget *control)
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(label(labelText, 13), 0, Qt::AlignVCenter);
    // The stretch pushes the control to the trailing edge whatever the label's length.
    layout->addStretch(1);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    return holder;
}

QVBoxLayout *scrollingPane(QWidget *pane)
{
    auto *scroll = new QScrollArea(pane);
    // Resizable, so the column takes the viewport's width and only scrolls vertically when
    // sections overflow.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *column = new QWidget;
    column->setAutoFillBackground(false);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(16);
    scroll->setWidget(column);
    // Neither the column nor the viewport fills its background, so the pane's own background shows
    // through.
    scroll->viewport()->setAutoFillBackground(false);

    // The pane must not have a layout yet, since this new one becomes its layout, holding only the
    // scroll area.
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    return stack;
}

} // namespace SettingsStyle

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    // Checkable, so each click flips isChecked and emits toggled; the Fixed policy holds the 32 by
    // 18 hint.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return {32, 18};
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the antialiased edge inside the widget; a radius of half the
    // height gives round ends.
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2;
    const QColor off = QColor::fromRgbF(0.5, 0.5, 0.5, 0.3);
    QColor fill = isChecked() ? SettingsStyle::accent() : off;
    if (!isEnabled())
        fill.setAlphaF(fill.alphaF() * 0.5);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, radius, radius);
    // With an 18-high widget the track is 17 high and the knob 14 across: its left edge is at 2
    // when off and 16 when on, its top at 2.
    const qreal knob = track.height() - 3;
    const qreal x = isChecked() ? track.right() - knob - 1.5 : track.left() + 1.5;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        QColor ring = SettingsStyle::accent();
        ring.setAlphaF(0.5);
        p.setPen(QPen(ring, 1.5));
        p.drawRoundedRect(track, radius, radius);
    }
}
