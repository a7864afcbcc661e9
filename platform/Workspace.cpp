#include "platform/Workspace.h"

#include <QGuiApplication>
#include <QWindow>

namespace platform {

namespace {

constexpr int kActivationPollMs = 5;

} // namespace

Workspace::Workspace()
{
    // Polled from the event loop: the window manager is another program, and a slow or absent
    // one must never hold the main thread.
    m_activationTimer.setSingleShot(true);
    QObject::connect(&m_activationTimer, &QTimer::timeout, [this] { serveActivation(); });
}

bool Workspace::isOwnWindow(quint64 windowId) const
{
    if (windowId == 0 || !qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const QWindowList windows = QGuiApplication::allWindows();
    for (const QWindow *window : windows) {
        // Only windows that exist on the display: winId() would create the others.
        if (window->handle() && window->winId() == windowId)
            return true;
    }
    return false;
}

void Workspace::requestActivation(quint64 windowId, QObject *context, std::function<void(bool exists)> done)
{
    m_activations.push_back({windowId, context != nullptr, context, std::move(done), false});
    if (m_activations.size() == 1)
        m_activationTimer.start(0);
}

void Workspace::serveActivation()
{
    if (m_activations.empty())
        return;
    Activation &current = m_activations.front();
    if (!current.sent) {
        current.sent = true;
        if (!sendActivation(current.windowId)) {
            finishActivation(false);
            return;
        }
        m_activationWaited.start();
    }
    if (isActiveWindow(current.windowId)) {
        finishActivation(true);
        return;
    }
    if (m_activationWaited.elapsed() >= activationWaitMs) {
        finishActivation(focusWindow(current.windowId));
        return;
    }
    m_activationTimer.start(kActivationPollMs);
}

void Workspace::finishActivation(bool exists)
{
    Activation finished = std::move(m_activations.front());
    m_activations.pop_front();
    // The next request starts before this one's completion runs, which may add another.
    if (!m_activations.empty())
        m_activationTimer.start(0);
    if (finished.done && (!finished.hasContext || finished.context))
        finished.done(exists);
}

} // namespace platform
