#pragma once

#include <QElapsedTimer>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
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
    Workspace();
    virtual ~Workspace() = default;
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    // How long an activation waits for the window manager before focusing the window itself.
    static constexpr int activationWaitMs = 100;

    // The application whose window is active; none when no window is (or it is gone).
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // The application owning the clipboard: its owner window's WM_CLASS class, else that of
    // the window's client leader, else that of a managed window of the same X client. None
    // when none names one (windowId stays 0).
    virtual std::optional<RunningApplication> clipboardOwnerApplication() { return std::nullopt; }
    // Gives focus back to a window recorded earlier and returns at once. done runs later, from
    // the event loop, once the window manager reports the window active, or after
    // activationWaitMs without that, once the window was focused directly; its argument is
    // false when the window no longer exists. It is skipped when context is gone. Requests
    // are served one after another, in the order they were made.
    void requestActivation(quint64 windowId, QObject *context, std::function<void(bool exists)> done);
    // Keeps a window of this program on every desktop (workspace), as the heads-up windows are.
    // Called before each show, while the window is not yet mapped: window managers read the
    // hint at mapping and drop it when a window is hidden.
    virtual void showOnAllDesktops(quint64 windowId) { Q_UNUSED(windowId); }
    // The windows that were active lately, the latest first, each once; the active one
    // among them. Empty when the backend cannot follow the window manager.
    virtual QList<quint64> recentActiveWindows() { return {}; }
    // The icon of an application, empty when none is found.
    virtual QIcon iconForApplication(const QString &bundleIdentifier) { Q_UNUSED(bundleIdentifier); return {}; }
    // Whether a compositor runs, so a window of ours may be translucent.
    virtual bool compositorRunning() { return false; }
    // Whether the window is one of this program's own (the panel, a menu, the preferences, a
    // heads-up window): a window on the display made by this process. False for 0.
    bool isOwnWindow(quint64 windowId) const;

protected:
    // Asks the window manager to activate the window. False when the window no longer exists.
    virtual bool sendActivation(quint64 windowId) = 0;
    virtual bool isActiveWindow(quint64 windowId) = 0;
    // Focuses the window without the window manager. False when the window no longer exists.
    virtual bool focusWindow(quint64 windowId) = 0;

private:
    struct Activation {
        quint64 windowId = 0;
        bool hasContext = false;
        QPointer<QObject> context;
        std::function<void(bool)> done;
        bool sent = false;
    };
    void serveActivation();
    void finishActivation(bool exists);

    std::deque<Activation> m_activations;
    QTimer m_activationTimer;
    QElapsedTimer m_activationWaited;
};

} // namespace platform
