#pragma once

#include "hud/HUDWindow.h"

#include <QPointer>

// The transient message bubble: 280 x 40 at the top centre of the screen, a white text in a
// dark capsule. The entry hands `present` to the services as their HUD presenter.
class HUDMessageView : public HUDWindow
{
    Q_OBJECT
public:
    explicit HUDMessageView(const QString &message, QWidget *parent = nullptr);

    // Shows a message for durationMs, then fades it out over fadeMs and closes it. A message
    // on screen is closed at once first.
    static void present(const QString &message, int durationMs);
    // The message window most recently shown, until its fade has ended.
    static HUDMessageView *currentPanel();

    static constexpr int panelWidth = 280;
    static constexpr int panelHeight = 40;
    static constexpr int topInset = 20;
    static constexpr int fadeMs = 300;

    QString message() const { return m_message; }
    QRect capsuleRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void fadeOut();

    QString m_message;
    static QPointer<HUDMessageView> s_current;
};
