#pragma once

#include <functional>

class DataStore;
class HotkeyManager;
class PurgeManager;

namespace platform
{
class ApplicationCatalog;
class LoginItem;
class UserDefaults;
} // namespace platform

// What the preferences panes work with; the host passes it down to every pane it makes.
struct SettingsContext {
    platform::UserDefaults &defaults;
    DataStore &dataStore;
    platform::LoginItem &loginItem;
    platform::ApplicationCatalog &applications;
    // Has the global hot keys read the stored shortcuts again and registered anew; when
    // empty, `hotkeys` does.
    std::function<void()> reloadHotkeys;
    // The program's hot-key manager; none in a window shown without one.
    HotkeyManager *hotkeys;
    // Told when the purge preferences change, so the owed-purge marker follows at once; none in
    // a window shown without one.
    PurgeManager *purge = nullptr;

    void reloadGlobalHotkeys() const;
    // While a shortcut is being recorded the global hot keys are let go, so their keys reach
    // the recorder instead of acting. Applies to `hotkeys` only.
    void suspendGlobalHotkeys() const;
    void resumeGlobalHotkeys() const;
};
