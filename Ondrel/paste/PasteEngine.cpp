#include "paste/PasteEngine.h"

#include "images/BoundedImage.h"
#include "images/ImageCodecs.h"

#include <QBuffer>
#include <QFutureWatcher>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcPaste, "com.morvane.clipboard.PasteEngine")

namespace {

// The MIME type of stored image bytes, so they go back on the clipboard unchanged.
std::optional<QString> imageMimeType(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    ImageCodecs::pinFormat(reader, bytes);
    if (!reader.canRead())
        return std::nullopt;
    const QByteArray format = reader.format().toLower();
    if (format == "png")
        return QStringLiteral("image/png");
    if (format == "tiff" || format == "tif")
        return QStringLiteral("image/tiff");
    if (format == "jpeg" || format == "jpg")
        return QStringLiteral("image/jpeg");
    if (format == "gif")
        return QStringLiteral("image/gif");
    if (format == "bmp")
        return QStringLiteral("image/bmp");
    if (format == "webp")
        return QStringLiteral("image/webp");
    return QStringLiteral("image/") + QString::fromLatin1(format);
}

QList<platform::PasteboardItem> textItems(const QByteArray &utf8)
{
    using namespace platform;
    return {{QString::fromLatin1(PasteboardType::PlainText), utf8},
            {QString::fromLatin1(PasteboardType::PlainTextLegacy), utf8}};
}

// Texts this long are turned into UTF-8 on a worker: megabytes would hold the main thread.
constexpr qsizetype kConvertElsewhereChars = 1024 * 1024;

// File lists this long are turned into their forms on a worker: every address is parsed, and a
// list of a hundred thousand files held the main thread for most of a second.
constexpr qsizetype kFileListElsewhereChars = 64 * 1024;

// The forms of a file list (its addresses or paths, one a line); any thread.
QList<platform::PasteboardItem> fileListItems(const QString &lines)
{
    using namespace platform;
    QList<PasteboardItem> items;
    QByteArray uriList;
    QByteArray gnome("copy");
    QByteArray paths;
    qsizetype from = 0;
    while (from <= lines.size()) {
        qsizetype end = lines.indexOf(QLatin1Char('\n'), from);
        if (end < 0)
            end = lines.size();
        if (const auto url = PasteEngine::fileURLFromLine(lines.mid(from, end - from))) {
            const QByteArray encoded = url->toEncoded();
            if (!uriList.isEmpty())
                paths += '\n';
            uriList += encoded;
            uriList += "\r\n";
            gnome += '\n';
            gnome += encoded;
            // Pasted as text (an editor, a terminal), the files are their paths, as file
            // managers offer them.
            paths += url->toLocalFile().toUtf8();
        }
        from = end + 1;
    }
    if (!uriList.isEmpty()) {
        items.append({QString::fromLatin1(PasteboardType::FileURL), uriList});
        items.append({QString::fromLatin1(PasteboardType::GnomeCopiedFiles), gnome});
        items.append(textItems(paths));
    }
    return items;
}

// `text` as UTF-8, made on a worker; `done` runs on the context's thread.
void utf8Elsewhere(const QString &text, QObject *context, std::function<void(const QByteArray &)> done)
{
    auto *watcher = new QFutureWatcher<QByteArray>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->result());
    });
    watcher->setFuture(QtConcurrent::run([text] { return text.toUtf8(); }));
}

} // namespace

PasteEngine::PasteEngine(platform::Pasteboard &pasteboard, platform::KeyboardSynthesizer &keyboard,
                         platform::Workspace &workspace, QObject *parent)
    : QObject(parent), m_pasteboard(pasteboard), m_keyboard(keyboard), m_workspace(workspace)
{
}

void PasteEngine::recordPasteTarget()
{
    const auto front = m_workspace.frontmostApplication();
    const quint64 window = front ? front->windowId : 0;
    if (!m_workspace.isOwnWindow(window)) {
        m_targetWindow = window;
        return;
    }
    // One of our windows has the keyboard (the preferences, say): the paste goes to the
    // window that was in front before it.
    const QList<quint64> recent = m_workspace.recentActiveWindows();
    const auto before = std::find_if(recent.cbegin(), recent.cend(),
                                     [this](quint64 id) { return id != 0 && !m_workspace.isOwnWindow(id); });
    if (before != recent.cend())
        m_targetWindow = *before;
}

void PasteEngine::paste(const ClipItemPtr &item)
{
    // Taken now: the target belongs to this paste, whatever is recorded or forgotten meanwhile.
    write(item, true, std::exchange(m_targetWindow, 0));
}

