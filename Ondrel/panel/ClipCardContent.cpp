// The bodies of the cards by category, and the one walk through a card's elements that both
// measures and paints it.
#include "panel/ClipCardDelegate.h"

#include "panel/ClipCardPictures.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"

#include "platform/Clock.h"
#include "store/DataStore.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>

namespace
{

// Sizes of the grid's cards.
constexpr int textLines = 4;
// Code cards show up to six lines, where text cards show four.
constexpr int codeLines = 6;
// A link picture fills the card's width and is cropped to at most this height.
constexpr int linkImageMaxHeight = 120;
constexpr int thumbnailMaxHeight = 140;
// Height given to the photo symbol when no picture or proportions are known.
constexpr int placeholderHeight = 40;
// Diameter of the colour circle and the minimum height of a colour card's content.
constexpr int swatchSide = 60;
// A card shows a few lines: longer texts are not laid out beyond what could show.
constexpr int charsPerLineBound = 200;

qreal lineHeight(const QFont &font)
{
    return QFontMetricsF(font).height();
}

// The walk runs with a null painter to measure only, so every helper skips drawing but still
// returns the same height.
void paintSymbol(QPainter *p, const QRectF &box, const QString &name, const QColor &color, qreal size)
{
    if (p)
        PanelStyle::paintSymbol(*p, box, name, color, size);
}

// One line, elided at the right edge.
qreal paintLine(QPainter *p, const QRectF &area, const QString &text, const QFont &font, const QColor &color)
{
    // The height is returned even for empty text or a null painter. Measuring and painting
    // therefore agree, and an empty line still takes its row.
    const QFontMetricsF metrics(font);
    if (p && !text.isEmpty()) {
        p->setFont(font);
        p->setPen(color);
        const QString shown = PanelFormat::elidedLine(metrics, text, area.width());
        p->drawText(QRectF(area.x(), area.y(), area.width(), metrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    shown);
    }
    return metrics.height();
}

// Measures what PanelFormat::textStart keeps within lineLimit rather than the whole text; callers
// clamp the result to the room they have.
qreal textWidth(const QString &text, const QFont &font)
{
    return QFontMetricsF(font).horizontalAdvance(PanelFormat::textStart(text, PanelFormat::lineLimit));
}

} // namespace

// Wraps at word boundaries, or anywhere within an overlong word, to at most maxLines lines (0
// means no limit). It returns the number of lines times the line height, or one line height for
// empty text. When more text remains, the last shown line ends in an ellipsis.
qreal paintWrappedText(QPainter *painter, const QRectF &area, const QString &text, const QFont &font,
                       const QColor &color, int maxLines)
{
    const QFontMetricsF metrics(font);
    // Only what could show is laid out; a text cut here ends in an ellipsis.
    bool truncated = false;
    // With maxLines 4, at most 800 characters reach the layout, and truncated records whether more
    // existed.
    QString shown = maxLines > 0 ? PanelFormat::textStart(text, maxLines * charsPerLineBound, &truncated) : text;
    shown.replace(QLatin1Char('\t'), QStringLiteral("    "));
    // Done before the next replacement, so a CRLF becomes one separator rather than a stray CR
    // plus a break.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A text layout breaks lines only at line separators.
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    qreal y = 0;
    int lines = 0;
    bool cut = false;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // One line beyond maxLines is created only to learn that more text exists. It is never
        // positioned or counted; it only sets cut.
        if (maxLines > 0 && lines == maxLines) {
            cut = true;
            break;
        }
        line.setLineWidth(area.width());
        line.setPosition(QPointF(0, y));
        y += metrics.height();
        ++lines;
    }
    layout.endLayout();
    // Text shortened before layout also ends in an ellipsis, even when all it kept fits in the
    // allowed lines.
    cut = cut || (truncated && lines > 0);
    // Empty text still occupies one line height, so the card keeps the same shape.
    if (lines == 0)
        return metrics.height();
    if (painter) {
        painter->setPen(color);
        painter->setFont(font);
        // When cut, the last counted line is drawn by the elided text below instead.
        const int drawn = cut ? lines - 1 : lines;
        for (int i = 0; i < drawn; ++i)
            layout.lineAt(i).draw(painter, area.topLeft());
        if (cut) {
            const QTextLine last = layout.lineAt(lines - 1);
            // From the last line's start up to the next line break only, so the elided line does
            // not run on into a later paragraph.
            QString rest = shown.mid(last.textStart()).section(QChar::LineSeparator, 0, 0);
            rest = metrics.elidedText(rest + QStringLiteral("\u2026"), Qt::ElideRight, area.width());
            // Ensures the line ends in an ellipsis whatever elidedText returned.
            if (!rest.endsWith(QStringLiteral("\u2026")))
                rest += QStringLiteral("\u2026");
            painter->drawText(QRectF(area.x(), area.y() + last.y(), area.width(), metrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, rest);
        }
    }
    // y counts the elided line too, since it was positioned like the others.
    return y;
}

// One walk both measures and paints: with p null only the height is computed. The return value is
// the card's height measured from rect's top. Text, and any category not listed, gets the text
// body.
qreal ClipCardDelegate::walk(QPainter *p, const QRectF &rect, const ClipItem &item, qreal dpr) const
{
    switch (item.category()) {
    case ContentCategory::code:
        return codeBody(p, rect, item, dpr);
    case ContentCategory::link:
        return linkBody(p, rect, item, dpr);
    case ContentCategory::image:
        return imageBody(p, rect, item, dpr);
    case ContentCategory::file:
        return fileBody(p, rect, item, dpr);
    case ContentCategory::color:
        return colorBody(p, rect, item, dpr);
    case ContentCategory::design:
        return designBody(p, rect, item, dpr);
    case ContentCategory::text:
        break;
    }
    return textBody(p, rect, item, dpr);
}

QString ClipCardDelegate::ageText(const ClipItem &item) const
{
    return PanelFormat::relativeTimeString(item.createdAt(), m_clock.now());
}

// Footer line: source app icon and name, a middle dot, then the relative age. It returns one line
// height of the 10-point font.
qreal ClipCardDelegate::footer(QPainter *p, qreal x, qreal y, qreal width, const ClipItem &item) const
{
    const QFont font = PanelStyle::font(10);
    const qreal h = lineHeight(font);
    qreal cx = x;
    if (const auto name = item.sourceAppName()) {
        // The 12-pixel icon is shown only when the item has an app identifier, an icon lookup is
        // set and it finds an icon. It is centred in the line and followed by a 4-pixel gap.
        if (item.sourceAppBundleID() && m_appIcon) {
            const QIcon icon = m_appIcon(*item.sourceAppBundleID());
            if (!icon.isNull()) {
                if (p)
                    icon.paint(p, QRect(qRound(cx), qRound(y + (h - 12) / 2), 12, 12));
                cx += 12 + 4;
            }
        }
        // The name is capped so that 60 pixels remain for the dot and age. With the row starting
        // at x and 300 wide, and the icon shown, the name gets at most 300 - 16 - 60 = 224.
        const qreal nameWidth = std::min(textWidth(*name, font), std::max<qreal>(0, x + width - cx - 60));
        paintLine(p, QRectF(cx, y, nameWidth, h), *name, font, PanelStyle::secondary());
        cx += nameWidth + 4;
        const QString dot = QStringLiteral("\u00B7");
        paintLine(p, QRectF(cx, y, textWidth(dot, font) + 1, h), dot, font, PanelStyle::secondary());
        cx += textWidth(dot, font) + 4;
    }
    const QString age = ageText(item);
    // The age takes whatever width is left, never less than 0.
    paintLine(p, QRectF(cx, y, std::max<qreal>(0, x + width - cx), h), age, font, PanelStyle::secondary());
    return h;
}

qreal ClipCardDelegate::textBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal) const
{
    // No bottom inset here: each body adds the bottom padding to its own height.
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    qreal y = in.top();
    // The area's height is ignored; only its width and top-left matter to the wrapping.
    y += paintWrappedText(p, QRectF(in.left(), y, in.width(), 0),
                          item.plainTextPreview().value_or(QStringLiteral("Empty")),
                          PanelStyle::font(13), PanelStyle::primary(), textLines);
    y += 6;
    y += footer(p, in.left(), y, in.width(), item);
    return y + padding - r.top();
}

