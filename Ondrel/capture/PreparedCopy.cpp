#include "capture/PreparedCopy.h"

#include "capture/RichTextForms.h"
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>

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

namespace {

// A surrogate without its other half shows nothing either (RTF and HTML can name one).
bool isInvisible(char32_t c)
{
    return c == 0 || QChar::isSurrogate(c) || QChar::category(c) == QChar::Other_Format;
}

// The text as a reader sees it: what shows nothing cannot split a secret. Always valid UTF-16.
QString withoutInvisible(const QString &text)
{
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    // Below the soft hyphen only NUL is invisible: most text is passed over at that test.
    const auto at = [s, n](qsizetype i, qsizetype *length) {
        if (QChar::isHighSurrogate(s[i]) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            *length = 2;
            return QChar::surrogateToUcs4(s[i], s[i + 1]);
        }
        *length = 1;
        return char32_t(s[i]);
    };
    qsizetype i = 0;
    qsizetype length = 1;
    for (; i < n; i += length) {
        length = 1;
        if ((s[i] >= 0xAD || s[i] == 0) && isInvisible(at(i, &length)))
            break;
    }
    if (i == n)
        return text;
    QString out;
    out.reserve(n);
    out.append(QStringView(s, i));
    for (; i < n; i += length) {
        const char32_t c = at(i, &length);
        if (!isInvisible(c))
            out.append(QStringView(s + i, length));
    }
    return out;
}

bool sensitiveIn(const std::optional<QString> &text, const std::optional<QByteArray> &rtf,
                 const std::optional<QString> &html)
{
    if (text && PreparedCopy::matchesSensitivePattern(*text))
        return true;
    if (rtf && PreparedCopy::matchesSensitivePattern(RichTextForms::revealedTextOfRtf(*rtf)))
        return true;
    return html && PreparedCopy::matchesSensitivePattern(RichTextForms::revealedTextOfHtml(*html));
}

// From this size on, a text prepared ahead has its passes run side by side: below it, handing
// them to threads costs about what it saves.
constexpr qsizetype sideBySideBytes = 256 * 1024;

// The threads that decode pieces of a long text, then classify it, hash it and fold it, beside
// the capture worker, which checks it meanwhile: two, one on two cores, none on a single core.
// Apart from the global pool, so pictures being decoded for the panel never hold a copy up.
QThreadPool *passPool()
{
    static QThreadPool *const pool = [] {
        const int helpers = std::min(QThread::idealThreadCount() - 1, 2);
        if (helpers < 1)
            return static_cast<QThreadPool *>(nullptr);
        static QThreadPool threads;
        threads.setMaxThreadCount(helpers);
        return &threads;
    }();
    return pool;
}

} // namespace

bool PreparedCopy::matchesSensitivePattern(const QString &text)
{
    // \d means any Unicode decimal digit; the bracketed classes are ASCII only. One pattern
    // per thread: large copies are checked on the capture worker.
    static thread_local const QRegularExpression patterns = [] {
        QRegularExpression regex(QStringLiteral("\\d{4}[- ]?\\d{4}[- ]?\\d{4}[- ]?\\d{4}"
                                                "|\\d{3}-\\d{2}-\\d{4}"
                                                "|sk_live_[a-zA-Z0-9]+"
                                                "|AKIA[A-Z0-9]{16}"
                                                "|ghp_[a-zA-Z0-9]{36}"),
                                 QRegularExpression::UseUnicodePropertiesOption);
        regex.optimize();
        return regex;
    }();
    // Valid UTF-16 by now: the matcher need not check it in a pass of its own.
    return patterns
        .match(withoutInvisible(text), 0, QRegularExpression::NormalMatch,
               QRegularExpression::DontCheckSubjectStringMatchOption)
        .hasMatch();
}

bool PreparedCopy::containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard)
{
    using namespace platform;
    const auto html = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    return sensitiveIn(pasteboard.string(), pasteboard.data(QString::fromLatin1(PasteboardType::RichText)),
                       html ? std::optional<QString>(RichTextForms::decodeHtml(*html)) : std::nullopt);
}

