#pragma once

#include "analytics/SerialExecutor.h"
#include "analytics/SessionManager.h"
#include "analytics/SignalManager.h"
#include "analytics/SignalPostBody.h"
#include "analytics/SystemInfo.h"
#include "analytics/Tavlin.h"
#include "analytics/TavlinClock.h"
#include "analytics/TelemetryManager.h"
#include "analytics/TelemetryManagerConfiguration.h"
#include "analytics/UserHashing.h"

#include <QMutex>
#include <QRegularExpression>
#include <QStandardPaths>

#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

// A client installed against temporary folders, its log collected, sessions off by default.
// The default base URL is a closed loopback port: a send fails and the batch returns to the cache.
class TavlinFixture {
public:
    TavlinFixture()
    {
        QStandardPaths::setTestModeEnabled(true);
        // A background write that outlives its test lands in a folder being removed.
        QTest::failOnWarning(QRegularExpression(
            QStringLiteral("Could not remove our own lock file|QTemporaryDir: Unable to remove")));
    }
    ~TavlinFixture() { reset(); }

    static QUrl closedLoopbackUrl() { return QUrl(QStringLiteral("http://127.0.0.1:9/")); }

    std::shared_ptr<TelemetryManagerConfiguration> makeConfig(const std::optional<QUrl> &base = closedLoopbackUrl(),
                                                              const std::optional<QString> &nameSpace = std::nullopt)
    {
        auto config = std::make_shared<TelemetryManagerConfiguration>(QStringLiteral("APP-ID"), std::nullopt, base, nameSpace);
        config->setCacheDirectory(dir.filePath(QStringLiteral("cache")));
        config->setSettingsDirectory(dir.filePath(QStringLiteral("config")));
        config->setSendNewSessionBeganSignal(false);
        config->setSessionStatsEnabled(false);
        config->setLogHandler(
            LogHandler(LogHandler::LogLevel::debug, [this](LogHandler::LogLevel level, const QString &message) {
                if (level != LogHandler::LogLevel::debug) {
                    const QMutexLocker lock(&logsMutex); // the client logs from its worker too
                    logs.append(message);
                }
            }));
        return config;
    }

    std::shared_ptr<TelemetryManagerConfiguration> install(const std::optional<QUrl> &base = closedLoopbackUrl(),
                                                           const std::optional<QString> &nameSpace = std::nullopt)
    {
        auto config = makeConfig(base, nameSpace);
        Tavlin::initialize(config);
        // The previous run's file is read on the worker: its log lines come before the test's.
        if (const SignalCache *cache = signalManager().signalCache())
            cache->waitUntilLoaded();
        return config;
    }

    static SignalManager &signalManager() { return TelemetryManager::shared()->signalManager(); }

    // Lets the hand-off and the worker run, then takes every cached body.
    static QList<SignalPostBody> takeBodies(int expected)
    {
        auto &manager = signalManager();
        for (int i = 0; i < 200 && (i < 3 || manager.signalCache()->count() < expected); ++i) {
            QCoreApplication::processEvents();
            manager.waitForWorker(std::chrono::milliseconds(20));
        }
        QList<SignalPostBody> bodies;
        for (auto batch = manager.signalCache()->pop(); !batch.isEmpty(); batch = manager.signalCache()->pop())
            bodies += batch;
        return bodies;
    }

    static QString cacheFile(const TelemetryManagerConfiguration &config)
    {
        return config.cacheDirectory() + QStringLiteral("/telemetrysignalcache");
    }

    void reset()
    {
        // The client's worker and the suite's write queue finish before the folders go.
        if (const auto manager = TelemetryManager::installed())
            manager->signalManager().waitForWorker(std::chrono::seconds(5));
        Tavlin::terminate();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        SessionManager::resetSharedForTesting();
        tavlin::persistenceExecutor().waitForIdle(std::chrono::seconds(5));
        tavlin::setNowProviderForTesting({});
        tavlin::SystemInfo::setCurrent(nullptr);
        logs.clear();
    }

    bool logged(const QString &text) const
    {
        const QMutexLocker lock(&logsMutex);
        return std::any_of(logs.begin(), logs.end(), [&](const QString &line) { return line.contains(text); });
    }

    QTemporaryDir dir;
    mutable QMutex logsMutex;
    QStringList logs;
};
