#pragma once

#include "store/ClipItem.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QUuid>

class FloatingPanelState;

namespace platform
{
class Clock;
}

// The listed clips as rows for the painting delegate. It fetches once per change of the
// list, not once per paint, and works out each row's texts the first time it is painted.
class ClipListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        ClipRole = Qt::UserRole + 1,
        PreviewRole,
        SourceAppRole,
        AgeRole,
        SelectedRole,
        HoveredRole,
    };

    ClipListModel(FloatingPanelState &state, platform::Clock &clock, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;

    ClipItemPtr clipAt(int row) const;
    int rowOf(const QUuid &id) const;

    // The row under the pointer, by clip id, so it follows the clip when the list changes.
    // Its highlight fades in, and the one it leaves fades out.
    void setHoveredRow(int row);
    int hoveredRow() const { return rowOf(m_hovered); }
    // Drops every highlight at once (the panel hid under the pointer).
    void clearHover();

    // For a showing: the rows are made anew only when the listed clips are no longer those
    // shown; otherwise only their texts are worked out again (the ages have moved on).
    void refreshForShowing();

public Q_SLOTS:
    void reload();
    void refreshSelection();

private:
    struct Row {
        ClipItemPtr clip;
        mutable std::optional<QString> preview;
        mutable std::optional<QString> age;
    };

    FloatingPanelState &m_state;
    platform::Clock &m_clock;
    QList<Row> m_rows;
    void resetRows(const QList<ClipItemPtr> &items);
    void setHoverLevel(const QUuid &id, qreal level);

    QUuid m_hovered;
    QHash<QUuid, qreal> m_hoverLevels;
    QHash<QUuid, QPointer<QObject>> m_hoverAnimations;
};
