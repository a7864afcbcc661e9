#pragma once

#include <functional>

class DataStore;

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
    // empty, the process's hot-key manager does.
    std::function<void()> reloadHotkeys;

    void reloadGlobalHotkeys() const;
    // While a shortcut is being recorded the global hot keys are let go, so their keys reach
    // the recorder instead of acting. Applies to the process's hot-key manager only.
    void suspendGlobalHotkeys() const;
    void resumeGlobalHotkeys() const;
};
