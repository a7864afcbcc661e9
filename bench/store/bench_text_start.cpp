// Showing the start of a long text: DataStore::readTextStart on a 30 MB text (from the call to
// its answer on the main thread) beside the query it replaced, which SQLite answers only
// after copying the whole value out of the file. Each also reports the bytes read from the
// history file per read (the process's rchar: what read() handed over, from the page cache too).
// Then the one-time upgrade of a history of schema 4 that keeps the start apart: the store's
// construction (on the main thread) with 45 MB of text to bring over, beside opening the same
// history already upgraded.
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include "platform/Clock.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{

constexpr int kShownChars = 20000; // what the detail pane shows of a long text
constexpr qsizetype kLongChars = 30 * 1024 * 1024;

class BenchClock final : public platform::Clock
{
public:
    QDateTime now() const override { return m_now = m_now.addMSecs(1); }

private:
    mutable QDateTime m_now = QDateTime::fromSecsSinceEpoch(1'767'225'600, QTimeZone::utc());
};

double readMB()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toDouble() / (1024.0 * 1024.0);
    }
    return 0;
}

// One 30 MB text among short ones, saved, then read back as the panel lists it: only its start
// is in memory.
struct LongHistory {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    BenchClock clock;
    std::unique_ptr<DataStore> store;
    ClipItemPtr longClip;

    LongHistory()
    {
        store = std::make_unique<DataStore>(dir.path(), defaults, clock);
        QString text;
        text.reserve(kLongChars);
        const QString line = QStringLiteral("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo\n");
        while (text.size() < kLongChars)
            text += line;
        for (int i = 0; i < 20; ++i)
            add(QStringLiteral("short clip %1").arg(i));
        add(text);
        store->save();
        store = std::make_unique<DataStore>(dir.path(), defaults, clock);
        longClip = store->fetchHistory(1).value(0);
    }

    void add(const QString &text)
    {
        const ClipItemPtr item = store->createItem();
        item->setId(QUuid::createUuid());
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        item->setContentType(QStringLiteral("text"));
        item->setPlainText(text);
        item->setContentHash(contentHash(text.toUtf8()));
    }
};

LongHistory &history()
{
    static LongHistory h;
    return h;
}

void BM_ReadTextStart_30MB(benchmark::State &state)
{
    LongHistory &h = history();
    const double before = readMB();
    qsizetype shown = 0;
    for (auto _ : state) {
        bool done = false;
        h.store->readTextStart(h.longClip, kShownChars, [&](const std::optional<QString> &start, bool) {
            shown = start ? start->size() : -1;
            done = true;
        });
        while (!done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.counters["shownChars"] = double(shown);
    state.counters["readMB"] = (readMB() - before) / double(state.iterations());
}

// The query readTextStart used before, on a connection of its own as the reader's.
void BM_SubstrQuery_30MB(benchmark::State &state)
{
    LongHistory &h = history();
    const double before = readMB();
    qsizetype shown = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench"));
        db.setDatabaseName(h.store->storeFilePath());
        db.open();
        for (auto _ : state) {
            QSqlQuery query(db);
            // The long clip is the one row with a start of its own.
            query.prepare(QStringLiteral("SELECT substr(plainText, 1, ?), length(plainText) FROM ClipItem "
                                         "WHERE plainTextPreview IS NOT NULL"));
            query.addBindValue(kShownChars);
            query.exec();
            shown = query.next() ? query.value(0).toString().size() : -1;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench"));
    state.counters["shownChars"] = double(shown);
    state.counters["readMB"] = (readMB() - before) / double(state.iterations());
}

// 99 clips holding 45 MB of text (three 5 MB texts and one of 30 MB, the newest), as the panel
// benchmarks fill it, in a file of this schema and in a copy taken back to schema 4.
struct OldHistory {
    QTemporaryDir dir;
    QString current;
    QString version4;

    OldHistory()
    {
        platform::MemoryUserDefaults defaults;
        BenchClock clock;
        {
            DataStore store(dir.filePath(QStringLiteral("current")), defaults, clock);
            const auto add = [&](const QString &text) {
                const ClipItemPtr item = store.createItem();
                item->setCreatedAt(clock.now());
                item->setLastUsedAt(clock.now());
                item->setContentType(QStringLiteral("text"));
                item->setPlainText(text);
                item->setContentData(text.toUtf8());
                item->setContentHash(contentHash(text.toUtf8()));
                store.save();
            };
            for (int i = 0; i < 95; ++i)
                add(QStringLiteral("clip %1: the quick brown fox").arg(i));
            const QString line = QStringLiteral("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo\n");
            for (const qsizetype size : {5 << 20, 5 << 20, 5 << 20, 30 << 20})
                add(line.repeated(size / line.size()));
            current = store.storeFilePath();
        }
        version4 = dir.filePath(QStringLiteral("Morvane-v4.sqlite"));
        // A copy of the file alone is whole once its log is in it.
        run(current, {QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")});
        QFile::copy(current, version4);
        // Schema 4 is this one without the start kept apart.
        run(version4, {QStringLiteral("ALTER TABLE ClipItem DROP COLUMN plainTextStart"),
                       QStringLiteral("PRAGMA user_version = 4"), QStringLiteral("VACUUM"),
                       QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")});
    }

    static void run(const QString &file, const QStringList &statements)
    {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            db.setDatabaseName(file);
            db.open();
            QSqlQuery query(db);
            for (const QString &statement : statements) {
                if (!query.exec(statement))
                    qFatal("%s: %s", qUtf8Printable(statement), qUtf8Printable(query.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    }
};

OldHistory &oldHistory()
{
    static OldHistory h;
    return h;
}

// A fresh copy of `file` as the history of a data folder of its own, then the store opened on it.
void openCopies(benchmark::State &state, const QString &file)
{
    platform::MemoryUserDefaults defaults;
    BenchClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<QTemporaryDir>();
        QDir(folder->path()).mkpath(QStringLiteral("Morvane"));
        QFile::copy(file, folder->filePath(QStringLiteral("Morvane/Morvane.sqlite")));
        state.ResumeTiming();
        auto store = std::make_unique<DataStore>(folder->path(), defaults, clock);
        state.PauseTiming();
        if (!store->isLoaded() || store->isInMemory())
            state.SkipWithError("the history did not open");
        store.reset();
        folder.reset();
        state.ResumeTiming();
    }
}

void BM_OpenUpgradingVersion4_45MB(benchmark::State &state)
{
    openCopies(state, oldHistory().version4);
}

void BM_OpenCurrent_45MB(benchmark::State &state)
{
    openCopies(state, oldHistory().current);
}

} // namespace

BENCHMARK(BM_ReadTextStart_30MB)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SubstrQuery_30MB)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_OpenUpgradingVersion4_45MB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenCurrent_45MB)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    qputenv("QT_LOGGING_RULES", "*.info=false");
    QCoreApplication app(argc, argv);
    history(); // made before either is timed
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
