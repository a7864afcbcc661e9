/*
 * Builds the detail pane's read-only preview widget for one clip, with a layout chosen by the
 * clip's category. build makes a zero-margin column and hands it to one add…Preview helper. The
 * text, code and link helpers share textOf and SelectableText, which caps the shown text at
 * maxShownChars and can add a note saying the text was cut. Link and image previews first call
 * findPicture, which asks ClipCardPictures for the thumbnail file and, for images only, falls back
 * to the clip's own bytes, turning the answer's status into a Found. pictureSource runs the same
 * lookup without building widgets and reports the source and the decoded image's cache key.
 */
#include "panel/DetailPreview.h"

#include "panel/ClipCardDelegate.h"
#include "panel/ClipCardPictures.h"
#include "panel/PanelFormat.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "store/DataStore.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>
#include <QVBoxLayout>

namespace DetailPreview
{

namespace
{

// Heights in logical pixels; findPicture multiplies them by the device pixel ratio to get the
// decode box.
constexpr int linkImageMaxHeight = 180;
constexpr int imageMaxHeight = 280;

// A default Found (none, null image) means no picture; loading also carries a null image, so only
// file and bytes ever hold pixels.
struct Found {
    PictureSource source = PictureSource::none;
    QImage image;
};

// Ready becomes readySource with the image, loading becomes loading, and failed falls through to
// the default, so a failed picture looks the same as none.
Found fromPicture(const ClipCardPictures::Picture &picture, PictureSource readySource)
{
    switch (picture.status) {
    case ClipCardPictures::Status::ready:
        return Found{readySource, picture.image};
    case ClipCardPictures::Status::loading:
        return Found{PictureSource::loading, {}};
    case ClipCardPictures::Status::failed:
        break;
    }
    return {};
}

// Only links and images have pictures. The box is in device pixels: an image clip at ratio 2 asks
// for 576×560, and a link at ratio 1.5 asks for 432×270.
Found findPicture(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, qreal dpr)
{
    const ContentCategory category = item.category();
    if (category != ContentCategory::link && category != ContentCategory::image)
        return {};
    const int maxHeight = category == ContentCategory::link ? linkImageMaxHeight : imageMaxHeight;
    const QSize box(qRound(contentWidth * dpr), qRound(maxHeight * dpr));
    Found found;
    // The thumbnail file is tried first; when picturePath yields nothing, found stays none and
    // only an image clip goes on to its bytes.
    if (const auto path = ClipCardPictures::picturePath(item, store))
        found = fromPicture(pictures.file(*path, box), PictureSource::file);
    // A picture clip whose thumbnail is gone is drawn from its own bytes, read off the main
    // thread (they can be tens of megabytes).
    if (category == ContentCategory::image && found.source == PictureSource::none) {
        // The key joins the clip's id and content hash, so new content under the same id gets a
        // different key; with no hash the key ends in a bare colon.
        const QString key = QStringLiteral("clip:") + item.id().toString(QUuid::WithoutBraces) + QLatin1Char(':') +
                            item.contentHash().value_or(QString());
        // The lambda holds a shared pointer to the clip, which keeps it alive for the asynchronous
        // read, but it holds the store by reference, so the store must outlive the read. The
        // const_pointer_cast is needed because item is const here.
        if (const ClipItemPtr clip = std::const_pointer_cast<ClipItem>(item.weak_from_this().lock())) {
            found = fromPicture(pictures.readBytes(key, box,
                                                   [&store, clip](auto done) {
                                                       store.readContentData(clip, std::move(done));
                                                   }),
                                PictureSource::bytes);
        } else if (const auto data = item.contentData(); data && !data->isEmpty()) {
            // Used when the item is not owned by a shared pointer: only bytes already in memory
            // can be used, and absent or empty data leaves the source as none.
            found = fromPicture(pictures.bytes(key, *data, box), PictureSource::bytes);
        }
    }
    return found;
}

// The image is painted into a transparent pixmap through a rounded clip. The radius is scaled
// because the pixmap is in device pixels. The ratio is set only after painting so the label shows
// it at logical size: radius 6 at ratio 2 clips 12 device pixels, and a 576-wide image shows 288
// wide.
QPixmap rounded(const QImage &image, qreal dpr, qreal radius)
{
    QPixmap pixmap(image.size());
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(pixmap.rect()), radius * dpr, radius * dpr);
        p.setClipPath(path);
        p.drawImage(0, 0, image);
    }
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

// Callers pass only file or bytes sources, so the property reads "file" for a file and "bytes" for
// anything else.
QLabel *pictureLabel(const Found &found, qreal dpr, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QStringLiteral("previewPicture"));
    label->setProperty("pictureSource",
                       found.source == PictureSource::file ? QStringLiteral("file") : QStringLiteral("bytes"));
    label->setPixmap(rounded(found.image, dpr, 6));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Selectable text that wraps long words too (addresses, code) and is as tall as its text,
// so the pane's scroll area scrolls it.
class SelectableText : public QTextEdit
{
public:
    // `more` marks text known to go on past what is passed in. The scroll bars are off and the
    // vertical policy is Fixed because fitHeight sets the height, which leaves the scrolling to
    // the enclosing scroll area.
    SelectableText(const QString &text, const QFont &font, const QColor &color, qreal margin, QWidget *parent,
                   bool more = false)
        : QTextEdit(parent)
    {
        setReadOnly(true);
        setAcceptRichText(false);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFocusPolicy(Qt::ClickFocus);
        setFont(font);
        document()->setDocumentMargin(margin);
        PanelWidgets::setTextColor(this, color);
        viewport()->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        bool cut = false;
        // textStart is given maxShownChars and reports through `cut` whether it shortened the
        // text. The count is taken before the ellipsis is appended, so the note never counts the
        // ellipsis.
        QString shown = PanelFormat::textStart(text, maxShownChars, &cut);
        m_cut = cut || more;
        m_shownChars = int(shown.size());
        if (m_cut)
            shown += QStringLiteral("\u2026");
        setPlainText(shown);
        // Fitting to the pane's content width here gives the widget a height before any layout has
        // resized it.
        fitHeight(DetailPreview::contentWidth);
    }
    QString text() const { return toPlainText(); }
    bool isCut() const { return m_cut; }
    int shownChars() const { return m_shownChars; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QTextEdit::resizeEvent(event);
        // A resize can change the viewport width, which changes how many lines the text wraps to
        // and so the height it needs.
        fitHeight(viewport()->width());
    }

