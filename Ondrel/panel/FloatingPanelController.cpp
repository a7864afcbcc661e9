#include "panel/FloatingPanelController.h"

#include "panel/ClipCardPictures.h"
#include "panel/ClipColumn.h"
#include "panel/ClipListModel.h"
#include "panel/DetailPane.h"
#include "panel/PanelFooter.h"
#include "panel/SidebarView.h"
#include "panel/FloatingPanelState.h"
#include "panel/FloatingPanelView.h"
#include "panel/Motion.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "platform/Workspace.h"

#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QScreen>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcPanel)

namespace
{

constexpr int kCornerRadius = 16;
// After a Space paste the keystroke needs a moment to reach the window in front before
// the panel takes the keyboard back.
constexpr int kReclaimDelayMs = 100;
// Focus flickers while windows hand it over; only a lasting loss hides the panel.
constexpr int kDeactivationGraceMs = 150;
constexpr int kActivationCheckMs = 80;

QPainterPath roundedShape(const QRectF &rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, kCornerRadius, kCornerRadius);
    return path;
}

// The window: rounded, translucent over a compositor, otherwise cut to its shape by a mask.
class PanelWindow : public QWidget
{
public:
    explicit PanelWindow(bool translucent) : m_translucent(translucent)
    {
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setWindowTitle(QStringLiteral("Morvane"));
        setObjectName(QStringLiteral("floatingPanel"));
        setFixedSize(FloatingPanelView::width, FloatingPanelView::height);
        lookTheSameInactive();
        if (m_translucent) {
            setAttribute(Qt::WA_TranslucentBackground);
        } else {
            setMask(QRegion(roundedShape(QRectF(rect())).toFillPolygon().toPolygon()));
            // The painting covers the window: Qt need not fill it all beforehand.
            setAttribute(Qt::WA_OpaquePaintEvent);
        }
    }

protected:
    void changeEvent(QEvent *event) override
    {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::ApplicationPaletteChange)
            lookTheSameInactive();
    }

    // The panel moves by dragging its background (presses no control takes).
    void mousePressEvent(QMouseEvent *event) override
    {
        if (m_move.press(*event))
            event->accept();
        else
            QWidget::mousePressEvent(event);
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (m_move.move(*event))
            event->accept();
        else
            QWidget::mouseMoveEvent(event);
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_move.release();
        QWidget::mouseReleaseEvent(event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        QColor background = PanelStyle::windowBackground();
        if (m_translucent)
            background.setAlpha(245);
        // Whole rows and the straight parts fill as rectangles, in bands Qt keeps on this
        // thread; only the four corners need the rounded shape, cut from a small one kept.
        QPainter p(this);
        const QRect area = event->rect();
        const int r = kCornerRadius;
        // What Qt lays under an opaque window's painting, where the painting lets it through.
        const auto base = [&](const QRect &rect) {
            if (m_translucent)
                return;
            p.setCompositionMode(QPainter::CompositionMode_Source);
            p.fillRect(rect & area, palette().brush(QPalette::Window));
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        };
        const qreal dpr = devicePixelRatioF();
        if (!qFuzzyCompare(dpr, qreal(qRound(dpr))) || (!m_translucent && background.alpha() < 255)) {
            base(rect());
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(roundedShape(QRectF(rect())), background);
            return;
        }
        for (const QRect &corner : {QRect(0, 0, r, r), QRect(width() - r, 0, r, r), QRect(0, height() - r, r, r),
                                    QRect(width() - r, height() - r, r, r)})
            base(corner);
        PanelWidgets::fillRectInBands(p, rect().adjusted(0, r, 0, -r) & area, background);
        p.fillRect(QRect(r, 0, width() - 2 * r, r) & area, background);
        p.fillRect(QRect(r, height() - r, width() - 2 * r, r) & area, background);
        const int side = 2 * r + 1;
        const int scale = qRound(dpr);
        if (m_corners.isNull() || m_cornerColour != background || m_corners.devicePixelRatio() != dpr) {
            m_corners = QPixmap(QSize(side, side) * scale);
            m_corners.setDevicePixelRatio(dpr);
            m_corners.fill(Qt::transparent);
            QPainter c(&m_corners);
            c.setRenderHint(QPainter::Antialiasing);
            c.fillPath(roundedShape(QRectF(0, 0, side, side)), background);
            m_cornerColour = background;
        }
        const auto corner = [&](int x, int y, int sx, int sy) {
            p.drawPixmap(QRect(x, y, r, r), m_corners, QRect(sx * scale, sy * scale, r * scale, r * scale));
        };
        corner(0, 0, 0, 0);
        corner(width() - r, 0, r + 1, 0);
        corner(0, height() - r, 0, r + 1);
        corner(width() - r, height() - r, r + 1, r + 1);
    }

private:
    // Activation, which follows each showing, then draws nothing again.
    void lookTheSameInactive()
    {
        QPalette look = QApplication::palette(this);
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto r = QPalette::ColorRole(role);
            look.setBrush(QPalette::Inactive, r, look.brush(QPalette::Active, r));
        }
        setPalette(look);
    }

    bool m_translucent;
    QPixmap m_corners;
    QColor m_cornerColour;
    BackgroundMove m_move{[this](QPoint) { return windowHandle() && windowHandle()->startSystemMove(); }};
};

