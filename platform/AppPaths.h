#pragma once

#include <QString>

namespace platform {

// The program's folders. The entry fills them from the XDG environment; tests point them
// into a temporary folder.
struct AppPaths {
    QString applicationSupport; // $XDG_DATA_HOME: MorvaneMedia/ and Morvane/ live here
    QString logs;               // $XDG_STATE_HOME/Morvane
    QString caches;             // $XDG_CACHE_HOME/Morvane
    QString config;             // $XDG_CONFIG_HOME/Morvane

    static AppPaths fromEnvironment();
    static AppPaths under(const QString &root); // every folder below one root, for tests
};

} // namespace platform
