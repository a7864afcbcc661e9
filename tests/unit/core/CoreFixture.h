#pragma once

#include "capture/ClipboardMonitor.h"
#include "store/DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

// A store, a monitor and a scripted desktop in a temporary folder.
struct CoreFixture {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<ClipboardMonitor> monitor;

    CoreFixture()
    {
        store = std::make_unique<DataStore>(dir.path() + QStringLiteral("/data"), defaults, clock);
        useServices({});
        workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 42);
    }

    // A new monitor that hands its new clips to these services; before the first copy.
    void useServices(CaptureServices services)
    {
        monitor.reset();
        monitor = std::make_unique<ClipboardMonitor>(pasteboard, workspace, defaults, clock, *store, services);
    }

    // Another program copies; the next poll sees it, and its capture ends (unless its
    // snapshot is held back).
    void copy(const QList<QPair<QString, QByteArray>> &items)
    {
        pasteboard.setContent(items);
        monitor->checkForChanges();
        settle();
    }
    // Until every capture that is not waiting on a held snapshot has ended: on a busy machine
    // (or a sanitizer's build) a large copy takes long, and only a failing test waits it out.
    void settle()
    {
        QDeadlineTimer deadline(scaled(10000));
        while (monitor->pendingCaptureCount() > pasteboard.heldSnapshotCount() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (monitor->pendingCaptureCount() > pasteboard.heldSnapshotCount())
            qWarning("Captures still on their way after %d ms", scaled(10000));
    }
    // A wait for a busy machine, as the end-to-end tests scale theirs.
    static int scaled(int ms)
    {
        return int(ms * qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble());
    }
    void copyText(const QString &text) { copy({{QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()}}); }

    QList<ClipItemPtr> history() { return store->fetchHistory(1000); }

    // A stored text clip, one second newer than the one before.
    ClipItemPtr addClip(const QString &text, bool pinned = false)
    {
        clock.advance(1000);
        auto item = store->createItem();
        item->setContentType(QStringLiteral("text"));
        item->setPlainText(text);
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        item->setIsPinned(pinned);
        store->save();
        return item;
    }

    static QByteArray png(int width, int height, QColor color = Qt::red)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(color);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return bytes;
    }
};
