#pragma once

#include "ClientHooks.h"
#include "TelemetryManagerConfiguration.h"

#include <QDateTime>

// The default parameters every signal carries. Built anew on each read, on the main thread,
// from the session statistics of that moment.
struct DefaultSignalPayload {
    static constexpr const char *kClientName = "CppSDK";
    static constexpr const char *kClientVersion = "2.12.0";

    static SignalParameters parameters(const SessionStatistics &sessions);

    // Calendar values of the given moment, in its own time zone.
    static SignalParameters calendarParameters(const QDateTime &moment);
    static QString timeZoneText(int offsetFromUtcSeconds);
    static QString regionCode(const QLocale &locale);
    static QString appLanguageCode(const QLocale &locale);
    static QString preferredLanguageCode(const QStringList &preferredLanguages);
    static QString doubleText(double value);
};
