// How long the panel holds the main thread for one key in the search field, one arrow key, one
// hover and one switch of layout, in both layouts, and from the show after a new copy to the
// panel's first paint: over 100 clips, once with only small clips and once with three texts of
// 5 MB and two pictures of 10 MB among them. Offscreen, against a temporary store.
// Usage: bench_panel_hold [rounds]   (prints median and worst in milliseconds)
#include "panel/ClipCardGrid.h"
#include "panel/ClipColumn.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelState.h"
#include "panel/FloatingPanelView.h"
#include "paste/PasteEngine.h"
#include "store/DataStore.h"

#include "../PanelBench.h"
#include "platform/Clock.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace
{

// A picture of noise stored without compression: about 3 * side^2 bytes.
QByteArray noisePng(int side)
{
    // Every byte of every row is random, which leaves PNG little to shrink. At side 1850 the raw
    // pixels are 1850 × 1850 × 3 = 10,267,500 bytes, the 10 MB pictures of the large run.
    QImage image(side, side, QImage::Format_RGB888);
    for (int y = 0; y < side; ++y) {
        uchar *line = image.scanLine(y);
        for (int x = 0; x < side * 3; ++x)
            line[x] = uchar(QRandomGenerator::global()->generate());
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 0);
    return bytes;
}

// The length counts characters, not encoded bytes: for 5 * 1024 * 1024 the loop appends numbered
// lines until the text reaches 5,242,880 characters. Reserving 200 more covers the last line's
// overshoot.
QString bigText(int bytes, int seed)
{
    const QString line = QStringLiteral("Line %1 of a very long log: the quick brown fox jumps over the lazy dog, café\n");
    QString text;
    text.reserve(bytes + 200);
    for (int i = 0; text.size() < bytes; ++i)
        text += line.arg(i + seed);
    return text;
}

struct Desk : BenchDesk {
    int copies = 0;

    explicit Desk(bool large)
        : BenchDesk(QStringLiteral("org.example.editor"), QStringLiteral("Editor"), 100)
    {
        // When large is set, indices 95, 90 and 80 become 5 MB texts and indices 97 and 85 become
        // noise pictures with a saved thumbnail; every other clip is a one-line text. Each clip is
        // saved as soon as it is made.
        for (int i = 0; i < 100; ++i) {
            const ClipItemPtr item = store->createItem();
            item->setId(QUuid::createUuid());
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            item->setSourceAppBundleID(QStringLiteral("org.example.App%1").arg(i % 6));
            item->setSourceAppName(QStringLiteral("App %1").arg(i % 6));
            // The large clips stand among the first rows, where the panel opens.
            if (large && (i == 95 || i == 90 || i == 80)) {
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(bigText(5 * 1024 * 1024, i));
            } else if (large && (i == 97 || i == 85)) {
                const QByteArray png = noisePng(1850);
                item->setContentType(QStringLiteral("image"));
                item->setContentData(png);
                item->setMetadataData(QByteArray(R"({"width":"1850","height":"1850"})"));
                // The result of saveThumbnail is stored as the item's thumbnail path, so these
                // pictures carry one from the start.
                item->setThumbnailPath(store->saveThumbnail(png, item->id()));
            } else {
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(QStringLiteral("Clip %1: the quick brown fox jumps over the lazy dog, café #%2")
                                       .arg(i)
                                       .arg(i * 7));
            }
            store->save();
        }
        store->refreshItemCount();
        // Pumps events for 200 ms so the queue is drained before the controller is built and
        // measured.
        settle(200);
    }

    // A new small copy: the panel's list changes before its next show.
    void copy()
    {
        const ClipItemPtr item = store->createItem();
        item->setId(QUuid::createUuid());
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        item->setContentType(QStringLiteral("text"));
        item->setPlainText(QStringLiteral("copy %1").arg(++copies));
        store->save();
        // Every copy goes through save, enforceMaxItems and refreshItemCount, the same steps as a
        // capture in the store benchmarks.
        store->enforceMaxItems();
        store->refreshItemCount();
    }

    static void settle(int ms)
    {
        QElapsedTimer t;
        t.start();
        // Processes events in turns of at most 5 ms until ms milliseconds have passed, and returns
        // then even if work is still pending.
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
};

// The main thread's longest busy stretch caused by `action`: the action itself and the work it
// queued up to the first idle moment, or any later single turn of the loop within `tailMs`
// (a deferred rebuild, a read coming back, an animation frame).
double holdMs(const std::function<void()> &action, int tailMs = 400)
{
    // The dispatcher is driven directly because its processEvents returns whether any event was
    // handled, which is the idle test used below.
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer t;
    t.start();
    action();
    // Repeats until a pass handles nothing, so the action plus everything it queued counts as one
    // stretch.
    while (dispatcher->processEvents(QEventLoop::AllEvents)) {
    }
    double longest = t.nsecsElapsed() / 1e6;
    QElapsedTimer tail;
    tail.start();
    // After the first idle moment each turn is timed on its own, and only the longest counts. A
    // turn with nothing to do sleeps 0.5 ms instead of spinning. For example, a 12 ms action
    // followed by a 30 ms deferred rebuild yields 30.
    while (tail.elapsed() < tailMs) {
        QElapsedTimer turn;
        turn.start();
        const bool worked = dispatcher->processEvents(QEventLoop::AllEvents);
        if (worked)
            longest = std::max(longest, turn.nsecsElapsed() / 1e6);
        else
            QThread::usleep(500);
    }
    return longest;
}

struct Figures {
    double median = 0;
    double worst = 0;
};

Figures summarize(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // For an even count the median is the upper middle sample: with 24 samples it is index 12 of
    // the sorted list. Empty input gives zeros.
    return Figures{samples.isEmpty() ? 0 : samples.at(samples.size() / 2), samples.isEmpty() ? 0 : samples.last()};
}

void report(const char *what, bool large, const Figures &f)
{
    std::printf("%-34s %-12s median %7.1f ms   worst %7.1f ms\n", what, large ? "large clips" : "small clips",
                f.median, f.worst);
    std::fflush(stdout);
}

void run(bool large, int rounds)
{
    Desk desk(large);
    FloatingPanelController controller(FloatingPanelController::Services{*desk.store, *desk.engine, desk.workspace,
                                                                         nullptr, desk.clock});
    // Show to first paint after a new copy.
    QList<double> shows;
    // The loop runs at least five rounds, otherwise a third of rounds: 24 rounds give 8.
    for (int i = 0; i < std::max(5, rounds / 3); ++i) {
        desk.copy();
        Desk::settle(50);
        QWidget *window = nullptr;
        bool painted = false;
        // A local filter that writes through a pointer to this round's flag; any widget's paint
        // sets it, and the event still goes through.
        struct Watch : QObject {
            bool *painted;
            explicit Watch(bool *p) : painted(p) {}
            bool eventFilter(QObject *o, QEvent *e) override
            {
                if (e->type() == QEvent::Paint && qobject_cast<QWidget *>(o))
                    *painted = true;
                return false;
            }
        } watch(&painted);
        qApp->installEventFilter(&watch);
        QElapsedTimer t;
        // The clock starts before showPanel, so the figure includes the show call itself as well
        // as the wait for the paint.
        t.start();
        controller.showPanel();
        while (!painted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        shows.append(t.nsecsElapsed() / 1e6);
        qApp->removeEventFilter(&watch);
        window = controller.view()->window();
        Q_UNUSED(window);
        // Waiting 300 ms after the paint lets the show's later work finish before the panel hides,
        // and the 50 ms after hiding keeps it apart from the next copy.
        Desk::settle(300);
        controller.hidePanelNow();
        Desk::settle(50);
    }
    report("show after a copy, to first paint", large, summarize(shows));

    controller.showPanel();
    Desk::settle(500);
    FloatingPanelState &state = controller.state();
    QLineEdit *field = controller.view()->searchField();
    for (ViewMode mode : {ViewMode::list, ViewMode::grid}) {
        state.setViewMode(mode);
        Desk::settle(500);
        const char *name = mode == ViewMode::list ? "list" : "grid";
        QList<double> keys, arrows, hovers;
        const QList<Qt::Key> typed{Qt::Key_L, Qt::Key_I, Qt::Key_N, Qt::Key_E};
        for (int i = 0; i < rounds; ++i) {
            // Rounds go four keys at a time: rounds 0–3 type l, i, n, e and rounds 4–7 are four
            // backspaces, so the field grows to "line" and then empties again.
            const bool erase = (i / typed.size()) % 2 == 1;
            keys.append(holdMs([&] {
                QKeyEvent press(QEvent::KeyPress, erase ? Qt::Key_Backspace : typed.at(i % typed.size()),
                                Qt::NoModifier, erase ? QString() : QString(QChar(u"line"[i % 4])));
                QCoreApplication::sendEvent(field, &press);
            }));
        }
        field->clear();
        Desk::settle(300);
        // Clearing the selection first makes the arrow moves start with no clip selected.
        state.setSelectedItem(nullptr);
        for (int i = 0; i < rounds; ++i)
            arrows.append(holdMs([&] { state.moveSelection(i % 16 < 8 ? +1 : -1); }, 300));
        // The list layout is hovered on the list view's viewport and the grid layout on the
        // grid's.
        QWidget *viewport = mode == ViewMode::list ? static_cast<QWidget *>(controller.view()->clipColumn()->listView()->viewport())
                                                   : controller.view()->clipColumn()->grid()->viewport();
        for (int i = 0; i < rounds; ++i) {
            // x is 80 or 340 and y is one of 40, 110, 180, 250 or 320, so consecutive moves always
            // land on different points and a cycle of ten points repeats.
            const QPoint at(80 + (i % 2) * 260, 40 + (i % 5) * 70);
            hovers.append(holdMs([&] {
                QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                                 Qt::NoModifier);
                QCoreApplication::sendEvent(viewport, &move);
            }, 250));
        }
        report((QStringLiteral("key in the search field, ") + QLatin1String(name)).toUtf8().constData(), large,
               summarize(keys));
        report((QStringLiteral("arrow key, ") + QLatin1String(name)).toUtf8().constData(), large, summarize(arrows));
        report((QStringLiteral("hover, ") + QLatin1String(name)).toUtf8().constData(), large, summarize(hovers));
    }
    QList<double> switches;
    for (int i = 0; i < std::max(6, rounds / 2); ++i)
        switches.append(holdMs([&] { state.toggleViewMode(); }, 500));
    report("layout switch", large, summarize(switches));
    controller.hidePanelNow();
}

} // namespace

int main(int argc, char **argv)
{
    quietOffscreen();
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    // A rounds argument below 4 is raised to 4, which is one full word of keys; without an
    // argument, 24 rounds are used.
    const int rounds = argc > 1 ? std::max(4, atoi(argv[1])) : 24;
    // Small clips are measured first, then large, each on a new desk and controller.
    for (bool large : {false, true})
        run(large, rounds);
    return 0;
}
