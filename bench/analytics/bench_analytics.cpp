// signal() with a full cache, the client's memory at rest, and the start and quit of a client
// whose previous run left a full cache file.
#include "analytics/SignalManager.h"
#include "analytics/Tavlin.h"
#include "analytics/TelemetryManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {
constexpr int kCachedSignals = 10000;

long residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

std::shared_ptr<TelemetryManagerConfiguration> makeConfig(const QTemporaryDir &dir)
{
    // A closed loopback port: nothing ever leaves the machine.
    auto config = std::make_shared<TelemetryManagerConfiguration>(QStringLiteral("BENCH"), std::nullopt,
                                                                  QUrl(QStringLiteral("http://127.0.0.1:9/")));
    config->setCacheDirectory(dir.filePath(QStringLiteral("cache")));
    config->setSettingsDirectory(dir.filePath(QStringLiteral("config")));
    config->setLogHandler(std::nullopt);
    config->setSendNewSessionBeganSignal(false);
    config->setSessionStatsEnabled(false);
    return config;
}

void fillCache(int count)
{
    SignalPostBody body;
    body.type = QStringLiteral("clip.retrieved");
    body.receivedAt = QDateTime::currentDateTimeUtc();
    body.isTestMode = QStringLiteral("false");
    body.payload = {{QStringLiteral("source"), QStringLiteral("panel")}};
    auto *cache = TelemetryManager::shared()->signalManager().signalCache();
    for (int i = cache->count(); i < count; ++i)
        cache->push(body);
}

void BM_SignalWithFullCache(benchmark::State &state)
{
    QTemporaryDir dir;
    Tavlin::initialize(makeConfig(dir));
    fillCache(kCachedSignals);
    int sent = 0;
    for (auto _ : state) {
        Tavlin::signal(QStringLiteral("clip.retrieved"), {{QStringLiteral("source"), QStringLiteral("panel")}});
        if (++sent % 1000 == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents(); // run the queued hand-offs outside the measurement
            TelemetryManager::shared()->signalManager().waitForWorker(std::chrono::seconds(10));
            state.ResumeTiming();
        }
    }
    state.counters["cached"] = TelemetryManager::shared()->signalManager().signalCache()->count();
    Tavlin::terminate();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_SignalWithFullCache)->Unit(benchmark::kMicrosecond);

// Resident memory added by an initialised client with an empty cache, after its first signals
// were processed: the difference of VmRSS before initialize and after (a warm-up client first).
void BM_MemoryAtRest(benchmark::State &state)
{
    QTemporaryDir dir;
    long added = 0;
    // One client made and dropped first, so Qt's own one-time set-up is not counted.
    Tavlin::initialize(makeConfig(dir));
    Tavlin::signal(QStringLiteral("warm.up"));
    QCoreApplication::processEvents();
    TelemetryManager::shared()->signalManager().waitForWorker(std::chrono::seconds(10));
    Tavlin::terminate();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        const long before = residentKilobytes();
        Tavlin::initialize(makeConfig(dir));
        for (int i = 0; i < 10; ++i)
            Tavlin::signal(QStringLiteral("app.launched"));
        QCoreApplication::processEvents();
        TelemetryManager::shared()->signalManager().waitForWorker(std::chrono::seconds(10));
        TelemetryManager::shared()->signalManager().signalCache()->pop();
        added = residentKilobytes() - before;
        state.PauseTiming();
        Tavlin::terminate();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["addedKiB"] = double(added);
}
BENCHMARK(BM_MemoryAtRest)->Iterations(1)->Unit(benchmark::kMillisecond);
// What a run against an ingest address that never answers leaves: 10,000 signals of about
// 2.4 KB each (the automatic parameters and a few of the application's own), some 24 MB.
QByteArray fullCacheFile()
{
    SignalPostBody body;
    body.receivedAt = QDateTime::currentDateTimeUtc();
    body.appID = QStringLiteral("BENCH");
    body.clientUser = QString(64, QLatin1Char('a'));
    body.sessionID = QStringLiteral("5E98D6B3-6A4F-3E90-F82D-5F3F4E82F62E");
    body.type = QStringLiteral("clip.retrieved");
    body.isTestMode = QStringLiteral("false");
    for (int i = 0; i < 40; ++i)
        body.payload.insert(QStringLiteral("Tavlin.Parameter.%1").arg(i), QString(30, QLatin1Char('v')));
    QJsonArray array;
    for (int i = 0; i < kCachedSignals; ++i)
        array.append(body.toCacheJson());
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

void writeCacheFile(const TelemetryManagerConfiguration &config, const QByteArray &bytes)
{
    QDir().mkpath(config.cacheDirectory());
    QFile file(config.cacheDirectory() + QStringLiteral("/telemetrysignalcache"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// The time the thread that starts the client (the main thread, before the hot keys are
// registered) spends in initialize() when the previous run left a full cache file.
void BM_StartWithFullCacheFile(benchmark::State &state)
{
    QTemporaryDir dir;
    const auto config = makeConfig(dir);
    const QByteArray file = fullCacheFile();
    for (auto _ : state) {
        state.PauseTiming();
        writeCacheFile(*config, file);
        state.ResumeTiming();
        Tavlin::initialize(config);
        state.PauseTiming();
        TelemetryManager::shared()->signalManager().waitForWorker(std::chrono::seconds(60));
        state.counters["restored"] = TelemetryManager::shared()->signalManager().signalCache()->count() +
                                     TelemetryManager::shared()->signalManager().batchesInFlight() * 100;
        Tavlin::terminate();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["fileMB"] = double(file.size()) / 1e6;
}
BENCHMARK(BM_StartWithFullCacheFile)->Iterations(3)->Unit(benchmark::kMillisecond);

// The quit of that client: the program's own quit work, then the client's hook on aboutToQuit.
void BM_QuitWithFullCache(benchmark::State &state)
{
    QTemporaryDir dir;
    const auto config = makeConfig(dir);
    const QByteArray file = fullCacheFile();
    for (auto _ : state) {
        state.PauseTiming();
        writeCacheFile(*config, file);
        Tavlin::initialize(config);
        TelemetryManager::shared()->signalManager().waitForWorker(std::chrono::seconds(60));
        QCoreApplication::processEvents();
        state.ResumeTiming();
        Tavlin::flushAndSaveOnQuit();
        QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
        state.PauseTiming();
        Tavlin::terminate();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuitWithFullCache)->Iterations(3)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char **argv)
{
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
