/*
 * Stateless helpers that turn ClipItem data and timestamps into display strings: titles, one-line
 * previews, relative ages, colours from hex text, symbol names for file types and media paths.
 * One-line previews go through textStart, which caps the length at lineLimit UTF-16 units without
 * splitting a surrogate pair. lineOf and elidedLine then append an ellipsis when that cap cut the
 * text. Only spaces and tabs count as blanks when trimming. Each function's result depends only on
 * its arguments.
 */
#include "panel/PanelFormat.h"

namespace PanelFormat
{

namespace
{

constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;

// Newlines, carriage returns and other Unicode whitespace are not blanks here.
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

QString trimSpacesAndTabs(const QString &s)
{
    qsizetype start = 0;
    qsizetype end = s.size();
    while (start < end && isBlank(s.at(start)))
        ++start;
    while (end > start && isBlank(s.at(end - 1)))
        --end;
    return s.mid(start, end - start);
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

const QChar kEllipsis(0x2026);

// The bounded start of a one-line value, with the ellipsis when it was cut.
QString lineOf(const QString &text)
{
    bool cut = false;
    QString start = textStart(text, lineLimit, &cut);
    if (cut)
        start += kEllipsis;
    return start;
}

} // namespace

QString textStart(const QString &text, int limit, bool *cut)
{
    // A text exactly limit long is returned whole with *cut false. For example, with limit 5 and 8
    // units where index 4 is a high surrogate, only 4 units come back. The limit > 0 test keeps
    // at(limit - 1) in range.
    const bool longer = text.size() > limit;
    if (cut)
        *cut = longer;
    if (!longer)
        return text;
    return text.left(limit > 0 && text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit);
}

QString elidedLine(const QFontMetricsF &metrics, const QString &text, qreal width)
{
    bool cut = false;
    QString start = textStart(text, lineLimit, &cut);
    // The endsWith check stops a second ellipsis when the kept start already ends in one.
    if (cut && !start.endsWith(kEllipsis))
        start += kEllipsis;
    // The character cap comes first, then the font metrics trim the result further to the pixel
    // width.
    return metrics.elidedText(start, Qt::ElideRight, width);
}

QString relativeTimeString(const std::optional<QDateTime> &date, const QDateTime &now)
{
    if (!date || !date->isValid())
        return {};
    // A date in the future gives negative seconds and so "just now". For example, 90 s becomes "1m
    // ago" and 7500 s becomes 7500/3600 = 2, so "2h ago".
    const double seconds = double(date->msecsTo(now)) / 1000.0;
    if (seconds < kMinute)
        return QStringLiteral("just now");
    const auto whole = qint64(seconds);
    if (seconds < kHour)
        return QString::number(whole / kMinute) + QStringLiteral("m ago");
    if (seconds < kDay)
        return QString::number(whole / kHour) + QStringLiteral("h ago");
    return QString::number(whole / kDay) + QStringLiteral("d ago");
}

QColor colorFromHexString(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    // Leading and trailing '#' marks are stripped, then leading whitespace is skipped.
    while (start < end && text.at(start) == QLatin1Char('#'))
        ++start;
    while (end > start && text.at(end - 1) == QLatin1Char('#'))
        --end;
    qsizetype i = start;
    while (i < end && text.at(i).isSpace())
        ++i;
    // The "0x" prefix is skipped only when a hex digit follows, so "0xZ" parses the single digit 0
    // and gives black.
    if (i + 1 < end && text.at(i) == QLatin1Char('0') &&
        (text.at(i + 1) == QLatin1Char('x') || text.at(i + 1) == QLatin1Char('X')) && i + 2 < end &&
        isHexDigit(text.at(i + 2)))
        i += 2;
    quint64 value = 0;
    // Parsing stops at the first non-hex character, and only the low 24 bits become the colour.
    // For example, "#ff8800" gives (255,136,0), "12345678" keeps 0x345678, and text with no digits
    // gives black.
    for (; i < end && isHexDigit(text.at(i)); ++i)
        value = (value << 4) | quint64(QString(text.at(i)).toUInt(nullptr, 16));
    return QColor::fromRgb(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}

QMap<QString, QString> metadataDictionary(const ClipItem &item)
{
    // An item without metadata yields an empty map, so the lookups below fall back to their
    // defaults.
    return item.metadata().value_or(QMap<QString, QString>());
}

QString symbolForFileExtension(const QString &extension)
{
    // The comparison is case-insensitive, so "PDF" matches "pdf"; an unlisted or empty extension
    // gives "doc.fill".
    const QString ext = extension.toLower();
    auto among = [&ext](std::initializer_list<const char *> names) {
        for (const char *name : names) {
            if (ext == QLatin1String(name))
                return true;
        }
        return false;
    };
    if (among({"pdf"}))
        return QStringLiteral("doc.richtext");
    if (among({"zip", "rar", "7z"}))
        return QStringLiteral("doc.zipper");
    if (among({"mp3", "wav", "aac"}))
        return QStringLiteral("music.note");
    if (among({"mp4", "mov", "avi"}))
        return QStringLiteral("film");
    if (among({"swift", "py", "js", "ts"}))
        return QStringLiteral("doc.text");
    if (among({"png", "jpg", "jpeg", "gif"}))
        return QStringLiteral("photo");
    return QStringLiteral("doc.fill");
}

QString clipTitle(const ClipItem &item)
{
    static const QString dash = QStringLiteral(" \u2014 ");
    // Text, and any category not listed below, falls through to the plain "Text" title.
    switch (item.category()) {
    case ContentCategory::code:
        return QStringLiteral("Code") + dash +
               metadataDictionary(item).value(QStringLiteral("language"), QStringLiteral("Plain"));
    case ContentCategory::link:
        return QStringLiteral("Link");
    case ContentCategory::image:
        return QStringLiteral("Image from ") + item.sourceAppName().value_or(QStringLiteral("Unknown"));
    case ContentCategory::file:
        // A missing fileName still yields "File — " with nothing after the dash.
        return QStringLiteral("File") + dash + metadataDictionary(item).value(QStringLiteral("fileName"));
    case ContentCategory::color:
        return QStringLiteral("Color") + dash + item.colorHex().value_or(QString());
    case ContentCategory::design:
        return QStringLiteral("Design");
    case ContentCategory::text:
        break;
    }
    return QStringLiteral("Text");
}

QString rowPreviewText(const ClipItem &item)
{
    switch (item.category()) {
    case ContentCategory::code: {
        const auto text = item.plainTextPreview();
        if (!text)
            return QStringLiteral("Code");
        // Only the text before the first newline is shown, e.g. "int x;\nreturn x;" shows "int
        // x;".
        return lineOf(text->section(QLatin1Char('\n'), 0, 0));
    }
    case ContentCategory::link:
        if (const auto title = item.linkTitle())
            return lineOf(*title);
        if (const auto domain = item.linkDomain())
            return lineOf(*domain);
        return lineOf(item.plainTextPreview().value_or(QStringLiteral("Link")));
    case ContentCategory::image: {
        const QMap<QString, QString> meta = metadataDictionary(item);
        // Both keys must be present: width 800 and height 600 give "Image 800x600"; if either is
        // missing, only "Image" shows.
        if (meta.contains(QStringLiteral("width")) && meta.contains(QStringLiteral("height")))
            return lineOf(QStringLiteral("Image ") + meta.value(QStringLiteral("width")) + QLatin1Char('x') +
                          meta.value(QStringLiteral("height")));
        return QStringLiteral("Image");
    }
    case ContentCategory::file:
        return lineOf(metadataDictionary(item).value(QStringLiteral("fileName"), QStringLiteral("File")));
    case ContentCategory::color:
        if (const auto hex = item.colorHex())
            return lineOf(*hex);
        return lineOf(metadataDictionary(item).value(QStringLiteral("hex"), QStringLiteral("Color")));
    case ContentCategory::design:
        return lineOf(metadataDictionary(item).value(QStringLiteral("fileName"), QStringLiteral("Design")));
    case ContentCategory::text:
        break;
    }
    const auto text = item.plainTextPreview();
    if (!text)
        return QStringLiteral("Empty");
    // Trimmed before it is bounded, so leading blanks do not use up the line.
    QString line = *text;
    // Newlines become spaces so a multi-line text reads as one line before it is trimmed and
    // capped.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return lineOf(trimSpacesAndTabs(line));
}

QString mediaFilePath(const QString &applicationSupportDir, const QString &fileName)
{
    // Plain concatenation with no separator handling: "/data" and "a.png" give
    // "/data/Morvane/media/a.png".
    return applicationSupportDir + QStringLiteral("/Morvane/media/") + fileName;
}

} // namespace PanelFormat
