#pragma once

#include "store/ClipItem.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

// Paste-stack mode: while active, every clip the capture creates is collected and a small
// heads-up window at the top of the screen shows how many. Ending the mode discards the list;
// the clips stay in the store. Main thread only.
class PasteStackManager : public QObject
{
    Q_OBJECT
public:
    // Makes and shows the HUD window for a manager; the view layer supplies it, so this core
    // type needs no widgets. The window follows the manager's signals and is deleted by
    // hideHUD.
    using HudFactory = std::function<QObject *(PasteStackManager &manager)>;

    explicit PasteStackManager(QObject *parent = nullptr);
    ~PasteStackManager() override;

    bool isActive() const { return m_isActive; }
    const QList<ClipItemPtr> &stack() const { return m_stack; }
    int currentIndex() const { return m_currentIndex; }
    // Clips still to paste: what the HUD counts.
    int remainingCount() const { return int(m_stack.size()) - m_currentIndex; }

    void startStack();
    void addToStack(const ClipItemPtr &item);
    void stopStack();
    void showHUD();
    void hideHUD();

    void setHudFactory(HudFactory factory) { m_hudFactory = std::move(factory); }
    QObject *hudPanel() const { return m_hudPanel.data(); }

Q_SIGNALS:
    void isActiveChanged(bool isActive);
    void stackChanged();
    void currentIndexChanged(int currentIndex);

private:
    void setIsActive(bool active);
    void setStack(QList<ClipItemPtr> stack);
    void setCurrentIndex(int index);

    bool m_isActive = false;
    QList<ClipItemPtr> m_stack;
    int m_currentIndex = 0;
    HudFactory m_hudFactory;
    QPointer<QObject> m_hudPanel;
};
