#pragma once

#include <QIcon>
#include <QString>

#include <optional>

namespace platform {

// An application with a window in front.
struct RunningApplication {
    std::optional<QString> bundleIdentifier; // the window's WM_CLASS class on X11
    std::optional<QString> localizedName;    // from the matching .desktop entry, else the class
    quint64 windowId = 0;                    // the top-level window; 0 when unknown
};

// The desktop around the program. Main thread only.
class Workspace {
public:
    Workspace() = default;
    virtual ~Workspace() = default;
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // The application whose window is active; none when no window is (or it is gone).
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The application owning the clipboard: its owner window's WM_CLASS class, else that of
    // the window's client leader, else that of a managed window of the same X client. None
    // when none names one (windowId stays 0).
    virtual std::optional<RunningApplication> clipboardOwnerApplication() { return std::nullopt; }
    // Gives focus back to a window recorded earlier. False when it no longer exists.
    virtual bool activateWindow(quint64 windowId) = 0;
    // The icon of an application, empty when none is found.
    virtual QIcon iconForApplication(const QString &bundleIdentifier) { Q_UNUSED(bundleIdentifier); return {}; }
};

} // namespace platform