    void paintEvent(QPaintEvent *event) override
    {
        // Each repaint shaped the paragraphs in view anew (a long one whole), which held every
        // showing of the panel: those drawn keep their shaping.
        QAbstractTextDocumentLayout *layout = document()->documentLayout();
        // The event rectangle is in viewport coordinates; adding the scroll offset moves it into
        // document coordinates, where block bounding rectangles live.
        const QRectF area = QRectF(event->rect()).translated(0, verticalScrollBar()->value());
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            const QRectF box = layout->blockBoundingRect(block);
            // Blocks run top to bottom, so the first one starting below the painted area ends the
            // search.
            if (box.top() > area.bottom())
                break;
            // Caching is enabled only on blocks that are painted, and once set it stays on for
            // later repaints.
            if (box.bottom() >= area.top() && !block.layout()->cacheEnabled())
                block.layout()->setCacheEnabled(true);
        }
        QTextEdit::paintEvent(event);
    }

private:
    bool m_cut = false;
    int m_shownChars = 0;
    // Calling setFixedHeight fires another resize, which calls back in with the same width. The
    // width check then skips relayout and the height check skips the resize, so the loop stops
    // after one round. qCeil rounds up, for example 201.3 becomes 202, so the last line is not
    // clipped.
    void fitHeight(int width)
    {
        // The edit's own resize has laid the text out at this width: twenty thousand characters
        // are not laid out again.
        if (document()->textWidth() != width)
            document()->setTextWidth(width);
        const int height = qCeil(document()->size().height());
        if (height != this->height())
            setFixedHeight(height);
    }
};

// The return type is QWidget, but the object is always a SelectableText; addCutNote relies on
// this.
QWidget *textLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent, qreal margin = 0,
                   bool more = false)
{
    return new SelectableText(text, font, color, margin, parent, more);
}

// Says that a long text shows only its beginning (Copy and Edit still take all of it).
void addCutNote(QVBoxLayout *column, QWidget *text, QWidget *parent)
{
    // The static_cast is valid only because every caller passes a widget that textLabel created.
    const auto *shown = static_cast<SelectableText *>(text);
    if (!shown->isCut())
        return;
    // The fixed US English locale groups digits the same way on every system: 20000 shows as
    // "20,000".
    const QString count = QLocale(QLocale::English, QLocale::UnitedStates).toString(shown->shownChars());
    auto *note = PanelWidgets::label(QStringLiteral("Showing the first %1 characters").arg(count), 11,
                                     PanelStyle::tertiary(), QFont::Normal, parent);
    note->setObjectName(QStringLiteral("previewCutNote"));
    column->addWidget(note);
}

