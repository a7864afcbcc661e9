/*
 * Polls the clipboard's change counter and turns each new copy into a history clip.
 * checkForChanges drops unchanged counts, copies from apps with no ID or on the ignore lists, and
 * copies marked secret. When the filter preference is on, it also drops text that matches a
 * sensitive pattern. It then hands one snapshot to captureClipboard. Capture picks the clip's
 * content and hashes it, then refreshes an existing clip with that hash, appends text to the
 * previous clip, or builds, saves and publishes a new one. The namespace helpers turn file URLs,
 * pasteboard types and metadata into the strings and JSON stored on a clip.
 */
#include "ClipboardMonitor.h"

#include "ContentHash.h"
#include "DataStore.h"
#include "Preferences.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcMonitor, "com.morvane.clipboard.ClipboardMonitor")

namespace {

// Process-wide instance set through setShared; null until then.
ClipboardMonitor *s_shared = nullptr;

// Most file names listed in fileNames for a multi-file copy.
constexpr int fileNamesListed = 5;

// Only these three categories can take part in the append path, on both the new copy and the
// previous clip.
bool isAppendable(ContentCategory category)
{
    return category == ContentCategory::text || category == ContentCategory::code ||
           category == ContentCategory::link;
}

QString absoluteString(const QUrl &url)
{
    // Uses the encoded form, so spaces and other reserved characters stay percent-encoded.
    return QString::fromUtf8(url.toEncoded());
}

QString lastPathComponent(const QString &path)
{
    // Trailing slashes go first, so a folder path like /a/b/ yields b rather than an empty string;
    // a lone / is kept.
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.section(QLatin1Char('/'), -1);
}

QMap<QString, QString> fileMetadata(const QList<QUrl> &urls)
{
    QMap<QString, QString> metadata;
    // Precondition: urls is not empty; the caller calls this only when file URLs were found.
    if (urls.size() == 1) {
        const QString path = urls.first().toLocalFile();
        const QString name = lastPathComponent(path);
        metadata.insert(QStringLiteral("fileName"), name);
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        // The extension is what follows the last dot, and it is empty when there is no dot or the
        // only dot leads the name: report.tar.gz gives gz and .profile gives an empty string.
        metadata.insert(QStringLiteral("fileExtension"), dot > 0 ? name.mid(dot + 1) : QString());
        const QFileInfo info(path);
        // Size is added only for an existing regular file, so a folder or a missing file gets no
        // fileSize key.
        if (info.exists() && info.isFile())
            metadata.insert(QStringLiteral("fileSize"), ContentClassifier::fileSizeString(info.size()));
        return metadata;
    }
    metadata.insert(QStringLiteral("fileCount"), QString::number(urls.size()));
    const QString firstPath = urls.first().toLocalFile();
    // Only the first URL's folder is named, even when the files come from several folders.
    metadata.insert(QStringLiteral("parentFolder"), lastPathComponent(QFileInfo(firstPath).path()));
    QStringList names;
    for (int i = 0; i < urls.size() && i < fileNamesListed; ++i)
        names.append(lastPathComponent(urls.at(i).toLocalFile()));
    QString joined = names.join(QStringLiteral(", "));
    // Seven files give the first five names followed by ", ..."; exactly five files give no
    // ellipsis.
    if (urls.size() > fileNamesListed)
        joined += QStringLiteral(", ...");
    metadata.insert(QStringLiteral("fileNames"), joined);
    return metadata;
}

QByteArray encodeTypes(const QStringList &types)
{
    return QJsonDocument(QJsonArray::fromStringList(types)).toJson(QJsonDocument::Compact);
}

QByteArray encodeMetadata(const QMap<QString, QString> &metadata)
{
    QJsonObject object;
    // QMap iterates in key order, so the same metadata always yields the same JSON object.
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QString> valueOf(const QMap<QString, QString> &metadata, const QString &key)
{
    // An absent key gives nullopt, which is distinct from a key that is present with an empty
    // value.
    auto it = metadata.constFind(key);
    if (it == metadata.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

ClipboardMonitor::ClipboardMonitor(platform::Pasteboard &pasteboard, platform::Workspace &workspace,
                                   platform::UserDefaults &defaults, platform::Clock &clock,
                                   DataStore &dataStore, QObject *parent)
    : QObject(parent), m_pasteboard(pasteboard), m_workspace(workspace), m_defaults(defaults),
      m_clock(clock), m_dataStore(dataStore)
{
    m_timer.setInterval(pollIntervalMs);
    // A coarse timer lets the system shift the 250 ms ticks slightly to save wake-ups.
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ClipboardMonitor::checkForChanges);
    // Read last: what is on the clipboard at start is never captured.
    m_lastChangeCount = m_pasteboard.changeCount();
}

ClipboardMonitor *ClipboardMonitor::shared()
{
    return s_shared;
}

void ClipboardMonitor::setShared(ClipboardMonitor *monitor)
{
    s_shared = monitor;
}

const QStringList &ClipboardMonitor::builtInIgnoredBundleIDs()
{
    // Always ignored in addition to the user's list; built once, on first use.
    static const QStringList ids = {
        QStringLiteral("com.1password.1password"), QStringLiteral("com.1password.browser"),
        QStringLiteral("com.agilebits.onepassword7"), QStringLiteral("com.bitwarden.desktop"),
        QStringLiteral("com.apple.keychainaccess")};
    return ids;
}

bool ClipboardMonitor::matchesSensitivePattern(const QString &text)
{
    // \d means any Unicode decimal digit; the bracketed classes are ASCII only.
    static const QList<QRegularExpression> patterns = [] {
        const auto unicode = QRegularExpression::UseUnicodePropertiesOption;
        // Patterns are unanchored, so a match anywhere in a long text marks the whole copy; the
        // first allows an optional dash or space between four-digit groups, so 1234 5678 9012 3456
        // and 1234567890123456 both match.
        return QList<QRegularExpression>{
            QRegularExpression(QStringLiteral("\\d{4}[- ]?\\d{4}[- ]?\\d{4}[- ]?\\d{4}"), unicode),
            QRegularExpression(QStringLiteral("\\d{3}-\\d{2}-\\d{4}"), unicode),
            QRegularExpression(QStringLiteral("sk_live_[a-zA-Z0-9]+")),
            QRegularExpression(QStringLiteral("AKIA[A-Z0-9]{16}")),
            QRegularExpression(QStringLiteral("ghp_[a-zA-Z0-9]{36}")),
        };
    }();
    // The first matching pattern ends the search.
    for (const auto &pattern : patterns) {
        if (pattern.match(text).hasMatch())
            return true;
    }
    return false;
}

void ClipboardMonitor::startMonitoring()
{
    m_timer.start();
}

QSet<QString> ClipboardMonitor::ignoredAppBundleIDSet() const
{
    // Merges the user's list with the built-in one, so an ID on both appears once; the set is
    // rebuilt on every call, so preference changes apply to the next copy.
    QSet<QString> set;
    for (const QString &id : Preferences::ignoredApplications(m_defaults))
        set.insert(id);
    for (const QString &id : builtInIgnoredBundleIDs())
        set.insert(id);
    return set;
}

bool ClipboardMonitor::isIgnored(const QString &bundleID) const
{
    const QSet<QString> ignored = ignoredAppBundleIDSet();
    // Every '*' in an entry is removed and the rest is matched as a case-sensitive prefix, so an
    // entry with a trailing '*' ignores the same IDs as the entry without it.
    for (QString entry : ignored) {
        entry.remove(QLatin1Char('*'));
        if (bundleID.startsWith(entry, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool ClipboardMonitor::containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard) const
{
    const auto text = pasteboard.string();
    // Only the plain-text form is checked; a copy without a string never counts as sensitive.
    return text && matchesSensitivePattern(*text);
}

void ClipboardMonitor::checkForChanges()
{
    const qint64 count = m_pasteboard.changeCount();
    if (count == m_lastChangeCount)
        return;
    // Recorded before any test, so a rejected copy is never looked at again.
    m_lastChangeCount = count;

    const auto application = m_workspace.frontmostApplication();
    // A copy made while no app, or an app without a bundle ID, is in front is skipped with no
    // captured signal.
    if (!application || !application->bundleIdentifier || application->bundleIdentifier->isEmpty())
        return;
    if (isIgnored(*application->bundleIdentifier))
        return;

    // One read serves the secret checks and the capture, so both see the same copy.
    const platform::PasteboardSnapshot snapshot = m_pasteboard.snapshot(platform::Pasteboard::defaultReadBudget);
    if (snapshot.isMarkedSecret())
        return;
    // The pattern scan runs before the preference is read, and its result is ignored when the
    // filter is off.
    if (containsSensitiveContent(snapshot) && Preferences::isSensitiveFilterOn(m_defaults))
        return;
    captureClipboard(snapshot, *application);
}

ClipboardMonitor::CaptureOutcome ClipboardMonitor::captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                                                                    const platform::RunningApplication &application)
{
    using namespace platform;
    const QStringList types = pasteboard.types();
    // Either file-list type counts, and a copy that offers files never has its image formats read.
    const bool offersFileURL = pasteboard.hasType(QString::fromLatin1(PasteboardType::FileURL)) ||
                               pasteboard.hasType(QString::fromLatin1(PasteboardType::GnomeCopiedFiles));

    const QList<QUrl> fileURLs = pasteboard.fileURLs();
    std::optional<QString> text;
    std::optional<QByteArray> content;
    QMap<QString, QString> captureMetadata;
    // Content precedence: file URLs (one encoded URL per line), then the plain string, then rich
    // text, then an image; text is set only in the first two cases.
    if (!fileURLs.isEmpty()) {
        captureMetadata = fileMetadata(fileURLs);
        QStringList lines;
        for (const QUrl &url : fileURLs)
            lines.append(absoluteString(url));
        text = lines.join(QLatin1Char('\n'));
        content = text->toUtf8();
    } else {
        text = pasteboard.string();
        if (text)
            content = text->toUtf8();
    }

    const std::optional<QByteArray> richText = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
    if (richText && !content)
        content = richText;

    std::optional<QByteArray> image;
    if (!offersFileURL) {
        image = pasteboard.data(QString::fromLatin1(PasteboardType::Tiff));
        if (!image)
            image = pasteboard.data(QString::fromLatin1(PasteboardType::Png));
        // X11 owners offer only the formats they have; no system conversion to TIFF exists.
        if (!image)
            image = pasteboard.data(QString::fromLatin1(PasteboardType::Jpeg));
        if (image && !content)
            content = image;
    }
    // Even a copy with nothing usable emits its outcome, because it reached the content.
    if (!content) {
        Q_EMIT captured(CaptureOutcome::Nothing);
        return CaptureOutcome::Nothing;
    }

    // The hash covers the UTF-8 text when it is non-empty and the chosen bytes otherwise, so a
    // rich-text copy with an empty string is hashed by its rich text.
    const QString hash = contentHash(text && !text->isEmpty() ? text->toUtf8() : *content);

    // Known only when a clip really carries the hash: a hash can outlive its clip (trim,
    // removal, an append that re-hashed it), and the copy must not be lost then.
    if (m_seenHashes.contains(hash) || m_dataStore.hashExists(hash)) {
        // If the touch fails, the hash is stale and the copy falls through to become a new clip.
        if (m_dataStore.touchItem(hash)) {
            m_seenHashes.insert(hash);
            Q_EMIT captured(CaptureOutcome::Touched);
            return CaptureOutcome::Touched;
        }
    }

    m_seenHashes.insert(hash);
    // When an insert brings the set to 5001 entries, one other entry is removed, leaving 5000;
    // QSet order is unspecified, so the evicted hash is arbitrary, but it is never the one just
    // added.
    if (m_seenHashes.size() >= seenHashBound) {
        auto victim = m_seenHashes.begin();
        if (*victim == hash)
            ++victim;
        m_seenHashes.erase(victim);
    }

    // Where keys coincide, the file metadata overwrites the classifier's.
    ContentClassifier::Result classified = m_classifier.classify(pasteboard, text, application.bundleIdentifier);
    for (auto it = captureMetadata.cbegin(); it != captureMetadata.cend(); ++it)
        classified.metadata.insert(it.key(), it.value());

    const QDateTime now = m_clock.now();
    // Example: a text copy at 10.0 s and another from the same app at 11.5 s fall inside the 2000
    // ms window and merge, while a second copy at 12.5 s makes a new clip; the previous clip must
    // still exist, both must be text, code or link, and the new copy must have text.
    const bool appendable =
        isAppendable(classified.category) && m_lastCaptureTime &&
        m_lastCaptureTime->msecsTo(now) < appendWindowMs && m_lastCapturedAppBundleID &&
        application.bundleIdentifier && *m_lastCapturedAppBundleID == *application.bundleIdentifier &&
        m_lastCapturedItemRef && !m_lastCapturedItemRef->isDeleted() && text &&
        isAppendable(m_lastCapturedItemRef->category());
    if (appendable) {
        m_dataStore.appendText(m_lastCapturedItemRef, *text);
        // Moving the time forward lets a run of quick copies keep merging, each measured from the
        // last append.
        m_lastCaptureTime = now;
        publishLastCaptured(m_lastCapturedItemRef);
        Q_EMIT captured(CaptureOutcome::Appended);
        return CaptureOutcome::Appended;
    }

    // The save comes before trimming and the count refresh, so the new clip is already in the
    // store when those run.
    ClipItemPtr item = makeClip(pasteboard, application, *content, text, richText, image, hash, classified);
    m_dataStore.save();
    m_dataStore.enforceMaxItems();
    m_dataStore.refreshItemCount();

    // Only a new clip resets the append anchor; a touched clip leaves it as it was.
    m_lastCaptureTime = now;
    m_lastCapturedAppBundleID = application.bundleIdentifier;
    m_lastCapturedItemRef = item;
    publishLastCaptured(item);
    Q_EMIT captured(CaptureOutcome::NewClip);
    return CaptureOutcome::NewClip;
}

ClipItemPtr ClipboardMonitor::makeClip(const platform::PasteboardSnapshot &pasteboard,
                                       const platform::RunningApplication &application,
                                       const QByteArray &content, const std::optional<QString> &text,
                                       const std::optional<QByteArray> &richText,
                                       const std::optional<QByteArray> &image, const QString &hash,
                                       const ContentClassifier::Result &classified)
{
    const QDateTime now = m_clock.now();
    ClipItemPtr item = m_dataStore.createItem();
    item->setId(QUuid::createUuid());
    item->setContentData(content);
    item->setPlainText(text);
    item->setRichTextData(richText);
    item->setContentType(rawValue(classified.category));
    item->setSourceAppBundleID(application.bundleIdentifier);
    item->setSourceAppName(application.localizedName);
    item->setPasteboardTypesData(encodeTypes(pasteboard.types()));
    item->setMetadataData(encodeMetadata(classified.metadata));
    item->setContentHash(hash);
    item->setCreatedAt(now);
    item->setLastUsedAt(now);
    if (classified.category == ContentCategory::image) {
        // A copy that offers text beside a picture keeps the text as its content; the
        // thumbnail still shows the picture.
        item->setThumbnailPath(m_dataStore.saveThumbnail(image.value_or(content), item->id()));
    }
    // An absent metadata key leaves these fields unset rather than empty.
    item->setColorHex(valueOf(classified.metadata, QStringLiteral("hex")));
    item->setLinkTitle(valueOf(classified.metadata, QStringLiteral("linkTitle")));
    item->setLinkDomain(valueOf(classified.metadata, QStringLiteral("domain")));
    return item;
}

void ClipboardMonitor::publishLastCaptured(const ClipItemPtr &item)
{
    // The field and signal change on a later event-loop turn, so lastCapturedItem() still returns
    // the previous clip right after capture; m_lastCapturedItemRef is the one updated at once.
    QMetaObject::invokeMethod(this, [this, item] {
        m_lastCapturedItem = item;
        Q_EMIT lastCapturedItemChanged(item);
    }, Qt::QueuedConnection);
}
