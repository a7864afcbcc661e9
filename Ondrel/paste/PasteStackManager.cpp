/*
 * Runs paste-stack mode. startStack and stopStack both empty the list and reset the index through
 * setters that emit the matching change signals. startStack shows the HUD and stopStack removes
 * it. addToStack appends only while the mode is active.
 */
#include "paste/PasteStackManager.h"

PasteStackManager::PasteStackManager(QObject *parent) : QObject(parent) {}

PasteStackManager::~PasteStackManager()
{
    // A HUD still shown when the manager goes away is deleted here.
    hideHUD();
}

void PasteStackManager::startStack()
{
    setIsActive(true);
    setStack({});
    setCurrentIndex(0);
    showHUD();
}

void PasteStackManager::addToStack(const ClipItemPtr &item)
{
    if (!m_isActive || !item)
        return;
    m_stack.append(item);
    Q_EMIT stackChanged();
}

void PasteStackManager::stopStack()
{
    setIsActive(false);
    setStack({});
    setCurrentIndex(0);
    hideHUD();
}

void PasteStackManager::showHUD()
{
    // A HUD still on screen is replaced, never left behind without an owner.
    hideHUD();
    if (m_hudFactory)
        m_hudPanel = m_hudFactory(*this);
}

void PasteStackManager::hideHUD()
{
    // The QPointer reads null once the window is destroyed elsewhere, so only a live panel is
    // deleted.
    if (QObject *panel = m_hudPanel.data())
        delete panel;
    m_hudPanel = nullptr;
}

void PasteStackManager::setIsActive(bool active)
{
    m_isActive = active;
    Q_EMIT isActiveChanged(active);
}

void PasteStackManager::setStack(QList<ClipItemPtr> stack)
{
    m_stack = std::move(stack);
    Q_EMIT stackChanged();
}

void PasteStackManager::setCurrentIndex(int index)
{
    m_currentIndex = index;
    Q_EMIT currentIndexChanged(index);
}