// Showing a window has each of its widgets queue a repaint of itself, though the exposure
// draws the whole window anyway: unless dropped, every showing paints the panel twice.
void dropQueuedRepaints(QWidget *window)
{
    QCoreApplication::removePostedEvents(window, QEvent::UpdateLater);
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (widget->window() == window) // an alert is a window of its own
            QCoreApplication::removePostedEvents(widget, QEvent::UpdateLater);
    }
}

bool isTextInput(QWidget *widget)
{
    return qobject_cast<QLineEdit *>(widget) || qobject_cast<QTextEdit *>(widget) ||
           qobject_cast<QPlainTextEdit *>(widget);
}

} // namespace

FloatingPanelController::FloatingPanelController(Services services, QObject *parent)
    : QObject(parent), m_services(services),
      m_ownPictureWorkers(services.pictureWorkers ? nullptr : ClipCardPictures::makeWorkers())
{
    if (!m_services.pictureWorkers)
        m_services.pictureWorkers = m_ownPictureWorkers.get();
    m_state =
        new FloatingPanelState(services.dataStore, services.pasteEngine, services.analytics, services.clock, this);
    m_state->onDismiss = [self = QPointer<FloatingPanelController>(this)] {
        if (self)
            self->hidePanelNow();
    };
    connect(m_state, &FloatingPanelState::pasteHandoverStarted, this, [this] { ++m_handovers; });
    connect(m_state, &FloatingPanelState::pasteHandoverFinished, this,
            [this] { QTimer::singleShot(kReclaimDelayMs, this, &FloatingPanelController::takeKeyboardBack); });
    connect(m_state, &FloatingPanelState::waitingActionsDone, this, &FloatingPanelController::replayHeldKeys);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &FloatingPanelController::applicationStateChanged);
}

FloatingPanelController::~FloatingPanelController()
{
    removeMonitors();
    delete m_panel.data();
}

QWidget *FloatingPanelController::panel() const
{
    return m_panel;
}

FloatingPanelView *FloatingPanelController::view() const
{
    return m_view;
}

bool FloatingPanelController::isPanelVisible() const
{
    return m_panel && m_panel->isVisible();
}

void FloatingPanelController::togglePanel()
{
    if (isPanelVisible())
        hidePanel();
    else
        showPanel();
}

QRect FloatingPanelController::panelFrame(const QList<ScreenArea> &screens, const QPoint &pointer, int primaryIndex)
{
    if (screens.isEmpty())
        return {};
    const ScreenArea *chosen = nullptr;
    for (const ScreenArea &screen : screens) {
        if (screen.frame.contains(pointer)) {
            chosen = &screen;
            break;
        }
    }
    if (!chosen)
        chosen = &screens.at(primaryIndex >= 0 && primaryIndex < screens.size() ? primaryIndex : 0);
    const QRect area = chosen->available;
    const int x = area.x() + area.width() / 2 - FloatingPanelView::width / 2;
    const int y = area.y() + area.height() / 2 - FloatingPanelView::height / 2;
    return QRect(x, y, FloatingPanelView::width, FloatingPanelView::height);
}

void FloatingPanelController::createPanel()
{
    auto *window = new PanelWindow(m_services.workspace.compositorRunning());
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    platform::Workspace &workspace = m_services.workspace;
    m_view = new FloatingPanelView(
        *m_state, m_services.clock, [&workspace](const QString &id) { return workspace.iconForApplication(id); },
        *m_services.pictureWorkers, window);
    layout->addWidget(m_view);
    m_panel = window;
}

void FloatingPanelController::warmUp()
{
    if (m_panel || isWarmingUp())
        return;
    m_warmStep = 0;
    QTimer::singleShot(0, this, &FloatingPanelController::warmUpStep);
}