PreparedCopy PreparedCopy::prepare(const ContentClassifier &classifier, const platform::PasteboardSnapshot &pasteboard,
                                   const platform::RunningApplication &application, bool filterSensitive, bool ahead)
{
    using namespace platform;
    PreparedCopy p;
    p.markedSecret = pasteboard.isMarkedSecret();
    if (p.markedSecret)
        return p;

    // A long text worked out ahead: the check, the hash, the category and the search form each
    // read the text and nothing of each other, so they run side by side, and so does the
    // decoding of its pieces. The check still decides: on a match what the others found is
    // dropped. The passes read the values here by reference, so each is waited for before
    // this returns.
    QThreadPool *pool = nullptr;
    // Each form is decoded once, for the sensitive check and the clip alike.
    std::optional<Utf8Text> plain;
    if (const std::optional<QByteArray> bytes = pasteboard.textBytes()) {
        pool = ahead && bytes->size() >= sideBySideBytes ? passPool() : nullptr;
        plain = pool ? Utf8Text::decode(*bytes, *pool, pool->maxThreadCount() + 1) : Utf8Text::decode(*bytes);
    }
    p.richText = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
    const std::optional<QByteArray> rawHtml = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    // Decoded here only where it is read: by the check, or for a copy without a text of its own.
    const std::optional<QString> html = rawHtml && (filterSensitive || !plain)
                                            ? std::optional<QString>(RichTextForms::decodeHtml(*rawHtml))
                                            : std::nullopt;

    const auto checkSensitive = [&] {
        return sensitiveIn(plain ? std::optional<QString>(plain->text) : std::nullopt, p.richText, html);
    };
    if (filterSensitive && !pool) {
        // The preference was read when the copy was noticed; it matters only for a text that matches.
        p.sensitiveText = checkSensitive();
        if (p.sensitiveText) {
            p.richText.reset();
            return p;
        }
    }

    p.types = pasteboard.types();
    const bool offersFileURL = pasteboard.offersFileList();

    const QList<QUrl> fileURLs = pasteboard.fileURLs();
    // Told once the check has passed the copy.
    const bool unreadableFileList = offersFileURL && fileURLs.isEmpty();
    if (!fileURLs.isEmpty()) {
        p.captureMetadata = fileMetadata(fileURLs);
        QStringList lines;
        for (const QUrl &url : fileURLs)
            lines.append(absoluteString(url));
        p.text = lines.join(QLatin1Char('\n'));
        p.textUtf8 = p.text->toUtf8();
    } else if (plain) {
        p.text = plain->text;
        p.textUtf8 = plain->utf8;
    }

    if (!offersFileURL) {
        p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Tiff));
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Png));
        // X11 owners offer only the formats they have; no system conversion to TIFF exists.
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Jpeg));
    }
    if (rawHtml)
        p.html = RichTextForms::storedHtml(*rawHtml);
    if (!p.text && !p.image) {
        // Rich text alone: its text is what a reader of it sees, and the clip's text for
        // titles, search and plain pastes. The rich form stays as it came.
        QString derived = p.richText ? RichTextForms::textOfRtf(*p.richText) : QString();
        if (derived.isEmpty() && rawHtml)
            derived = RichTextForms::textOfHtml(html ? *html : RichTextForms::decodeHtml(*rawHtml));
        if (!derived.isEmpty()) {
            p.textUtf8 = derived.toUtf8();
            p.text = std::move(derived);
        }
    }

    // The content is the first form offered: the text, the RTF, the picture, the HTML (last: a
    // picture copied in a browser comes with HTML, and its content is the picture).
    if (p.textUtf8)
        p.content = p.textUtf8;
    else if (p.richText)
        p.content = p.richText;
    else if (p.image)
        p.content = p.image;
    else if (p.html)
        p.content = p.html;

    std::optional<ContentClassifier::Result> classified;
    std::optional<QString> hash;
    std::optional<QByteArray> folded;
    QFuture<ContentClassifier::Result> classifiedLater;
    QFuture<void> foldedLater;
    if (pool && p.content) {
        const QByteArray *const hashed = p.text && !p.text->isEmpty() ? &*p.textUtf8 : &*p.content;
        classifiedLater = QtConcurrent::run(
            pool, [&] { return classifier.classify(pasteboard, p.text, application.bundleIdentifier); });
        foldedLater = QtConcurrent::run(pool, [&, hashed] {
            hash = contentHash(*hashed);
            if (p.text)
                folded = DataStore::foldForSearchUtf8(*p.text);
        });
    }
    const bool matched = pool && filterSensitive && checkSensitive();
    if (classifiedLater.isValid()) {
        // A pass that no thread has started by then runs on this one.
        classified = classifiedLater.result();
        foldedLater.waitForFinished();
    }
    if (matched) {
        PreparedCopy sensitive;
        sensitive.sensitiveText = true;
        return sensitive;
    }
    if (unreadableFileList) {
        qCWarning(lcMonitor) << "A copy offered a file list that holds no readable local file address;"
                             << (plain ? "its text is kept instead" : "it has no text to keep");
    }

    if (!p.content)
        return p;
    p.hash = hash ? std::move(*hash) : contentHash(p.text && !p.text->isEmpty() ? *p.textUtf8 : *p.content);

    if (ahead) {
        // Off the main thread: everything a new clip needs that costs time with size.
        if (!classified)
            classified = classifier.classify(pasteboard, p.text, application.bundleIdentifier);
        for (auto it = p.captureMetadata.cbegin(); it != p.captureMetadata.cend(); ++it)
            classified->metadata.insert(it.key(), it.value());
        if (classified->category == ContentCategory::image) {
            // A copy that offers text beside a picture keeps the text as its content; the
            // thumbnail still shows the picture.
            p.thumbnail = DataStore::makeThumbnail(p.image.value_or(*p.content));
        }
        p.classified = std::move(classified);
        if (p.text)
            p.foldedText = folded ? std::move(folded) : DataStore::foldForSearchUtf8(*p.text);
    } else {
        p.source = pasteboard; // classified later, and only when the content is new
    }
    return p;
}
