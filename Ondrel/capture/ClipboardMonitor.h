#pragma once

#include "store/ClipItem.h"
#include "capture/ContentClassifier.h"
#include "capture/IgnoredApplications.h"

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
#include <optional>

class DataStore;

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
                     QObject *parent = nullptr);
    ~ClipboardMonitor() override;

    static ClipboardMonitor *shared();
    static void setShared(ClipboardMonitor *monitor);

    static const QStringList &builtInIgnoredBundleIDs();
    static bool matchesSensitivePattern(const QString &text);

    void startMonitoring();
    void checkForChanges();
    // A last poll before quitting: captures a copy still on its way, then calls done once
    // nothing is pending or after `bound`, whichever comes first. Never blocks; later
    // changes of the clipboard are not captured.
    void finishCaptures(std::chrono::milliseconds bound, std::function<void()> done);
    QSet<QString> ignoredAppBundleIDSet() const;
    // Any thread.
    static bool containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard);
    CaptureOutcome captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                                    const platform::RunningApplication &application);

    ClipItemPtr lastCapturedItem() const { return m_lastCapturedItem; }
    qint64 lastChangeCount() const { return m_lastChangeCount; }
    int seenHashCount() const { return int(m_seenHashes.size()); }
    bool isMonitoring() const { return m_timer.isActive(); }
    // Copies asked for or being worked out, not yet decided.
    int pendingCaptureCount() const { return int(m_pending.size()) + (m_writing ? 1 : 0); }

    static constexpr int pollIntervalMs = 250;
    // A copy larger than this (all its representations), or one with a picture, is worked out
    // on the capture worker rather than the main thread.
    static constexpr qsizetype inlineCaptureBytes = 64 * 1024;
    static constexpr qint64 appendWindowMs = 2000;
    static constexpr int seenHashBound = 5001;

Q_SIGNALS:
    void lastCapturedItemChanged(const ClipItemPtr &item);
    // Emitted once per capture that reached the content (not for skipped copies).
    void captured(ClipboardMonitor::CaptureOutcome outcome);

private:
    // What one snapshot holds for the capture, worked out before the store is touched.
    struct Prepared {
        enum class Verdict { Capture, Nothing, Secret, Sensitive };
        Verdict verdict = Verdict::Nothing;
        QStringList types;
        std::optional<QString> text;
        std::optional<QByteArray> content;
        std::optional<QByteArray> richText;
        std::optional<QByteArray> html; // as stored: UTF-8
        std::optional<QByteArray> image;
        QMap<QString, QString> captureMetadata;
        QString hash;
        std::optional<ContentClassifier::Result> classified; // set when worked out ahead
        std::optional<QByteArray> thumbnail;                 // JPEG bytes, image clips only
        std::optional<platform::PasteboardSnapshot> source;  // kept when not classified ahead
    };
    // One copy on its way, from the change noticed to the capture's end.
    struct PendingCapture {
        quint64 ticket = 0;
        qint64 changeCount = 0;
        platform::RunningApplication application;
        bool filterSensitive = true;
        QDateTime noticedAt; // the copy's time, however late its capture ends
        bool ownerless = false; // the change left the clipboard empty: no copy to decide on
        enum class Stage { Reading, Preparing, Ready } stage = Stage::Reading;
        std::optional<platform::PasteboardSnapshot> snapshot;
        Prepared prepared;
    };
    class Worker;

    // Any thread: no store, no monitor state.
    static Prepared prepare(const ContentClassifier &classifier, const platform::PasteboardSnapshot &pasteboard,
                            const platform::RunningApplication &application, bool filterSensitive, bool ahead);
    std::optional<platform::RunningApplication> sourceApplication();
    bool isIgnored(const QString &bundleID);
    void snapshotReady(quint64 ticket, const platform::PasteboardSnapshot &snapshot);
    void prepared(quint64 ticket, Prepared prepared);
    void processPending();
    // Decides on a prepared copy. With `stored` given, a copy worked out ahead is written by the
    // store's writer: the outcome is then none here, and `stored` gets it once the row exists.
    std::optional<CaptureOutcome> finishCapture(const Prepared &prepared,
                                                const platform::RunningApplication &application,
                                                const QDateTime &now,
                                                std::function<void(CaptureOutcome)> stored = {});
    CaptureOutcome clipStored(const ClipItemPtr &item, ContentCategory category, const std::optional<QByteArray> &image,
                              const std::optional<QString> &text, const platform::RunningApplication &application,
                              const QDateTime &now);
    ClipItemPtr makeClip(const Prepared &prepared, const platform::RunningApplication &application,
                         const ContentClassifier::Result &classified, const QDateTime &now);
    void publishLastCaptured(const ClipItemPtr &item);
    // The decision on the copy of that change count: the hash of the clip holding exactly
    // that content, or none (skipped, appended, not kept).
    void decided(qint64 changeCount, const std::optional<QString> &keptHash);
    void ownerLeft();
    void dropCapturesInFlight();
    void startFollowUps(const ClipItemPtr &item, ContentCategory category, const std::optional<QByteArray> &image,
                        const std::optional<QString> &text);

    platform::Pasteboard &m_pasteboard;
    platform::Workspace &m_workspace;
    platform::UserDefaults &m_defaults;
    platform::Clock &m_clock;
    DataStore &m_dataStore;
    ContentClassifier m_classifier;
    IgnoredApplications m_ignored{builtInIgnoredBundleIDs()};

    QTimer m_timer;
    qint64 m_lastChangeCount = 0;
    QSet<QString> m_seenHashes;
    std::optional<QDateTime> m_lastCaptureTime;
    std::optional<QString> m_lastCapturedAppBundleID;
    ClipItemPtr m_lastCapturedItemRef;
    ClipItemPtr m_lastCapturedItem;

    std::deque<PendingCapture> m_pending;
    bool m_processing = false;
    bool m_writing = false; // a new clip is with the store's writer
    QThread m_workerThread;
    Worker *m_worker = nullptr;
    // The latest decided copy, for putting it back when its owner quits.
    qint64 m_lastDecidedCount = 0;
    std::optional<QString> m_lastDecidedHash;
    std::optional<QString> m_restoredHash;
    std::function<void()> m_finished;
    bool m_finishing = false;
};
