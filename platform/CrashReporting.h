#pragma once

#include <QString>

#include <cstddef>

namespace platform {

// The crash-reporting layer: started once with its options, then fed breadcrumbs. There is
// no crash-reporting service on this platform: nothing is sent; the latest breadcrumbs are
// kept in a bounded ring so the crash log can write them when a crash is recorded.
struct CrashReportingOptions {
    QString dsn;
    bool debug = false;
    bool sendDefaultPii = false;
    bool enableNetworkBreadcrumbs = true;
    bool attachStacktrace = true;
    double sampleRate = 1.0;
    double tracesSampleRate = 0.2;
    double appHangTimeoutInterval = 5.0;
    QString releaseName;
};

enum class BreadcrumbLevel { Debug, Info, Warning, Error, Fatal };

class CrashReporting {
public:
    // Starts once; an empty DSN leaves it off (breadcrumbs are still kept for the crash log).
    static void start(const CrashReportingOptions &options);
    static bool isStarted();
    static CrashReportingOptions options();
    static void addBreadcrumb(BreadcrumbLevel level, const QString &category, const QString &message);

    // The ring, pre-formatted as text lines, for a crash handler: a pointer to a buffer that
    // is always NUL-terminated and safe to read inside a signal handler.
    static const char *breadcrumbText();
    static constexpr std::size_t maxBreadcrumbs = 50;
};

} // namespace platform