// Given text always wins. Otherwise a clip whose text may be long shows its held preview marked as
// cut, and any other clip shows its full plain text. A missing value becomes an empty string.
ShownText textOf(const ClipItem &item, const std::optional<ShownText> &given)
{
    if (given)
        return *given;
    // A long text is never loaded here: its held start stands until the pane reads more.
    if (hasLongText(item))
        return ShownText{item.plainTextPreview().value_or(QString()), true};
    return ShownText{item.plainText().value_or(QString()), false};
}

// Plain-text format keeps a value containing markup characters from being read as rich text.
QLabel *valueLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    PanelWidgets::setTextColor(label, color);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString rgba(QColor color, qreal opacity)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(qRound(color.alphaF() * opacity * 255));
}

// A colour block of fixed height 120 that stretches to the column's width, outlined with a 1-pixel
// quaternary pen.
class Swatch : public QWidget
{
public:
    Swatch(const QColor &color, QWidget *parent) : QWidget(parent), m_color(color)
    {
        setObjectName(QStringLiteral("colorSwatch"));
        setFixedHeight(120);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Insetting by half a pixel centres the 1-pixel pen on whole pixels, so the outline is not
        // blurred across two rows.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setBrush(m_color);
        p.setPen(QPen(PanelStyle::quaternary(), 1));
        p.drawRoundedRect(r, 12, 12);
    }

private:
    QColor m_color;
};

void addTextPreview(QVBoxLayout *column, const ClipItem &item, const std::optional<ShownText> &given, QWidget *parent)
{
    const ShownText shown = textOf(item, given);
    auto *text = textLabel(shown.text, PanelStyle::font(13), PanelStyle::primary(), parent, 0, shown.cut);
    text->setObjectName(QStringLiteral("previewText"));
    column->addWidget(text);
    addCutNote(column, text, parent);
}

void addCodePreview(QVBoxLayout *column, const ClipItem &item, const std::optional<ShownText> &given,
                    QWidget *parent)
{
    // Each helper sets its own spacing, because build starts the column at zero.
    column->setSpacing(8);
    const auto metadata = PanelFormat::metadataDictionary(item);
    // The badge appears only when the metadata names a language other than "Plain".
    if (metadata.contains(QStringLiteral("language")) &&
        metadata.value(QStringLiteral("language")) != QLatin1String("Plain")) {
        auto *badge = PanelWidgets::label(metadata.value(QStringLiteral("language")), 10, ClipCardLook::green(),
                                          QFont::Medium, parent);
        badge->setObjectName(QStringLiteral("languageBadge"));
        badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 2px 6px; }")
                                 .arg(rgba(ClipCardLook::green(), 0.15)));
        column->addWidget(badge, 0, Qt::AlignLeft);
    }
    const ShownText shown = textOf(item, given);
    // The monospace body gets a 12-pixel document margin so the text sits inside its rounded
    // background.
    auto *code = textLabel(shown.text, PanelStyle::font(12, QFont::Normal, true), PanelStyle::primary(), parent, 12,
                           shown.cut);
    code->setObjectName(QStringLiteral("previewCode"));
    QColor back = ClipCardLook::textBackground();
    // The text background is drawn at half its opacity behind the code.
    back.setAlphaF(0.5f);
    code->setStyleSheet(
        QStringLiteral("QTextEdit { background: %1; border-radius: 6px; }").arg(ClipCardLook::css(back)));
    column->addWidget(code);
    addCutNote(column, code, parent);
}

