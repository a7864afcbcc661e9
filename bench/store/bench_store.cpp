// The panel's list query against histories of growing size, the same beside long texts, and
// the cost of one capture.
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include "platform/Clock.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <malloc.h>
#include <map>
#include <memory>

namespace
{

// The row limit passed to each panel query below.
constexpr int kPanelLimit = 200;
constexpr int kRareEvery = 1000; // one clip in a thousand holds the rare word

class BenchClock final : public platform::Clock
{
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

struct History {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    BenchClock clock;
    std::unique_ptr<DataStore> store;
};

QString clipText(int i)
{
    QString text = QStringLiteral("Clip %1: Über die Brücke, the quick brown fox jumps over the lazy "
                                  "dog; café order #%2 from the build log at line %3.")
                       .arg(i)
                       .arg(i * 7)
                       .arg(i % 977);
    // Only indices that are multiples of 1000 carry " Needle", so histories of 1,000, 10,000 and
    // 100,000 clips hold 1, 10 and 100 of them.
    if (i % kRareEvery == 0)
        text += QStringLiteral(" Needle");
    return text;
}

// A text clip as the capture makes it, not yet saved.
ClipItemPtr addTextClip(History &history, const QString &text)
{
    // The item comes from the store but is not written here; callers save it. The content hash is
    // taken over the same UTF-8 bytes as the content data.
    const ClipItemPtr item = history.store->createItem();
    item->setId(QUuid::createUuid());
    item->setCreatedAt(history.clock.now());
    item->setLastUsedAt(history.clock.now());
    item->setContentType(QStringLiteral("text"));
    item->setPlainText(text);
    item->setContentData(text.toUtf8());
    item->setContentHash(contentHash(text.toUtf8()));
    return item;
}

History &historyOf(int size)
{
    // Histories are kept per size for the life of the process, so each of the three sizes is
    // filled and saved once and shared by all four search benchmarks.
    static std::map<int, std::unique_ptr<History>> histories;
    std::unique_ptr<History> &history = histories[size];
    if (!history) {
        history = std::make_unique<History>();
        history->store = std::make_unique<DataStore>(history->dir.path(), history->defaults, history->clock);
        for (int i = 0; i < size; ++i) {
            const ClipItemPtr item = addTextClip(*history, clipText(i));
            // Twelve source apps take turns. i % 5000 == 1 pins clip 1 and every 5000th clip after
            // it, which gives 20 pins in the 100,000 history.
            item->setSourceAppBundleID(QStringLiteral("org.example.App%1").arg(i % 12));
            item->setSourceAppName(QStringLiteral("App %1").arg(i % 12));
            item->setIsPinned(i % 5000 == 1);
        }
        // A single save after the loop writes the whole history at once.
        history->store->save();
    }
    return *history;
}

void fetchWithSearch(benchmark::State &state, const QString &search)
{
    History &history = historyOf(int(state.range(0)));
    qsizetype found = 0;
    for (auto _ : state) {
        const QList<ClipItemPtr> items = history.store->fetchItems(kPanelLimit, {}, search);
        // found keeps the size from the last iteration, which is reported as a counter.
        found = items.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["found"] = double(found);
}

void BM_FetchItems_RareWord(benchmark::State &state)
{
    fetchWithSearch(state, QStringLiteral("needle"));
}
void BM_FetchItems_CommonWord(benchmark::State &state)
{
    // Searches in lower case without the umlaut against the "Brücke" that every clip carries; the
    // found counter shows how many clips the store returns.
    fetchWithSearch(state, QStringLiteral("brucke"));
}
void BM_FetchItems_NoMatch(benchmark::State &state)
{
    fetchWithSearch(state, QStringLiteral("zebra"));
}
void BM_FetchItems_NoSearch(benchmark::State &state)
{
    fetchWithSearch(state, QString());
}

// Texts of a few kilobytes to half a megabyte, as copied code, mail and pages are, none of them
// holding the word searched: 400 clips, 58 MB of text.
History &midSizeHistory()
{
    static std::unique_ptr<History> history;
    if (!history) {
        history = std::make_unique<History>();
        history->store = std::make_unique<DataStore>(history->dir.path(), history->defaults, history->clock);
        constexpr int sizes[] = {3'000, 12'000, 60'000, 500'000};
        for (int i = 0; i < 400; ++i) {
            // i * 1000 + 1 is never a multiple of 1000, so no mid-size text carries " Needle", and
            // none contains "zebra".
            const QString line = clipText(i * kRareEvery + 1) + QLatin1Char('\n');
            // line.size() counts characters, so repeating the line size / length + 1 times always
            // passes the target; i % 4 gives 100 clips of each size.
            addTextClip(*history, line.repeated(sizes[i % 4] / line.size() + 1));
        }
        history->store->save();
    }
    return *history;
}

void BM_MidSizeTexts_SearchNoMatch(benchmark::State &state)
{
    History &history = midSizeHistory();
    for (auto _ : state)
        benchmark::DoNotOptimize(history.store->fetchItems(kPanelLimit, {}, QStringLiteral("zebra")));
}

// What the capture does for a new 1 KB text clip once the history is full.
void BM_CaptureTextClip(benchmark::State &state)
{
    // Uses a new, empty history for each run rather than one of the cached histories.
    History history;
    history.store = std::make_unique<DataStore>(history.dir.path(), history.defaults, history.clock);
    const QString kilobyte = QString(1000, QLatin1Char('x'));
    int i = 0;
    for (auto _ : state) {
        // Appending the counter makes each clip's text, and so its hash, differ from the one
        // before.
        addTextClip(history, kilobyte + QString::number(i++));
        history.store->save();
        history.store->enforceMaxItems();
        history.store->refreshItemCount();
        QCoreApplication::processEvents(); // the count's publication
    }
}

// A full history of 100 clips, five of them 10 MB texts: the menu's list, a search that
// finds nothing, and a new small clip with its trim and count.
History &historyWithLargeTexts()
{
    static std::unique_ptr<History> history;
    if (!history) {
        history = std::make_unique<History>();
        history->store = std::make_unique<DataStore>(history->dir.path(), history->defaults, history->clock);
        for (int i = 0; i < 100; ++i) {
            QString text = clipText(i);
            // i % 20 == 0 picks clips 0, 20, 40, 60 and 80: five texts with ten million extra
            // characters each.
            if (i % 20 == 0)
                text += QString(10 * 1000 * 1000, QLatin1Char('x'));
            addTextClip(*history, text);
            // Each clip is saved right after it is made.
            history->store->save();
        }
    }
    return *history;
}

void BM_BesideLargeTexts_Menu(benchmark::State &state)
{
    History &history = historyWithLargeTexts();
    for (auto _ : state)
        benchmark::DoNotOptimize(history.store->fetchHistory(10));
}

void BM_BesideLargeTexts_SearchNoMatch(benchmark::State &state)
{
    History &history = historyWithLargeTexts();
    for (auto _ : state)
        benchmark::DoNotOptimize(history.store->fetchItems(kPanelLimit, {}, QStringLiteral("zebra")));
}

void BM_BesideLargeTexts_NewSmallClip(benchmark::State &state)
{
    History &history = historyWithLargeTexts();
    int i = 0;
    for (auto _ : state) {
        addTextClip(history, QStringLiteral("small %1").arg(i++));
        history.store->save();
        // Runs the same three steps as the capture benchmark, each iteration adding one clip to a
        // history that already holds the large texts.
        history.store->enforceMaxItems();
        history.store->refreshItemCount();
        QCoreApplication::processEvents();
    }
}

// A key typed while the search of the key before reads the long texts, the new text not growing
// the old one (a typo taken back): from the new key until its answer.
void BM_BesideLargeTexts_SearchGivenUp(benchmark::State &state)
{
    History &history = historyWithLargeTexts();
    // Starts only once the store's writer is idle, so the first search does not wait behind the
    // history's saves.
    while (history.store->isWriterBusy())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const QStringList typed{QStringLiteral("zeb"), QStringLiteral("ze")};
    for (auto _ : state) {
        bool answered = false;
        // The first search, "zeb", has a callback that ignores its answer; only the second search
        // is timed.
        history.store->searchInBackground(kPanelLimit, {}, typed[0], false, {}, std::nullopt, [](const auto &) {});
        QThread::msleep(10); // under way
        QElapsedTimer timer;
        timer.start();
        // "ze" is shorter than "zeb" and not an extension of it. The timer runs from this call
        // until its callback sets answered.
        history.store->searchInBackground(kPanelLimit, {}, typed[1], false, {}, std::nullopt,
                                          [&answered](const auto &) { answered = true; });
        // Events are processed in turns of at most 1 ms until the callback has set answered.
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        // Because the registration uses UseManualTime, this interval, in seconds, is the time
        // reported for the iteration.
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
}

// How long the main thread is held by a pin saved while the writer commits a 10 MB text.
void BM_SaveWhileWriterCommits10MB(benchmark::State &state)
{
    History history;
    history.store = std::make_unique<DataStore>(history.dir.path(), history.defaults, history.clock);
    // The clip is saved once before the loop. Each iteration flips its pin, so every timed save
    // has a change to write.
    const ClipItemPtr pinned = addTextClip(history, QStringLiteral("pinned and unpinned"));
    history.store->save();
    const QString large(10 * 1000 * 1000, QLatin1Char('x'));
    double longest = 0;
    int i = 0;
    for (auto _ : state) {
        // Appending the counter keeps each 10 MB text distinct from the ones before it.
        const ClipItemPtr big = addTextClip(history, large + QString::number(i++));
        bool written = false;
        history.store->saveInBackground(big, [&written] { written = true; });
        QThread::msleep(3); // the writer is inside its transaction by now
        pinned->setIsPinned(!pinned->isPinned());
        QElapsedTimer timer;
        timer.start();
        history.store->save();
        // Only the synchronous save is timed, in seconds as SetIterationTime expects; the worst
        // one is kept for longestMs.
        const double held = double(timer.nsecsElapsed()) / 1e9;
        state.SetIterationTime(held);
        longest = std::max(longest, held);
        // Waits for the background write's callback and an idle writer, then trims and waits
        // again, so each iteration starts with the writer idle.
        while (!written || history.store->isWriterBusy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        history.store->enforceMaxItems();
        while (history.store->isWriterBusy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    state.counters["longestMs"] = longest * 1e3;
}

// A screenshot-sized photo as PNG, about 10 MB: noise does not compress.
QByteArray bigPng()
{
    QImage image(2600, 1400, QImage::Format_RGB32);
    // A fixed seed and a linear congruential step give the same noise on every run. seed >> 8
    // fills the 24 colour bits and 0xFF000000 sets full alpha. 2600 × 1400 pixels at about 3 bytes
    // each come to roughly 10.9 MB.
    quint32 seed = 12345;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = 0xFF000000u | (seed >> 8);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void BM_SaveThumbnail_10MBPng(benchmark::State &state)
{
    History history;
    history.store = std::make_unique<DataStore>(history.dir.path(), history.defaults, history.clock);
    const QByteArray png = bigPng();
    const QUuid id = QUuid::createUuid();
    // Every iteration uses the same PNG and id; pngMB reports the input size in decimal megabytes.
    for (auto _ : state)
        benchmark::DoNotOptimize(history.store->saveThumbnail(png, id));
    state.counters["pngMB"] = double(png.size()) / 1e6;
}

} // namespace

// Each size argument reaches historyOf through state.range(0).
BENCHMARK(BM_FetchItems_RareWord)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchItems_CommonWord)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchItems_NoMatch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchItems_NoSearch)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidSizeTexts_SearchNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureTextClip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BesideLargeTexts_Menu)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BesideLargeTexts_SearchNoMatch)->Unit(benchmark::kMillisecond);
// UseManualTime makes the reported time the value each iteration passes to SetIterationTime, not
// the loop's wall clock.
BENCHMARK(BM_BesideLargeTexts_SearchGivenUp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_BesideLargeTexts_NewSmallClip)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_SaveWhileWriterCommits10MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(BM_SaveThumbnail_10MBPng)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    // As the program does (app/main.cpp): a large block is mapped on its own at each use.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // Test mode is set before the application exists and before any store is opened, so standard
    // paths resolve to test locations from the start.
    QStandardPaths::setTestModeEnabled(true);
    // Turns off info-level logging for every category; it is set before the QCoreApplication is
    // built, so it applies from startup.
    qputenv("QT_LOGGING_RULES", "*.info=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
