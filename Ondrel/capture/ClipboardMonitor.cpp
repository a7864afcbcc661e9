#include "capture/ClipboardMonitor.h"

#include "store/ContentHash.h"
#include "store/DataStore.h"
#include "paste/PasteEngine.h"
#include "links/LinkPreviewManager.h"
#include "recognition/OCRManager.h"
#include "services/HUDNotification.h"
#include "paste/PasteStackManager.h"
#include "preferences/Preferences.h"
#include "capture/RichTextForms.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <atomic>

Q_LOGGING_CATEGORY(lcMonitor, "com.morvane.clipboard.ClipboardMonitor")

namespace {

ClipboardMonitor *s_shared = nullptr;

constexpr int fileNamesListed = 5;

bool isAppendable(ContentCategory category)
{
    return category == ContentCategory::text || category == ContentCategory::code ||
           category == ContentCategory::link;
}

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

QByteArray encodeTypes(const QStringList &types)
{
    return QJsonDocument(QJsonArray::fromStringList(types)).toJson(QJsonDocument::Compact);
}

QByteArray encodeMetadata(const QMap<QString, QString> &metadata)
{
    QJsonObject object;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<QString> valueOf(const QMap<QString, QString> &metadata, const QString &key)
{
    auto it = metadata.constFind(key);
    if (it == metadata.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

// Works out large copies and pictures, one after another, with a classifier of its own.
class ClipboardMonitor::Worker : public QObject {
public:
    ContentClassifier classifier;
};

ClipboardMonitor::ClipboardMonitor(platform::Pasteboard &pasteboard, platform::Workspace &workspace,
                                   platform::UserDefaults &defaults, platform::Clock &clock,
                                   DataStore &dataStore, QObject *parent)
    : QObject(parent), m_pasteboard(pasteboard), m_workspace(workspace), m_defaults(defaults),
      m_clock(clock), m_dataStore(dataStore)
{
    m_timer.setInterval(pollIntervalMs);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &ClipboardMonitor::checkForChanges);
    connect(&m_pasteboard, &platform::Pasteboard::snapshotReady, this, &ClipboardMonitor::snapshotReady);
    connect(&m_dataStore, &DataStore::writerIdle, this, &ClipboardMonitor::processPending);
    connect(&m_dataStore, &DataStore::allUnpinnedDeleted, this, &ClipboardMonitor::dropCapturesInFlight);
    m_worker = new Worker;
    m_worker->moveToThread(&m_workerThread);
    m_workerThread.setObjectName(QStringLiteral("Capture worker"));
    m_workerThread.start(QThread::LowPriority);
    // Read last: what is on the clipboard at start is never captured.
    m_lastChangeCount = m_pasteboard.changeCount();
    m_lastDecidedCount = m_lastChangeCount;
}

ClipboardMonitor::~ClipboardMonitor()
{
    // At most one thumbnail or hash in progress; its result is dropped.
    m_workerThread.quit();
    m_workerThread.wait();
    delete m_worker;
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
    static const QStringList ids = {
        QStringLiteral("com.1password.1password"), QStringLiteral("com.1password.browser"),
        QStringLiteral("com.agilebits.onepassword7"), QStringLiteral("com.bitwarden.desktop"),
        QStringLiteral("com.apple.keychainaccess"),
        // The same password managers and the common Linux ones as X11 names them (WM_CLASS
        // class; entries are prefixes, so "kwalletmanager" also covers "kwalletmanager5").
        QStringLiteral("1Password"), QStringLiteral("Bitwarden"), QStringLiteral("Enpass"),
        QStringLiteral("KeePassXC"), QStringLiteral("KeePass2"), QStringLiteral("QtPass"),
        QStringLiteral("secrets"), QStringLiteral("org.gnome.World.Secrets"), QStringLiteral("Seahorse"),
        QStringLiteral("kwalletmanager")};
    return ids;
}

bool ClipboardMonitor::matchesSensitivePattern(const QString &text)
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

void ClipboardMonitor::startMonitoring()
{
    m_timer.start();
    // Besides the poll, every change starts a capture at once.
    connect(&m_pasteboard, &platform::Pasteboard::changed, this, &ClipboardMonitor::checkForChanges,
            Qt::UniqueConnection);
    connect(&m_pasteboard, &platform::Pasteboard::ownerLeft, this, &ClipboardMonitor::ownerLeft,
            Qt::UniqueConnection);
}

QSet<QString> ClipboardMonitor::ignoredAppBundleIDSet() const
{
    QSet<QString> set;
    for (const QString &id : Preferences::ignoredApplications(m_defaults))
        set.insert(id);
    for (const QString &id : builtInIgnoredBundleIDs())
        set.insert(id);
    return set;
}

bool ClipboardMonitor::isIgnored(const QString &bundleID)
{
    return m_ignored.isIgnored(bundleID, m_defaults.stringForKey(Preferences::ignoredAppBundleIDs));
}

bool ClipboardMonitor::containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard)
{
    // Every form that is kept and offered again is read, not only the plain text.
    using namespace platform;
    if (const auto text = pasteboard.string(); text && matchesSensitivePattern(*text))
        return true;
    if (const auto rtf = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
        rtf && matchesSensitivePattern(RichTextForms::textOfRtf(*rtf)))
        return true;
    const auto html = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    return html && matchesSensitivePattern(RichTextForms::textOfHtml(RichTextForms::decodeHtml(*html)));
}

std::optional<platform::RunningApplication> ClipboardMonitor::sourceApplication()
{
    // Focus often rests on the root window or on a window without WM_CLASS: the clipboard's
    // owner then names the program that copied.
    std::optional<platform::RunningApplication> front = m_workspace.frontmostApplication();
    if (front && front->bundleIdentifier && !front->bundleIdentifier->isEmpty())
        return front;
    return m_workspace.clipboardOwnerApplication();
}

void ClipboardMonitor::checkForChanges()
{
    if (m_finishing)
        return;
    const qint64 count = m_pasteboard.changeCount();
    if (count == m_lastChangeCount)
        return;
    // Recorded before any test, so a rejected copy is never looked at again.
    m_lastChangeCount = count;

    // A copy no application can be named for is still kept, without a source; the ignore
    // list cannot apply to it, the password-manager hint still does.
    platform::RunningApplication application = sourceApplication().value_or(platform::RunningApplication{});
    if (application.bundleIdentifier && application.bundleIdentifier->isEmpty())
        application.bundleIdentifier.reset();
    if (application.bundleIdentifier && isIgnored(*application.bundleIdentifier)) {
        decided(count, std::nullopt);
        return;
    }

    // Tickets are unique in the process: another reader of the same pasteboard never
    // answers one of ours.
    static std::atomic<quint64> nextTicket{1};
    PendingCapture pending;
    pending.ticket = nextTicket++;
    pending.changeCount = count;
    pending.application = application;
    pending.filterSensitive = Preferences::isSensitiveFilterOn(m_defaults);
    pending.noticedAt = m_clock.now();
    const quint64 ticket = pending.ticket;
    m_pending.push_back(std::move(pending));
    // One read serves the secret checks and the capture, so both see the same copy. It may
    // answer from within this call.
    m_pasteboard.requestSnapshot(ticket, platform::Pasteboard::defaultReadBudget);
}

void ClipboardMonitor::snapshotReady(quint64 ticket, const platform::PasteboardSnapshot &snapshot)
{
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [ticket](const PendingCapture &p) { return p.ticket == ticket; });
    if (it == m_pending.end() || it->stage != PendingCapture::Stage::Reading)
        return;
    using Status = platform::PasteboardSnapshot::Status;
    it->ownerless = snapshot.status() == Status::NoOwner && snapshot.types().isEmpty();
    switch (snapshot.status()) {
    case Status::Stale:
        qCInfo(lcMonitor) << "A copy was replaced by a newer one before it could be read; the newer one is kept";
        it->prepared.verdict = Prepared::Verdict::Nothing;
        it->stage = PendingCapture::Stage::Ready;
        break;
    case Status::TooLarge:
        qCWarning(lcMonitor).noquote()
            << QStringLiteral("A copy of more than %1 MB was not kept").arg(platform::PasteboardSnapshot::maxCopyBytes >> 20);
        it->prepared.verdict = Prepared::Verdict::Nothing;
        it->stage = PendingCapture::Stage::Ready;
        break;
    default: {
        const bool hasPicture = std::any_of(ContentClassifier::imageTypeIdentifiers().cbegin(),
                                            ContentClassifier::imageTypeIdentifiers().cend(),
                                            [&](const QString &type) { return snapshot.data(type).has_value(); });
        if (hasPicture || snapshot.byteCount() > inlineCaptureBytes) {
            it->stage = PendingCapture::Stage::Preparing;
            QMetaObject::invokeMethod(m_worker, [this, worker = m_worker, ticket, snapshot,
                                                 application = it->application, filter = it->filterSensitive] {
                Prepared result = prepare(worker->classifier, snapshot, application, filter, true);
                QMetaObject::invokeMethod(this, [this, ticket, result = std::move(result)]() mutable {
                    prepared(ticket, std::move(result));
                }, Qt::QueuedConnection);
            }, Qt::QueuedConnection);
        } else {
            it->snapshot = snapshot;
            it->stage = PendingCapture::Stage::Ready;
        }
    }
    }
    processPending();
}

void ClipboardMonitor::prepared(quint64 ticket, Prepared result)
{
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [ticket](const PendingCapture &p) { return p.ticket == ticket; });
    if (it == m_pending.end())
        return;
    it->prepared = std::move(result);
    it->stage = PendingCapture::Stage::Ready;
    processPending();
}

