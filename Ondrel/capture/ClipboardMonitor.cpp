// The road of one copy, all on the main thread but for its preparation:
//  1. checkForChanges notices a new change count and names the program that copied; a copy
//     of an ignored program ends here, unread (CaptureDecision: Ignored).
//  2. The pasteboard's reader answers with a snapshot (snapshotReady). A large copy or a
//     picture goes to the capture worker, which prepares it whole (PreparedCopy: forms, hash,
//     category, thumbnail, search form); a small one waits as it is.
//  3. processPending takes the ready copies in the order of the copies, one at a time, and
//     apply() asks CaptureDecision what becomes of each: skipped, touched, appended or new.
//  4. apply() makes that so in the store: at once, or through the store's writer for a large
//     clip or an append. Either way the capture ends in conclude(), which tells the outcome,
//     remembers it for the copy's owner quitting, and lets the next copy go.
#include "capture/ClipboardMonitor.h"

#include "capture/RichTextForms.h"
#include "links/LinkPreviewManager.h"
#include "paste/PasteEngine.h"
#include "paste/PasteStackManager.h"
#include "preferences/Preferences.h"
#include "recognition/OCRManager.h"
#include "services/HUDNotification.h"
#include "store/DataStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QLoggingCategory>

#include <atomic>
#include <utility>

#ifdef __GLIBC__
#include <malloc.h>
#endif

Q_LOGGING_CATEGORY(lcMonitor, "com.morvane.clipboard.ClipboardMonitor")