void addLinkPreview(QVBoxLayout *column, const ClipItem &item, const std::optional<ShownText> &given,
                    const Found &picture, qreal dpr, QWidget *parent)
{
    // A picture that is still loading (or none) adds no label; the note on build says the pane
    // rebuilds once the picture is ready.
    column->setSpacing(10);
    if (picture.source == PictureSource::file || picture.source == PictureSource::bytes)
        column->addWidget(pictureLabel(picture, dpr, parent), 0, Qt::AlignLeft);
    if (const auto title = item.linkTitle(); title && !title->isEmpty()) {
        auto *label = textLabel(*title, PanelStyle::font(15, QFont::DemiBold), PanelStyle::primary(), parent);
        label->setObjectName(QStringLiteral("linkTitle"));
        column->addWidget(label);
    }
    if (const auto domain = item.linkDomain()) {
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        row->addWidget(PanelWidgets::symbol(QStringLiteral("link"), PanelStyle::secondary(), 10, 12, parent));
        auto *host = PanelWidgets::label(*domain, 11, PanelStyle::secondary(), QFont::Normal, parent);
        host->setObjectName(QStringLiteral("linkDomain"));
        row->addWidget(host);
        row->addStretch(1);
        column->addLayout(row);
    }
    // The address row appears only when text was given or the clip holds a preview; with neither,
    // textOf would only yield its full plain text, and the row is skipped.
    if (given || item.plainTextPreview()) {
        const ShownText shown = textOf(item, given);
        auto *address = textLabel(shown.text, PanelStyle::font(12), ClipCardLook::blue(), parent, 0, shown.cut);
        address->setObjectName(QStringLiteral("linkAddress"));
        column->addWidget(address);
        addCutNote(column, address, parent);
    }
}

void addImagePreview(QVBoxLayout *column, const ClipItem &item, const Found &picture, qreal dpr, QWidget *parent)
{
    column->setSpacing(10);
    if (picture.source == PictureSource::file || picture.source == PictureSource::bytes)
        column->addWidget(pictureLabel(picture, dpr, parent), 0, Qt::AlignHCenter);
    // The recognised-text section appears only when the OCR text exists and is not empty.
    if (const auto ocr = item.ocrText(); ocr && !ocr->isEmpty()) {
        auto *section = new QWidget(parent);
        section->setObjectName(QStringLiteral("recognizedText"));
        auto *inner = new QVBoxLayout(section);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->setSpacing(4);
        inner->addWidget(PanelWidgets::label(QStringLiteral("Recognized Text"), 11, PanelStyle::secondary(),
                                             QFont::DemiBold, section));
        auto *text = textLabel(*ocr, PanelStyle::font(12), PanelStyle::primary(), section, 8);
        text->setObjectName(QStringLiteral("recognizedTextBody"));
        text->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border-radius: 6px; }")
                                .arg(rgba(PanelStyle::secondary(), 0.08 / 0.5)));
        inner->addWidget(text);
        column->addWidget(section);
    }
}

void addColorPreview(QVBoxLayout *column, const ClipItem &item, QWidget *parent)
{
    column->setSpacing(16);
    const auto metadata = PanelFormat::metadataDictionary(item);
    // With no hex on the clip the swatch falls back to black, while the HEX row below falls back
    // to the metadata's "hex" value.
    column->addWidget(
        new Swatch(PanelFormat::colorFromHexString(item.colorHex().value_or(QStringLiteral("#000000"))), parent));
    auto *rows = new QVBoxLayout;
    rows->setSpacing(6);
    const QString hex = item.colorHex().value_or(metadata.value(QStringLiteral("hex")));
    const QList<QPair<QString, QString>> values{{QStringLiteral("HEX"), hex},
                                                {QStringLiteral("RGB"), metadata.value(QStringLiteral("rgb"))},
                                                {QStringLiteral("HSL"), metadata.value(QStringLiteral("hsl"))}};
    for (const auto &[name, value] : values) {
        auto *row = new QHBoxLayout;
        auto *label = PanelWidgets::label(name, 11, PanelStyle::secondary(), QFont::Medium, parent);
        // A fixed 32-pixel width with right alignment lines up the values of all three rows.
        label->setFixedWidth(32);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        row->addWidget(label);
        auto *shown = valueLabel(value, PanelStyle::font(13, QFont::Normal, true), PanelStyle::primary(), parent);
        // The name suffix gives objects named colorValueHEX, colorValueRGB and colorValueHSL.
        shown->setObjectName(QStringLiteral("colorValue") + name);
        row->addWidget(shown, 1);
        rows->addLayout(row);
    }
    column->addLayout(rows);
}