void ClipboardMonitor::processPending()
{
    // Captures reach the store in the order of the copies, whatever order their reads end in.
    if (m_processing)
        return;
    m_processing = true;
    // A clip being written holds back the next capture, which may touch or append to it; so
    // does a large clip being removed, which a write here would wait for.
    while (!m_writing && !m_dataStore.isWriterBusy() && !m_pending.empty() &&
           m_pending.front().stage == PendingCapture::Stage::Ready) {
        PendingCapture pending = std::move(m_pending.front());
        m_pending.pop_front();
        if (pending.snapshot) {
            // Small: worked out here, classified only when the content is new.
            pending.prepared = prepare(m_classifier, *pending.snapshot, pending.application,
                                       pending.filterSensitive, false);
        }
        // The hash of the clip that holds exactly this copy, or none.
        auto settle = [this, changeCount = pending.changeCount, ownerless = pending.ownerless,
                       hash = pending.prepared.hash](CaptureOutcome outcome) {
            if (ownerless)
                return;
            const bool kept = outcome == CaptureOutcome::NewClip || outcome == CaptureOutcome::Touched;
            decided(changeCount, kept ? std::optional<QString>(hash) : std::nullopt);
        };
        if (pending.prepared.verdict == Prepared::Verdict::Capture) {
            if (const auto outcome = finishCapture(pending.prepared, pending.application, pending.noticedAt, settle))
                settle(*outcome);
        } else {
            if (pending.prepared.verdict == Prepared::Verdict::Nothing)
                Q_EMIT captured(CaptureOutcome::Nothing);
            settle(CaptureOutcome::Nothing);
        }
    }
    m_processing = false;
    if (m_pending.empty() && !m_writing && m_finished)
        QMetaObject::invokeMethod(this, [done = std::exchange(m_finished, nullptr)] { done(); }, Qt::QueuedConnection);
}

