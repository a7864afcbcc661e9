#pragma once

#include <QStyledItemDelegate>

class ClipListModel;

// Paints one clip of the list: category symbol, one-line preview, source and age, and the
// star of a favourite. Rows are painted, never built as widgets.
class ClipRowDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    static constexpr int rowHeight = 52;
    static constexpr int rowSpacing = 2;
    static constexpr int outerPadding = 4;
    static constexpr int innerPadding = 12;

    explicit ClipRowDelegate(ClipListModel &model, QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    ClipListModel &m_model;
};
