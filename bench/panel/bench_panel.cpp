// The floating panel: show to first paint, a typed character to the redrawn list, and the
// resident memory with the panel shown and after it hid. Offscreen, against a temporary store.
#include "panel/ClipColumn.h"
#include "panel/FloatingPanelController.h"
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
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace
{

// Each call encodes a new 640×400 single-colour PNG; the hue (i * 37) % 360 gives neighbouring
// clips different colours, e.g. i = 1 gives hue 37 and i = 5 gives hue 185.
QByteArray pngBytes(int i)
{
    QImage image(640, 400, QImage::Format_RGB32);
    image.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A history of `size` clips; of the first 120, 20 are favourites and 30 are pictures.
struct Desk : BenchDesk {

    // Only indices 1, 5, 9 … 117 take the picture branch (i % 4 == 1 below 120), which makes the
    // 30 pictures, and i < 20 makes the 20 pins. Every clip is created first and then written by
    // the single save() after the loop.
    explicit Desk(int size)
    {
        for (int i = 0; i < size; ++i) {
            const ClipItemPtr item = store->createItem();
            item->setId(QUuid::createUuid());
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            item->setSourceAppBundleID(QStringLiteral("org.example.App%1").arg(i % 6));
            item->setSourceAppName(QStringLiteral("App %1").arg(i % 6));
            item->setIsPinned(i < 20);
            if (i % 4 == 1 && i < 120) {
                item->setContentType(QStringLiteral("image"));
                item->setContentData(pngBytes(i));
                item->setMetadataData(QByteArray(R"({"width":"640","height":"400"})"));
            } else {
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(
                    QStringLiteral("Clip %1: the quick brown fox jumps over the lazy dog, café #%2").arg(i).arg(i * 7));
            }
        }
        store->save();
        store->refreshItemCount();
        // Runs whatever the save and the count refresh left queued, so that work does not land
        // inside a timed show.
        QCoreApplication::processEvents();
    }

    // Each call builds a new controller over the same store, engine, workspace and clock, so
    // several benchmarks can use one desk.
    std::unique_ptr<FloatingPanelController> controller()
    {
        return std::make_unique<FloatingPanelController>(
            FloatingPanelController::Services{*store, *engine, workspace, nullptr, clock});
    }
};

Desk &deskOf(int size)
{
    // Desks are built once per size and kept until the process exits, so the 10000-clip history is
    // filled only once, however many benchmarks ask for it.
    static std::map<int, std::unique_ptr<Desk>> desks;
    auto &desk = desks[size];
    if (!desk)
        desk = std::make_unique<Desk>(size);
    return *desk;
}

// Waits for the panel window's next paint.
class PaintWatch : public QObject
{
public:
    bool painted = false;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The filter sits on the application, so a paint of any widget counts, not only the
        // panel's. Returning false lets the paint go on as usual.
        if (event->type() == QEvent::Paint && qobject_cast<QWidget *>(watched))
            painted = true;
        return false;
    }
};

void showAndWaitForPaint(FloatingPanelController &controller)
{
    PaintWatch watch;
    // The filter is installed before showPanel, so a paint that happens while showPanel runs is
    // seen too.
    qApp->installEventFilter(&watch);
    controller.showPanel();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    qApp->removeEventFilter(&watch);
}

// The first show of the process: the window, its widgets and every cache are made.
void BM_ShowToFirstPaint_FirstTime(benchmark::State &state)
{
    Desk &desk = deskOf(120);
    for (auto _ : state) {
        // Building the controller is untimed; only the time from show to first paint is measured.
        state.PauseTiming();
        auto controller = desk.controller();
        state.ResumeTiming();
        showAndWaitForPaint(*controller);
        state.PauseTiming();
        // Destroying the controller and handling the events that follow stay outside the timing,
        // so the next iteration starts with no panel.
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ShowToFirstPaint_FirstTime)->Unit(benchmark::kMillisecond)->Iterations(1);

// A new panel in a process that has shown one before (fonts and symbols cached).
void BM_ShowToFirstPaint_NewPanel(benchmark::State &state)
{
    // This has the same body as the first-time case. Because FirstTime is registered, and by
    // default runs, earlier, these 20 shows find the process already warmed.
    BM_ShowToFirstPaint_FirstTime(state);
}
BENCHMARK(BM_ShowToFirstPaint_NewPanel)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ShowToFirstPaint_ShownBefore(benchmark::State &state)
{
    Desk &desk = deskOf(120);
    auto controller = desk.controller();
    // The first show happens before the loop, so every timed show is of a panel that was shown
    // before and has just been hidden.
    showAndWaitForPaint(*controller);
    for (auto _ : state) {
        state.PauseTiming();
        controller->hidePanelNow();
        QCoreApplication::processEvents();
        state.ResumeTiming();
        showAndWaitForPaint(*controller);
    }
}
BENCHMARK(BM_ShowToFirstPaint_ShownBefore)->Unit(benchmark::kMillisecond)->Iterations(50);

// Shown before, hidden long enough for the window to give its pixels back.
void BM_ShowToFirstPaint_AfterRelease(benchmark::State &state)
{
    Desk &desk = deskOf(120);
    auto controller = desk.controller();
    showAndWaitForPaint(*controller);
    for (auto _ : state) {
        state.PauseTiming();
        controller->hidePanelNow();
        QElapsedTimer waited;
        waited.start();
        // The hidden wait is 2.5 s of event processing in slices of at most 50 ms, none of it
        // timed.
        while (waited.elapsed() < 2500)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        state.ResumeTiming();
        showAndWaitForPaint(*controller);
    }
}
BENCHMARK(BM_ShowToFirstPaint_AfterRelease)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TypedCharacterToRedrawnList(benchmark::State &state)
{
    Desk &desk = deskOf(int(state.range(0)));
    auto controller = desk.controller();
    showAndWaitForPaint(*controller);
    QLineEdit *field = controller->view()->searchField();
    QWidget *list = controller->view()->clipColumn()->listView()->viewport();
    // The texts cycle f, fo, fox, fo, f, …, so every setText differs from the one before and the
    // list's filter always changes.
    const QStringList texts{QStringLiteral("f"), QStringLiteral("fo"), QStringLiteral("fox"), QStringLiteral("fo")};
    int i = 0;
    for (auto _ : state) {
        field->setText(texts.at(i++ % texts.size()));
        // repaint() paints at once instead of scheduling an update, so the timed work ends with
        // the viewport drawn.
        list->repaint();
    }
    field->clear();
}
BENCHMARK(BM_TypedCharacterToRedrawnList)->Arg(120)->Arg(10000)->Unit(benchmark::kMillisecond);

double residentMB()
{
    // Field 1 of /proc/self/statm is the resident size in pages, converted at 4096 bytes per page;
    // for example, 25600 pages give 100 MB. If the file can't be read or has only one field, the
    // result is 0.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toDouble() * 4096.0 / (1024.0 * 1024.0) : 0;
}

// Run it alone (--benchmark_filter=ResidentMemory): earlier benchmarks raise the level before.
void BM_ResidentMemory(benchmark::State &state)
{
    Desk &desk = deskOf(120);
    auto controller = desk.controller();
    // With one iteration these hold that run's readings; with more iterations, only the last one's
    // would reach the counters.
    double before = 0, shown = 0, after = 0;
    for (auto _ : state) {
        before = residentMB();
        showAndWaitForPaint(*controller);
        shown = residentMB();
        // The code calls hidePanel rather than hidePanelNow and then processes events for 5 s, so
        // the third reading shows what the panel has given back after hiding.
        controller->hidePanel();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        after = residentMB();
    }
    state.counters["rss_before_MB"] = before;
    state.counters["rss_shown_MB"] = shown;
    state.counters["rss_5s_after_hide_MB"] = after;
}
BENCHMARK(BM_ResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // quietOffscreen runs before the QApplication is built. Test mode then points the standard
    // paths at test locations before any benchmark creates a store.
    quietOffscreen();
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
