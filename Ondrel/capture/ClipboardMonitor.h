#pragma once

#include "capture/CaptureDecision.h"
#include "capture/ContentClassifier.h"
#include "capture/IgnoredApplications.h"
#include "capture/PreparedCopy.h"
#include "services/HUDNotification.h"
#include "store/ClipItem.h"

#include "platform/Clock.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class DataStore;
class LinkPreviewManager;
class OCRManager;
class PasteStackManager;
class QThreadPool;

// The services a new clip is handed to. Each may be missing (a test without it); the entry
// makes them before the monitor, so they outlive it.
struct CaptureServices {
    OCRManager *recognition = nullptr;
    LinkPreviewManager *linkPreviews = nullptr;
    PasteStackManager *pasteStack = nullptr;
    // Tells the user of an append; none: the log category only.
    HUDNotification::Presenter hud;
    // The threads a long copy's passes run on beside the capture worker
    // (PreparedCopy::makePassPool()); none: the monitor makes its own.
    QThreadPool *passes = nullptr;
};

// Watches the clipboard and turns every new copy into history. Main thread only: the
// clipboard is read by the pasteboard's reader, and a large copy or a picture is worked out
// (hash, category, search form, thumbnail) on the capture worker; the captures still reach
// the store one by one, in the order of the copies.
class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // What one capture ended in; the tests and the log read it.
    enum class CaptureOutcome { Nothing, Touched, Appended, NewClip };
    Q_ENUM(CaptureOutcome)

    ClipboardMonitor(platform::Pasteboard &pasteboard, platform::Workspace &workspace,
                     platform::UserDefaults &defaults, platform::Clock &clock, DataStore &dataStore,
                     CaptureServices services = {}, QObject *parent = nullptr);
    ~ClipboardMonitor() override;


    static const QStringList &builtInIgnoredBundleIDs();

    void startMonitoring();
    void checkForChanges();
    // A last poll before quitting: captures a copy still on its way, then calls done once
    // nothing is pending or after `bound`, whichever comes first. Never blocks; later
    // changes of the clipboard are not captured.
    void finishCaptures(std::chrono::milliseconds bound, std::function<void()> done);
    // The process ends at once (its display gone): no more polls, and the copies still on their
    // way are dropped with a line in the log. Nothing waits.
    void endCaptures();
    QSet<QString> ignoredAppBundleIDSet() const;
    // Any thread.
    static bool containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard);
    // Captures that snapshot as a copy of the application, behind the copies on their way;
    // the sensitive filter does not apply. Ends like every capture, with `captured`.
    void captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                          const platform::RunningApplication &application);

    ClipItemPtr lastCapturedItem() const { return m_lastCapturedItem; }
    qint64 lastChangeCount() const { return m_lastChangeCount; }
    int seenHashCount() const { return int(m_seenHashes.size()); }
    bool isMonitoring() const { return m_monitoring; }
    // The poll runs only while a capture is on its way, or where the pasteboard does not tell
    // of its changes: at rest nothing wakes the program.
    bool isPolling() const { return m_timer.isActive(); }
    // Copies asked for or being worked out, not yet decided.
    int pendingCaptureCount() const { return int(m_pending.size()) + (m_applying ? 1 : 0); }

    static constexpr int pollIntervalMs = 250;
    // A copy larger than this (all its representations), or one with a picture, is worked out
    // on the capture worker rather than the main thread.
    static constexpr qsizetype inlineCaptureBytes = 64 * 1024;
    static constexpr int seenHashBound = 5001;

Q_SIGNALS:
    // Emitted once per capture that reached the content (not for skipped copies).
    void captured(ClipboardMonitor::CaptureOutcome outcome);

