#pragma once

#include <QColor>
#include <QLabel>
#include <QWidget>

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
void setTextColor(QWidget *widget, const QColor &color);

} // namespace PanelWidgets
