// The capture's cost on the main thread, measured on the memory clipboard with a real
// SQLite file: a poll that finds nothing new, a 1 KB text copy, a 10 MB PNG copy (from the
// change to the stored row, worker included), and the longest time the main thread is held
// in one piece while a 10 MB PNG, a 10 MB text or a browser copy with its HTML is captured;
// and the capture worker's time for a 10 MB browser page.
#include "capture/ClipboardMonitor.h"
#include "capture/PreparedCopy.h"
#include "store/DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <malloc.h>
#include <memory>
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

    // The same, returning the longest gap between ticks of a 1 ms timer on the main thread
    // (how long the main thread was held in one piece) and the CPU time the main thread itself
    // spent in that gap: a gap far longer than its CPU time was the machine's doing (another
    // process had the core), not work of ours.
    struct Hold {
        double wallMs = 0;
        double cpuMs = 0;
        double queuedMs = 0; // waiting for a core, runnable
    };
    Hold captureMeasuringHold()
    {
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 lastCpu = threadCpuNs();
        qint64 lastQueued = threadQueuedNs();
        Hold longest;
        auto tick = [&] {
            const qint64 now = clock.nsecsElapsed();
            const qint64 cpu = threadCpuNs();
            const qint64 queued = threadQueuedNs();
            if (double(now - last) / 1e6 > longest.wallMs)
                longest = {double(now - last) / 1e6, double(cpu - lastCpu) / 1e6, double(queued - lastQueued) / 1e6};
            last = now;
            lastCpu = cpu;
            lastQueued = queued;
        };
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout, tick);
        ticker.start(1);
        clock.start();
        QTimer::singleShot(0, [this] { monitor.checkForChanges(); });
        // A real event loop, as the program runs: a loop that spins on processEvents competes
        // with the very threads it waits for.
        QEventLoop loop;
        QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
            if (monitor.pendingCaptureCount() == 0 && clock.elapsed() >= 3)
                loop.quit();
        });
        loop.exec();
        tick();
        return longest;
    }

    // Time this thread spent runnable but waiting for a core (the kernel's schedstat).
    static qint64 threadQueuedNs()
    {
        QFile file(QStringLiteral("/proc/thread-self/schedstat"));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = file.readAll().split(' ');
        return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
    }

    static qint64 threadCpuNs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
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

