// What the menu's ten newest clips cost in resident memory when each is a 10 MB picture, and
// how long opening such a history and listing it takes (the start's share of the store).
#include "MenuBarView.h"
#include "store/DataStore.h"

#include "platform/Clock.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <memory>

#include <malloc.h>

namespace
{

constexpr int kMenuRows = 10;
constexpr qsizetype kPictureBytes = 10 * 1024 * 1024;

class BenchClock final : public platform::Clock
{
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

double residentMB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096.0 / (1024.0 * 1024.0) : 0;
}

// A history of ten 10 MB pictures (the bytes need not decode: only their size matters here).
struct PictureHistory {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    BenchClock clock;

    PictureHistory()
    {
        DataStore store(dir.path(), defaults, clock);
        for (int i = 0; i < kMenuRows; ++i) {
            const ClipItemPtr item = store.createItem();
            item->setId(QUuid::createUuid());
            item->setCreatedAt(clock.now());
            item->setLastUsedAt(clock.now());
            item->setContentType(QStringLiteral("image"));
            item->setContentData(QByteArray(kPictureBytes, char('a' + i)));
            item->setMetadataData(QByteArray(R"({"width":"2600","height":"1400"})"));
            item->setSourceAppName(QStringLiteral("Viewer"));
            store.save();
        }
    }
};

// The menu's rows as MenuBarView holds them: fetched, titled, kept until the next rebuild.
void BM_MenuRowsOfTenPictures(benchmark::State &state)
{
    PictureHistory history;
    double held = 0;
    for (auto _ : state) {
        const double before = residentMB();
        DataStore store(history.dir.path(), history.defaults, history.clock);
        const QList<ClipItemPtr> rows = store.fetchHistory(kMenuRows);
        for (const ClipItemPtr &row : rows)
            benchmark::DoNotOptimize(MenuBarView::menuItemTitle(*row));
        QCoreApplication::processEvents();
        held = residentMB() - before;
        // One paste reads a clip's bytes; a turn later they are let go again.
        benchmark::DoNotOptimize(rows.first()->contentData()->size());
        QCoreApplication::processEvents();
        state.counters["after_paste_MB"] = residentMB() - before;
        malloc_trim(0); // what the allocator keeps for reuse, apart from what is still held
        state.counters["after_paste_trimmed_MB"] = residentMB() - before;
    }
    state.counters["held_MB"] = held;
}
BENCHMARK(BM_MenuRowsOfTenPictures)->Iterations(3)->Unit(benchmark::kMillisecond);

// Opening the history and listing the menu's rows, as a start does.
void BM_OpenAndListPictureHistory(benchmark::State &state)
{
    PictureHistory history;
    for (auto _ : state) {
        DataStore store(history.dir.path(), history.defaults, history.clock);
        const QList<ClipItemPtr> rows = store.fetchHistory(kMenuRows);
        for (const ClipItemPtr &row : rows)
            benchmark::DoNotOptimize(MenuBarView::menuItemTitle(*row));
    }
}
BENCHMARK(BM_OpenAndListPictureHistory)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // As the program does (app/main.cpp): large buffers go back to the system when freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
