#pragma once

#include "platform/UserDefaults.h"

#include <QStringList>

// Every preference key the program reads, with its type and its default, in one place.
namespace Preferences {

inline const QString maxItems = QStringLiteral("maxItems");
inline const QString enableLinkPreviews = QStringLiteral("enableLinkPreviews");
inline const QString purgeEnabled = QStringLiteral("purgeEnabled");
inline const QString purgeTrigger = QStringLiteral("purgeTrigger");
inline const QString filterSensitiveContent = QStringLiteral("filterSensitiveContent");
inline const QString ignoredAppBundleIDs = QStringLiteral("ignoredAppBundleIDs");
inline const QString crashReportingDSN = QStringLiteral("crashReportingDSN");
inline const QString analyticsBaseURL = QStringLiteral("analyticsBaseURL");
inline const QString analyticsAppID = QStringLiteral("analyticsAppID");
inline const QString aboutDonationURL = QStringLiteral("aboutDonationURL");
inline const QString aboutFeedbackURL = QStringLiteral("aboutFeedbackURL");

inline const QString defaultAnalyticsAppID = QStringLiteral("5E98D6B3-6A4F-3E90-F82D-5F3F4E82F62E");

inline constexpr int allowedMaxItems[] = {20, 50, 100};
inline constexpr int defaultMaxItems = 50;

// "maxItems" when it is one of allowedMaxItems, else 50; a stored value that is not one of
// them is logged (once per value), since it trims the history.
int maxItemsLimit(const platform::UserDefaults &d);

// Absent counts as on; a value that is no boolean is logged (once per value) and counts as on.
bool isSensitiveFilterOn(const platform::UserDefaults &d);

inline bool areLinkPreviewsEnabled(const platform::UserDefaults &d)
{
    return d.boolForKey(enableLinkPreviews);
}

// The stored list joined by ","; empty parts dropped, the rest kept as they are.
inline QStringList ignoredApplications(const platform::UserDefaults &d)
{
    const auto stored = d.stringForKey(ignoredAppBundleIDs);
    if (!stored)
        return {};
    return stored->split(QLatin1Char(','), Qt::SkipEmptyParts);
}

inline QString analyticsApplicationID(const platform::UserDefaults &d)
{
    const QString id = d.stringForKey(analyticsAppID).value_or(QString()).trimmed();
    return id.isEmpty() ? defaultAnalyticsAppID : id;
}

inline QString analyticsIngestURL(const platform::UserDefaults &d)
{
    return d.stringForKey(analyticsBaseURL).value_or(QString()).trimmed();
}

inline QString crashReportingDsn(const platform::UserDefaults &d)
{
    return d.stringForKey(crashReportingDSN).value_or(QString()).trimmed();
}

// The pages the About window's two buttons open; placeholders until the project has its own.
inline QString donationPageAddress(const platform::UserDefaults &d)
{
    return d.stringForKey(aboutDonationURL).value_or(QStringLiteral("https://morvane.example/donate")).trimmed();
}

inline QString feedbackFormAddress(const platform::UserDefaults &d)
{
    return d.stringForKey(aboutFeedbackURL).value_or(QStringLiteral("https://morvane.example/feedback")).trimmed();
}

} // namespace Preferences
