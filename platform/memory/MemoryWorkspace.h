#pragma once

#include "platform/Workspace.h"

#include <QList>

namespace platform {

// A scripted desktop: the test says which application is in front.
class MemoryWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override { return m_front; }
    std::optional<RunningApplication> clipboardOwnerApplication() override { return m_owner; }
    bool activateWindow(quint64 windowId) override
    {
        activations.append(windowId);
        if (m_front && m_front->windowId == windowId)
            return true;
        return windowId != 0;
    }

    void setFrontmost(std::optional<RunningApplication> app) { m_front = std::move(app); }
    void setFrontmost(const QString &bundleID, const QString &name, quint64 windowId = 1)
    {
        m_front = RunningApplication{bundleID, name, windowId};
    }

    void setClipboardOwner(std::optional<RunningApplication> app) { m_owner = std::move(app); }

    QList<quint64> activations;

private:
    std::optional<RunningApplication> m_front;
    std::optional<RunningApplication> m_owner;
};

} // namespace platform
