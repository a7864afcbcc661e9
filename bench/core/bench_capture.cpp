// The capture's cost on the main thread, measured on the memory clipboard with a real
// SQLite file: a poll that finds nothing new, a 1 KB text copy, a 10 MB PNG copy (from the
// change to the stored row, worker included), and the longest time the main thread is held
// in one piece while a 10 MB PNG or a 10 MB text is captured.
#include "ClipboardMonitor.h"
#include "DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace {

struct Rig {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    DataStore store{dir.path(), defaults, clock};
    ClipboardMonitor monitor{pasteboard, workspace, defaults, clock, store};
    Rig() { workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor")); }

    // One copy, until its capture has ended (the worker's part included).
    void capture()
    {
        monitor.checkForChanges();
        while (monitor.pendingCaptureCount() > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    // The same, returning the longest gap between ticks of a 1 ms timer on the main thread:
    // how long the main thread was held in one piece.
    double captureMeasuringHold()
    {
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        ticker.start(1);
        clock.start();
        QTimer::singleShot(0, [this] { monitor.checkForChanges(); });
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1); // the first tick sets the start
        while (monitor.pendingCaptureCount() > 0 || clock.elapsed() < 3)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        return double(longest) / 1e6;
    }
};

QByteArray noisyPng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    auto *rng = QRandomGenerator::global();
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = rng->generate();
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return bytes;
}

void BM_PollWithoutChange(benchmark::State &state)
{
    Rig rig;
    for (auto _ : state)
        rig.monitor.checkForChanges();
}
BENCHMARK(BM_PollWithoutChange);

void BM_CaptureTextCopy1KB(benchmark::State &state)
{
    Rig rig;
    int n = 0;
    for (auto _ : state) {
        QString text = QStringLiteral("copy %1 ").arg(++n);
        text += QString(1024 - text.size(), QLatin1Char('x'));
        rig.pasteboard.setText(text);
        rig.clock.advance(3000); // outside the append window: every copy is a new clip
        rig.capture();
    }
}
BENCHMARK(BM_CaptureTextCopy1KB)->Unit(benchmark::kMicrosecond);

void BM_CapturePngCopy10MB(benchmark::State &state)
{
    Rig rig;
    const QByteArray png = noisyPng(2000, 1700);
    state.counters["png_MB"] = double(png.size()) / 1e6;
    int n = 0;
    for (auto _ : state) {
        QByteArray bytes = png;
        bytes.append(char(++n)); // distinct content each time, still a decodable PNG
        rig.pasteboard.setContent({{QStringLiteral("image/png"), bytes}});
        rig.clock.advance(3000);
        rig.capture();
    }
}
BENCHMARK(BM_CapturePngCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

void reportHolds(benchmark::State &state, std::vector<double> holds)
{
    if (qEnvironmentVariableIsSet("BENCH_PRINT_HOLDS")) { for (double h : holds) fprintf(stderr, "%.1f ", h); fprintf(stderr, "\n"); }
    std::sort(holds.begin(), holds.end());
    state.counters["hold_median_ms"] = holds[holds.size() / 2];
    state.counters["hold_max_ms"] = holds.back();
}

void BM_MainThreadHoldPngCopy10MB(benchmark::State &state)
{
    Rig rig;
    const QByteArray png = noisyPng(2000, 1700);
    std::vector<double> holds;
    int n = 0;
    for (auto _ : state) {
        QByteArray bytes = png;
        bytes.append(char(++n));
        rig.pasteboard.setContent({{QStringLiteral("image/png"), bytes}});
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldPngCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(16);

void BM_MainThreadHoldTextCopy10MB(benchmark::State &state)
{
    Rig rig;
    std::vector<double> holds;
    int n = 0;
    for (auto _ : state) {
        QString text = QStringLiteral("text %1 ").arg(++n);
        text += QString(10 * 1000 * 1000 - text.size(), QLatin1Char('x'));
        rig.pasteboard.setText(text);
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// The largest text still worked out on the main thread, and one just above it.
void BM_MainThreadHoldTextCopyNearInlineBound(benchmark::State &state)
{
    Rig rig;
    std::vector<double> holds;
    int n = 0;
    const qsizetype size = ClipboardMonitor::inlineCaptureBytes + state.range(0);
    for (auto _ : state) {
        QString text = QStringLiteral("text %1 ").arg(++n);
        text += QString(size - text.size(), QLatin1Char('x'));
        rig.pasteboard.setText(text);
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopyNearInlineBound)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MainThreadHoldTextCopy1KB(benchmark::State &state)
{
    Rig rig;
    std::vector<double> holds;
    int n = 0;
    for (auto _ : state) {
        rig.pasteboard.setText(QStringLiteral("copy %1 ").arg(++n) + QString(1000, QLatin1Char('y')));
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy1KB)->Unit(benchmark::kMillisecond)->Iterations(50);

// A small copy with five 10 MB texts already in the history: what the history's size adds to
// every capture (the count and the trim that follow each new clip).
void BM_MainThreadHoldTextCopy1KBBesideLargeTexts(benchmark::State &state)
{
    Rig rig;
    for (int i = 0; i < 5; ++i) {
        QString text = QStringLiteral("large %1 ").arg(i);
        text += QString(10 * 1000 * 1000 - text.size(), QLatin1Char('x'));
        rig.pasteboard.setText(text);
        rig.clock.advance(3000);
        rig.capture();
    }
    std::vector<double> holds;
    int n = 0;
    for (auto _ : state) {
        rig.pasteboard.setText(QStringLiteral("copy %1 ").arg(++n) + QString(1000, QLatin1Char('y')));
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy1KBBesideLargeTexts)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false");
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
