#pragma once

#include "ClipItem.h"

#include <QColor>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <optional>

// The small text and colour rules that the panel's rows, cards and detail pane share.
// None writes anything or fails: each falls back to a fixed text or value.
namespace PanelFormat
{

// "just now", "5m ago", "3h ago", "12d ago"; empty without a date. Future dates are "just now".
QString relativeTimeString(const std::optional<QDateTime> &date, const QDateTime &now);
// "#RRGGBB" and friends read as one hexadecimal number; bits above 23 are ignored, junk is black.
QColor colorFromHexString(const QString &text);
// The clip's metadata object; empty when absent or not an object of strings.
QMap<QString, QString> metadataDictionary(const ClipItem &item);
QString symbolForFileExtension(const QString &extension);
QString clipTitle(const ClipItem &item);
// One line for the list row, not shortened here.
QString rowPreviewText(const ClipItem &item);
// A link preview picture: <applicationSupport>/Morvane/media/<fileName>, existing or not.
QString mediaFilePath(const QString &applicationSupportDir, const QString &fileName);

} // namespace PanelFormat
