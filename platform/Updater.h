#pragma once

#include <QString>

namespace platform {

// The update framework's controller. On Linux updates come from the system's package
// manager: the updater starts, reports that it cannot check, and a check does nothing.
class Updater {
public:
    // Starts the updater. False (with a reason) when it cannot run here.
    bool startUpdater(QString *error = nullptr);
    bool canCheckForUpdates() const { return false; }
    void checkForUpdates() {}
    bool isStarted() const { return m_started; }

private:
    bool m_started = false;
};

} // namespace platform