// hold_*: the longest gap per capture; cpu_*: the main thread's own CPU time in those gaps
// (BENCH_PRINT_HOLDS=1 also prints, per capture, the time it waited for a core).
void reportHolds(benchmark::State &state, const std::vector<Rig::Hold> &measured)
{
    std::vector<double> holds;
    std::vector<double> cpu;
    for (const Rig::Hold &hold : measured) {
        holds.push_back(hold.wallMs);
        cpu.push_back(hold.cpuMs);
        if (qEnvironmentVariableIsSet("BENCH_PRINT_HOLDS"))
            fprintf(stderr, "%.1f(%.1f cpu, %.1f queued) ", hold.wallMs, hold.cpuMs, hold.queuedMs);
    }
    if (qEnvironmentVariableIsSet("BENCH_PRINT_HOLDS"))
        fprintf(stderr, "\n");
    std::sort(holds.begin(), holds.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["hold_median_ms"] = holds[holds.size() / 2];
    state.counters["hold_max_ms"] = holds.back();
    state.counters["cpu_median_ms"] = cpu[cpu.size() / 2];
    state.counters["cpu_max_ms"] = cpu.back();
}

void BM_MainThreadHoldPngCopy10MB(benchmark::State &state)
{
    Rig rig;
    const QByteArray png = noisyPng(2000, 1700);
    std::vector<Rig::Hold> holds;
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

// `size` characters starting with `head`, so that every copy is new content.
QString textOfSize(const QString &head, qsizetype size)
{
    return head + QString(size - head.size(), QLatin1Char('x'));
}

// Copies a text outside the append window and returns how long its capture held the main thread.
Rig::Hold copyTextMeasuringHold(Rig &rig, const QString &text)
{
    rig.pasteboard.setText(text);
    rig.clock.advance(3000);
    return rig.captureMeasuringHold();
}

void BM_MainThreadHoldTextCopy10MB(benchmark::State &state)
{
    Rig rig;
    std::vector<Rig::Hold> holds;
    int n = 0;
    for (auto _ : state)
        holds.push_back(copyTextMeasuringHold(rig, textOfSize(QStringLiteral("text %1 ").arg(++n), 10'000'000)));
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Copy to stored row of a 10 MB text of mixed-case words and lines (the worker's decoding,
// hash, secret check, classification and folding, then the writer's commit).
void BM_CaptureProseCopy10MB(benchmark::State &state)
{
    Rig rig;
    const QStringList words = QStringLiteral("Lorem ipsum Dolor sit amet consectetur Adipiscing elit sed do "
                                             "eiusmod Tempor incididunt ut labore et dolore Magna aliqua")
                                  .split(QLatin1Char(' '));
    QString prose;
    quint32 x = 1;
    while (prose.size() < 10'000'000) {
        x = x * 1103515245u + 12345u;
        prose += words.at(int((x >> 16) % quint32(words.size())));
        prose += (x >> 8) % 11 == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray bytes = (prose + QString::number(++n)).toUtf8();
        rig.pasteboard.setContent({{QStringLiteral("text/plain;charset=utf-8"), bytes}});
        rig.clock.advance(3000);
        state.ResumeTiming();
        rig.capture();
    }
}
BENCHMARK(BM_CaptureProseCopy10MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// A quick follow-up copy appended to a 10 MB text: the joined text is read, hashed, folded
// and written again.
void BM_MainThreadHoldAppendTo10MBText(benchmark::State &state)
{
    Rig rig;
    std::vector<Rig::Hold> holds;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.pasteboard.setText(textOfSize(QStringLiteral("text %1 ").arg(++n), 10'000'000));
        rig.clock.advance(3000);
        rig.capture();
        rig.pasteboard.setText(QStringLiteral("follow-up %1").arg(n));
        rig.clock.advance(500);
        state.ResumeTiming();
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldAppendTo10MBText)->Unit(benchmark::kMillisecond)->Iterations(5);

// The largest text still worked out on the main thread, and one just above it.
void BM_MainThreadHoldTextCopyNearInlineBound(benchmark::State &state)
{
    Rig rig;
    std::vector<Rig::Hold> holds;
    int n = 0;
    const qsizetype size = ClipboardMonitor::inlineCaptureBytes + state.range(0);
    for (auto _ : state)
        holds.push_back(copyTextMeasuringHold(rig, textOfSize(QStringLiteral("text %1 ").arg(++n), size)));
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopyNearInlineBound)->Arg(-1)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_MainThreadHoldTextCopy1KB(benchmark::State &state)
{
    Rig rig;
    std::vector<Rig::Hold> holds;
    int n = 0;
    for (auto _ : state)
        holds.push_back(copyTextMeasuringHold(rig, textOfSize(QStringLiteral("copy %1 ").arg(++n), 1000)));
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy1KB)->Unit(benchmark::kMillisecond)->Iterations(50);

// A browser's copy: 1 KB of text beside its HTML in UTF-16, of about `range(0)` bytes. The HTML
// is decoded, kept as UTF-8 and its text read by the secret check; a copy just under the
// inline bound is all worked out on the main thread.
void BM_MainThreadHoldHtmlCopy(benchmark::State &state)
{
    Rig rig;
    std::vector<Rig::Hold> holds;
    int n = 0;
    const QString row = QStringLiteral("<tr><td>cell</td><td><b>bold</b> &amp; <a href=\"https://example.org/\">link</a></td></tr>\n");
    for (auto _ : state) {
        const QString text = textOfSize(QStringLiteral("copy %1 ").arg(++n), 1000);
        QString html = QStringLiteral("<meta charset=\"utf-8\"><table>");
        while ((html.size() + row.size()) * 2 + text.size() < state.range(0))
            html += row;
        const QByteArray utf16(reinterpret_cast<const char *>(html.utf16()), html.size() * 2);
        rig.pasteboard.setContent({{QStringLiteral("text/plain;charset=utf-8"), text.toUtf8()},
                                   {QStringLiteral("text/html"), utf16}});
        rig.clock.advance(3000);
        holds.push_back(rig.captureMeasuringHold());
    }
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldHtmlCopy)->Arg(ClipboardMonitor::inlineCaptureBytes - 200)->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)->Iterations(10);

// About `size` bytes of a browser's page: paragraphs of prose with emphasis and links, as
// bench/capture_e2e.py builds it.
QByteArray browserPage(qsizetype size, int seed)
{
    const QStringList words = QStringLiteral("Lorem ipsum Dolor sit amet consectetur Adipiscing elit sed do eiusmod "
                                             "Tempor incididunt ut labore et dolore Magna aliqua Ut enim ad minim "
                                             "veniam quis Nostrud exercitation")
                                  .split(QLatin1Char(' '));
    QString page = QStringLiteral("<html><head><meta charset=\"utf-8\"><title>Bench</title></head><body><p>");
    quint64 x = quint64(seed) * 2654435761u + 1;
    for (int k = 0; page.size() < size - 40; ++k) {
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF;
        const QString word = words.at(int(x % quint64(words.size())));
        const QString gap = x % 11 == 0 ? QStringLiteral("\n") : QString();
        if (k % 40 == 7)
            page += QStringLiteral("<a href=\"https://example.org/wiki/%1\" title=\"%1\">%1</a>%2 ").arg(word, gap);
        else if (k % 23 == 3)
            page += QStringLiteral("<b>%1</b>%2 ").arg(word, gap);
        else if (k % 97 == 96)
            page += word + gap + QStringLiteral("</p>\n<p>");
        else
            page += word + gap + QLatin1Char(' ');
    }
    page += QStringLiteral("end %1</p></body></html>").arg(seed);
    return page.toUtf8();
}

// The capture worker's part of a 10 MB browser copy (its HTML with its text beside it, or the
// HTML alone), on memory given back to the system first, as the store's writer does after
// each write: decoding, the sensitive check of every form, category, hash and search form.
void BM_PrepareBrowserPage10MB(benchmark::State &state)
{
    const ContentClassifier classifier;
    const std::unique_ptr<QThreadPool> passes = PreparedCopy::makePassPool();
    const platform::RunningApplication application{QStringLiteral("org.example.browser"), QStringLiteral("Browser"), 0};
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray html = browserPage(10'000'000, ++n);
        QList<QPair<QString, QByteArray>> items{{QStringLiteral("text/html"), html}};
        if (state.range(0)) {
            static const QRegularExpression tag(QStringLiteral("<[^>]*>"));
            items.prepend({QStringLiteral("text/plain;charset=utf-8"), QString::fromUtf8(html).remove(tag).toUtf8()});
        }
        const auto snapshot = platform::PasteboardSnapshot::fromData(items);
        malloc_trim(0);
        state.ResumeTiming();
        const PreparedCopy prepared = PreparedCopy::prepare(classifier, snapshot, application, true, true, passes.get());
        benchmark::DoNotOptimize(prepared.hash);
        state.PauseTiming();
        if (prepared.sensitiveText || !prepared.foldedText)
            state.SkipWithError("the page was not kept");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareBrowserPage10MB)->ArgName("withText")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(8);

// A small copy with five 10 MB texts already in the history: what the history's size adds to
// every capture (the count and the trim that follow each new clip).
void BM_MainThreadHoldTextCopy1KBBesideLargeTexts(benchmark::State &state)
{
    Rig rig;
    for (int i = 0; i < 5; ++i) {
        rig.pasteboard.setText(textOfSize(QStringLiteral("large %1 ").arg(i), 10'000'000));
        rig.clock.advance(3000);
        rig.capture();
    }
    std::vector<Rig::Hold> holds;
    int n = 0;
    for (auto _ : state)
        holds.push_back(copyTextMeasuringHold(rig, textOfSize(QStringLiteral("copy %1 ").arg(++n), 1000)));
    reportHolds(state, holds);
}
BENCHMARK(BM_MainThreadHoldTextCopy1KBBesideLargeTexts)->Unit(benchmark::kMillisecond)->Iterations(30);

// A small copy from an application that is not ignored, with `count` ignored applications in
// the preferences: what the length of the ignore list adds to every capture.
void BM_CaptureTextCopy1KBWithIgnoreList(benchmark::State &state)
{
    Rig rig;
    QStringList ignored;
    for (int64_t i = 0; i < state.range(0); ++i)
        ignored << QStringLiteral("org.example.ignored%1.app").arg(i);
    rig.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), ignored.join(QLatin1Char(',')));
    std::vector<Rig::Hold> holds;
    int n = 0;
    for (auto _ : state)
        holds.push_back(copyTextMeasuringHold(rig, textOfSize(QStringLiteral("copy %1 ").arg(++n), 1000)));
    reportHolds(state, holds);
}
BENCHMARK(BM_CaptureTextCopy1KBWithIgnoreList)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(30);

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
