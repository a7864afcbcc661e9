/*
 * Builds the flat map of text parameters that each signal carries. parameters() reads one
 * SystemInfo snapshot and the clock once, then derives version, locale and display strings through
 * the static helpers. It inserts them under plain keys and again under namespaced Tavlin.* keys,
 * then merges in calendarParameters() for the same moment and the caller's session statistics.
 * Display values the snapshot lacks stay "N/A", and every number is turned into text through
 * doubleText or QString::number.
 */
#include "DefaultSignalPayload.h"

#include "SystemInfo.h"
#include "TavlinClock.h"

#include <QRegularExpression>

#include <cstdlib>

namespace {
// Placeholder written for any display value that the system info cannot supply.
const QString kNotAvailable = QStringLiteral("N/A");
constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
// Uses QDate::dayOfWeek numbering, Monday 1 to Sunday 7, so the weekend is the top two values.
constexpr int kSunday = 7;
constexpr int kSaturday = 6;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Overwrites only the outputs whose optional is present, so the caller must pre-fill each one;
// height and width both come from mainScreenSize.
void describeDisplay(const tavlin::DisplayInfo &display, QString &height, QString &width, QString &scale,
                     QString &colorScheme, QString &layoutDirection)
{
    if (display.mainScreenSize.has_value()) {
        height = DefaultSignalPayload::doubleText(display.mainScreenSize.value().height());
        width = DefaultSignalPayload::doubleText(display.mainScreenSize.value().width());
    }
    if (display.scaleFactor.has_value())
        scale = DefaultSignalPayload::doubleText(display.scaleFactor.value());
    if (display.colorScheme.has_value())
        colorScheme = display.colorScheme.value();
    // Any direction other than Qt::RightToLeft, Qt::LayoutDirectionAuto included, is reported as
    // leftToRight.
    if (display.layoutDirection.has_value())
        layoutDirection = display.layoutDirection.value() == Qt::RightToLeft ? QStringLiteral("rightToLeft")
                                                                              : QStringLiteral("leftToRight");
}

// Splits on hyphen or underscore, so "en-US" and "en_US" give the same parts; the regex is built
// once and reused.
QStringList splitIdentifier(const QString &identifier)
{
    static const QRegularExpression separators(QStringLiteral("[-_]"));
    return identifier.split(separators);
}
} // namespace

