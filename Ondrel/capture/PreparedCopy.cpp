#include "capture/PreparedCopy.h"

#include "capture/RichTextForms.h"
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

namespace {

constexpr int fileNamesListed = 5;

QString absoluteString(const QUrl &url)
{
    return QString::fromUtf8(url.toEncoded());
}

QString lastPathComponent(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.section(QLatin1Char('/'), -1);
}

QMap<QString, QString> fileMetadata(const QList<QUrl> &urls)
{
    QMap<QString, QString> metadata;
    if (urls.size() == 1) {
        const QString path = urls.first().toLocalFile();
        const QString name = lastPathComponent(path);
        metadata.insert(QStringLiteral("fileName"), name);
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        metadata.insert(QStringLiteral("fileExtension"), dot > 0 ? name.mid(dot + 1) : QString());
        const QFileInfo info(path);
        if (info.exists() && info.isFile())
            metadata.insert(QStringLiteral("fileSize"), ContentClassifier::fileSizeString(info.size()));
        return metadata;
    }
    metadata.insert(QStringLiteral("fileCount"), QString::number(urls.size()));
    const QString firstPath = urls.first().toLocalFile();
    metadata.insert(QStringLiteral("parentFolder"), lastPathComponent(QFileInfo(firstPath).path()));
    QStringList names;
    for (int i = 0; i < urls.size() && i < fileNamesListed; ++i)
        names.append(lastPathComponent(urls.at(i).toLocalFile()));
    QString joined = names.join(QStringLiteral(", "));
    if (urls.size() > fileNamesListed)
        joined += QStringLiteral(", ...");
    metadata.insert(QStringLiteral("fileNames"), joined);
    return metadata;
}

} // namespace

bool PreparedCopy::matchesSensitivePattern(const QString &text)
{
    // \d means any Unicode decimal digit; the bracketed classes are ASCII only. One set per
    // thread: large copies are checked on the capture worker.
    static thread_local const QList<QRegularExpression> patterns = [] {
        const auto unicode = QRegularExpression::UseUnicodePropertiesOption;
        return QList<QRegularExpression>{
            QRegularExpression(QStringLiteral("\\d{4}[- ]?\\d{4}[- ]?\\d{4}[- ]?\\d{4}"), unicode),
            QRegularExpression(QStringLiteral("\\d{3}-\\d{2}-\\d{4}"), unicode),
            QRegularExpression(QStringLiteral("sk_live_[a-zA-Z0-9]+")),
            QRegularExpression(QStringLiteral("AKIA[A-Z0-9]{16}")),
            QRegularExpression(QStringLiteral("ghp_[a-zA-Z0-9]{36}")),
        };
    }();
    for (const auto &pattern : patterns) {
        if (pattern.match(text).hasMatch())
            return true;
    }
    return false;
}

bool PreparedCopy::containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard)
{
    using namespace platform;
    if (const auto text = pasteboard.string(); text && matchesSensitivePattern(*text))
        return true;
    if (const auto rtf = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
        rtf && matchesSensitivePattern(RichTextForms::textOfRtf(*rtf)))
        return true;
    const auto html = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    return html && matchesSensitivePattern(RichTextForms::textOfHtml(RichTextForms::decodeHtml(*html)));
}

PreparedCopy PreparedCopy::prepare(const ContentClassifier &classifier, const platform::PasteboardSnapshot &pasteboard,
                                   const platform::RunningApplication &application, bool filterSensitive, bool ahead)
{
    using namespace platform;
    PreparedCopy p;
    p.markedSecret = pasteboard.isMarkedSecret();
    if (p.markedSecret)
        return p;
    // The preference was read when the copy was noticed; it matters only for a text that matches.
    p.sensitiveText = filterSensitive && containsSensitiveContent(pasteboard);
    if (p.sensitiveText)
        return p;

    p.types = pasteboard.types();
    const bool offersFileURL = pasteboard.offersFileList();

    const QList<QUrl> fileURLs = pasteboard.fileURLs();
    if (offersFileURL && fileURLs.isEmpty()) {
        qCWarning(lcMonitor) << "A copy offered a file list that holds no readable local file address;"
                             << (pasteboard.string() ? "its text is kept instead" : "it has no text to keep");
    }
    if (!fileURLs.isEmpty()) {
        p.captureMetadata = fileMetadata(fileURLs);
        QStringList lines;
        for (const QUrl &url : fileURLs)
            lines.append(absoluteString(url));
        p.text = lines.join(QLatin1Char('\n'));
        p.content = p.text->toUtf8();
    } else {
        p.text = pasteboard.string();
        if (p.text)
            p.content = p.text->toUtf8();
    }

    p.richText = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
    if (p.richText && !p.content)
        p.content = p.richText;

    if (!offersFileURL) {
        p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Tiff));
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Png));
        // X11 owners offer only the formats they have; no system conversion to TIFF exists.
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Jpeg));
        if (p.image && !p.content)
            p.content = p.image;
    }
    // Last: a picture copied in a browser comes with HTML, and its content is the picture.
    if (const auto html = pasteboard.data(QString::fromLatin1(PasteboardType::Html))) {
        p.html = RichTextForms::storedHtml(*html);
        if (!p.content)
            p.content = p.html;
    }
    if (!p.content)
        return p;
    p.hash = contentHash(p.text && !p.text->isEmpty() ? p.text->toUtf8() : *p.content);

    if (ahead) {
        // Off the main thread: everything a new clip needs that costs time with size.
        ContentClassifier::Result classified = classifier.classify(pasteboard, p.text, application.bundleIdentifier);
        for (auto it = p.captureMetadata.cbegin(); it != p.captureMetadata.cend(); ++it)
            classified.metadata.insert(it.key(), it.value());
        if (classified.category == ContentCategory::image) {
            // A copy that offers text beside a picture keeps the text as its content; the
            // thumbnail still shows the picture.
            p.thumbnail = DataStore::makeThumbnail(p.image.value_or(*p.content));
        }
        p.classified = std::move(classified);
        if (p.text)
            p.foldedText = DataStore::foldForSearch(*p.text);
    } else {
        p.source = pasteboard; // classified later, and only when the content is new
    }
    return p;
}
