// The capture's cost on the main thread, measured on the memory clipboard with a real
// SQLite file: a poll that finds nothing new, a 1 KB text copy, a 10 MB PNG copy.
#include "ClipboardMonitor.h"
#include "DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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
        rig.monitor.checkForChanges();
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
        rig.monitor.checkForChanges();
    }
}
BENCHMARK(BM_CapturePngCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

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