ClipboardMonitor::CaptureOutcome ClipboardMonitor::captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                                                                    const platform::RunningApplication &application)
{
    const Prepared prepared = prepare(m_classifier, pasteboard, application, false, false);
    if (prepared.verdict != Prepared::Verdict::Capture) {
        Q_EMIT captured(CaptureOutcome::Nothing);
        return CaptureOutcome::Nothing;
    }
    return *finishCapture(prepared, application, m_clock.now());
}

ClipboardMonitor::Prepared ClipboardMonitor::prepare(const ContentClassifier &classifier,
                                                     const platform::PasteboardSnapshot &pasteboard,
                                                     const platform::RunningApplication &application,
                                                     bool filterSensitive, bool ahead)
{
    using namespace platform;
    Prepared p;
    if (pasteboard.isMarkedSecret()) {
        p.verdict = Prepared::Verdict::Secret;
        return p;
    }
    // The preference was read when the copy was noticed; it matters only for a text that matches.
    if (filterSensitive && containsSensitiveContent(pasteboard)) {
        p.verdict = Prepared::Verdict::Sensitive;
        return p;
    }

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
    if (!p.content) {
        p.verdict = Prepared::Verdict::Nothing;
        return p;
    }
    p.verdict = Prepared::Verdict::Capture;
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
            DataStore::prefoldForSearch(*p.text);
    } else {
        p.source = pasteboard; // classified later, and only when the content is new
    }
    return p;
}

