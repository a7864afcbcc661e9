#pragma once

#include "store/ClipItem.h"

#include <QColor>
#include <QDateTime>
#include <QFontMetricsF>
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
// One line for the list row, from the start of the clip's text (a long text is never loaded):
// at most lineLimit characters, followed by an ellipsis when more was left out.
QString rowPreviewText(const ClipItem &item);

// Characters a one-line view shapes at most: more than its widest line can show. Shaping a
// whole long text costs seconds, and past some 30 million pixels its width overflows, so the
// ellipsis goes missing.
constexpr int lineLimit = 500;
// The start of `text` of at most `limit` characters, never half of one; `cut` tells whether
// anything was left out.
QString textStart(const QString &text, int limit, bool *cut = nullptr);
// `text` cut to `width` on one line from its bounded start; a text cut anywhere ends with "…".
QString elidedLine(const QFontMetricsF &metrics, const QString &text, qreal width);
// A link preview picture: <applicationSupport>/Morvane/media/<fileName>, existing or not.
QString mediaFilePath(const QString &applicationSupportDir, const QString &fileName);

} // namespace PanelFormat
