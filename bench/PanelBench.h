#pragma once
// What the offscreen panel benchmarks share: a clock that moves on by a millisecond at each
// reading, a history file with the in-memory platform around it, and a quiet offscreen start.

#include "paste/PasteEngine.h"
#include "store/DataStore.h"

#include "platform/Clock.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QTemporaryDir>
#include <QTimeZone>

#include <cstdio>
#include <memory>

class BenchClock final : public platform::Clock
{
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

// A new history file, its store and the paste engine, with `frontmost` in front. `maxItems`,
// where given, is set before the store reads it.
struct BenchDesk {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    BenchClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    platform::MemoryKeyboardSynthesizer keyboard;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<PasteEngine> engine;

    explicit BenchDesk(const QString &frontmost = QStringLiteral("org.example.editor"),
                       const QString &frontmostName = QStringLiteral("Editor"), int maxItems = 0)
    {
        if (maxItems > 0)
            defaults.setValue(QStringLiteral("maxItems"), maxItems);
        store = std::make_unique<DataStore>(dir.path(), defaults, clock);
        engine = std::make_unique<PasteEngine>(pasteboard, keyboard, workspace);
        workspace.setFrontmost(frontmost, frontmostName, 42);
    }
};

// Before the application is made: offscreen unless told otherwise, and only real trouble is
// printed (the offscreen platform warns about masks and raising on every show).
inline void quietOffscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type >= QtCriticalMsg)
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
}