std::optional<ClipboardMonitor::CaptureOutcome>
ClipboardMonitor::finishCapture(const Prepared &prepared, const platform::RunningApplication &application,
                              const QDateTime &now, std::function<void(CaptureOutcome)> stored)
{
    const QString &hash = prepared.hash;
    if (m_restoredHash && *m_restoredHash == hash) {
        // Our own write of a clip whose owner quit: not a use of the clip.
        m_restoredHash.reset();
        Q_EMIT captured(CaptureOutcome::Nothing);
        return CaptureOutcome::Nothing;
    }
    m_restoredHash.reset();

    // Known only when a clip really carries the hash: a hash can outlive its clip (trim,
    // removal, an append that re-hashed it), and the copy must not be lost then.
    if (m_seenHashes.contains(hash) || m_dataStore.hashExists(hash)) {
        if (m_dataStore.touchItem(hash)) {
            m_seenHashes.insert(hash);
            Q_EMIT captured(CaptureOutcome::Touched);
            return CaptureOutcome::Touched;
        }
    }

    m_seenHashes.insert(hash);
    if (m_seenHashes.size() >= seenHashBound) {
        auto victim = m_seenHashes.begin();
        if (*victim == hash)
            ++victim;
        m_seenHashes.erase(victim);
    }

    ContentClassifier::Result classified;
    if (prepared.classified) {
        classified = *prepared.classified;
    } else {
        classified = m_classifier.classify(prepared.source.value_or(platform::PasteboardSnapshot()), prepared.text,
                                           application.bundleIdentifier);
        for (auto it = prepared.captureMetadata.cbegin(); it != prepared.captureMetadata.cend(); ++it)
            classified.metadata.insert(it.key(), it.value());
    }

    const std::optional<QString> &text = prepared.text;
    const bool appendable =
        isAppendable(classified.category) && m_lastCaptureTime &&
        m_lastCaptureTime->msecsTo(now) < appendWindowMs && m_lastCapturedAppBundleID &&
        application.bundleIdentifier && *m_lastCapturedAppBundleID == *application.bundleIdentifier &&
        m_lastCapturedItemRef && !m_lastCapturedItemRef->isDeleted() && !m_lastCapturedItemRef->isSoftDeleted() &&
        text && isAppendable(m_lastCapturedItemRef->category());
    if (appendable) {
        const ClipItemPtr previous = m_lastCapturedItemRef;
        auto appended = [this, previous, now] {
            m_lastCaptureTime = now;
            HUDNotification::showHUDMessage(QStringLiteral("Appended to previous clip"), 1.5);
            publishLastCaptured(previous);
            Q_EMIT captured(CaptureOutcome::Appended);
            return CaptureOutcome::Appended;
        };
        if (!stored) {
            m_dataStore.appendText(previous, *text);
            return appended();
        }
        // Either text may be long: the writer joins them.
        m_writing = true;
        m_dataStore.appendTextInBackground(previous, *text,
                                           [this, alive = QPointer<ClipboardMonitor>(this), appended, previous,
                                            stored = std::move(stored)] {
                                               if (!alive)
                                                   return;
                                               m_writing = false;
                                               // Purged meanwhile: the copy went with it.
                                               stored(previous->isDeleted() ? CaptureOutcome::Nothing
                                                                            : appended());
                                               processPending();
                                           });
        return std::nullopt;
    }

    ClipItemPtr item = makeClip(prepared, application, classified, now);
    if (stored && prepared.classified) {
        // Worked out ahead, so large or a picture: its write goes to the store's writer too.
        m_writing = true;
        m_dataStore.saveInBackground(
            item, [this, alive = QPointer<ClipboardMonitor>(this), item, category = classified.category,
                   image = prepared.image, text, application, now, stored = std::move(stored)] {
                if (!alive)
                    return;
                m_writing = false;
                stored(item->isDeleted() ? CaptureOutcome::Nothing
                                         : clipStored(item, category, image, text, application, now));
                processPending();
            });
        return std::nullopt;
    }
    m_dataStore.save();
    if (item->isDeleted()) {
        // Dropped by the store, which logged why.
        Q_EMIT captured(CaptureOutcome::Nothing);
        return CaptureOutcome::Nothing;
    }
    return clipStored(item, classified.category, prepared.image, text, application, now);
}

