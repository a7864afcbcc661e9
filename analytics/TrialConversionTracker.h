#pragma once

#include "ClientHooks.h"
#include "PurchaseSignals.h"

#include <QByteArray>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// Remembers one free trial and reports, once, when a later transaction shows the user now pays.
class TrialConversionTracker {
public:
    struct StoredTrial {
        QString productID;
        std::uint64_t originalTransactionID = 0;
        bool operator==(const StoredTrial &other) const = default;
    };

    // The source of transaction updates for the shared tracker, set before its first use
    // (the default yields nothing: this platform has no store).
    static void setTransactionSource(std::shared_ptr<TransactionSource> source);
    // The process's instance, wired to whichever client is installed (SharedInstances.cpp).
    static TrialConversionTracker &shared();
    static void resetSharedForTesting();

    // The trial is kept in the suite that suiteProvider opens; the conversion goes out through sendSignal.
    TrialConversionTracker(std::shared_ptr<TransactionSource> source, SuiteProvider suiteProvider,
                           SignalSender sendSignal);
    ~TrialConversionTracker();

    void saveTrial(const std::optional<StoredTrial> &trial);
    std::optional<StoredTrial> loadStoredTrial() const;
    void startListening();
    bool isListening() const;
    static bool isFreeTrial(const Transaction &transaction);

    static QByteArray encodeTrial(const StoredTrial &trial);
    static std::optional<StoredTrial> decodeTrial(const QByteArray &data);

private:
    void handleUpdate(std::uint64_t generation, const TransactionUpdate &update);
    void stopListening();

    std::shared_ptr<TransactionSource> m_source;
    SuiteProvider m_suiteProvider;
    SignalSender m_sendSignal;
    std::mutex m_listenerMutex;
    std::uint64_t m_generation = 0;
    bool m_listening = false;
};
