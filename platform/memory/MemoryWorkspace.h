#pragma once

#include "platform/Workspace.h"

#include <QList>

namespace platform {

// A scripted desktop: the test says which application is in front, and when its window
// manager reports a requested window active.
class MemoryWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return m_front; }
    std::optional<RunningApplication> clipboardOwnerApplication() override { return m_owner; }

    QList<quint64> recentActiveWindows() override { return m_recent; }

    void setFrontmost(std::optional<RunningApplication> app)
    {
        m_front = std::move(app);
        if (m_front && m_front->windowId != 0) {
            m_recent.removeAll(m_front->windowId);
            m_recent.prepend(m_front->windowId);
        }
    }
    void setFrontmost(const QString &bundleID, const QString &name, quint64 windowId = 1)
    {
        setFrontmost(RunningApplication{bundleID, name, windowId});
    }

    void setClipboardOwner(std::optional<RunningApplication> app) { m_owner = std::move(app); }

    // Off: a requested window becomes active only when the test reports it (late), or never,
    // so the request ends with a direct focus after activationWaitMs.
    void setAnswersActivation(bool atOnce) { m_answersAtOnce = atOnce; }
    void reportActive(quint64 windowId) { m_active = windowId; }

    void showOnAllDesktops(quint64 windowId) override { allDesktopWindows.append(windowId); }
    bool compositorRunning() override { return compositor; }

    bool compositor = false;

    QList<quint64> activations;   // every window asked for, in order
    QList<quint64> allDesktopWindows; // every window kept on all desktops, once per show
    QList<quint64> directFocuses; // windows focused without the window manager

private:
    bool sendActivation(quint64 windowId) override
    {
        activations.append(windowId);
        if (windowId == 0)
            return false;
        if (m_answersAtOnce)
            m_active = windowId;
        return true;
    }
    bool isActiveWindow(quint64 windowId) override { return m_active == windowId; }
    bool focusWindow(quint64 windowId) override
    {
        directFocuses.append(windowId);
        m_active = windowId;
        return true;
    }

    std::optional<RunningApplication> m_front;
    std::optional<RunningApplication> m_owner;
    QList<quint64> m_recent;
    bool m_answersAtOnce = true;
    quint64 m_active = 0;
};

} // namespace platform
