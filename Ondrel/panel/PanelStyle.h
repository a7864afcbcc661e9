#pragma once

#include "store/ContentCategory.h"

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>

class QPainter;

// The panel's look in one place: sizes are logical pixels, fonts are set in pixels, and
// symbols are the bundled SVGs tinted when painted.
namespace PanelStyle
{

// The desktop's appearance: the portal's colour scheme, asked once without waiting; light
// until it answers, and when no portal does.
bool isDark();
void setDark(bool dark);
void followDesktopAppearance();

QColor accent();
QColor primary(qreal opacity = 1.0); // the label colours of the current appearance
QColor secondary();
QColor tertiary();
QColor quaternary();
QColor yellow();
QColor orange();
QColor windowBackground();
QColor separator(qreal opacity);
// The thin material of the search box and the footer.
QColor material(qreal strength = 1.0);

QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal, bool monospaced = false);

// The symbol drawn `pixelSize` high, centred in `box`.
void paintSymbol(QPainter &painter, const QRectF &box, const QString &name, const QColor &color, qreal pixelSize);
QPixmap symbolPixmap(const QString &name, const QColor &color, int pixelSize, qreal devicePixelRatio);

} // namespace PanelStyle