qreal ClipCardDelegate::codeBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal) const
{
    // The tinted background is painted only with a painter and a rect of positive height.
    if (p && r.height() > 0) {
        QColor back = PanelStyle::windowBackground();
        back.setAlphaF(0.5f);
        p->fillRect(r, back);
    }
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    qreal y = in.top();
    const auto metadata = PanelFormat::metadataDictionary(item);
    // A language badge appears unless the language is missing or "Plain".
    if (metadata.contains(QStringLiteral("language")) &&
        metadata.value(QStringLiteral("language")) != QLatin1String("Plain")) {
        const QString language = metadata.value(QStringLiteral("language"));
        const QFont font = PanelStyle::font(10, QFont::Medium);
        // The pill is 4 pixels taller than the text and 12 wider. Its corner radius is half its
        // height, so the ends are round.
        const qreal h = lineHeight(font) + 4;
        const qreal w = textWidth(language, font) + 12;
        if (p) {
            QColor back = ClipCardLook::green();
            back.setAlphaF(0.15f);
            p->setPen(Qt::NoPen);
            p->setBrush(back);
            p->drawRoundedRect(QRectF(in.left(), y, w, h), h / 2, h / 2);
            p->setFont(font);
            p->setPen(ClipCardLook::green());
            p->drawText(QRectF(in.left(), y, w, h), Qt::AlignCenter, language);
        }
        y += h + 6;
    }
    y += paintWrappedText(p, QRectF(in.left(), y, in.width(), 0), item.plainTextPreview().value_or(QString()),
                          PanelStyle::font(12, QFont::Normal, true), PanelStyle::primary(), codeLines);
    y += 6;
    y += footer(p, in.left(), y, in.width(), item);
    return y + padding - r.top();
}