// Uses the shortest round-trip fixed notation and appends ".0" to whole numbers so the text still
// reads as a double: 2 gives "2.0" and 1.5 stays "1.5".
QString DefaultSignalPayload::doubleText(double value)
{
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

// Division truncates toward zero, so for 19800 s h = 5 and m = 330 % 60 = 30, giving "UTC+5:30";
// for -12600 s h = -3 and m = -30, giving "UTC-3:30". The sign comes from s, not h, so -1800 still
// prints "UTC-0:30", and minutes appear only when non-zero.
QString DefaultSignalPayload::timeZoneText(int offsetFromUtcSeconds)
{
    const int s = offsetFromUtcSeconds;
    const int h = s / kSecondsPerHour;
    const int m = (s / kSecondsPerMinute) % kSecondsPerMinute;
    const QString sign = s < 0 ? QStringLiteral("-") : QStringLiteral("+");
    QString text = QStringLiteral("UTC") + sign + QString::number(std::abs(h));
    if (m != 0)
        text += QLatin1Char(':') + QStringLiteral("%1").arg(std::abs(m), 2, 10, QLatin1Char('0'));
    return text;
}

// Prefers the territory's code; with no territory, or an empty code, it falls back to the last
// part of the locale name, which is the whole name when the name has no separator.
QString DefaultSignalPayload::regionCode(const QLocale &locale)
{
    if (locale.territory() != QLocale::AnyTerritory) {
        const QString code = QLocale::territoryToCode(locale.territory());
        if (!code.isEmpty())
            return code;
    }
    return splitIdentifier(locale.name()).constLast();
}

// Uses the language's code, or the first part of the locale name when that code is empty.
QString DefaultSignalPayload::appLanguageCode(const QLocale &locale)
{
    const QString code = QLocale::languageToCode(locale.language());
    return code.isEmpty() ? splitIdentifier(locale.name()).constFirst() : code;
}

QString DefaultSignalPayload::preferredLanguageCode(const QStringList &preferredLanguages)
{
    // With no preferred languages "zz-ZZ" is used, so the result is "zz"; otherwise the first
    // entry's leading part, so "de-AT" gives "de".
    const QString first = preferredLanguages.isEmpty() ? QStringLiteral("zz-ZZ") : preferredLanguages.constFirst();
    return splitIdentifier(first).constFirst();
}

// Reads date and time from the moment as given, with no conversion, so every value follows the
// moment's own time zone.
SignalParameters DefaultSignalPayload::calendarParameters(const QDateTime &moment)
{
    const QDate date = moment.date();
    const int dayOfWeek = date.dayOfWeek(); // Monday 1 ... Sunday 7
    SignalParameters result;
    result.insert(QStringLiteral("Tavlin.Calendar.dayOfMonth"), QString::number(date.day()));
    result.insert(QStringLiteral("Tavlin.Calendar.dayOfWeek"), QString::number(dayOfWeek));
    result.insert(QStringLiteral("Tavlin.Calendar.dayOfYear"), QString::number(date.dayOfYear()));
    // ISO 8601 weeks: Monday first, the first week holds the year's first Thursday.
    result.insert(QStringLiteral("Tavlin.Calendar.weekOfYear"), QString::number(date.weekNumber()));
    // True only for Saturday (6) and Sunday (7).
    result.insert(QStringLiteral("Tavlin.Calendar.isWeekend"), boolText(dayOfWeek >= kSaturday && dayOfWeek <= kSunday));
    result.insert(QStringLiteral("Tavlin.Calendar.monthOfYear"), QString::number(date.month()));
    // Groups months in threes: month 11 gives (11 - 1) / 3 + 1 = 4, month 3 gives 1.
    result.insert(QStringLiteral("Tavlin.Calendar.quarterOfYear"), QString::number((date.month() - 1) / 3 + 1));
    // Hours are reported one-based: 00:xx gives 1 and 23:xx gives 24.
    result.insert(QStringLiteral("Tavlin.Calendar.hourOfDay"), QString::number(moment.time().hour() + 1));
    return result;
}

SignalParameters DefaultSignalPayload::parameters(const SessionStatistics &sessions)
{
    // The snapshot and the moment are read once, so every derived value in the payload refers to
    // the same state and instant.
    const auto info = tavlin::SystemInfo::current();
    const QDateTime moment = tavlin::now();
    const tavlin::OperatingSystemVersion version = info->systemVersion();
    const QString platform = info->platformName();
    // Each version string is prefixed with the platform name; for version 14.2.1 they read
    // "<platform> 14.2.1", "<platform> 14" and "<platform> 14.2".
    const QString systemVersion = QStringLiteral("%1 %2.%3.%4").arg(platform).arg(version.major).arg(version.minor).arg(version.patch);
    const QString majorVersion = QStringLiteral("%1 %2").arg(platform).arg(version.major);
    const QString majorMinorVersion = QStringLiteral("%1 %2.%3").arg(platform).arg(version.major).arg(version.minor);
    const QString appVersion = info->bundleShortVersion();
    const QString buildNumber = info->bundleBuildNumber();
    const QString model = info->hardwareModelName();
    const QString architecture = info->architecture();
    const QLocale locale = info->locale();
    const QString region = regionCode(locale);
    const QString appLanguage = appLanguageCode(locale);
    const QString preferredLanguage = preferredLanguageCode(info->preferredLanguages());
    const QString appStore = boolText(info->isAppStore());
    // TestFlight is reported as false in every case; only the app store flag is read from system
    // info.
    const QString testFlight = boolText(false);
    const QString clientName = QString::fromLatin1(kClientName);
    const QString clientVersion = QString::fromLatin1(kClientVersion);
    const auto display = info->displayInfo();

    SignalParameters p;
    p.insert(QStringLiteral("platform"), platform);
    p.insert(QStringLiteral("systemVersion"), systemVersion);
    p.insert(QStringLiteral("majorSystemVersion"), majorVersion);
    p.insert(QStringLiteral("majorMinorSystemVersion"), majorMinorVersion);
    p.insert(QStringLiteral("appVersion"), appVersion);
    p.insert(QStringLiteral("buildNumber"), buildNumber);
    // Simulator and debug flags are constant "false", and orientation below is constant "Fixed".
    p.insert(QStringLiteral("isSimulator"), QStringLiteral("false"));
    p.insert(QStringLiteral("isDebug"), QStringLiteral("false"));
    p.insert(QStringLiteral("isTestFlight"), testFlight);
    p.insert(QStringLiteral("isAppStore"), appStore);
    p.insert(QStringLiteral("modelName"), model);
    p.insert(QStringLiteral("architecture"), architecture);
    p.insert(QStringLiteral("operatingSystem"), platform);
    p.insert(QStringLiteral("targetEnvironment"), QStringLiteral("native"));
    p.insert(QStringLiteral("locale"), locale.name());
    p.insert(QStringLiteral("region"), region);
    p.insert(QStringLiteral("appLanguage"), appLanguage);
    p.insert(QStringLiteral("preferredLanguage"), preferredLanguage);
    p.insert(QStringLiteral("telemetryClientVersion"), clientVersion);

    // The namespaced keys repeat values already sent under plain keys, so both naming schemes
    // carry the same data.
    p.insert(QStringLiteral("Tavlin.AppInfo.buildNumber"), buildNumber);
    p.insert(QStringLiteral("Tavlin.AppInfo.version"), appVersion);
    // Version 1.4 with build 87 gives "1.4 (build 87)".
    p.insert(QStringLiteral("Tavlin.AppInfo.versionAndBuildNumber"), appVersion + QStringLiteral(" (build ") + buildNumber + QLatin1Char(')'));

    // Each starts as N/A; describeDisplay replaces only what the display info provides, and with
    // no display info all five stay N/A.
    QString screenHeight = kNotAvailable;
    QString screenWidth = kNotAvailable;
    QString screenScale = kNotAvailable;
    QString colorScheme = kNotAvailable;
    QString layoutDirection = kNotAvailable;
    if (display)
        describeDisplay(*display, screenHeight, screenWidth, screenScale, colorScheme, layoutDirection);
    p.insert(QStringLiteral("Tavlin.Device.architecture"), architecture);
    p.insert(QStringLiteral("Tavlin.Device.modelName"), model);
    p.insert(QStringLiteral("Tavlin.Device.operatingSystem"), platform);
    p.insert(QStringLiteral("Tavlin.Device.orientation"), QStringLiteral("Fixed"));
    p.insert(QStringLiteral("Tavlin.Device.platform"), platform);
    p.insert(QStringLiteral("Tavlin.Device.screenResolutionHeight"), screenHeight);
    p.insert(QStringLiteral("Tavlin.Device.screenResolutionWidth"), screenWidth);
    p.insert(QStringLiteral("Tavlin.Device.screenScaleFactor"), screenScale);
    p.insert(QStringLiteral("Tavlin.Device.systemMajorMinorVersion"), majorMinorVersion);
    p.insert(QStringLiteral("Tavlin.Device.systemMajorVersion"), majorVersion);
    p.insert(QStringLiteral("Tavlin.Device.systemVersion"), systemVersion);
    // The offset is taken from the same moment as the calendar values, so both agree on the time
    // zone.
    p.insert(QStringLiteral("Tavlin.Device.timeZone"), timeZoneText(moment.offsetFromUtc()));

    p.insert(QStringLiteral("Tavlin.RunContext.isAppStore"), appStore);
    p.insert(QStringLiteral("Tavlin.RunContext.isDebug"), QStringLiteral("false"));
    p.insert(QStringLiteral("Tavlin.RunContext.isSimulator"), QStringLiteral("false"));
    p.insert(QStringLiteral("Tavlin.RunContext.isTestFlight"), testFlight);
    p.insert(QStringLiteral("Tavlin.RunContext.language"), appLanguage);
    p.insert(QStringLiteral("Tavlin.RunContext.locale"), locale.name());
    p.insert(QStringLiteral("Tavlin.RunContext.targetEnvironment"), QStringLiteral("native"));

    p.insert(QStringLiteral("Tavlin.SDK.name"), clientName);
    p.insert(QStringLiteral("Tavlin.SDK.nameAndVersion"), clientName + QLatin1Char(' ') + clientVersion);
    p.insert(QStringLiteral("Tavlin.SDK.version"), clientVersion);

    p.insert(QStringLiteral("Tavlin.UserPreference.colorScheme"), colorScheme);
    p.insert(QStringLiteral("Tavlin.UserPreference.language"), preferredLanguage);
    p.insert(QStringLiteral("Tavlin.UserPreference.layoutDirection"), layoutDirection);
    p.insert(QStringLiteral("Tavlin.UserPreference.region"), region);

    // No accessibility settings and no extension identifier can be read here: those keys are left out.
    const SignalParameters calendar = calendarParameters(moment);
    // QMap::insert replaces on an existing key, so a calendar key would overwrite an earlier entry
    // of the same name.
    for (auto it = calendar.cbegin(); it != calendar.cend(); ++it)
        p.insert(it.key(), it.value());

    // Session statistics come in as the caller read them and are copied as text without
    // recomputation.
    p.insert(QStringLiteral("Tavlin.Acquisition.firstSessionDate"), sessions.firstSessionDate);
    p.insert(QStringLiteral("Tavlin.Retention.averageSessionSeconds"), QString::number(sessions.averageSessionSeconds));
    p.insert(QStringLiteral("Tavlin.Retention.distinctDaysUsed"), QString::number(sessions.distinctDaysUsed));
    p.insert(QStringLiteral("Tavlin.Retention.distinctDaysUsedLastMonth"), QString::number(sessions.distinctDaysUsedLastMonth));
    p.insert(QStringLiteral("Tavlin.Retention.totalSessionsCount"), QString::number(sessions.totalSessionsCount));
    // Left out entirely when unknown rather than sent as zero or N/A.
    if (sessions.previousSessionSeconds)
        p.insert(QStringLiteral("Tavlin.Retention.previousSessionSeconds"), QString::number(*sessions.previousSessionSeconds));
    return p;
}
