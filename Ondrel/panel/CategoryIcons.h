#pragma once

#include "store/ContentCategory.h"

#include <QColor>
#include <QIcon>

// The bundled symbol icons, tinted when painted (a bare desktop has no icon theme).
namespace CategoryIcons {

QIcon symbol(const QString &symbolName, const QColor &tint);
QIcon icon(ContentCategory category);
QIcon menuBarIcon();

} // namespace CategoryIcons