// The link picture spans the full card width without padding, above the padded text.
qreal ClipCardDelegate::linkBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const
{
    qreal y = r.top();
    if (const auto path = ClipCardPictures::picturePath(item, m_store)) {
        const int w = qMax(1, qRound(r.width()));
        // Filled to the card's width, so the picture is decoded at that width.
        const QSize box(qRound(w * dpr), qRound(w * dpr * 4));
        const auto picture = m_pictures.file(*path, box);
        if (picture.status == ClipCardPictures::Status::ready) {
            const QImage &image = picture.image;
            // The height the picture would have at the card's width, in logical pixels. A 600 x
            // 400 image at dpr 2 on a 300-wide card gives 200, which is then capped to 120.
            const qreal natural = image.height() / dpr * (r.width() / (image.width() / dpr));
            const qreal h = std::min<qreal>(linkImageMaxHeight, natural);
            if (p) {
                const QRectF frame(r.left(), y, r.width(), h);
                const qreal scale = r.width() / image.width();
                const qreal sourceHeight = h / scale;
                // The centre band of the picture is shown. In that example the scale is 0.5, so
                // 240 of the 400 rows show, starting at row 80.
                const QRectF source(0, (image.height() - sourceHeight) / 2, image.width(), sourceHeight);
                p->drawImage(frame, image, source);
            }
            y += h;
        } else if (picture.status == ClipCardPictures::Status::loading) {
            // While loading, the full 120 is reserved. Any other status adds nothing, so the text
            // moves up.
            y += linkImageMaxHeight;
        }
    }
    // The text block starts one padding below the picture, or below the card's top when there is
    // none.
    const QRectF in(r.left() + padding, y + padding, r.width() - 2 * padding, 0);
    y = in.top();
    if (const auto title = item.linkTitle(); title && !title->isEmpty()) {
        // The title shows on at most two lines, and only when it is non-empty.
        y += paintWrappedText(p, QRectF(in.left(), y, in.width(), 0), *title, PanelStyle::font(13, QFont::DemiBold),
                              PanelStyle::primary(), 2);
        y += 4;
    }
    if (const auto domain = item.linkDomain()) {
        const QFont font = PanelStyle::font(11);
        const qreal h = lineHeight(font);
        paintSymbol(p, QRectF(in.left(), y, 12, h), QStringLiteral("link"), PanelStyle::secondary(), 10);
        paintLine(p, QRectF(in.left() + 12 + 4, y, in.width() - 16, h), *domain, font, PanelStyle::secondary());
        y += h + 4;
    }
    y += footer(p, in.left(), y, in.width(), item);
    return y + padding - r.top();
}

