/*
 * Shows one short message in a capsule at the top of the screen, one message at a time. `present`
 * closes the message on screen, makes and shows a new view, tracks it in `s_current` and starts a
 * timer for `fadeOut`. `fadeOut` animates the window opacity from 1 to 0 and closes the view, and
 * WA_DeleteOnClose deletes it, which clears the QPointer.
 */
#include "hud/HUDMessageView.h"

#include "services/HUDNotification.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimer>

QPointer<HUDMessageView> HUDMessageView::s_current;

namespace
{

constexpr int kPadX = 16;
constexpr int kPadY = 8;

QFont messageFont()
{
    QFont font;
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

HUDMessageView::HUDMessageView(const QString &message, QWidget *parent)
    : HUDWindow(QSize(panelWidth, panelHeight), parent), m_message(message)
{
    // Deletion on close is what lets the QPointer in `s_current` become null.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(message); // never shown (no frame); names the window
    placeAtTopCentre(topInset);
    const QRect capsule = capsuleRect();
    // The window's shape is only the capsule, with fully round ends.
    setVisibleShape(capsule, capsule.height() / 2.0);
}

HUDMessageView *HUDMessageView::currentPanel()
{
    return s_current.data();
}

void HUDMessageView::present(const QString &message, int durationMs)
{
    // Closing the previous view deletes it, and with it its animation and any pending timer
    // callback.
    if (s_current)
        s_current->close(); // deleted on close; its timer and fade go with it
    auto *view = new HUDMessageView(message);
    view->show();
    s_current = view;
    // The view is the timer's context: a view closed meanwhile is never touched.
    QTimer::singleShot(durationMs, view, &HUDMessageView::fadeOut);
}

void HUDMessageView::fadeOut()
{
    // A view already closed is not faded again.
    if (!isVisible())
        return;
    // The animation is a child of the view and deletes itself when stopped.
    auto *fade = new QPropertyAnimation(this, "windowOpacity", this);
    fade->setDuration(fadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, this, &QWidget::close);
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

QRect HUDMessageView::capsuleRect() const
{
    const QFontMetrics metrics(messageFont());
    // The width is clamped to the window: text 100 wide gives 132, placed at (280 - 132) / 2 = 74.
    const int w = std::min(width(), kPadX + metrics.horizontalAdvance(m_message) + kPadX);
    const int h = std::min(height(), kPadY + metrics.height() + kPadY);
    return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void HUDMessageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect capsule = capsuleRect();
    QPainterPath path;
    path.addRoundedRect(QRectF(capsule), capsule.height() / 2.0, capsule.height() / 2.0);
    painter.fillPath(path, QColor(38, 38, 40, 225));
    painter.setClipPath(path);
    painter.setFont(messageFont());
    painter.setPen(Qt::white);
    const QFontMetrics metrics(messageFont());
    const QRect textRect = capsule.adjusted(kPadX, 0, -kPadX, 0);
    // Text wider than the capsule minus its padding is cut with an ellipsis.
    painter.drawText(textRect, Qt::AlignCenter, metrics.elidedText(m_message, Qt::ElideRight, textRect.width()));
}