void PasteEngine::copy(const ClipItemPtr &item)
{
    write(item, false, 0);
}

void PasteEngine::write(const ClipItemPtr &item, bool postKeystroke, quint64 target)
{
    const quint64 generation = ++m_pasteGeneration;
    if (!item) {
        writeAndPostPaste({}, postKeystroke, target, {});
        return;
    }
    pasteboardFormsFor(*item, this,
                       [this, postKeystroke, target, generation, id = item->id()](const QList<platform::PasteboardItem> &items) {
        if (generation != m_pasteGeneration)
            return; // a later paste has taken the clipboard
        writeAndPostPaste(items, postKeystroke, target, id);
    });
}

void PasteEngine::pasteboardFormsFor(const ClipItem &item, QObject *context,
                                     std::function<void(const QList<platform::PasteboardItem> &)> done)
{
    const ContentCategory category = item.category();
    if (category == ContentCategory::file) {
        if (const std::optional<QString> lines = item.plainText(); lines && lines->size() >= kFileListElsewhereChars) {
            auto *watcher = new QFutureWatcher<QList<platform::PasteboardItem>>(context);
            QObject::connect(watcher, &QFutureWatcherBase::finished, context, [watcher, done = std::move(done)] {
                watcher->deleteLater();
                done(watcher->result());
            });
            watcher->setFuture(QtConcurrent::run([lines = *lines] {
                QList<platform::PasteboardItem> items = fileListItems(lines);
#ifdef __GLIBC__
                // Its many small blocks would otherwise stay with this thread's heap.
                malloc_trim(0);
#endif
                return items;
            }));
            return;
        }
    }
    if (category != ContentCategory::file && category != ContentCategory::image) {
        if (const std::optional<QString> text = item.plainText(); text && text->size() >= kConvertElsewhereChars) {
            // As pasteboardItemsFor: the rich forms first, then the text.
            QList<platform::PasteboardItem> items;
            if (const auto rich = item.richTextData())
                items.append({QString::fromLatin1(platform::PasteboardType::RichText), *rich});
            if (const auto html = item.richHtmlData())
                items.append({QString::fromLatin1(platform::PasteboardType::Html), *html});
            utf8Elsewhere(*text, context, [items, done = std::move(done)](const QByteArray &utf8) mutable {
                done(items + textItems(utf8));
            });
            return;
        }
    }
    QList<platform::PasteboardItem> items = pasteboardItemsFor(item);
    // A TIFF image, which few programs here take, is also offered as PNG. The capture prefers
    // TIFF to PNG, so it still sees the stored bytes and hash in our own write (a JPEG clip would
    // come back as a PNG clip, so it stays as it is). The conversion runs on a worker.
    const auto image = std::find_if(items.cbegin(), items.cend(), [](const platform::PasteboardItem &entry) {
        return entry.type == QLatin1String(platform::PasteboardType::Tiff);
    });
    if (image == items.cend()) {
        done(items);
        return;
    }
    const QByteArray bytes = image->data;
    const QString type = image->type;
    auto *watcher = new QFutureWatcher<std::optional<QByteArray>>(context);
    QObject::connect(
        watcher, &QFutureWatcherBase::finished, context, [watcher, items, type, done = std::move(done)]() mutable {
            watcher->deleteLater();
            if (const std::optional<QByteArray> png = watcher->result()) {
                const auto at = std::find_if(items.begin(), items.end(),
                                             [&](const platform::PasteboardItem &entry) { return entry.type == type; });
                items.insert(at + 1, {QString::fromLatin1(platform::PasteboardType::Png), *png});
            } else {
                qCWarning(lcPaste, "Image clip offered without a PNG form: its %s bytes do not decode",
                          qPrintable(type));
            }
            done(items);
        });
    watcher->setFuture(QtConcurrent::run([bytes] { return pngForm(bytes); }));
}

void PasteEngine::writeAndPostPaste(const QList<platform::PasteboardItem> &items, bool postKeystroke,
                                    quint64 targetWindow, const std::optional<QUuid> &clipID)
{
    m_pasteboard.write(items);
    if (postKeystroke)
        QTimer::singleShot(pasteDelayMs, this,
                           [this, targetWindow, items, clipID] { simulatePaste(targetWindow, items, clipID); });
}

