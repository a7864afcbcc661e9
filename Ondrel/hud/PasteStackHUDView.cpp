/*
 * Draws the paste stack's state as a small draggable bubble: a stack icon, a label and, while
 * clips are collected, a progress bar. Constructing the view connects the manager's three change
 * signals to `managerChanged`, which reacts to a change of the remaining count with a short
 * animation, reshapes the window to the content, renames it and repaints. `text` and `contentRect`
 * are shared by the shape, the title and the painting, so the mask and the drawing always agree in
 * size. The manager is held by QPointer, so after it is deleted the view shows the waiting text.
 */
#include "hud/PasteStackHUDView.h"

#include "panel/CategoryIcons.h"
#include "paste/PasteStackManager.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace
{

constexpr int kSpacing = 8;
constexpr int kPadX = 12;
constexpr int kPadY = 8;
constexpr int kIconSize = 16;
constexpr int kCornerRadius = 10;
constexpr int kBarWidth = 40;
constexpr int kBarHeight = 4;

QFont textFont()
{
    QFont font;
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

PasteStackHUDView::PasteStackHUDView(PasteStackManager &manager, QWidget *parent)
    : HUDWindow(QSize(panelWidth, panelHeight), parent), m_manager(&manager)
{
    setDraggable(true);
    m_countAnimation.setDuration(countAnimationMs);
    m_countAnimation.setEasingCurve(QEasingCurve::InOutQuad);
    m_countAnimation.setStartValue(0.0);
    m_countAnimation.setEndValue(1.0);
    // Each animation step only repaints; `paintEvent` reads the current value.
    connect(&m_countAnimation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&manager, &PasteStackManager::stackChanged, this, &PasteStackHUDView::managerChanged);
    connect(&manager, &PasteStackManager::currentIndexChanged, this, &PasteStackHUDView::managerChanged);
    connect(&manager, &PasteStackManager::isActiveChanged, this, &PasteStackHUDView::managerChanged);
    placeAtTopCentre(topInset);
    // Applies the shape and title for the starting state at once.
    managerChanged();
}

QObject *PasteStackHUDView::create(PasteStackManager &manager)
{
    auto *view = new PasteStackHUDView(manager);
    view->show();
    return view;
}

QString PasteStackHUDView::text() const
{
    // An empty stack or a deleted manager gives the waiting text; otherwise the label shows the
    // remaining count, not the stack size.
    const int n = m_manager ? int(m_manager->stack().size()) : 0;
    if (n == 0)
        return QStringLiteral("Stack: Waiting...");
    return tr("Stack: %1 items").arg(m_manager->remainingCount());
}

QRect PasteStackHUDView::contentRect() const
{
    const bool counting = m_manager && !m_manager->stack().isEmpty();
    const QFontMetrics metrics(textFont());
    // For text 80 wide: 12 + 16 + 8 + 80 + 12 = 128, plus 8 + 40 for the bar, which gives 176,
    // within the 200 width.
    int w = kPadX + kIconSize + kSpacing + metrics.horizontalAdvance(text()) + kPadX;
    if (counting)
        w += kSpacing + kBarWidth;
    const int h = kPadY + std::max(kIconSize, metrics.height()) + kPadY;
    // Wider content is clamped to the window and centred in it.
    w = std::min(w, width());
    return QRect((width() - w) / 2, (height() - h) / 2, w, std::min(h, height()));
}

void PasteStackHUDView::managerChanged()
{
    const int count = m_manager ? m_manager->remainingCount() : 0;
    // m_shownCount starts at -1, so the first call always records the count, but it animates only
    // when the old or the new count is positive.
    if (count != m_shownCount) {
        if (m_shownCount > 0 || count > 0)
            m_countAnimation.start();
        m_shownCount = count;
    }
    // Runs on every change, since the label and the bar change the content width.
    setVisibleShape(contentRect(), kCornerRadius);
    // Never shown (no frame); names the window for the desktop's window lists and tests.
    setWindowTitle(text());
    update();
}

void PasteStackHUDView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect content = contentRect();
    const QColor primary = palette().color(QPalette::WindowText);
    QColor secondary = primary;
    secondary.setAlphaF(0.55);
    QColor material = palette().color(QPalette::Window);
    material.setAlphaF(0.92);

    QPainterPath background;
    background.addRoundedRect(QRectF(content), kCornerRadius, kCornerRadius);
    painter.fillPath(background, material);

    const bool counting = m_manager && !m_manager->stack().isEmpty();
    int x = content.left() + kPadX;
    const int midY = content.center().y();
    painter.drawPixmap(
        x, midY - kIconSize / 2 + 1,
        CategoryIcons::symbol(QStringLiteral("square.stack.3d.up.fill"), secondary).pixmap(kIconSize, kIconSize));
    x += kIconSize + kSpacing;

    const QFont font = textFont();
    const QFontMetrics metrics(font);
    painter.setFont(font);
    const QString label = text();
    const int textWidth = metrics.horizontalAdvance(label);
    QColor textColor = counting ? primary : secondary;
    if (m_countAnimation.state() == QAbstractAnimation::Running)
        textColor.setAlphaF(textColor.alphaF() * (0.35 + 0.65 * m_countAnimation.currentValue().toReal()));
    painter.setPen(textColor);
    painter.drawText(QRect(x, content.top(), textWidth, content.height()), Qt::AlignVCenter | Qt::AlignLeft, label);
    x += textWidth;

    if (counting) {
        x += kSpacing;
        const QRectF track(x, midY - kBarHeight / 2.0, kBarWidth, kBarHeight);
        QColor quaternary = primary;
        quaternary.setAlphaF(0.18);
        QPainterPath trackPath;
        trackPath.addRoundedRect(track, 2, 2);
        painter.fillPath(trackPath, quaternary);
        const int n = int(m_manager->stack().size());
        // currentIndex over the stack size: index 1 of 4 fills 10 of the 40 pixels; at index 0
        // only the track is drawn.
        const qreal progress = n > 0 ? qreal(m_manager->currentIndex()) / n : 0.0;
        if (progress > 0) {
            QPainterPath fill;
            fill.addRoundedRect(QRectF(track.left(), track.top(), track.width() * progress, track.height()), 2, 2);
            painter.fillPath(fill, palette().color(QPalette::Highlight));
        }
    }
}
