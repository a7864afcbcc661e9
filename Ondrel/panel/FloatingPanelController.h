#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <deque>
#include <functional>
#include <memory>

class AnalyticsService;
class DataStore;
class FloatingPanelState;
class FloatingPanelView;
class PasteEngine;
class QKeyEvent;
class QThreadPool;
class QTimer;
class QWidget;

namespace platform
{
class Clock;
class Workspace;
} // namespace platform

// Owns the floating search panel: a frameless window kept above the others, made on first
// use and kept, shown centred on the screen under the pointer and hidden again. While it is
// shown it turns the panel's keys into panel commands and hides when the program loses the
// keyboard to another application (a click outside). Main thread only.
class FloatingPanelController : public QObject
{
    Q_OBJECT
public:
    struct Services {
        DataStore &dataStore;
        PasteEngine &pasteEngine;
        platform::Workspace &workspace;
        AnalyticsService *analytics;
        platform::Clock &clock;
        // Where the panel's pictures decode (ClipCardPictures::makeWorkers()), outliving the
        // controller; none: the controller's own.
        QThreadPool *pictureWorkers = nullptr;
    };
    struct ScreenArea {
        QRect frame;
        QRect available; // less panels and docks
    };

    explicit FloatingPanelController(Services services, QObject *parent = nullptr);
    ~FloatingPanelController() override;

    void togglePanel();
    void showPanel();
    // With a fade unless motion is reduced; the panel counts as visible until it is gone.
    void hidePanel();
    // At once: a paste follows and must reach the window in front.
    void hidePanelNow();
    bool isPanelVisible() const;
    // Builds and draws the panel off screen in short steps, each on its own turn of the event
    // loop, so that the first showing finds fonts, glyphs and styles ready. Shows nothing; a
    // showing meanwhile ends it. Kept like a hidden panel afterwards.
    void warmUp();
    bool isWarmingUp() const { return m_warmStep >= 0; }
    // A Space paste has the keyboard away from the panel.
    bool isHandingKeyboardOver() const { return m_handovers > 0; }

    QWidget *panel() const;
    FloatingPanelView *view() const;
    FloatingPanelState &state() const { return *m_state; }

    // Where the panel goes: centred on the available area of the screen under the pointer
    // (else the primary one, else the first), never shrunk. Empty without screens.
    static QRect panelFrame(const QList<ScreenArea> &screens, const QPoint &pointer, int primaryIndex);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void createPanel();
    bool handlePanelKeyDown(QObject *receiver, QKeyEvent *event);
    // Keys pressed while actions wait for a search's answer come after those actions, in order.
    void holdKey(QWidget *receiver, const QKeyEvent &event);
    void replayHeldKeys();
    void dropWaitingKeys();
    void installMonitors();
    void removeMonitors();
    void applicationStateChanged(Qt::ApplicationState state);
    void checkDeactivation();
    void takeKeyboardBack();
    void stopFade();
    void warmUpStep();

    Services m_services;
    std::unique_ptr<QThreadPool> m_ownPictureWorkers; // where none were given
    FloatingPanelState *m_state = nullptr;
    QPointer<QWidget> m_panel;
    QPointer<FloatingPanelView> m_view;
    QPointer<QObject> m_fade;
    bool m_monitoring = false;
    int m_handovers = 0;
    quint64 m_hideGeneration = 0;
    int m_warmStep = -1;
    struct HeldKey {
        QPointer<QWidget> receiver;
        std::unique_ptr<QKeyEvent> event;
    };
    std::deque<HeldKey> m_heldKeys;
    bool m_replayingKey = false;
};
