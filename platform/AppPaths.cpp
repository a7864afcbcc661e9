/*
 * Builds the program's folder set, either from the XDG base-directory variables with a fallback
 * below the home folder for each, or below one given root.
 */
#include "platform/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace platform {

namespace {

// An unset, empty or relative value takes the fallback. Both results pass through cleanPath, so
// with HOME=/home/u the fallback ".cache" gives /home/u/.cache, and a trailing slash in a variable
// is dropped.
QString xdgDir(const char *variable, const QString &fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    // A relative path in an XDG variable is invalid and must be ignored.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + QLatin1Char('/') + fallbackBelowHome);
}

} // namespace

AppPaths AppPaths::fromEnvironment()
{
    AppPaths paths;
    // applicationSupport is the bare data folder with no Morvane suffix, unlike the other three.
    paths.applicationSupport = xdgDir("XDG_DATA_HOME", QStringLiteral(".local/share"));
    paths.logs = xdgDir("XDG_STATE_HOME", QStringLiteral(".local/state")) + QStringLiteral("/Morvane");
    paths.caches = xdgDir("XDG_CACHE_HOME", QStringLiteral(".cache")) + QStringLiteral("/Morvane");
    paths.config = xdgDir("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/Morvane");
    return paths;
}

AppPaths AppPaths::under(const QString &root)
{
    AppPaths paths;
    paths.applicationSupport = root + QStringLiteral("/data");
    paths.logs = root + QStringLiteral("/state/Morvane");
    paths.caches = root + QStringLiteral("/cache/Morvane");
    paths.config = root + QStringLiteral("/config/Morvane");
    return paths;
}

} // namespace platform
