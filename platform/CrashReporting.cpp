#include "platform/CrashReporting.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

Q_LOGGING_CATEGORY(lcCrashReporting, "com.morvane.clipboard.CrashReporting")

namespace platform {

namespace {

// One breadcrumb line in the crash text is capped so the whole ring fits a fixed buffer.
constexpr std::size_t maxLineBytes = 256;
constexpr std::size_t textCapacity = CrashReporting::maxBreadcrumbs * maxLineBytes + 1;

const char *levelName(BreadcrumbLevel level)
{
    switch (level) {
    case BreadcrumbLevel::Debug: return "debug";
    case BreadcrumbLevel::Info: return "info";
    case BreadcrumbLevel::Warning: return "warning";
    case BreadcrumbLevel::Error: return "error";
    case BreadcrumbLevel::Fatal: return "fatal";
    }
    return "info";
}

// A breadcrumb becomes exactly one line: control characters would break the crash log's layout.
std::string formatLine(BreadcrumbLevel level, const QString &category, const QString &message)
{
    const QString text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                         + QLatin1Char(' ') + QLatin1String(levelName(level)) + QLatin1Char(' ') + category
                         + QStringLiteral(": ") + message;
    std::string line = text.toStdString();
    for (char &c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    }
    if (line.size() > maxLineBytes - 1) {
        std::size_t cut = maxLineBytes - 1;
        // Never leave half a UTF-8 sequence at the end of the line.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    line.push_back('\n');
    return line;
}

struct State {
    std::mutex mutex; // guards everything below except the published text
    bool startCalled = false;
    bool started = false;
    CrashReportingOptions options;

    std::array<std::string, CrashReporting::maxBreadcrumbs> ring;
    std::size_t next = 0;
    std::size_t count = 0;

    // Double buffer: a signal handler reads buffers[published] without a lock while the
    // writer fills the other one and then flips the index. The last byte of each buffer is
    // never written, so a read is always bounded by a NUL.
    char buffers[2][textCapacity] = {};
    std::atomic<int> published{0};
};

// Namespace scope rather than a function-local static: a signal handler's first read must
// not run a guarded initialisation.
State g_state;

State &state()
{
    return g_state;
}

} // namespace

void CrashReporting::start(const CrashReportingOptions &options)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.startCalled) {
        qCWarning(lcCrashReporting) << "Crash reporting already started; the second start is ignored";
        return;
    }
    s.startCalled = true;
    s.options = options;
    s.started = !options.dsn.isEmpty();
    // The DSN carries a key: only whether one is set is ever logged.
    qCInfo(lcCrashReporting).noquote() << "Crash reporting" << (s.started ? "started" : "off (no DSN set)")
                                       << "release" << options.releaseName;
}

bool CrashReporting::isStarted()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.started;
}

CrashReportingOptions CrashReporting::options()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    return s.options;
}

void CrashReporting::addBreadcrumb(BreadcrumbLevel level, const QString &category, const QString &message)
{
    const std::string line = formatLine(level, category, message);
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.ring[s.next] = line;
    s.next = (s.next + 1) % maxBreadcrumbs;
    if (s.count < maxBreadcrumbs)
        ++s.count;

    const int target = 1 - s.published.load(std::memory_order_relaxed);
    char *buffer = s.buffers[target];
    std::size_t used = 0;
    const std::size_t oldest = (s.next + maxBreadcrumbs - s.count) % maxBreadcrumbs;
    for (std::size_t i = 0; i < s.count; ++i) {
        const std::string &entry = s.ring[(oldest + i) % maxBreadcrumbs];
        const std::size_t n = std::min(entry.size(), textCapacity - 1 - used);
        std::memcpy(buffer + used, entry.data(), n);
        used += n;
    }
    buffer[used] = '\0';
    s.published.store(target, std::memory_order_release);
}

const char *CrashReporting::breadcrumbText()
{
    State &s = state();
    return s.buffers[s.published.load(std::memory_order_acquire)];
}

} // namespace platform
