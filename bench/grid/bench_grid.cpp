// The panel's grid of cards: switching from the list to the painted grid, and the time of
// one frame while the grid scrolls. Offscreen, against a temporary store with 120 clips of
// which 30 are pictures with thumbnails on disk.
#include "panel/ClipCardGrid.h"
#include "panel/ClipColumn.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelState.h"
#include "panel/FloatingPanelView.h"
#include "paste/PasteEngine.h"
#include "services/AnalyticsService.h"
#include "store/DataStore.h"

#include "../PanelBench.h"
#include "platform/Clock.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

namespace
{

struct Desk : BenchDesk {

    Desk()
    {
        // The media directory has to exist before the thumbnails below are saved into it;
        // QImage::save returns false rather than creating missing folders.
        QDir().mkpath(store->mediaDirectoryPath());
        // The clips cycle through four kinds by i % 4. Remainder 1 gives pictures (i = 1, 5, 9, …
        // 117, so 30 of the 120), remainder 3 gives code, and 0 and 2 give plain text.
        for (int i = 0; i < 120; ++i) {
            const ClipItemPtr item = store->createItem();
            item->setId(QUuid::createUuid());
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            // Six source applications by i % 6, so clip 7 and clip 13 share App 1.
            item->setSourceAppBundleID(QStringLiteral("org.example.App%1").arg(i % 6));
            item->setSourceAppName(QStringLiteral("App %1").arg(i % 6));
            if (i % 4 == 1) {
                // A thumbnail as the store writes them: a few hundred pixels, PNG.
                QImage image(480, 300, QImage::Format_RGB32);
                // The hue steps by 37 degrees per clip, wrapping at 360: i = 1 gives 37, i = 5
                // gives 185 and i = 9 gives 333, so neighbouring picture cards differ in colour.
                image.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
                const QString name = QStringLiteral("thumb-%1.png").arg(i);
                image.save(store->mediaDirectoryPath() + QLatin1Char('/') + name, "PNG");
                item->setContentType(QStringLiteral("image"));
                // Only the bare file name is stored; it is the name the image was written under
                // inside the media directory two lines up.
                item->setThumbnailPath(name);
            } else if (i % 4 == 3) {
                item->setContentType(QStringLiteral("code"));
                item->setPlainText(
                    QStringLiteral("for (int i = 0; i < n; ++i) {\n    sum += v[i] * %1;\n}\nreturn sum;").arg(i));
                item->setMetadataData(QByteArray(R"({"language":"C++"})"));
            } else {
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(QStringLiteral("Clip %1: the quick brown fox jumps over the lazy dog, café #%2; "
                                                  "and then some more words so that the card wraps its lines.")
                                       .arg(i)
                                       .arg(i * 7));
            }
        }
        // The store is saved once after all 120 items, then the count is refreshed and pending
        // events are run, so the benchmarks start from a settled store.
        store->save();
        store->refreshItemCount();
        QCoreApplication::processEvents();
    }

    // Each controller opens in list mode and gets 20 event-loop rounds to lay out its window, so a
    // following toggle always goes from list to grid.
    std::unique_ptr<FloatingPanelController> controller()
    {
        auto c = std::make_unique<FloatingPanelController>(
            FloatingPanelController::Services{*store, *engine, workspace, nullptr, clock});
        c->state().setViewMode(ViewMode::list);
        c->showPanel();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        return c;
    }
};

// A function-local static is built on the first call, after main has created the QApplication, and
// every benchmark then shares the same 120-clip store.
Desk &desk()
{
    static Desk d;
    return d;
}

// Flags the first Paint event that reaches the watched object. The filter returns false, so the
// paint still happens. The target must outlive the watch, because the destructor removes the
// filter from it.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QObject *target) : m_target(target) { target->installEventFilter(this); }
    ~PaintWatch() override { m_target->removeEventFilter(this); }
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }

private:
    QObject *m_target;
};