private:
    using Verdict = CaptureDecision::Verdict;
    // One copy on its way, from the change noticed to the capture's end.
    struct PendingCapture {
        quint64 ticket = 0;
        qint64 changeCount = 0;
        platform::RunningApplication application;
        bool filterSensitive = true;
        QDateTime noticedAt; // the copy's time, however late its capture ends
        // Its decision is remembered for putting the copy back when its owner quits; not for a
        // change that left the clipboard empty, nor for a snapshot handed in by captureClipboard.
        bool remembered = true;
        enum class Stage { Reading, Preparing, Ready } stage = Stage::Reading;
        std::optional<platform::PasteboardSnapshot> snapshot; // small: prepared on its turn
        PreparedCopy prepared;
        // The forms as read: what goes back when the owner of an appended copy quits.
        QList<platform::PasteboardItem> forms;
        QString kind;     // what the log names it by: its kind and size, never its content
        QString notRead;  // why nothing of it came, when the read said so
        bool unlisted = false; // no forms listed: a copy whose owner failed, or an owner gone
        bool replaced = false; // a newer copy came before it was read
    };
    // What goes back on the clipboard when the owner of the latest decided copy quits: the
    // clip with that hash, or (an appended copy, whose clip holds more) the copy's own forms.
    struct Restorable {
        QString hash;
        QList<platform::PasteboardItem> forms;
    };
    class Worker;

    std::optional<platform::RunningApplication> sourceApplication();
    bool isIgnored(const QString &bundleID);
    void snapshotReady(quint64 ticket, const platform::PasteboardSnapshot &snapshot);
    void prepared(quint64 ticket, PreparedCopy prepared);
    // Hands the ready copies to apply(), in the order of the copies, one at a time.
    void processPending();
    void apply(const PendingCapture &copy);
    ContentClassifier::Result classify(const PreparedCopy &prepared, const platform::RunningApplication &application);
    void noteSeen(const QString &hash);
    // The one end of every capture, at once or once the store's writer is done. `landed`:
    // the store kept what the verdict made (a write can be dropped, or purged meanwhile).
    void conclude(const PendingCapture &copy, Verdict verdict, bool landed = true);
    void clipStored(const ClipItemPtr &item, ContentCategory category, const std::optional<QByteArray> &image,
                    const std::optional<QString> &text, const platform::RunningApplication &application,
                    const QDateTime &now);
    void appended(const ClipItemPtr &previous, const QDateTime &now);
    ClipItemPtr makeClip(const PreparedCopy &prepared, const platform::RunningApplication &application,
                         const ContentClassifier::Result &classified, const QDateTime &now);
    void publishLastCaptured(const ClipItemPtr &item);
    // The decision on the copy of that change count: the hash of the clip holding exactly
    // that content, or none (skipped, appended, not kept).
    void decided(qint64 changeCount, const std::optional<Restorable> &kept);
    void ownerLeft();
    // Puts the kept copy back on the clipboard, while the change count is `count`.
    void putBack(const Restorable &kept, qint64 count);
    // The line of a copy that ends without being kept, naming it by change, kind, size and owner.
    void notKept(const PendingCapture &copy, Verdict verdict, bool landed);
    void dropCapturesInFlight();
    void finishedIfIdle();
    void updatePolling();
    void startFollowUps(const ClipItemPtr &item, ContentCategory category, const std::optional<QByteArray> &image,
                        const std::optional<QString> &text);

    platform::Pasteboard &m_pasteboard;
    platform::Workspace &m_workspace;
    platform::UserDefaults &m_defaults;
    platform::Clock &m_clock;
    DataStore &m_dataStore;
    const CaptureServices m_services;
    ContentClassifier m_classifier;
    IgnoredApplications m_ignored{builtInIgnoredBundleIDs()};

    QTimer m_timer;
    bool m_monitoring = false;
    qint64 m_lastChangeCount = 0;
    QSet<QString> m_seenHashes;
    std::optional<QDateTime> m_lastCaptureTime;
    std::optional<QString> m_lastCapturedAppBundleID;
    ClipItemPtr m_lastCapturedItemRef;
    qint64 m_lastCapturedBytes = 0; // what that clip holds, with what was appended to it
    ClipItemPtr m_lastCapturedItem;

    std::deque<PendingCapture> m_pending;
    bool m_applying = false; // a copy is being applied to the store; the next waits for its end
    std::unique_ptr<QThreadPool> m_ownPasses; // where none were given
    QThreadPool *m_passes = nullptr;
    QThread m_workerThread;
    Worker *m_worker = nullptr;
    // The latest decided copy, for putting it back when its owner quits.
    qint64 m_lastDecidedCount = 0;
    std::optional<Restorable> m_lastDecided;
    qint64 m_ownerGoneAt = 0; // the latest change that left the clipboard without an owner
    // The change count at which the owner of a copy still undecided quit.
    std::optional<qint64> m_ownerLeftAt;
    std::optional<QString> m_restoredHash;
    std::function<void()> m_finished;
    bool m_finishing = false;
};
