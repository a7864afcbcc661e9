/*
 * Reads the preferences whose stored values are checked. Each one falls back to its default when
 * the key is absent or the value is one it does not accept. firstReport limits the warning for a
 * given key and value to once per run.
 */
#include "preferences/Preferences.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QSet>

Q_LOGGING_CATEGORY(lcPreferences, "com.morvane.clipboard.Preferences")

namespace Preferences
{

namespace
{

// Preferences are read on every copy: each odd value is reported once per run, not per read.
bool firstReport(const QString &key, const QVariant &value)
{
    // These are statics behind a mutex, so every caller on any thread shares the one set.
    static QMutex mutex;
    static QSet<QString> reported;
    const QMutexLocker lock(&mutex);
    // The key and value together form the entry, so maxItems=30 and maxItems=200 are each warned
    // once, and a second read of 30 stays silent.
    const QString entry = key + QLatin1Char('=') + value.toString();
    if (reported.contains(entry))
        return false;
    reported.insert(entry);
    return true;
}

} // namespace

int maxItemsLimit(const platform::UserDefaults &d)
{
    const QVariant stored = d.value(maxItems);
    // An absent key gives the default without any warning.
    if (!stored.isValid())
        return defaultMaxItems;
    // The value is compared as an integer. A stored 100 returns 100; a stored 30 matches none of
    // 20, 50 or 100, so it falls through to 50.
    const qint64 value = d.integerForKey(maxItems);
    for (int allowed : allowedMaxItems) {
        if (value == allowed)
            return allowed;
    }
    if (firstReport(maxItems, stored))
        qCWarning(lcPreferences, "Preference maxItems \"%s\" is not 20, 50 or 100; keeping the newest 50 clips",
                  qUtf8Printable(stored.toString()));
    return defaultMaxItems;
}

bool isSensitiveFilterOn(const platform::UserDefaults &d)
{
    const QVariant stored = d.value(filterSensitiveContent);
    if (!stored.isValid())
        return true;
    // A value that reads as a boolean wins; anything else keeps the filter on.
    if (const std::optional<bool> on = d.optionalBool(filterSensitiveContent))
        return *on;
    if (firstReport(filterSensitiveContent, stored))
        qCWarning(lcPreferences, "Preference filterSensitiveContent \"%s\" is not a boolean; the filter stays on",
                  qUtf8Printable(stored.toString()));
    return true;
}

} // namespace Preferences