void addFilePreview(QVBoxLayout *column, const ClipItem &item, QWidget *parent)
{
    column->setSpacing(12);
    const auto metadata = PanelFormat::metadataDictionary(item);
    column->addWidget(PanelWidgets::symbol(QStringLiteral("doc.fill"), PanelStyle::secondary(), 40, 48, parent), 0,
                      Qt::AlignHCenter);
    // The name falls back to "File" when the metadata has no fileName; the size and extension rows
    // appear only when their keys are present.
    auto *name = PanelWidgets::label(metadata.value(QStringLiteral("fileName"), QStringLiteral("File")), 14,
                                     PanelStyle::primary(), QFont::DemiBold, parent);
    name->setObjectName(QStringLiteral("fileName"));
    name->setWordWrap(true);
    name->setAlignment(Qt::AlignHCenter);
    column->addWidget(name);
    if (metadata.contains(QStringLiteral("fileSize"))) {
        auto *size = PanelWidgets::label(metadata.value(QStringLiteral("fileSize")), 12, PanelStyle::secondary(),
                                         QFont::Normal, parent);
        size->setAlignment(Qt::AlignHCenter);
        column->addWidget(size);
    }
    if (metadata.contains(QStringLiteral("fileExtension"))) {
        // The extension is shown with a leading dot and in the monospace font, which replaces the
        // font the label was given.
        auto *ext = PanelWidgets::label(QStringLiteral(".") + metadata.value(QStringLiteral("fileExtension")), 12,
                                        PanelStyle::tertiary(), QFont::Normal, parent);
        ext->setFont(PanelStyle::font(12, QFont::Normal, true));
        ext->setAlignment(Qt::AlignHCenter);
        column->addWidget(ext);
    }
}

void addDesignPreview(QVBoxLayout *column, const ClipItem &item, QWidget *parent)
{
    column->setSpacing(10);
    const auto metadata = PanelFormat::metadataDictionary(item);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(PanelWidgets::symbol(QStringLiteral("paintbrush.fill"), ClipCardLook::indigo(), 20, 24, parent));
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    // The title falls back to "Design", and the page name and layer count appear only when the
    // metadata holds them.
    names->addWidget(PanelWidgets::label(metadata.value(QStringLiteral("fileName"), QStringLiteral("Design")), 14,
                                         PanelStyle::primary(), QFont::DemiBold, parent));
    if (metadata.contains(QStringLiteral("pageName")))
        names->addWidget(PanelWidgets::label(metadata.value(QStringLiteral("pageName")), 12, PanelStyle::secondary(),
                                             QFont::Normal, parent));
    header->addLayout(names);
    header->addStretch(1);
    column->addLayout(header);
    if (metadata.contains(QStringLiteral("nodeCount")))
        column->addWidget(
            PanelWidgets::label(metadata.value(QStringLiteral("nodeCount")) + QStringLiteral(" layers selected"), 12,
                                PanelStyle::secondary(), QFont::Normal, parent));
}

} // namespace

// A held preview within one character of ClipItem::previewLength is taken as a possibly shortened
// start of a longer text; a missing preview is never long.
bool hasLongText(const ClipItem &item)
{
    const auto start = item.plainTextPreview();
    return start && start->size() >= ClipItem::previewLength - 1;
}

// The image out-value is the decoded image's cache key, or 0 when the image is null, as it is for
// none and for loading.
PictureSource pictureSource(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, qreal devicePixelRatio,
                            qint64 *image)
{
    const Found found = findPicture(item, store, pictures, devicePixelRatio);
    if (image)
        *image = found.image.isNull() ? 0 : found.image.cacheKey();
    return found.source;
}

// Only the link and image cases use store and pictures; every other category builds from the item
// alone. The category is stored as a property on the returned widget.
QWidget *build(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, QWidget *parent,
               const std::optional<ShownText> &text)
{
    auto *preview = new QWidget(parent);
    preview->setObjectName(QStringLiteral("categoryPreview"));
    auto *column = new QVBoxLayout(preview);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Without a parent the ratio is taken as 1.0, so pictures are decoded at logical size.
    const qreal dpr = parent ? parent->devicePixelRatioF() : 1.0;
    const ContentCategory category = item.category();
    preview->setProperty("category", rawValue(category));
    switch (category) {
    case ContentCategory::text:
        addTextPreview(column, item, text, preview);
        break;
    case ContentCategory::code:
        addCodePreview(column, item, text, preview);
        break;
    case ContentCategory::link:
        addLinkPreview(column, item, text, findPicture(item, store, pictures, dpr), dpr, preview);
        break;
    case ContentCategory::image:
        addImagePreview(column, item, findPicture(item, store, pictures, dpr), dpr, preview);
        break;
    case ContentCategory::file:
        addFilePreview(column, item, preview);
        break;
    case ContentCategory::color:
        addColorPreview(column, item, preview);
        break;
    case ContentCategory::design:
        addDesignPreview(column, item, preview);
        break;
    }
    return preview;
}

} // namespace DetailPreview
