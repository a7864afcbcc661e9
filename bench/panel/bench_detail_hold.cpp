// How long the detail pane's actions on a 20 MB text hold the main thread: Copy, Delete while the
// editor is still taking the text in, and the Delete of the row's or card's menu, under each way
// the panel lists the clip (nothing typed, a search, a category, an application, favourites), in
// the list and in the grid. The longest single turn of the event loop from the action until its
// work is done. Offscreen, against a temporary store of 100 clips.
// Usage: bench_detail_hold [rounds]   (prints median and worst in milliseconds)
#include "panel/DetailPane.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelState.h"
#include "panel/FloatingPanelView.h"
#include "paste/PasteEngine.h"
#include "store/DataStore.h"

#include "../PanelBench.h"
#include "platform/memory/MemoryKeyboardSynthesizer.h"
#include "platform/memory/MemoryPasteboard.h"
#include "platform/memory/MemoryUserDefaults.h"
#include "platform/memory/MemoryWorkspace.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace
{

// This counts QString characters. The text is all ASCII, so it also equals 20 MB of UTF-8.
constexpr int kLongBytes = 20 * 1000 * 1000;
const QString kApp = QStringLiteral("org.example.Editor");

// Runs events until done() holds or the timeout passes. Callers that pass an always-false
// predicate use it simply to let events run for a fixed time.
void settleUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The longest single turn of the loop from `action` on until `done` holds and `tailMs` more.
double holdMs(const std::function<void()> &action, const std::function<bool()> &done, int tailMs = 300)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer t;
    t.start();
    // The action's own synchronous time is the first candidate for the longest hold.
    action();
    double longest = t.nsecsElapsed() / 1e6;
    QElapsedTimer total;
    total.start();
    qint64 doneAt = -1;
    // The loop stops 60 s after the action at the latest, or tailMs after done() first held. For
    // example, done at 2000 ms with tailMs 300 ends at about 2300 ms.
    while (total.elapsed() < 60000 && (doneAt < 0 || total.elapsed() - doneAt < tailMs)) {
        QElapsedTimer turn;
        turn.start();
        // Only turns that handled something are timed. An idle turn sleeps 300 µs instead of
        // spinning.
        if (dispatcher->processEvents(QEventLoop::AllEvents))
            longest = std::max(longest, turn.nsecsElapsed() / 1e6);
        else
            QThread::usleep(300);
        // doneAt is set only once, so the tail counts from the first time done() held.
        if (doneAt < 0 && done())
            doneAt = total.elapsed();
    }
    return longest;
}

struct Desk : BenchDesk {
    ClipItemPtr longClip;

    Desk()
        : BenchDesk(QStringLiteral("org.example.other"), QStringLiteral("Other"), 100)
    {
        // Each line is 52 characters, plus 8 zero-padded digits (i = 42 gives 00000042) and a
        // newline, so 61 in all. The loop appends about 327,869 lines and overshoots 20,000,000 by
        // fewer than 61 characters, which the extra 100 reserved covers.
        const QString line = QStringLiteral("a line of a long log, with some words in it, number %1\n");
        QString text;
        text.reserve(kLongBytes + 100);
        for (int i = 0; text.size() < kLongBytes; ++i)
            text += line.arg(i, 8, 10, QLatin1Char('0'));
        for (int i = 0; i < 100; ++i) {
            const ClipItemPtr item = store->createItem();
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            item->setContentType(QStringLiteral("text"));
            // Even clips come from the Editor application and odd clips from Chat.
            item->setSourceAppBundleID(i % 2 ? QStringLiteral("org.example.Chat") : kApp);
            item->setSourceAppName(i % 2 ? QStringLiteral("Chat") : QStringLiteral("Editor"));
            // Only clip 99 gets the long text and the pinned flag.
            const bool isLong = i == 99;
            item->setPlainText(isLong ? text : QStringLiteral("clip %1: the quick brown fox").arg(i));
            item->setIsPinned(isLong);
            // Each item is saved as soon as it is filled in.
            store->save();
            if (isLong)
                longClip = item;
        }
        store->refreshItemCount();
        settleUntil([] { return false; }, 500);
    }

