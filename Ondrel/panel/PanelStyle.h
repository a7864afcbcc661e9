#pragma once

#include "ContentCategory.h"

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>

class QPainter;

// The panel's look in one place: sizes are logical pixels, fonts are set in pixels, and
// symbols are the bundled SVGs tinted when painted.
namespace PanelStyle {

QColor accent();
QColor primary(qreal opacity = 1.0); // label colours of a light appearance
QColor secondary();
QColor tertiary();
QColor quaternary();
QColor yellow();
QColor orange();
QColor windowBackground();

QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// The symbol drawn `pixelSize` high, centred in `box`.
void paintSymbol(QPainter &painter, const QRectF &box, const QString &name, const QColor &color, qreal pixelSize);
QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio);

} // namespace PanelStyle
