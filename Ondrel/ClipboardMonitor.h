/*
 * Declares the clipboard watcher, a QObject that owns its poll timer, classifier and
 * duplicate-tracking state and borrows the pasteboard, workspace, preferences, clock and data
 * store by reference, so these must outlive it. checkForChanges is the timer's slot, while
 * captureClipboard is public so a snapshot can be fed in directly; both end in the captured
 * signal.
 */
#pragma once

#include "ClipItem.h"
#include "ContentClassifier.h"

#include "platform/Clock.h"
#include "platform/Pasteboard.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <optional>

class DataStore;

// Watches the clipboard and turns every new copy into history. Main thread only.
class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    // What one capture ended in; the tests and the log read it.
    enum class CaptureOutcome { Nothing, Touched, Appended, NewClip };
    Q_ENUM(CaptureOutcome)

    ClipboardMonitor(platform::Pasteboard &pasteboard, platform::Workspace &workspace,
                     platform::UserDefaults &defaults, platform::Clock &clock, DataStore &dataStore,
                     QObject *parent = nullptr);

    // Process-wide pointer, null until setShared is called; the monitor never sets it itself.
    static ClipboardMonitor *shared();
    static void setShared(ClipboardMonitor *monitor);

    static const QStringList &builtInIgnoredBundleIDs();
    static bool matchesSensitivePattern(const QString &text);

    void startMonitoring();
    void checkForChanges();
    QSet<QString> ignoredAppBundleIDSet() const;
    bool containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard) const;
    CaptureOutcome captureClipboard(const platform::PasteboardSnapshot &pasteboard,
                                    const platform::RunningApplication &application);

    ClipItemPtr lastCapturedItem() const { return m_lastCapturedItem; }
    qint64 lastChangeCount() const { return m_lastChangeCount; }
    int seenHashCount() const { return int(m_seenHashes.size()); }
    bool isMonitoring() const { return m_timer.isActive(); }

    // Poll period, so a copy is noticed within about 250 ms.
    static constexpr int pollIntervalMs = 250;
    // Longest gap in milliseconds between two copies for the second to be appended to the first.
    static constexpr qint64 appendWindowMs = 2000;
    // Set size at which one cached hash is evicted after an insert.
    static constexpr int seenHashBound = 5001;

Q_SIGNALS:
    void lastCapturedItemChanged(const ClipItemPtr &item);
    // Emitted once per capture that reached the content (not for skipped copies).
    void captured(ClipboardMonitor::CaptureOutcome outcome);

private:
    bool isIgnored(const QString &bundleID) const;
    ClipItemPtr makeClip(const platform::PasteboardSnapshot &pasteboard,
                         const platform::RunningApplication &application, const QByteArray &content,
                         const std::optional<QString> &text, const std::optional<QByteArray> &richText,
                         const std::optional<QByteArray> &image, const QString &hash,
                         const ContentClassifier::Result &classified);
    void publishLastCaptured(const ClipItemPtr &item);
    void startFollowUps(const ClipItemPtr &item, ContentCategory category, const std::optional<QByteArray> &image,
                        const std::optional<QString> &text);

    platform::Pasteboard &m_pasteboard;
    platform::Workspace &m_workspace;
    platform::UserDefaults &m_defaults;
    platform::Clock &m_clock;
    DataStore &m_dataStore;
    ContentClassifier m_classifier;

    QTimer m_timer;
    // Last change counter seen; a different counter is what starts a capture.
    qint64 m_lastChangeCount = 0;
    // Recent content hashes, checked before the store is asked.
    QSet<QString> m_seenHashes;
    std::optional<QDateTime> m_lastCaptureTime;
    std::optional<QString> m_lastCapturedAppBundleID;
    // The clip that appends go to; set at once for each new clip.
    ClipItemPtr m_lastCapturedItemRef;
    // Published copy, updated by a queued call and returned by lastCapturedItem().
    ClipItemPtr m_lastCapturedItem;
};
