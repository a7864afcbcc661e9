/*
 * Maps each ContentCategory to its raw name, display colour and icon symbol through the single
 * table kCategories, which every lookup walks in order.
 */
#include "store/ContentCategory.h"

namespace
{

struct CategoryInfo {
    ContentCategory category;
    const char *raw;
    QRgb color; // the named system colours, light appearance
    const char *icon;
};

// The row order is the order allContentCategories returns. A new enum case needs a row here, or
// info gives it the first row's data.
constexpr CategoryInfo kCategories[] = {
    {ContentCategory::text, "text", 0xFF007AFF, "doc.text"},                                // systemBlue
    {ContentCategory::code, "code", 0xFF28CD41, "chevron.left.forwardslash.chevron.right"}, // systemGreen
    {ContentCategory::link, "link", 0xFFAF52DE, "link"},                                    // systemPurple
    {ContentCategory::image, "image", 0xFFFF9500, "photo"},                                 // systemOrange
    {ContentCategory::file, "file", 0xFF8E8E93, "doc.fill"},                                // systemGray
    {ContentCategory::color, "color", 0xFFFF2D55, "circle.fill"},                           // systemPink
    {ContentCategory::design, "design", 0xFF5856D6, "paintbrush.fill"},                     // systemIndigo
};

// This is a linear search over seven rows. An enum value with no row falls back to the text row
// rather than failing.
const CategoryInfo &info(ContentCategory category)
{
    for (const CategoryInfo &entry : kCategories) {
        if (entry.category == category)
            return entry;
    }
    return kCategories[0];
}

} // namespace

QString rawValue(ContentCategory category)
{
    return QString::fromLatin1(info(category).raw);
}

// The compare is exact and case-sensitive: "Text" or " text" gives none.
std::optional<ContentCategory> contentCategoryFromRawValue(const QString &raw)
{
    for (const CategoryInfo &entry : kCategories) {
        if (raw == QLatin1String(entry.raw))
            return entry.category;
    }
    return std::nullopt;
}

const QList<ContentCategory> &allContentCategories()
{
    // The list is built once, on the first call; function-local static initialisation is
    // thread-safe in C++11.
    static const QList<ContentCategory> all = [] {
        QList<ContentCategory> list;
        for (const CategoryInfo &entry : kCategories)
            list.append(entry.category);
        return list;
    }();
    return all;
}

QColor categoryColor(ContentCategory category)
{
    // The table's top byte is alpha, and every row has 0xFF there, so each colour is opaque.
    return QColor::fromRgba(info(category).color);
}

QString categoryIcon(ContentCategory category)
{
    return QString::fromLatin1(info(category).icon);
}
