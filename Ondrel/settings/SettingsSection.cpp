/*
 * Draws the rounded card behind a preferences section and builds a titled section around it.
 * settingsSection makes a zero-margin column with an uppercase heading above a SettingsCard, then
 * moves each given widget into the card's own zero-margin layout, so the rows supply all padding
 * themselves.
 */
#include "settings/SettingsSection.h"

#include "settings/SettingsStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace
{
constexpr qreal kCornerRadius = 8;
constexpr qreal kBorderWidth = 0.5;
} // namespace

SettingsCard::SettingsCard(QWidget *parent) : QFrame(parent), m_layout(new QVBoxLayout(this))
{
    // Zero margins and spacing keep rows flush with the card's edges and with each other, so only
    // row padding and dividers shape the inside.
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

void SettingsCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The border is drawn inside the card's edge.
    const qreal inset = kBorderWidth / 2;
    // With a 0.5 border the inset is 0.25: on a 200-wide card the outline runs from 0.25 to
    // 199.75, and the pen's half-width reaches exactly 0 and 200.
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Fill and border are the text colour at 4% and 8% opacity, so the card follows light and dark
    // palettes.
    QColor fill = SettingsStyle::primary();
    fill.setAlphaF(0.04);
    QColor border = SettingsStyle::primary();
    border.setAlphaF(0.08);
    p.setBrush(fill);
    p.setPen(QPen(border, kBorderWidth));
    p.drawRoundedRect(shape, kCornerRadius, kCornerRadius);
}

QWidget *settingsSection(const QString &title, const QList<QWidget *> &content)
{
    auto *section = new QWidget;
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    QLabel *heading = SettingsStyle::label(title.toUpper(), 11, SettingsStyle::secondary(), QFont::Medium);
    heading->setObjectName(QStringLiteral("sectionTitle"));
    heading->setContentsMargins(0, 0, 0, 6);
    layout->addWidget(heading);

    auto *card = new SettingsCard;
    // An empty list still gives a heading above an empty card.
    for (QWidget *widget : content)
        card->contentLayout()->addWidget(widget);
    layout->addWidget(card);
    return section;
}