void FloatingPanelController::warmUpStep()
{
    // A showing takes over from here.
    if (m_warmStep < 0 || (m_warmStep > 0 && !m_panel) || isPanelVisible()) {
        m_warmStep = -1;
        return;
    }
    // Each part is drawn on its own: drawing the whole panel at once would hold the thread
    // as long as the first showing did.
    const auto draw = [this](QWidget *part) {
        const qreal dpr = m_panel->devicePixelRatioF();
        QImage image((part->size() * dpr), QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        part->render(&image);
    };
    switch (m_warmStep) {
    case 0:
        createPanel();
        break;
    case 1:
        m_view->clipColumn()->model()->reload();
        break;
    case 2:
        m_view->ensurePolished();
        if (QLayout *layout = m_view->layout())
            layout->activate();
        break;
    case 3:
        draw(m_view->sidebar());
        break;
    case 4:
        draw(m_view->clipColumn());
        break;
    case 5:
        draw(m_view->detailPane());
        break;
    case 6:
        draw(m_view->searchField()->parentWidget()->parentWidget());
        draw(m_view->footer());
        break;
    default:
        m_warmStep = -1;
        return;
    }
    ++m_warmStep;
    QTimer::singleShot(0, this, &FloatingPanelController::warmUpStep);
}

void FloatingPanelController::showPanel()
{
    m_warmStep = -1;
    if (!m_panel)
        createPanel();
    if (!m_panel)
        return;

    QList<ScreenArea> screens;
    int primary = 0;
    const QList<QScreen *> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        screens.append({all.at(i)->geometry(), all.at(i)->availableGeometry()});
        if (all.at(i) == QGuiApplication::primaryScreen())
            primary = i;
    }
    const QRect frame = panelFrame(screens, QCursor::pos(), primary);
    if (frame.isEmpty()) {
        qCWarning(lcPanel, "No screen to show the panel on");
        return;
    }

    // The window in front now receives the pastes; a window of our own (the panel itself,
    // the preferences) never replaces the one recorded before.
    if (const auto front = m_services.workspace.frontmostApplication()) {
        if (!m_services.workspace.isOwnWindow(front->windowId))
            m_state->setPasteTarget(front->windowId);
    } else if (!isPanelVisible()) {
        m_state->setPasteTarget(0);
    }

    ++m_hideGeneration;
    stopFade();
    m_panel->setGeometry(frame);
    const bool fade = Motion::duration(Motion::fadeInMs) > 0;
    m_panel->setWindowOpacity(fade ? 0.0 : 1.0);
    if (!m_panel->isVisible()) {
        m_panel->show();
        dropQueuedRepaints(m_panel);
    }
    m_panel->raise();
    m_panel->activateWindow();
    m_view->panelWillAppear();
    // WORKAROUND: a window manager may refuse an application's own activation request
    // (focus-stealing prevention after a global hot key); a pager's request it obeys.
    QTimer::singleShot(kActivationCheckMs, this, [this, generation = m_hideGeneration] {
        if (generation == m_hideGeneration && isPanelVisible() && !m_panel->isActiveWindow() &&
            QGuiApplication::platformName() == QLatin1String("xcb"))
            m_services.workspace.requestActivation(quint64(m_panel->winId()), this, {});
    });
    if (fade)
        m_fade = Motion::animate(m_panel, "windowOpacity", 1.0, Motion::fadeInMs, QEasingCurve::OutQuad);
    removeMonitors();
    installMonitors();
}

void FloatingPanelController::hidePanel()
{
    removeMonitors();
    dropWaitingKeys();
    if (!m_panel)
        return;
    m_view->clearHover();
    m_view->dismissAlert();
    const quint64 generation = ++m_hideGeneration;
    stopFade();
    if (Motion::duration(Motion::fadeOutMs) == 0) {
        m_panel->hide();
        return;
    }
    m_fade =
        Motion::animate(m_panel, "windowOpacity", 0.0, Motion::fadeOutMs, QEasingCurve::InQuad, [this, generation] {
            // A show during the fade wins.
            if (generation != m_hideGeneration || !m_panel)
                return;
            m_panel->hide();
        });
}

void FloatingPanelController::hidePanelNow()
{
    removeMonitors();
    dropWaitingKeys();
    if (!m_panel)
        return;
    ++m_hideGeneration;
    stopFade();
    m_view->clearHover();
    m_view->dismissAlert();
    m_panel->hide();
    m_panel->setWindowOpacity(1.0);
}

void FloatingPanelController::stopFade()
{
    delete m_fade.data();
}