ClipboardMonitor::CaptureOutcome ClipboardMonitor::clipStored(const ClipItemPtr &item, ContentCategory category,
                                                              const std::optional<QByteArray> &image,
                                                              const std::optional<QString> &text,
                                                              const platform::RunningApplication &application,
                                                              const QDateTime &now)
{
    m_dataStore.enforceMaxItems();
    m_dataStore.refreshItemCount();

    m_lastCaptureTime = now;
    m_lastCapturedAppBundleID = application.bundleIdentifier;
    m_lastCapturedItemRef = item;
    publishLastCaptured(item);
    startFollowUps(item, category, image, text);
    if (PasteStackManager *stack = PasteStackManager::shared(); stack && stack->isActive())
        stack->addToStack(item);
    Q_EMIT captured(CaptureOutcome::NewClip);
    return CaptureOutcome::NewClip;
}

ClipItemPtr ClipboardMonitor::makeClip(const Prepared &prepared, const platform::RunningApplication &application,
                                       const ContentClassifier::Result &classified, const QDateTime &now)
{
    ClipItemPtr item = m_dataStore.createItem();
    item->setContentData(*prepared.content);
    item->setPlainText(prepared.text);
    item->setRichTextData(prepared.richText);
    item->setRichHtmlData(prepared.html);
    item->setContentType(rawValue(classified.category));
    item->setSourceAppBundleID(application.bundleIdentifier);
    item->setSourceAppName(application.localizedName);
    item->setPasteboardTypesData(encodeTypes(prepared.types));
    item->setMetadataData(encodeMetadata(classified.metadata));
    item->setContentHash(prepared.hash);
    item->setCreatedAt(now);
    item->setLastUsedAt(now);
    if (classified.category == ContentCategory::image) {
        // Made off the main thread; a copy worked out here (small, no picture) has none.
        if (prepared.thumbnail)
            item->setThumbnailPath(m_dataStore.writeThumbnail(*prepared.thumbnail, item->id()));
    }
    item->setColorHex(valueOf(classified.metadata, QStringLiteral("hex")));
    item->setLinkTitle(valueOf(classified.metadata, QStringLiteral("linkTitle")));
    item->setLinkDomain(valueOf(classified.metadata, QStringLiteral("domain")));
    return item;
}

void ClipboardMonitor::publishLastCaptured(const ClipItemPtr &item)
{
    QMetaObject::invokeMethod(this, [this, item] {
        m_lastCapturedItem = item;
        Q_EMIT lastCapturedItemChanged(item);
    }, Qt::QueuedConnection);
}

void ClipboardMonitor::decided(qint64 changeCount, const std::optional<QString> &keptHash)
{
    m_lastDecidedCount = changeCount;
    m_lastDecidedHash = keptHash;
}

