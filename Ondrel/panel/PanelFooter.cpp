/*
 * Builds the fixed-height footer row from left to right: a fixed-width group holding the flat
 * "Clear Favorites" button, a short vertical divider, a stretch, the key hints, another stretch
 * and the tagline. The button only asks the shared FloatingPanelState to open its clear-favourites
 * alert; the footer itself removes nothing. Whether the button shows follows the data store's
 * pinned count. refresh runs once in the constructor and again on every countsChanged signal.
 * paintEvent fills the whole rect with a translucent material colour.
 */
#include "panel/PanelFooter.h"

#include "panel/FloatingPanelState.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"

#include "store/DataStore.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>

namespace
{

QWidget *keyHint(const QString &key, const QString &label, QWidget *parent)
{
    auto *hint = new QWidget(parent);
    auto *row = new QHBoxLayout(hint);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // The key glyph gets its font set again with the extra flag, so it renders differently from
    // the word beside it.
    QLabel *keyLabel = PanelWidgets::label(key, 10, PanelStyle::secondary(), QFont::Medium, hint);
    keyLabel->setFont(PanelStyle::font(10, QFont::Medium, true));
    row->addWidget(keyLabel);
    row->addWidget(PanelWidgets::label(label, 10, PanelStyle::secondary(), QFont::Normal, hint));
    return hint;
}

QWidget *navigationHint(QWidget *parent)
{
    // Uses the same zero margins and 2 px spacing as keyHint, so the three hints line up alike.
    auto *hint = new QWidget(parent);
    auto *row = new QHBoxLayout(hint);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // Two small 7 by 8 triangles stand for the up and down arrow keys.
    row->addWidget(PanelWidgets::symbol(QStringLiteral("arrowtriangle.up.fill"), PanelStyle::secondary(), 7, 8, hint));
    row->addWidget(
        PanelWidgets::symbol(QStringLiteral("arrowtriangle.down.fill"), PanelStyle::secondary(), 7, 8, hint));
    row->addWidget(PanelWidgets::label(QStringLiteral("Navigate"), 10, PanelStyle::secondary(), QFont::Normal, hint));
    return hint;
}

} // namespace

PanelFooter::PanelFooter(FloatingPanelState &state, QWidget *parent) : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("footer"));
    setFixedHeight(28);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *favorites = new QWidget(this);
    // The fixed width keeps the divider in place whether or not the button is visible, since
    // hiding the button leaves the group's width unchanged.
    favorites->setFixedWidth(220);
    auto *group = new QHBoxLayout(favorites);
    group->setContentsMargins(16, 0, 0, 0);
    group->setSpacing(6);
    m_clear = new QPushButton(QStringLiteral("Clear Favorites"), favorites);
    m_clear->setObjectName(QStringLiteral("clearFavoritesButton"));
    m_clear->setFlat(true);
    // NoFocus means clicking the button never takes keyboard focus away from the widget that held
    // it.
    m_clear->setFocusPolicy(Qt::NoFocus);
    m_clear->setFont(PanelStyle::font(11, QFont::Medium));
    // A widget cursor follows the pointer in and out, so it cannot stay behind when the panel hides.
    m_clear->setCursor(Qt::PointingHandCursor);
    // The style sheet removes the border, background and padding, so the button draws as
    // accent-coloured text only.
    m_clear->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; color: %1; }")
            .arg(PanelStyle::accent().name()));
    connect(m_clear, &QPushButton::clicked, &m_state, &FloatingPanelState::openClearFavoritesAlert);
    group->addWidget(m_clear);
    group->addStretch(1);
    row->addWidget(favorites);

    QWidget *line = PanelWidgets::divider(0.3, true, this);
    line->setFixedHeight(14);
    row->addWidget(line, 0, Qt::AlignVCenter);
    // Stretches on both sides of the hints keep them centred between the divider and the tagline.
    row->addStretch(1);

    auto *hints = new QWidget(this);
    auto *hintRow = new QHBoxLayout(hints);
    hintRow->setContentsMargins(0, 0, 0, 0);
    hintRow->setSpacing(8);
    hintRow->addWidget(navigationHint(hints));
    hintRow->addWidget(keyHint(QStringLiteral("\u21B5"), QStringLiteral("Select"), hints));
    hintRow->addWidget(keyHint(QStringLiteral("Esc"), QStringLiteral("Close"), hints));
    row->addWidget(hints);
    row->addStretch(1);

    QLabel *tagline = PanelWidgets::label(QStringLiteral("Morvane \u2014 The best clipboard manager for Linux"), 10,
                                          PanelStyle::secondary(), QFont::Normal, this);
    tagline->setContentsMargins(0, 0, 16, 0);
    row->addWidget(tagline);

    // Connecting before the first refresh means no count change can slip by unseen.
    connect(&m_state, &FloatingPanelState::countsChanged, this, &PanelFooter::refresh);
    refresh();
}

void PanelFooter::refresh()
{
    // A count of zero hides the button; any positive count, such as 3, shows it.
    m_clear->setVisible(m_state.dataStore().pinnedCount() > 0);
}

void PanelFooter::paintEvent(QPaintEvent *)
{
    // The ultra-thin material: a faint white veil over the panel's background.
    QPainter p(this);
    p.fillRect(rect(), PanelStyle::material(0.6));
}