// From the click on the layout button to the grid's first paint (pictures still loading).
void switchToPaintedGrid(FloatingPanelController &controller)
{
    // The grid already exists while the panel shows the list, so the watch can be installed before
    // the toggle that shows it.
    ClipCardGrid *grid = controller.view()->clipColumn()->grid();
    PaintWatch watch(grid->viewport());
    controller.state().toggleViewMode();
    // The loop has no time limit and ends only when the viewport paints.
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A new controller is made each iteration, so every switch builds and paints the grid from
// scratch. Making the controller and tearing it down run with timing paused.
void BM_ListToGrid_FirstSwitch(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = desk().controller();
        state.ResumeTiming();
        switchToPaintedGrid(*controller);
        state.PauseTiming();
        controller.reset();
        // Running events after the reset lets deferred deletions finish outside the timed part.
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ListToGrid_FirstSwitch)->Unit(benchmark::kMillisecond)->Iterations(20);

// One controller is reused. Its first switch and half a second of settling happen before the loop,
// so the timed switches find the pictures already decoded. Each iteration goes back to the list
// untimed, then times the switch to the grid.
void BM_ListToGrid_PicturesCached(benchmark::State &state)
{
    auto controller = desk().controller();
    switchToPaintedGrid(*controller);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    for (auto _ : state) {
        state.PauseTiming();
        controller->state().toggleViewMode();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        switchToPaintedGrid(*controller);
    }
}
BENCHMARK(BM_ListToGrid_PicturesCached)->Unit(benchmark::kMillisecond)->Iterations(50);

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One frame of scrolling: the scroll step and the repaint of the visible cards.
void BM_GridScrollFrame(benchmark::State &state)
{
    auto controller = desk().controller();
    switchToPaintedGrid(*controller);
    ClipCardGrid *grid = controller->view()->clipColumn()->grid();
    // Every picture decoded first, so frames paint pictures, not placeholders.
    QScrollBar *bar = grid->verticalScrollBar();
    // The bar steps 200 px at a time with 150 ms of events at each position, so the pictures of
    // every region of the grid get loaded.
    for (int v = 0; v <= bar->maximum(); v += 200) {
        bar->setValue(v);
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 150)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    int direction = 1;
    int value = 0;
    double worst = 0;
    int slow = 0;
    int worstFrame = -1;
    int frameIndex = 0;
    const double cpuStart = threadCpuMs();
    double worstCpu = 0;
    for (auto _ : state) {
        QElapsedTimer frame;
        frame.start();
        const double frameCpu = threadCpuMs();
        // The value bounces 24 px per frame. With a maximum of 1000 it climbs 24, 48, … 1008;
        // setValue clamps 1008 to 1000, and the direction flips, so the next frame sets 984.
        value += direction * 24;
        if (value >= bar->maximum() || value <= 0)
            direction = -direction;
        bar->setValue(value);
        // repaint() paints at once instead of scheduling a paint, so the wall time measured next
        // includes the painting.
        grid->viewport()->repaint();
        const double ms = frame.nsecsElapsed() / 1e6;
        worstCpu = std::max(worstCpu, threadCpuMs() - frameCpu);
        if (ms > worst) {
            worst = ms;
            worstFrame = frameIndex;
        }
        // 16 ms is about one frame at 60 Hz.
        slow += ms > 16.0 ? 1 : 0;
        ++frameIndex;
    }
    // max(1, …) keeps a run with no frames from dividing by zero.
    state.counters["main_thread_cpu_ms_per_frame"] = (threadCpuMs() - cpuStart) / std::max(1, frameIndex);
    state.counters["worst_frame_ms"] = worst;
    // Main-thread CPU of the worst frame: a wall time far above it is the machine, not the grid.
    state.counters["worst_frame_cpu_ms"] = worstCpu;
    state.counters["worst_frame_index"] = worstFrame;
    state.counters["frames_over_16ms"] = slow;
    // The maximum plus one page step is the scrolled content's whole height in pixels.
    state.counters["content_px"] = bar->maximum() + bar->pageStep();
}
BENCHMARK(BM_GridScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(600);

// The same frames for the list, as the yardstick of what the window itself costs.
void BM_ListScrollFrame(benchmark::State &state)
{
    // The controller is still in list mode here, so the frames scroll the list with no switch
    // beforehand.
    auto controller = desk().controller();
    QAbstractScrollArea *list = controller->view()->clipColumn()->listView();
    QScrollBar *bar = list->verticalScrollBar();
    int direction = 1;
    int value = 0;
    double worstCpu = 0;
    for (auto _ : state) {
        const double frameCpu = threadCpuMs();
        value += direction * 24;
        if (value >= bar->maximum() || value <= 0)
            direction = -direction;
        bar->setValue(value);
        list->viewport()->repaint();
        worstCpu = std::max(worstCpu, threadCpuMs() - frameCpu);
    }
    state.counters["worst_frame_cpu_ms"] = worstCpu;
}
BENCHMARK(BM_ListScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(600);

} // namespace

int main(int argc, char **argv)
{
    quietOffscreen();
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