void ClipboardMonitor::ownerLeft()
{
    // On X11 the program that copied holds the copy: when it quits, the clipboard is empty.
    // The copy lives on as our clip, so we take the clipboard with it, as a paste writes it.
    // Only for the copy that owner held, and only when it was kept: a skipped copy (an
    // ignored program, a password manager, a secret) stays gone.
    const qint64 count = m_pasteboard.changeCount();
    if (!m_lastDecidedHash || m_lastDecidedCount != count - 1)
        return;
    for (const PendingCapture &pending : m_pending) {
        if (pending.changeCount < count)
            return; // an earlier copy is still undecided
    }
    const QString hash = *m_lastDecidedHash;
    ClipItemPtr clip;
    if (m_lastCapturedItemRef && !m_lastCapturedItemRef->isDeleted() && m_lastCapturedItemRef->contentHash() == hash)
        clip = m_lastCapturedItemRef;
    else {
        // Touched: that clip is now the most recently used one after the pinned.
        for (const ClipItemPtr &candidate : m_dataStore.fetchHistory(m_dataStore.pinnedCount() + 1)) {
            if (candidate->contentHash() == hash)
                clip = candidate;
        }
    }
    if (!clip || clip->isSoftDeleted())
        return; // deleted from the history since: not brought back this way
    // What a paste offers: a picture kept as TIFF also goes back as PNG, which browsers take.
    PasteEngine::pasteboardFormsFor(*clip, this, [this, hash, count](const QList<platform::PasteboardItem> &items) {
        if (items.isEmpty() || m_pasteboard.changeCount() != count)
            return; // another copy came while the picture was converted: that one stays
        m_restoredHash = hash;
        if (m_pasteboard.write(items))
            qCInfo(lcMonitor) << "The program that made the last copy quit; the copy was put back on the clipboard";
        else
            m_restoredHash.reset();
    });
}

void ClipboardMonitor::dropCapturesInFlight()
{
    // Copies made before the history was purged belong to it: none is stored after the purge.
    // A clip already with the store's writer is the store's to remove.
    if (m_pending.empty())
        return;
    qCWarning(lcMonitor) << m_pending.size() << "copies still being captured when the history was purged were dropped";
    decided(m_pending.back().changeCount, std::nullopt);
    m_pending.clear();
    if (!m_writing && m_finished)
        QMetaObject::invokeMethod(this, [done = std::exchange(m_finished, nullptr)] { done(); }, Qt::QueuedConnection);
}

void ClipboardMonitor::finishCaptures(std::chrono::milliseconds bound, std::function<void()> done)
{
    checkForChanges();
    m_finishing = true;
    m_timer.stop();
    if (m_pending.empty() && !m_writing) {
        done();
        return;
    }
    m_finished = std::move(done);
    QTimer::singleShot(bound, this, [this] {
        if (!m_finished)
            return;
        if (!m_pending.empty())
            qCWarning(lcMonitor) << m_pending.size() << "copies still being read at quit were not kept";
        std::exchange(m_finished, nullptr)();
    });
}

// Follow-ups of a new clip: text recognition of its picture, or the preview of its link. Both
// run off the main thread and come back by the clip's id, so a clip removed meanwhile is
// left alone.
void ClipboardMonitor::startFollowUps(const ClipItemPtr &item, ContentCategory category,
                                      const std::optional<QByteArray> &image, const std::optional<QString> &text)
{
    DataStore *store = &m_dataStore;
    const QUuid id = item->id();
    if (image && category == ContentCategory::image) {
        if (OCRManager *ocr = OCRManager::shared()) {
            ocr->performOCR(*image, this, [store, id](const std::optional<QString> &recognized) {
                if (!recognized)
                    return;
                store->perform([store, id, recognized] {
                    if (ClipItemPtr clip = store->itemWithID(id))
                        store->updateOCRText(clip, *recognized);
                });
            });
        }
        return;
    }
    if (!text || category != ContentCategory::link || !Preferences::areLinkPreviewsEnabled(m_defaults))
        return;
    const QUrl url(*text, QUrl::StrictMode);
    LinkPreviewManager *previews = LinkPreviewManager::shared();
    if (!url.isValid() || url.isRelative() || !previews)
        return;
    previews->fetchPreview(url, this,
                           [store, id](const std::optional<QString> &title, const std::optional<QString> &domain,
                                       const std::optional<QString> &imageFileName) {
                               store->perform([store, id, title, domain, imageFileName] {
                                   if (ClipItemPtr clip = store->itemWithID(id))
                                       store->updateLinkPreview(clip, title, domain, imageFileName);
                               });
                           });
}