namespace {

// What a clip of the copy holds: the text, the rich forms and the picture once each.
qint64 bytesOf(const PreparedCopy &prepared)
{
    qint64 bytes = 0;
    for (const auto &form : {prepared.content, prepared.richText, prepared.html})
        bytes += form ? form->size() : 0;
    if (prepared.image && prepared.image != prepared.content)
        bytes += prepared.image->size();
    return bytes;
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

// Whether the copy that made the clip offered RTF or HTML: only then can the clip hold them.
bool offeredRichForms(const ClipItem &clip)
{
    const QJsonArray types = QJsonDocument::fromJson(clip.pasteboardTypesData().value_or(QByteArray())).array();
    return std::any_of(types.begin(), types.end(), [](const QJsonValue &type) {
        return type.toString() == QLatin1String(platform::PasteboardType::RichText) ||
               type.toString() == QLatin1String(platform::PasteboardType::Html);
    });
}

// What the log names a copy by: its kind and size, never its content.
QString kindOf(const platform::PasteboardSnapshot &snapshot)
{
    using namespace platform;
    const auto offers = [&snapshot](const char *type) { return snapshot.hasType(QString::fromLatin1(type)); };
    QString kind;
    if (snapshot.offersFileList())
        kind = QStringLiteral("a file list");
    else if (std::any_of(ContentClassifier::imageTypeIdentifiers().cbegin(),
                         ContentClassifier::imageTypeIdentifiers().cend(),
                         [&snapshot](const QString &type) { return snapshot.hasType(type); }))
        kind = QStringLiteral("a picture");
    else if (offers(PasteboardType::Html))
        kind = QStringLiteral("HTML");
    else if (offers(PasteboardType::RichText))
        kind = QStringLiteral("RTF");
    else if (offers(PasteboardType::PlainText) || offers(PasteboardType::PlainTextLegacy))
        kind = QStringLiteral("text");
    else
        kind = QStringLiteral("other kinds of forms (%1)").arg(snapshot.types().size());
    return snapshot.byteCount() > 0 ? QStringLiteral("%1, %2 bytes").arg(kind).arg(snapshot.byteCount()) : kind;
}

// The forms a read delivered, as it delivered them.
QList<platform::PasteboardItem> formsOf(const platform::PasteboardSnapshot &snapshot)
{
    QList<platform::PasteboardItem> forms;
    for (const QString &type : snapshot.types()) {
        if (const std::optional<QByteArray> bytes = snapshot.data(type))
            forms.append({type, *bytes});
    }
    return forms;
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
                                   DataStore &dataStore, CaptureServices services, QObject *parent)
    : QObject(parent), m_pasteboard(pasteboard), m_workspace(workspace), m_defaults(defaults),
      m_clock(clock), m_dataStore(dataStore), m_services(services),
      m_ownPasses(services.passes ? nullptr : PreparedCopy::makePassPool()),
      m_passes(services.passes ? services.passes : m_ownPasses.get())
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

void ClipboardMonitor::startMonitoring()
{
    m_monitoring = true;
    // Every change starts a capture at once, reading the application in front then.
    connect(&m_pasteboard, &platform::Pasteboard::changed, this, &ClipboardMonitor::checkForChanges,
            Qt::UniqueConnection);
    connect(&m_pasteboard, &platform::Pasteboard::ownerLeft, this, &ClipboardMonitor::ownerLeft,
            Qt::UniqueConnection);
    // A change told before now went unheard.
    checkForChanges();
    updatePolling();
}

void ClipboardMonitor::updatePolling()
{
    const bool wanted = m_monitoring && !m_finishing &&
                        (!m_pasteboard.notifiesChanges() || !m_pending.empty() || m_applying);
    if (wanted && !m_timer.isActive())
        m_timer.start();
    else if (!wanted && m_timer.isActive())
        m_timer.stop();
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
    return PreparedCopy::containsSensitiveContent(pasteboard);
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
    // Where changes are only polled for, several may come between two polls.
    if (m_monitoring && count > m_lastChangeCount + 1)
        qCWarning(lcMonitor).noquote() << QStringLiteral(
            "%1 changes of the clipboard came and went before they could be read; what they held was not kept")
                                              .arg(count - m_lastChangeCount - 1);
    // Recorded before any test, so a rejected copy is never looked at again.
    m_lastChangeCount = count;

    // A copy no application can be named for is still kept, without a source; the ignore
    // list cannot apply to it, the password-manager hint still does.
    platform::RunningApplication application = sourceApplication().value_or(platform::RunningApplication{});
    if (application.bundleIdentifier && application.bundleIdentifier->isEmpty())
        application.bundleIdentifier.reset();
    CaptureDecision::Facts source;
    source.ignoredSource = application.bundleIdentifier && isIgnored(*application.bundleIdentifier);
    if (CaptureDecision::decide(source) == Verdict::Ignored) {
        qCInfo(lcMonitor).noquote() << QStringLiteral("A copy from an ignored program was not kept: change %1 (from %2)")
                                           .arg(count)
                                           .arg(*application.bundleIdentifier);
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
    updatePolling();
    m_pasteboard.requestSnapshot(ticket);
}

void ClipboardMonitor::captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                                        const platform::RunningApplication &application)
{
    PendingCapture pending;
    pending.application = application;
    pending.filterSensitive = false;
    pending.noticedAt = m_clock.now();
    pending.remembered = false;
    pending.stage = PendingCapture::Stage::Ready;
    pending.snapshot = pasteboard;
    m_pending.push_back(std::move(pending));
    processPending();
}

void ClipboardMonitor::snapshotReady(quint64 ticket, const platform::PasteboardSnapshot &snapshot)
{
    auto it = std::find_if(m_pending.begin(), m_pending.end(),
                           [ticket](const PendingCapture &p) { return p.ticket == ticket; });
    if (it == m_pending.end() || it->stage != PendingCapture::Stage::Reading)
        return;
    using Status = platform::PasteboardSnapshot::Status;
    if (snapshot.status() == Status::NoOwner && snapshot.types().isEmpty()) {
        it->remembered = false;
        it->unlisted = true;
        it->notRead = QStringLiteral("A copy whose owner did not list its forms was not kept");
    }
    if (snapshot.status() == Status::Partial)
        it->notRead = QStringLiteral("A copy whose owner did not deliver its forms in time was not kept");
    if (snapshot.status() == Status::NoOwner && !snapshot.types().isEmpty())
        it->notRead = QStringLiteral("A copy whose owner went away after listing its forms was not kept");
    if (!snapshot.isEmpty())
        it->kind = kindOf(snapshot);
    switch (snapshot.status()) {
    case Status::Stale:
        it->kind.clear(); // nothing of it was read
        it->replaced = true;
        it->notRead = QStringLiteral("A copy was replaced by a newer one before it could be read and was not kept");
        it->stage = PendingCapture::Stage::Ready; // prepared from nothing: nothing to keep
        break;
    case Status::TooLarge:
        it->notRead = QStringLiteral("A copy of more than %1 MB was not kept")
                          .arg(platform::PasteboardSnapshot::maxCopyBytes >> 20);
        it->stage = PendingCapture::Stage::Ready;
        break;
    default: {
        const bool hasPicture = std::any_of(ContentClassifier::imageTypeIdentifiers().cbegin(),
                                            ContentClassifier::imageTypeIdentifiers().cend(),
                                            [&](const QString &type) { return snapshot.data(type).has_value(); });
        if (hasPicture || snapshot.byteCount() > inlineCaptureBytes) {
            it->stage = PendingCapture::Stage::Preparing;
            QMetaObject::invokeMethod(m_worker, [this, worker = m_worker, passes = m_passes, ticket, snapshot,
                                                 application = it->application, filter = it->filterSensitive] {
                PreparedCopy result =
                    PreparedCopy::prepare(worker->classifier, snapshot, application, filter, true, passes);
                QMetaObject::invokeMethod(this, [this, ticket, result = std::move(result)]() mutable {
                    prepared(ticket, std::move(result));
                }, Qt::QueuedConnection);
            }, Qt::QueuedConnection);
        } else {
            it->snapshot = snapshot;
            it->stage = PendingCapture::Stage::Ready;
        }
        it->forms = formsOf(snapshot);
    }
    }
    processPending();
}

void ClipboardMonitor::prepared(quint64 ticket, PreparedCopy result)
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
    // A copy being applied holds back the next, which may touch or append to its clip; so does
    // a large clip being removed, which a write here would wait for. apply() may end at once,
    // and then the next goes in this same loop.
    while (!m_applying && !m_dataStore.isWriterBusy() && !m_pending.empty() &&
           m_pending.front().stage == PendingCapture::Stage::Ready) {
        PendingCapture copy = std::move(m_pending.front());
        m_pending.pop_front();
        if (copy.snapshot) {
            // Small: worked out here, classified only when the content is new.
            copy.prepared =
                PreparedCopy::prepare(m_classifier, *copy.snapshot, copy.application, copy.filterSensitive, false,
                                      nullptr);
        }
        m_applying = true;
        apply(copy);
    }
    finishedIfIdle();
}

void ClipboardMonitor::apply(const PendingCapture &copy)
{
    // The facts are gathered in the order the decision reads them; each step stops at the
    // first verdict that later facts cannot change.
    const PreparedCopy &prepared = copy.prepared;
    const QString &hash = prepared.hash;
    CaptureDecision::Facts facts;
    facts.markedSecret = prepared.markedSecret;
    facts.sensitiveText = prepared.sensitiveText;
    facts.hasContent = prepared.content.has_value();
    Verdict verdict = CaptureDecision::decide(facts);
    if (verdict == Verdict::Secret || verdict == Verdict::Sensitive || verdict == Verdict::Nothing) {
        conclude(copy, verdict);
        return;
    }

    facts.ownWrite = m_restoredHash && *m_restoredHash == hash;
    m_restoredHash.reset();
    // Known only when a clip really carries the hash: a hash can outlive its clip (trim,
    // removal, an append that re-hashed it), and the copy must not be lost then.
    facts.knownContent = !facts.ownWrite && (m_seenHashes.contains(hash) || m_dataStore.hashExists(hash));
    verdict = CaptureDecision::decide(facts);
    if (verdict == Verdict::OwnWrite) {
#ifdef __GLIBC__
        // What was put back was worked out again on the worker only to be known as ours, and no
        // write follows that would hand that heap's freed blocks back, as the store's writer does.
        if (prepared.classified)
            QMetaObject::invokeMethod(m_worker, [] { malloc_trim(0); });
#endif
        conclude(copy, verdict);
        return;
    }
    if (verdict == Verdict::Touch) {
        if (m_dataStore.touchItem(hash)) {
            m_seenHashes.insert(hash);
            conclude(copy, verdict);
            return;
        }
        facts.knownContent = false;
    }

    noteSeen(hash);
    const ContentClassifier::Result classified = classify(prepared, copy.application);
    facts.category = classified.category;
    facts.hasText = prepared.text.has_value();
    facts.bytes = bytesOf(prepared);
    facts.sourceApp = copy.application.bundleIdentifier;
    facts.at = copy.noticedAt;
    facts.lastCaptureTime = m_lastCaptureTime;
    facts.lastSourceApp = m_lastCapturedAppBundleID;
    if (m_lastCapturedItemRef && !m_lastCapturedItemRef->isDeleted() && !m_lastCapturedItemRef->isSoftDeleted())
        facts.previousCategory = m_lastCapturedItemRef->category();
    facts.previousBytes = m_lastCapturedBytes;
    verdict = CaptureDecision::decide(facts);

    if (verdict == Verdict::Append) {
        // Either text may be long: the writer joins them.
        const ClipItemPtr previous = m_lastCapturedItemRef;
        // The clip's HTML takes the follow-up in too, so a rich paste holds what the text holds.
        auto joinHtml = [html = prepared.html, text = *prepared.text](const QByteArray &stored) {
            return RichTextForms::appendedHtml(stored, html, text);
        };
        m_dataStore.appendTextInBackground(previous, *prepared.text,
                                           [this, alive = QPointer<ClipboardMonitor>(this), copy, previous] {
                                               if (!alive)
                                                   return;
                                               // Purged meanwhile: the copy went with it.
                                               const bool landed = !previous->isDeleted();
                                               if (landed) {
                                                   m_lastCapturedBytes += 1 + bytesOf(copy.prepared);
                                                   appended(previous, copy.noticedAt);
                                               }
                                               conclude(copy, Verdict::Append, landed);
                                               processPending();
                                           },
                                           std::move(joinHtml));
        return;
    }

    ClipItemPtr item = makeClip(prepared, copy.application, classified, copy.noticedAt);
    auto stored = [this, copy, item, category = classified.category] {
        // Dropped by the store, which logged why, or purged meanwhile.
        const bool landed = !item->isDeleted();
        if (landed) {
            clipStored(item, category, copy.prepared.image, copy.prepared.text, copy.application, copy.noticedAt);
            m_lastCapturedBytes = bytesOf(copy.prepared);
        }
        conclude(copy, Verdict::NewClip, landed);
    };
    if (prepared.classified) {
        // Worked out ahead, so large or a picture: its write goes to the store's writer too.
        auto written = [this, alive = QPointer<ClipboardMonitor>(this), stored] {
            if (!alive)
                return;
            stored();
            processPending();
        };
        if (prepared.text && prepared.textUtf8 && prepared.foldedText)
            m_dataStore.saveInBackground(item, std::move(written),
                                         DataStore::TextForms{*prepared.textUtf8, *prepared.foldedText});
        else
            m_dataStore.saveInBackground(item, std::move(written));
        return;
    }
    m_dataStore.save();
    stored();
}

ContentClassifier::Result ClipboardMonitor::classify(const PreparedCopy &prepared,
                                                     const platform::RunningApplication &application)
{
    if (prepared.classified)
        return *prepared.classified;
    ContentClassifier::Result classified = m_classifier.classify(
        prepared.source.value_or(platform::PasteboardSnapshot()), prepared.text, application.bundleIdentifier);
    for (auto it = prepared.captureMetadata.cbegin(); it != prepared.captureMetadata.cend(); ++it)
        classified.metadata.insert(it.key(), it.value());
    return classified;
}

void ClipboardMonitor::noteSeen(const QString &hash)
{
    m_seenHashes.insert(hash);
    if (m_seenHashes.size() >= seenHashBound) {
        auto victim = m_seenHashes.begin();
        if (*victim == hash)
            ++victim;
        m_seenHashes.erase(victim);
    }
}

void ClipboardMonitor::conclude(const PendingCapture &copy, Verdict verdict, bool landed)
{
    // A copy skipped before its content was looked at tells no outcome; every other one tells
    // exactly one.
    std::optional<CaptureOutcome> outcome;
    switch (verdict) {
    case Verdict::Ignored:
    case Verdict::Secret:
    case Verdict::Sensitive:
        break;
    case Verdict::Nothing:
    case Verdict::OwnWrite:
        outcome = CaptureOutcome::Nothing;
        break;
    case Verdict::Touch:
        outcome = CaptureOutcome::Touched;
        break;
    case Verdict::Append:
        outcome = landed ? CaptureOutcome::Appended : CaptureOutcome::Nothing;
        break;
    case Verdict::NewClip:
        outcome = landed ? CaptureOutcome::NewClip : CaptureOutcome::Nothing;
        break;
    }
    if (outcome)
        Q_EMIT captured(*outcome);
    notKept(copy, verdict, landed);
    if (copy.remembered) {
        // The clip that holds exactly this copy; an appended copy is only part of its clip.
        std::optional<Restorable> kept;
        if (landed && (verdict == Verdict::Touch || verdict == Verdict::NewClip))
            kept = Restorable{copy.prepared.hash, {}};
        else if (landed && verdict == Verdict::Append && !copy.forms.isEmpty())
            kept = Restorable{copy.prepared.hash, copy.forms};
        decided(copy.changeCount, kept);
    }
    m_applying = false;
}

void ClipboardMonitor::notKept(const PendingCapture &copy, Verdict verdict, bool landed)
{
    if (verdict == Verdict::OwnWrite || !copy.ticket)
        return; // not a copy of another program
    const QString owner = copy.application.bundleIdentifier.value_or(QStringLiteral("a program not named"));
    // A secret's size tells of it: only its owner is named. A copy that looks like it holds one
    // is named whole: its size is that of what holds it.
    const QString named = verdict == Verdict::Secret || copy.kind.isEmpty()
        ? QStringLiteral("change %1 (from %2)").arg(copy.changeCount).arg(owner)
        : QStringLiteral("change %1 (%2, from %3)").arg(copy.changeCount).arg(copy.kind, owner);
    switch (verdict) {
    case Verdict::Secret:
        qCInfo(lcMonitor).noquote() << QStringLiteral("A copy its owner marked as secret was not kept: ") + named;
        return;
    case Verdict::Sensitive:
        qCInfo(lcMonitor).noquote() << QStringLiteral("A copy that holds what looks like a card number, a social-security "
                                                      "number or a key was not kept, as the sensitive-content filter is "
                                                      "on: ") + named;
        return;
    case Verdict::Nothing:
        break;
    case Verdict::Append:
    case Verdict::NewClip:
        if (!landed)
            qCWarning(lcMonitor).noquote() << QStringLiteral("A copy the history did not store was not kept: ") + named;
        else if (m_dataStore.waitsInMemory(m_lastCapturedItemRef)) // a full disk: written once there is room
            qCWarning(lcMonitor).noquote() << QStringLiteral("A copy waits in memory until the history can store it: ") + named;
        return;
    default:
        return; // kept, or told by the check that skipped it
    }
    const bool replaced = copy.replaced;
    if (copy.unlisted || replaced) {
        // The owner that quits leaves a change of its own, with nothing to list (or replaced at
        // once by what is put back): no copy. That is known once the change's notice is through.
        QTimer::singleShot(0, this, [this, replaced, line = copy.notRead + QStringLiteral(": ") + named,
                                     count = copy.changeCount] {
            if (m_ownerGoneAt == count)
                return;
            if (replaced)
                qCInfo(lcMonitor).noquote() << line;
            else
                qCWarning(lcMonitor).noquote() << line;
        });
    } else if (!copy.notRead.isEmpty()) {
        qCWarning(lcMonitor).noquote() << copy.notRead + QStringLiteral(": ") + named;
    } else {
        qCInfo(lcMonitor).noquote() << QStringLiteral("A copy that offered no form the history keeps was not kept: ") + named;
    }
}

void ClipboardMonitor::clipStored(const ClipItemPtr &item, ContentCategory category,
                                  const std::optional<QByteArray> &image, const std::optional<QString> &text,
                                  const platform::RunningApplication &application, const QDateTime &now)
{
    m_dataStore.enforceMaxItems();
    m_dataStore.refreshItemCount();

    m_lastCaptureTime = now;
    m_lastCapturedAppBundleID = application.bundleIdentifier;
    m_lastCapturedItemRef = item;
    publishLastCaptured(item);
    startFollowUps(item, category, image, text);
    if (m_services.pasteStack && m_services.pasteStack->isActive())
        m_services.pasteStack->addToStack(item);
}

void ClipboardMonitor::appended(const ClipItemPtr &previous, const QDateTime &now)
{
    m_lastCaptureTime = now;
    HUDNotification::showHUDMessage(m_services.hud, QStringLiteral("Appended to previous clip"), 1.5);
    publishLastCaptured(previous);
}

ClipItemPtr ClipboardMonitor::makeClip(const PreparedCopy &prepared, const platform::RunningApplication &application,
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
    QMetaObject::invokeMethod(this, [this, item] { m_lastCapturedItem = item; }, Qt::QueuedConnection);
}

void ClipboardMonitor::decided(qint64 changeCount, const std::optional<Restorable> &kept)
{
    m_lastDecidedCount = changeCount;
    m_lastDecided = kept;
    // Its owner quit while the copy was still on its way (a picture with the writer): the copy
    // goes back now that it is kept, unless something else was copied meanwhile.
    if (m_ownerLeftAt && changeCount >= *m_ownerLeftAt - 1) {
        const qint64 leftAt = *std::exchange(m_ownerLeftAt, std::nullopt);
        if (changeCount == leftAt - 1 && kept)
            QTimer::singleShot(0, this, [this, restorable = *kept, leftAt] { putBack(restorable, leftAt); });
    }
}

void ClipboardMonitor::ownerLeft()
{
    // On X11 the program that copied holds the copy: when it quits, the clipboard is empty.
    // The copy lives on as our clip, so we take the clipboard with it, as a paste writes it.
    // Only for the copy that owner held, and only when it was kept: a skipped copy (an
    // ignored program, a password manager, a secret) stays gone.
    const qint64 count = m_pasteboard.changeCount();
    m_ownerGoneAt = count;
    bool undecided = m_lastDecidedCount < count - 1;
    for (const PendingCapture &pending : m_pending)
        undecided = undecided || pending.changeCount < count;
    if (undecided) {
        m_ownerLeftAt = count; // decided() puts it back once it is kept
        return;
    }
    if (!m_lastDecided || m_lastDecidedCount != count - 1)
        return;
    putBack(*m_lastDecided, count);
}

void ClipboardMonitor::putBack(const Restorable &kept, qint64 count)
{
    if (m_pasteboard.changeCount() != count)
        return; // copied again since
    const QString &hash = kept.hash;
    auto write = [this, hash, count](const QList<platform::PasteboardItem> &items) {
        if (items.isEmpty() || m_pasteboard.changeCount() != count)
            return; // another copy came while the forms were made: that one stays
        m_restoredHash = hash;
        // Our notice of a newer copy may still be on its way: only an empty clipboard is taken.
        if (m_pasteboard.writeIfUnowned(items))
            qCInfo(lcMonitor) << "The program that made the last copy quit; the copy was put back on the clipboard";
        else
            m_restoredHash.reset(); // a newer copy is the clipboard's: it stays
    };
    if (!kept.forms.isEmpty()) {
        // An appended copy: its clip holds the copies before it too, so the copy goes back
        // itself, unless that clip was deleted meanwhile.
        const ClipItemPtr &joined = m_lastCapturedItemRef;
        if (joined && !joined->isDeleted() && !joined->isSoftDeleted())
            write(kept.forms);
        return;
    }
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
    auto writeClip = [clip, write](const QList<platform::PasteboardItem> &items) {
        if (!clip->isDeleted() && !clip->isSoftDeleted())
            write(items);
    };
    const QPointer<ClipboardMonitor> alive(this);
    // A long text is not kept in memory, and read here its tens of megabytes would hold the main
    // thread while the clipboard stays empty. A text without rich forms goes back as a paste
    // offers it, from its content (the text's UTF-8), read elsewhere without decoding it.
    const ContentCategory category = clip->category();
    if (category != ContentCategory::file && category != ContentCategory::image && !offeredRichForms(*clip)) {
        m_dataStore.readContentData(clip, [alive, writeClip](const std::optional<QByteArray> &utf8) {
            if (alive && utf8)
                writeClip({{QString::fromLatin1(platform::PasteboardType::PlainText), *utf8},
                           {QString::fromLatin1(platform::PasteboardType::PlainTextLegacy), *utf8}});
        });
        return;
    }
    auto offer = [this, clip, writeClip] {
        if (clip->isDeleted() || clip->isSoftDeleted())
            return;
        // What a paste offers: a picture kept as TIFF also goes back as PNG, which browsers take.
        PasteEngine::pasteboardFormsFor(*clip, this, writeClip);
    };
    if (!m_dataStore.loadInBackground(clip, [alive, offer] {
            if (alive)
                offer();
        }))
        offer();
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
    finishedIfIdle();
}

void ClipboardMonitor::finishedIfIdle()
{
    updatePolling();
    if (m_pending.empty() && !m_applying && m_finished)
        QMetaObject::invokeMethod(this, [done = std::exchange(m_finished, nullptr)] { done(); }, Qt::QueuedConnection);
}

void ClipboardMonitor::finishCaptures(std::chrono::milliseconds bound, std::function<void()> done)
{
    checkForChanges();
    m_finishing = true;
    m_timer.stop();
    if (m_pending.empty() && !m_applying) {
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

void ClipboardMonitor::endCaptures()
{
    m_finishing = true;
    m_timer.stop();
    m_finished = nullptr;
    // A change the reader saw but never told here (the display went first) was a copy too.
    const std::size_t lost = std::size_t(m_pending.size()) + (m_pasteboard.latestChangeSeen() != m_lastChangeCount ? 1 : 0);
    if (lost > 0)
        qCWarning(lcMonitor) << lost << "copies still being read at quit were not kept";
    m_pending.clear();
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
        if (OCRManager *ocr = m_services.recognition) {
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
    LinkPreviewManager *previews = m_services.linkPreviews;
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
