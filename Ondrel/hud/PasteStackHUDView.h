#pragma once

#include "hud/HUDWindow.h"

#include <QPointer>
#include <QVariantAnimation>

class PasteStackManager;

// The paste stack's heads-up window: 200 x 36 at the top centre of the screen, showing
// "Stack: Waiting..." or the number of collected clips with a small progress bar. Redrawn
// whenever the manager's state changes.
class PasteStackHUDView : public HUDWindow
{
    Q_OBJECT
public:
    explicit PasteStackHUDView(PasteStackManager &manager, QWidget *parent = nullptr);

    // The factory PasteStackManager::setHudFactory takes: makes and shows the window.
    static QObject *create(PasteStackManager &manager);

    static constexpr int panelWidth = 200;
    static constexpr int panelHeight = 36;
    static constexpr int topInset = 14;
    static constexpr int countAnimationMs = 200;

    QString text() const;
    QRect contentRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void managerChanged();

    QPointer<PasteStackManager> m_manager;
    int m_shownCount = -1;
    QVariantAnimation m_countAnimation; // owned here: it dies with the window
};