    // Sets both flags back to what the constructor gave the long clip, so the next round starts
    // with it listed again.
    void restore()
    {
        longClip->setIsSoftDeleted(false);
        longClip->setIsPinned(true);
        store->save();
        store->refreshItemCount();
    }
};

// A name for the report, plus the function that puts the panel into that way of listing.
struct Listing {
    const char *name;
    std::function<void(FloatingPanelState &)> apply;
};

// The samples are sorted by value, and the median is the element at size / 2: index 1 of 3 rounds,
// or the upper middle of an even count. An empty list reports 0 for both figures.
void report(const QString &what, QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    std::printf("%-58s median %7.1f ms   worst %7.1f ms\n", what.toUtf8().constData(),
                samples.isEmpty() ? 0 : samples.at(samples.size() / 2), samples.isEmpty() ? 0 : samples.last());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    quietOffscreen();
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    // The default is 3 rounds, and the result is never below 1; atoi of a non-number gives 0,
    // which max raises to 1.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    Desk desk;
    FloatingPanelController controller(
        FloatingPanelController::Services{*desk.store, *desk.engine, desk.workspace, nullptr, desk.clock});
    controller.showPanel();
    settleUntil([] { return false; }, 500);
    FloatingPanelState &state = controller.state();
    DetailPane *pane = controller.view()->detailPane();
    const ClipItemPtr clip = desk.longClip;
    const QList<Listing> listings{
        {"nothing typed", [](FloatingPanelState &) {}},
        {"search typed", [](FloatingPanelState &s) { s.setSearchText(QStringLiteral("long log")); }},
        {"category Text", [](FloatingPanelState &s) { s.toggleCategoryFilter(ContentCategory::text); }},
        {"an application", [](FloatingPanelState &s) { s.toggleSourceAppFilter(kApp); }},
        {"favourites", [](FloatingPanelState &s) { s.toggleFavoritesFilter(); }},
    };
    for (const Listing &listing : listings) {
        for (ViewMode mode : {ViewMode::list, ViewMode::grid}) {
            const QString where =
                QStringLiteral(" (%1, %2)").arg(QLatin1String(listing.name), mode == ViewMode::list ? "list" : "grid");
            // Search and filters are cleared before each listing is applied, so the listings never
            // stack.
            state.setSearchText(QString());
            state.showAllClips();
            listing.apply(state);
            state.setViewMode(mode);
            settleUntil([] { return false; }, 300);
            QList<double> copies, deletes, menuDeletes;
            for (int i = 0; i < rounds; ++i) {
                state.setSelectedItem(clip);
                settleUntil([] { return false; }, 200);
                // The pasteboard is emptied so that the copy's done() predicate sees only the new
                // content.
                desk.pasteboard.clear();
                copies.append(holdMs([&] { state.copyClipText(clip); },
                                     [&] { return !desk.pasteboard.content().isEmpty(); }));
                // Edit, and Delete while the editor takes the text in.
                state.beginEditing(clip);
                // Waits up to 30 s for the editor to start taking in the text, so the Delete lands
                // while it is still filling.
                settleUntil([&] { return pane->isFillingEditor(); }, 30000);
                deletes.append(holdMs(
                    [&] {
                        state.setSelectedItem(clip);
                        state.openDeleteAlert();
                        state.confirmDelete();
                    },
                    [&] { return !state.isEditingInDetail() && !pane->isFillingEditor(); }, 1500));
                desk.restore();
                settleUntil([] { return false; }, 300);
                state.setSelectedItem(clip);
                settleUntil([] { return false; }, 200);
                menuDeletes.append(holdMs(
                    [&] {
                        // The list measures the row menu's delete and the grid measures the card
                        // menu's.
                        if (mode == ViewMode::list)
                            state.softDeleteClip(clip);
                        else
                            state.softDeleteFromCard(clip);
                    },
                    [&] { return clip->isSoftDeleted(); }, 1000));
                desk.restore();
                settleUntil([] { return false; }, 300);
            }
            report(QStringLiteral("Copy") + where, copies);
            report(QStringLiteral("Delete, editor filling") + where, deletes);
            report(QStringLiteral("Delete of the ") + (mode == ViewMode::list ? "row" : "card") + " menu" + where,
                   menuDeletes);
        }
    }
    // The panel is hidden before main returns.
    controller.hidePanelNow();
    return 0;
}
