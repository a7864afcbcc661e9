// How long a paste holds the main thread while the focus goes back to its target window: the
// real X11 workspace and keystroke on the display in DISPLAY, with whatever window manager
// runs there (bench/paste_focus.sh runs it with one answering and with none).
//   held_p50_ms, held_p90_ms, held_max_ms: the longest one event (or the paste call itself) held
//   the main thread during one paste, over the iterations
//   to_keystroke_ms: from the paste to its keystroke (the fixed 50 ms clipboard delay included)
#include "paste/PasteEngine.h"

#include "platform/memory/MemoryPasteboard.h"
#include "platform/x11/X11KeyboardSynthesizer.h"
#include "platform/x11/X11Workspace.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace
{

// Every event the main thread handles (timers, X events, posted calls) is timed: the longest
// one is the longest the thread was held by one piece of work.
class TimedApplication final : public QApplication
{
public:
    using QApplication::QApplication;

    void startMeasure()
    {
        m_longestNs = 0;
        m_measuring = true;
    }
    double stopMeasureMs()
    {
        m_measuring = false;
        return double(m_longestNs) / 1e6;
    }
    // Work run outside the event loop (the bench calling into the engine) counts as well.
    template <typename Work> void timed(Work &&work)
    {
        QElapsedTimer clock;
        clock.start();
        work();
        record(clock.nsecsElapsed());
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0 || !m_measuring)
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer clock;
        clock.start();
        const bool handled = QApplication::notify(receiver, event);
        record(clock.nsecsElapsed());
        --m_depth;
        return handled;
    }

private:
    void record(qint64 ns)
    {
        if (m_measuring)
            m_longestNs = std::max(m_longestNs, ns);
    }

    int m_depth = 0;
    bool m_measuring = false;
    qint64 m_longestNs = 0;
};

TimedApplication *timedApp()
{
    return static_cast<TimedApplication *>(QCoreApplication::instance());
}

QWidget *showWindow(const QString &title, int x)
{
    auto *window = new QWidget;
    window->setWindowTitle(title);
    window->setGeometry(x, 100, 300, 200);
    window->show();
    return window;
}

void waitFor(const std::function<bool()> &done)
{
    QElapsedTimer waited;
    waited.start();
    QTimer wake; // the thread sleeps between events; this bounds the sleep
    wake.start(20);
    while (!done() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void activate(platform::Workspace &workspace, quint64 window)
{
    std::optional<bool> answer;
    QObject context;
    workspace.requestActivation(window, &context, [&answer](bool exists) { answer = exists; });
    waitFor([&answer] { return answer.has_value(); });
}

void reportHeld(benchmark::State &state, std::vector<double> helds)
{
    std::sort(helds.begin(), helds.end());
    const auto at = [&helds](double share) { return helds[std::size_t(share * double(helds.size() - 1))]; };
    state.counters["held_p50_ms"] = at(0.5);
    state.counters["held_p90_ms"] = at(0.9);
    state.counters["held_max_ms"] = helds.back();
}

// The same measure over an idle stretch as long as a paste without a window manager: what the
// machine itself costs (other processes, the scheduler, the bench's own windows).
void BM_IdleLoopForComparison(benchmark::State &state)
{
    std::vector<double> helds;
    for (auto _ : state) {
        timedApp()->startMeasure();
        QElapsedTimer stretch;
        stretch.start();
        waitFor([&stretch] { return stretch.elapsed() >= 160; });
        helds.push_back(timedApp()->stopMeasureMs());
    }
    reportHeld(state, helds);
}
BENCHMARK(BM_IdleLoopForComparison)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_PasteIntoAnotherWindow(benchmark::State &state)
{
    platform::X11Workspace workspace;
    platform::X11KeyboardSynthesizer keyboard;
    platform::MemoryPasteboard pasteboard;
    PasteEngine engine(pasteboard, keyboard, workspace);
    std::unique_ptr<QWidget> other(showWindow(QStringLiteral("Bench other"), 0));
    std::unique_ptr<QWidget> target(showWindow(QStringLiteral("Bench target"), 400));
    waitFor([&] { return other->windowHandle()->isExposed() && target->windowHandle()->isExposed(); });
    const auto item = std::make_shared<ClipItem>();
    item->setContentType(QStringLiteral("text"));
    item->setPlainText(QStringLiteral("pasted"));

    std::vector<double> helds;
    double toKeystrokeSum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        activate(workspace, quint64(other->winId()));
        bool posted = false;
        const auto connection =
            QObject::connect(&engine, &PasteEngine::pasteKeystrokePosted, [&posted] { posted = true; });
        state.ResumeTiming();

        QElapsedTimer toKeystroke;
        toKeystroke.start();
        timedApp()->startMeasure();
        timedApp()->timed([&] {
            engine.setPasteTarget(quint64(target->winId()));
            engine.paste(item);
        });
        waitFor([&posted] { return posted; });
        const double held = timedApp()->stopMeasureMs();
        toKeystrokeSum += double(toKeystroke.nsecsElapsed()) / 1e6;
        QObject::disconnect(connection);
        helds.push_back(held);
    }
    reportHeld(state, helds);
    state.counters["to_keystroke_ms"] = toKeystrokeSum / double(state.iterations());
}
BENCHMARK(BM_PasteIntoAnotherWindow)->Iterations(40)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    TimedApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
