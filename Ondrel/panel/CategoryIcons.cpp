/*
 * Turns bundled SVG symbols from the resources into tinted icons at four pixel sizes, and keeps
 * each icon by symbol name and colour for the rest of the run. A category's icon is the symbol and
 * colour that the category names. The menu bar icon is loaded once and is not tinted.
 */
#include "panel/CategoryIcons.h"

#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace CategoryIcons {

namespace {

// The SVG is drawn first. The SourceIn fill then keeps its coverage and replaces every colour with
// the tint. An unreadable SVG yields a transparent square of the requested size.
QPixmap render(const QString &path, const QColor &tint, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    if (!renderer.isValid())
        return pixmap;
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), tint);
    return pixmap;
}

} // namespace

QIcon symbol(const QString &symbolName, const QColor &tint)
{
    static QHash<QString, QIcon> cache;
    // The key includes alpha, so two tints that differ only in opacity get separate entries.
    // Entries are never removed.
    const QString key = symbolName + tint.name(QColor::HexArgb);
    auto it = cache.constFind(key);
    if (it != cache.constEnd())
        return *it;
    const QString path = QStringLiteral(":/icons/") + symbolName + QStringLiteral(".svg");
    QIcon icon;
    // Several sizes let QIcon pick the closest pixmap instead of scaling one.
    for (int size : {16, 22, 32, 48})
        icon.addPixmap(render(path, tint, size));
    cache.insert(key, icon);
    return icon;
}

QIcon icon(ContentCategory category)
{
    return symbol(categoryIcon(category), categoryColor(category));
}

QIcon menuBarIcon()
{
    static const QIcon icon(QStringLiteral(":/icons/MenuBarIcon.svg"));
    return icon;
}

} // namespace CategoryIcons