std::optional<QByteArray> PasteEngine::pngForm(const QByteArray &imageBytes)
{
    const std::optional<QImage> image = BoundedImage::decode(imageBytes);
    if (!image)
        return std::nullopt;
    QByteArray png;
    QBuffer output(&png);
    output.open(QIODevice::WriteOnly);
    if (!image->save(&output, "PNG"))
        return std::nullopt;
    return png;
}

void PasteEngine::copyPlainText(const ClipItemPtr &item)
{
    std::optional<QString> text = item ? item->plainText() : std::nullopt;
    if (!text && item)
        text = item->ocrText();
    const quint64 generation = ++m_pasteGeneration;
    if (text && text->size() >= kConvertElsewhereChars) {
        utf8Elsewhere(*text, this, [this, generation](const QByteArray &utf8) {
            if (generation == m_pasteGeneration) // else a later paste or copy has the clipboard
                m_pasteboard.write(textItems(utf8));
        });
        return;
    }
    m_pasteboard.write(text ? textItems(text->toUtf8()) : QList<platform::PasteboardItem>{});
}

std::optional<QUrl> PasteEngine::fileURLFromLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl direct(trimmed, QUrl::StrictMode);
    if (direct.isValid() && direct.isLocalFile())
        return direct;
    // Spaces and other characters a strict parse refuses, percent-encoded (':' and '/' kept).
    const QUrl encoded = QUrl::fromEncoded(QUrl::toPercentEncoding(trimmed, ":/?&=@!$'()*+,;~#[]"),
                                           QUrl::StrictMode);
    if (encoded.isValid() && encoded.isLocalFile())
        return encoded;
    if (trimmed.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(trimmed);
    return std::nullopt;
}

QList<platform::PasteboardItem> PasteEngine::pasteboardItemsFor(const ClipItem &item)
{
    using namespace platform;
    QList<PasteboardItem> items;
    const auto contentType = item.contentType();
    const auto category = contentCategoryFromRawValue(contentType.value_or(QStringLiteral("text")));
    const auto plainText = item.plainText();

    if (category == ContentCategory::file)
        return plainText ? fileListItems(*plainText) : items;

    if (category == ContentCategory::image) {
        const auto data = item.contentData();
        if (data) {
            if (const auto mime = imageMimeType(*data))
                items.append({*mime, *data});
        }
        if (plainText && !plainText->isEmpty())
            items.append(textItems(plainText->toUtf8()));
        return items;
    }

    // The rich forms first: a program takes the first form it knows, and plain text is its last choice.
    const auto rich = item.richTextData();
    if (rich)
        items.append({QString::fromLatin1(PasteboardType::RichText), *rich});
    const auto html = item.richHtmlData();
    if (html)
        items.append({QString::fromLatin1(PasteboardType::Html), *html});
    if (plainText)
        items.append(textItems(plainText->toUtf8()));
    else if (!rich && !html) {
        if (const auto data = item.contentData())
            items.append(textItems(*data));
    }
    return items;
}

void PasteEngine::simulatePaste(quint64 targetWindow, const QList<platform::PasteboardItem> &items,
                                const std::optional<QUuid> &clipID)
{
    if (targetWindow == 0) {
        postPasteKeystroke(items, clipID);
        return;
    }
    // The keystroke waits for the focus to be back, without holding the main thread.
    m_workspace.requestActivation(targetWindow, this,
                                  [this, items, clipID](bool) { postPasteKeystroke(items, clipID); });
}

void PasteEngine::releasePrimaryOfRemovedClip(const std::function<bool(const QUuid &id)> &isKept)
{
    if (!m_primaryClip || isKept(*m_primaryClip))
        return;
    m_primaryClip.reset();
    m_pasteboard.releasePrimarySelection();
}

void PasteEngine::postPasteKeystroke(const QList<platform::PasteboardItem> &items, const std::optional<QUuid> &clipID)
{
    // The window that receives the keystroke decides which one pastes: terminals keep Ctrl+V.
    const auto front = m_workspace.frontmostApplication();
    const platform::PasteKeystroke keystroke =
        platform::pasteKeystrokeForWindowClass(front ? front->bundleIdentifier.value_or(QString()) : QString());
    // Shift+Insert pastes PRIMARY there, so the clip is offered on it too. It stays there
    // until someone selects something else, as any selection would.
    if (platform::pastesPrimarySelection(keystroke) && !items.isEmpty() && m_pasteboard.writePrimarySelection(items))
        m_primaryClip = clipID && !clipID->isNull() ? clipID : std::nullopt;
    m_keyboard.postPaste(keystroke);
    Q_EMIT pasteKeystrokePosted();
}