void FloatingPanelController::installMonitors()
{
    if (m_monitoring)
        return;
    qApp->installEventFilter(this);
    m_monitoring = true;
}

void FloatingPanelController::removeMonitors()
{
    if (!m_monitoring)
        return;
    qApp->removeEventFilter(this);
    m_monitoring = false;
}

void FloatingPanelController::applicationStateChanged(Qt::ApplicationState state)
{
    if (state == Qt::ApplicationActive || !m_monitoring)
        return;
    QTimer::singleShot(kDeactivationGraceMs, this, &FloatingPanelController::checkDeactivation);
}

void FloatingPanelController::checkDeactivation()
{
    if (!m_monitoring || m_handovers > 0 || !isPanelVisible() ||
        QGuiApplication::applicationState() == Qt::ApplicationActive)
        return;
    // A move by the background, or a press held on it, has the window manager grab the
    // keyboard while our window stays the active one: only another window taking over hides.
    const auto front = m_services.workspace.frontmostApplication();
    if (front && m_services.workspace.isOwnWindow(front->windowId)) {
        QTimer::singleShot(kDeactivationGraceMs, this, &FloatingPanelController::checkDeactivation);
        return;
    }
    hidePanel();
}

void FloatingPanelController::takeKeyboardBack()
{
    const auto handedBack = [this] {
        if (m_handovers > 0)
            --m_handovers;
    };
    if (!isPanelVisible() || !m_monitoring) {
        handedBack();
        return;
    }
    m_panel->raise();
    // Keys stay swallowed until the window manager has given the panel the keyboard back.
    m_services.workspace.requestActivation(quint64(m_panel->winId()), this, [this, handedBack](bool exists) {
        if (!exists && isPanelVisible())
            m_panel->activateWindow();
        handedBack();
    });
}

bool FloatingPanelController::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        return handlePanelKeyDown(watched, static_cast<QKeyEvent *>(event));
    }
    return QObject::eventFilter(watched, event);
}

bool FloatingPanelController::handlePanelKeyDown(QObject *receiver, QKeyEvent *event)
{
    if (!isPanelVisible())
        return false;
    // Keys of an alert or of another window of the program belong to that window.
    auto *widget = qobject_cast<QWidget *>(receiver);
    if (!widget || widget->window() != m_panel)
        return false;
    // While a Space paste hands the keyboard over, nothing typed may land in the panel.
    if (m_handovers > 0)
        return true;
    const int key = event->key();
    if (key != Qt::Key_Escape && !m_replayingKey && (m_state->hasWaitingActions() || !m_heldKeys.empty())) {
        holdKey(widget, *event);
        return true;
    }
    if (isTextInput(QApplication::focusWidget())) {
        if (key != Qt::Key_Escape)
            return false;
        hidePanel();
        return true;
    }
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return true;
    case Qt::Key_Space:
        m_state->receiveNotification(QStringLiteral("morvanePaste"), {{QStringLiteral("keepOpen"), true}});
        return true;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        m_state->receiveNotification(QStringLiteral("morvaneDelete"));
        return true;
    case Qt::Key_Escape:
        hidePanel();
        return true;
    case Qt::Key_Down:
        m_state->receiveNotification(QStringLiteral("morvaneNavigateDown"));
        return true;
    case Qt::Key_Up:
        m_state->receiveNotification(QStringLiteral("morvaneNavigateUp"));
        return true;
    default:
        return false;
    }
}

void FloatingPanelController::holdKey(QWidget *receiver, const QKeyEvent &event)
{
    m_heldKeys.push_back({receiver, std::unique_ptr<QKeyEvent>(static_cast<QKeyEvent *>(event.clone()))});
}

void FloatingPanelController::replayHeldKeys()
{
    if (m_replayingKey)
        return;
    // Each goes where it would have gone had the actions before it run at once; one that waits
    // for an answer again holds the rest back once more.
    while (!m_heldKeys.empty() && !m_state->hasWaitingActions() && isPanelVisible()) {
        HeldKey held = std::move(m_heldKeys.front());
        m_heldKeys.pop_front();
        QWidget *focus = QApplication::focusWidget();
        QWidget *receiver = focus && focus->window() == m_panel ? focus : held.receiver.data();
        if (!receiver)
            continue;
        const QScopedValueRollback replaying(m_replayingKey, true);
        QCoreApplication::sendEvent(receiver, held.event.get());
    }
}

void FloatingPanelController::dropWaitingKeys()
{
    m_state->dropWaitingActions();
    m_heldKeys.clear();
}