qreal ClipCardDelegate::imageBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal dpr) const
{
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    qreal y = in.top();
    bool drawn = false;
    if (const auto path = ClipCardPictures::picturePath(item, m_store)) {
        // The box is in device pixels: the content width by 140, times dpr.
        const QSize box(qRound(in.width() * dpr), qRound(thumbnailMaxHeight * dpr));
        const auto picture = m_pictures.file(*path, box);
        if (picture.status == ClipCardPictures::Status::ready) {
            // Fitted into the content width by 140 logical pixels, keeping proportions. A 1000 x
            // 500 image at dpr 2 is 500 x 250 logical; at width 280 it becomes 280 x 140.
            const QSizeF size =
                QSizeF(picture.image.size() / dpr).scaled(in.width(), thumbnailMaxHeight, Qt::KeepAspectRatio);
            if (p) {
                QPainterPath clip;
                const QRectF frame(in.left(), y, size.width(), size.height());
                clip.addRoundedRect(frame, 6, 6);
                p->save();
                p->setClipPath(clip, Qt::IntersectClip);
                p->drawImage(frame, picture.image);
                p->restore();
            }
            y += size.height();
            drawn = true;
        } else if (picture.status == ClipCardPictures::Status::loading) {
            // The picture's own proportions hold its place, so the card keeps its height when
            // it arrives instead of growing over the cards below.
            const auto metadata = PanelFormat::metadataDictionary(item);
            // A missing or non-numeric width or height reads as 0, which fails the check below and
            // falls back to the fixed placeholder.
            const QSizeF natural(metadata.value(QStringLiteral("width")).toDouble(),
                                 metadata.value(QStringLiteral("height")).toDouble());
            if (natural.width() >= 1 && natural.height() >= 1) {
                const QSizeF size = natural.scaled(in.width(), thumbnailMaxHeight, Qt::KeepAspectRatio);
                paintSymbol(p, QRectF(in.left(), y, size.width(), size.height()), QStringLiteral("photo"),
                            PanelStyle::secondary(), 20);
                y += size.height();
                drawn = true;
            }
        }
    }
    // Covers no picture path, a picture that is neither ready nor loading, and loading without
    // usable proportions.
    if (!drawn) {
        paintSymbol(p, QRectF(in.left(), y, 24, placeholderHeight), QStringLiteral("photo"), PanelStyle::secondary(),
                    20);
        y += placeholderHeight;
    }
    y += 8;
    // A zero-height area still draws one full line, because paintLine uses the font's height.
    y += paintLine(p, QRectF(in.left(), y, in.width(), 0),
                   QStringLiteral("Image from ") + item.sourceAppName().value_or(QStringLiteral("Unknown")),
                   PanelStyle::font(11), PanelStyle::secondary());
    y += 8;
    y += footer(p, in.left(), y, in.width(), item);
    return y + padding - r.top();
}

// An icon column 32 wide sits at the left with the text column 12 pixels to its right. The card is
// as tall as the higher of the two, and the icon is centred vertically against the text.
qreal ClipCardDelegate::fileBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal) const
{
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    const auto metadata = PanelFormat::metadataDictionary(item);
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    const QString countText = metadata.value(QStringLiteral("fileCount"));
    // True only for a whole number above 1: "3" counts, while "1", "2.5" or an empty value do not.
    const bool several = wholeNumber.match(countText).hasMatch() && countText.toLongLong() > 1;
    const qreal iconBox = 32;
    const qreal x = in.left() + iconBox + 12;
    const qreal w = in.right() - x;
    qreal y = in.top();
    // The several-files header needs both fileCount and parentFolder; otherwise the single-file
    // layout shows fileName, defaulting to "File".
    if (metadata.contains(QStringLiteral("fileCount")) && metadata.contains(QStringLiteral("parentFolder"))) {
        y += paintLine(p, QRectF(x, y, w, 0),
                       countText + QStringLiteral(" files from ") + metadata.value(QStringLiteral("parentFolder")),
                       PanelStyle::font(13, QFont::DemiBold), PanelStyle::primary());
        if (metadata.contains(QStringLiteral("fileNames"))) {
            y += 4;
            y += paintWrappedText(p, QRectF(x, y, w, 0), metadata.value(QStringLiteral("fileNames")),
                                  PanelStyle::font(11), PanelStyle::secondary(), 2);
        }
    } else {
        y += paintLine(p, QRectF(x, y, w, 0), metadata.value(QStringLiteral("fileName"), QStringLiteral("File")),
                       PanelStyle::font(13, QFont::DemiBold), PanelStyle::primary());
        if (metadata.contains(QStringLiteral("fileSize"))) {
            y += 4;
            y += paintWrappedText(p, QRectF(x, y, w, 0), metadata.value(QStringLiteral("fileSize")),
                                  PanelStyle::font(11), PanelStyle::secondary(), 0);
        }
    }
    y += 4;
    y += footer(p, x, y, w, item);
    const qreal column = y - in.top();
    // With a text column 50 high, h is 50 and the icon's top sits 9 pixels below the content top.
    const qreal h = std::max(column, iconBox);
    const QRectF icon(in.left(), in.top() + (h - iconBox) / 2, iconBox, iconBox);
    if (several)
        paintSymbol(p, icon, QStringLiteral("doc.on.doc.fill"), PanelStyle::accent(), 24);
    else
        paintSymbol(p, icon, PanelFormat::symbolForFileExtension(metadata.value(QStringLiteral("fileExtension"))),
                    PanelStyle::accent(), 28);
    // Padding above and below, since this body's height does not come from y.
    return padding + h + padding;
}

