/*
 * Builds the preferences window's content: a bar of three tabs over a divider, and below it one
 * pane for the selected tab. Each tab's click calls setSelectedTab with its tag, which marks the
 * tabs, retires the previous pane and asks makePane for a new one, so a pane's state does not
 * outlive switching away from it. Escape and Ctrl+period become the dismiss signal for the host.
 */
#include "settings/SettingsView.h"

#include "panel/CategoryIcons.h"
#include "settings/GeneralSettingsView.h"
#include "settings/PrivacySettingsView.h"
#include "settings/SettingsStyle.h"
#include "settings/ShortcutsSettingsView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace
{
constexpr int kSymbolSize = 18;
constexpr int kTitleSize = 11;
constexpr int kSpacing = 4;
constexpr int kPadding = 6;
} // namespace

SettingsTab::SettingsTab(const QString &title, const QString &symbol, int tag, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol), m_tag(tag)
{
    setText(title);
    // The object name is tab_ plus the title, e.g. tab_Privacy, so a tab can be found by name.
    setObjectName(QStringLiteral("tab_") + title);
    setFont(SettingsStyle::font(kTitleSize));
    // As a toolbar's tabs, not a stop of the keyboard focus chain.
    setFocusPolicy(Qt::NoFocus);
    // Expanding, with stretch 1 each in the bar, so the tabs share the bar's width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsTab::setSelected(bool selected)
{
    m_selected = selected;
    // Only repaints; paintEvent draws the selection from m_selected.
    update();
}

QSize SettingsTab::sizeHint() const
{
    // Width is the title plus 6 each side; height stacks 6, the 18-pixel symbol, 4, one text line
    // and 6, e.g. 49 for a 15-pixel line.
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * kPadding,
            kPadding + kSymbolSize + kSpacing + metrics.height() + kPadding};
}

void SettingsTab::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_selected) {
        QColor fill = SettingsStyle::accent();
        fill.setAlphaF(0.15);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QColor color = m_selected ? SettingsStyle::accent() : SettingsStyle::secondary();
    const QIcon icon = CategoryIcons::symbol(m_symbol, color);
    const QRect symbolRect((width() - kSymbolSize) / 2, kPadding, kSymbolSize, kSymbolSize);
    icon.paint(&p, symbolRect);
    p.setPen(color);
    p.setFont(font());
    // QRect::bottom is the last row, 6 + 18 - 1 = 23, hence the +1: the title starts at 28, 4
    // below the symbol.
    const QRect titleRect(0, symbolRect.bottom() + 1 + kSpacing, width(), fontMetrics().height());
    p.drawText(titleRect, Qt::AlignHCenter | Qt::AlignTop, text());
    if (hasFocus()) {
        QColor ring = SettingsStyle::accent();
        ring.setAlphaF(0.5);
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

SettingsView::SettingsView(SettingsContext context, QWidget *parent) : QWidget(parent), m_context(std::move(context))
{
    setFixedSize(width, height);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 4);
    bar->setSpacing(0);
    const struct {
        const char *title;
        const char *symbol;
    } tabs[] = {{"General", "gear"}, {"Shortcuts", "keyboard"}, {"Privacy", "lock.shield"}};
    // Tags are the tabs' indexes in m_tabs and the cases of makePane: 0 General, 1 Shortcuts, 2
    // Privacy.
    for (int tag = 0; tag < 3; ++tag) {
        auto *tab = new SettingsTab(QString::fromLatin1(tabs[tag].title), QString::fromLatin1(tabs[tag].symbol), tag);
        connect(tab, &QAbstractButton::clicked, this, [this, tag] { setSelectedTab(tag); });
        bar->addWidget(tab, 1);
        m_tabs << tab;
    }
    layout->addLayout(bar);
    layout->addWidget(SettingsStyle::divider());

    m_contentLayout = new QVBoxLayout;
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_contentLayout, 1);
    // m_selectedTab starts at -1 and no pane exists yet, so this call always builds the General
    // pane.
    setSelectedTab(0);
}

void SettingsView::setSelectedTab(int tag)
{
    // Out-of-range tags fall back to the first tab, e.g. setSelectedTab(7) shows General.
    if (tag < 0 || tag >= m_tabs.size())
        tag = 0;
    // Reselecting the shown tab keeps its pane; the pane check lets the first call through and
    // rebuilds if the QPointer went null.
    if (tag == m_selectedTab && m_pane)
        return;
    m_selectedTab = tag;
    for (SettingsTab *tab : std::as_const(m_tabs))
        tab->setSelected(tab->tag() == tag);
    if (m_pane) {
        // Hidden first, so a recording field stops before the pane goes.
        m_pane->hide();
        // Deferred to the event loop, so the old pane is not destroyed inside the click handling
        // that led here.
        m_pane->deleteLater();
    }
    m_pane = makePane(tag);
    // Adding to the layout reparents the new, parentless pane to this view.
    m_contentLayout->addWidget(m_pane);
    m_pane->show();
}

QWidget *SettingsView::makePane(int tag)
{
    switch (tag) {
    case 1:
        return new ShortcutsSettingsView(m_context);
    case 2:
        return new PrivacySettingsView(m_context);
    default:
        return new GeneralSettingsView(m_context);
    }
}

void SettingsView::keyPressEvent(QKeyEvent *event)
{
    // testFlag only asks that Ctrl is held, so Ctrl+Shift+period dismisses too; other keys get
    // QWidget's default handling.
    if (event->key() == Qt::Key_Escape ||
        (event->key() == Qt::Key_Period && event->modifiers().testFlag(Qt::ControlModifier))) {
        Q_EMIT dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}
