#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// The closed set of content kinds a clip belongs to. Raw values are the case names;
// a clip stores its category as the raw value.
enum class ContentCategory { text, code, link, image, file, color, design };

QString rawValue(ContentCategory category);
// Exactly the seven raw values, case-sensitively; anything else gives none.
std::optional<ContentCategory> contentCategoryFromRawValue(const QString &raw);
// The seven cases in declared order.
const QList<ContentCategory> &allContentCategories();
// The category's display colour (the named system colour).
QColor categoryColor(ContentCategory category);
// Symbol name of the category's icon, e.g. "doc.text".
QString categoryIcon(ContentCategory category);