qreal ClipCardDelegate::colorBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal) const
{
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    const auto metadata = PanelFormat::metadataDictionary(item);
    // The item's own hex is used first, then the metadata's. With neither, the line is empty and
    // the swatch is black.
    const std::optional<QString> hex = item.colorHex() ? item.colorHex()
                                                       : (metadata.contains(QStringLiteral("hex"))
                                                              ? std::optional(metadata.value(QStringLiteral("hex")))
                                                              : std::nullopt);
    const qreal x = in.left() + swatchSide + 12;
    const qreal w = in.right() - x;
    qreal y = in.top();
    y += paintLine(p, QRectF(x, y, w, 0), hex.value_or(QString()), PanelStyle::font(14, QFont::DemiBold, true),
                   PanelStyle::primary());
    // Optional rgb and hsl lines, in that order, each preceded by a 4-pixel gap.
    for (const char *key : {"rgb", "hsl"}) {
        const QString k = QLatin1String(key);
        if (metadata.contains(k)) {
            y += 4;
            y += paintLine(p, QRectF(x, y, w, 0), metadata.value(k), PanelStyle::font(11, QFont::Normal, true),
                           PanelStyle::secondary());
        }
    }
    y += 4;
    y += footer(p, x, y, w, item);
    const qreal column = y - in.top();
    const qreal h = std::max<qreal>(column, swatchSide);
    if (p) {
        const QRectF swatch(in.left(), in.top() + (h - swatchSide) / 2, swatchSide, swatchSide);
        p->setPen(Qt::NoPen);
        p->setBrush(PanelFormat::colorFromHexString(hex.value_or(QStringLiteral("#000000"))));
        p->drawEllipse(swatch);
        p->setPen(QPen(PanelStyle::quaternary(), 1));
        p->setBrush(Qt::NoBrush);
        // The outline is inset by half a pixel so the 1-pixel pen lies inside the filled circle.
        p->drawEllipse(swatch.adjusted(0.5, 0.5, -0.5, -0.5));
    }
    return padding + h + padding;
}

qreal ClipCardDelegate::designBody(QPainter *p, const QRectF &r, const ClipItem &item, qreal) const
{
    const QRectF in = r.adjusted(padding, padding, -padding, 0);
    const auto metadata = PanelFormat::metadataDictionary(item);
    qreal y = in.top();
    const QFont headerFont = PanelStyle::font(11, QFont::Medium);
    const qreal hh = lineHeight(headerFont);
    paintSymbol(p, QRectF(in.left(), y, 14, hh), QStringLiteral("paintbrush.fill"), ClipCardLook::indigo(), 12);
    // The label is "Figma" when sourceApp contains lowercase "figma"; the match is case-sensitive.
    const bool figma = metadata.value(QStringLiteral("sourceApp")).contains(QLatin1String("figma"));
    y += paintLine(p, QRectF(in.left() + 14 + 6, y, in.width() - 20, 0),
                   figma ? QStringLiteral("Figma") : QStringLiteral("Design"), headerFont, PanelStyle::secondary());
    if (metadata.contains(QStringLiteral("fileName"))) {
        y += 6;
        const QFont nameFont = PanelStyle::font(13, QFont::DemiBold);
        const QString name = metadata.value(QStringLiteral("fileName"));
        const qreal nameWidth = std::min(textWidth(name, nameFont), in.width());
        const qreal h = paintLine(p, QRectF(in.left(), y, nameWidth, 0), name, nameFont, PanelStyle::primary());
        // The page name follows the chevron only when at least the two 4-pixel gaps and the
        // 10-pixel chevron fit after the name.
        if (metadata.contains(QStringLiteral("pageName")) && nameWidth + 4 + 10 + 4 < in.width()) {
            qreal x = in.left() + nameWidth + 4;
            paintSymbol(p, QRectF(x, y, 10, h), QStringLiteral("chevron.right"), PanelStyle::tertiary(), 9);
            x += 10 + 4;
            paintLine(p, QRectF(x, y, in.right() - x, 0), metadata.value(QStringLiteral("pageName")),
                      PanelStyle::font(13), PanelStyle::secondary());
        }
        // Only the name line's height is added, because the page name is drawn on the same row.
        y += h;
    }
    if (metadata.contains(QStringLiteral("nodeCount"))) {
        y += 6;
        y += paintLine(p, QRectF(in.left(), y, in.width(), 0),
                       metadata.value(QStringLiteral("nodeCount")) + QStringLiteral(" layers selected"),
                       PanelStyle::font(11), PanelStyle::secondary());
    }
    // The gap before the footer is added even when no file name or layer line was shown.
    y += 6;
    y += footer(p, in.left(), y, in.width(), item);
    return y + padding - r.top();
}
