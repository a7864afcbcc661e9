#pragma once

#include "platform/Workspace.h"
#include "platform/xdg/DesktopEntries.h"

#include <QHash>
#include <QList>

#include <cstdint>
#include <memory>

class QSocketNotifier;

struct xcb_connection_t;

namespace platform {

// The desktop of an X11 session, read from the window manager's EWMH properties on an X
// connection of our own. Every request that names a window is checked, so a window that
// vanished meanwhile is an answer, never an error that ends the process. Main thread only.
class X11Workspace final : public Workspace {
public:
    explicit X11Workspace(DesktopEntries entries = DesktopEntries());
    ~X11Workspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    std::optional<RunningApplication> clipboardOwnerApplication() override;
    QList<quint64> recentActiveWindows() override;
    QIcon iconForApplication(const QString &bundleIdentifier) override;
    void showOnAllDesktops(quint64 windowId) override;
    bool compositorRunning() override;

private:
    bool sendActivation(quint64 windowId) override;
    bool isActiveWindow(quint64 windowId) override;
    bool focusWindow(quint64 windowId) override;

private:
    std::uint32_t activeWindow();
    bool windowExists(std::uint32_t window);
    // WM_CLASS class of the window; empty when it has none; none when the window is gone.
    std::optional<QString> windowClassOf(std::uint32_t window);
    std::optional<QString> classOfSameClientWindow(std::uint32_t window);
    RunningApplication applicationFor(std::uint32_t window, const QString &wmClass);
    std::uint32_t internAtom(const char *name);
    // Reads the events that arrived; a change of _NET_ACTIVE_WINDOW goes into m_recent.
    void readEvents();
    void noteActiveWindow();
    void noteWindow(std::uint32_t window);

    xcb_connection_t *m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_netActiveWindow = 0;
    std::uint32_t m_clipboard = 0;
    std::uint32_t m_clientLeader = 0;
    std::uint32_t m_netClientList = 0;
    std::uint32_t m_netWmDesktop = 0;
    std::uint32_t m_netWmState = 0;
    std::uint32_t m_netWmStateSticky = 0;
    DesktopEntries m_entries;
    std::unique_ptr<QSocketNotifier> m_events;
    QList<quint64> m_recent; // latest first
    QHash<QString, QIcon> m_icons;
    std::optional<QString> m_iconTheme; // read at the first icon asked for
};

} // namespace platform
