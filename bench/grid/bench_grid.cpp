// The panel's grid of cards: switching from the list to the painted grid, and the time of
// one frame while the grid scrolls. Offscreen, against a temporary store with 120 clips of
// which 30 are pictures with thumbnails on disk.
#include "AnalyticsService.h"
#include "DataStore.h"
#include "PasteEngine.h"
#include "panel/ClipCardGrid.h"
#include "panel/ClipColumn.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelState.h"
#include "panel/FloatingPanelView.h"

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

#include <memory>

namespace {

class BenchClock final : public platform::Clock {
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

struct Desk {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    BenchClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    platform::MemoryKeyboardSynthesizer keyboard;
    std::unique_ptr<DataStore> store;
    std::unique_ptr<PasteEngine> engine;

    Desk()
    {
        store = std::make_unique<DataStore>(dir.path(), defaults, clock);
        engine = std::make_unique<PasteEngine>(pasteboard, keyboard, workspace);
        workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 42);
        QDir().mkpath(store->mediaDirectoryPath());
        for (int i = 0; i < 120; ++i) {
            const ClipItemPtr item = store->createItem();
            item->setId(QUuid::createUuid());
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            item->setSourceAppBundleID(QStringLiteral("org.example.App%1").arg(i % 6));
            item->setSourceAppName(QStringLiteral("App %1").arg(i % 6));
            if (i % 4 == 1) {
                // A thumbnail as the store writes them: a few hundred pixels, PNG.
                QImage image(480, 300, QImage::Format_RGB32);
                image.fill(QColor::fromHsv((i * 37) % 360, 160, 220));
                const QString name = QStringLiteral("thumb-%1.png").arg(i);
                image.save(store->mediaDirectoryPath() + QLatin1Char('/') + name, "PNG");
                item->setContentType(QStringLiteral("image"));
                item->setThumbnailPath(name);
            } else if (i % 4 == 3) {
                item->setContentType(QStringLiteral("code"));
                item->setPlainText(QStringLiteral("for (int i = 0; i < n; ++i) {\n    sum += v[i] * %1;\n}\nreturn sum;").arg(i));
                item->setMetadataData(QByteArray(R"({"language":"C++"})"));
            } else {
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(QStringLiteral("Clip %1: the quick brown fox jumps over the lazy dog, café #%2; "
                                                  "and then some more words so that the card wraps its lines.")
                                       .arg(i)
                                       .arg(i * 7));
            }
        }
        store->save();
        store->refreshItemCount();
        QCoreApplication::processEvents();
    }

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

Desk &desk()
{
    static Desk d;
    return d;
}

class PaintWatch : public QObject {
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
    ClipCardGrid *grid = controller.view()->clipColumn()->grid();
    PaintWatch watch(grid->viewport());
    controller.state().toggleViewMode();
    while (!watch.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_ListToGrid_FirstSwitch(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto controller = desk().controller();
        state.ResumeTiming();
        switchToPaintedGrid(*controller);
        state.PauseTiming();
        controller.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ListToGrid_FirstSwitch)->Unit(benchmark::kMillisecond)->Iterations(20);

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

// One frame of scrolling: the scroll step and the repaint of the visible cards.
void BM_GridScrollFrame(benchmark::State &state)
{
    auto controller = desk().controller();
    switchToPaintedGrid(*controller);
    ClipCardGrid *grid = controller->view()->clipColumn()->grid();
    // Every picture decoded first, so frames paint pictures, not placeholders.
    QScrollBar *bar = grid->verticalScrollBar();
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
    for (auto _ : state) {
        QElapsedTimer frame;
        frame.start();
        value += direction * 24;
        if (value >= bar->maximum() || value <= 0)
            direction = -direction;
        bar->setValue(value);
        grid->viewport()->repaint();
        worst = std::max(worst, frame.nsecsElapsed() / 1e6);
    }
    state.counters["worst_frame_ms"] = worst;
    state.counters["content_px"] = bar->maximum() + bar->pageStep();
}
BENCHMARK(BM_GridScrollFrame)->Unit(benchmark::kMillisecond)->Iterations(600);

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.info=false;*.debug=false");
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
        if (type >= QtCriticalMsg)
            fprintf(stderr, "%s\n", qPrintable(message));
    });
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
