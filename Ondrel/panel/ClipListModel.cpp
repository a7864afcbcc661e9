/*
 * Presents the panel state's listed clips as list rows. A listChanged signal rebuilds every row, a
 * selectionChanged one only re-signals SelectedRole, and data() answers each role from the row's
 * clip. Preview and age texts are worked out on first request and cached in the row until
 * refreshForShowing or a reset drops them. Hover is kept per clip id: setHoveredRow runs one fade
 * per clip, and each step goes through setHoverLevel, which stores the level and signals that
 * clip's row.
 */
#include "panel/ClipListModel.h"

#include "panel/FloatingPanelState.h"
#include "panel/Motion.h"
#include "panel/PanelFormat.h"

#include "platform/Clock.h"

#include <QMimeData>

ClipListModel::ClipListModel(FloatingPanelState &state, platform::Clock &clock, QObject *parent)
    : QAbstractListModel(parent), m_state(state), m_clock(clock)
{
    connect(&m_state, &FloatingPanelState::listChanged, this, &ClipListModel::reload);
    connect(&m_state, &FloatingPanelState::selectionChanged, this, &ClipListModel::refreshSelection);
    reload();
}

int ClipListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant ClipListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row &row = m_rows.at(index.row());
    const ClipItem &clip = *row.clip;
    switch (role) {
    case Qt::DisplayRole:
    case PreviewRole:
        // Cached in the row's mutable field, so const data() works it out once per reset or
        // refreshForShowing.
        if (!row.preview)
            row.preview = PanelFormat::rowPreviewText(clip);
        return *row.preview;
    case SourceAppRole:
        return clip.sourceAppName().value_or(QString());
    case AgeRole:
        if (!row.age)
            row.age = PanelFormat::relativeTimeString(clip.lastUsedAt() ? clip.lastUsedAt() : clip.createdAt(),
                                                      m_clock.now());
        return *row.age;
    case SelectedRole:
        // Read live from the state, so refreshSelection only has to signal.
        return m_state.isClipSelected(clip);
    case HoveredRole:
        // A missing entry reads as 0, no highlight; a clip without an id is never highlighted.
        return clip.optionalId() ? m_hoverLevels.value(clip.id(), 0.0) : 0.0;
    default:
        return {};
    }
}

Qt::ItemFlags ClipListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Not selectable, so the view keeps no selection of its own; SelectedRole alone marks a
    // selected row.
    return Qt::ItemIsEnabled | Qt::ItemIsDragEnabled;
}

QStringList ClipListModel::mimeTypes() const
{
    return {QStringLiteral("text/plain")};
}

QMimeData *ClipListModel::mimeData(const QModelIndexList &indexes) const
{
    if (indexes.isEmpty())
        return nullptr;
    // A drag carries one clip, the first index's, even when several indexes are given.
    const ClipItemPtr clip = clipAt(indexes.first().row());
    if (!clip)
        return nullptr;
    auto *mime = new QMimeData;
    mime->setText(FloatingPanelState::dragText(*clip));
    return mime;
}

ClipItemPtr ClipListModel::clipAt(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows.at(row).clip : nullptr;
}

int ClipListModel::rowOf(const QUuid &id) const
{
    if (id.isNull())
        return -1;
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows.at(i).clip->optionalId() == id)
            return i;
    }
    return -1;
}

void ClipListModel::setHoverLevel(const QUuid &id, qreal level)
{
    // Zero or below removes the entry, so the hash holds only highlighted clips.
    if (level <= 0)
        m_hoverLevels.remove(id);
    else
        m_hoverLevels.insert(id, level);
    // Looked up by id on each step, so a fade follows its clip to a new row after a reload.
    const int row = rowOf(id);
    if (row >= 0)
        Q_EMIT dataChanged(index(row), index(row), {HoveredRole});
}

void ClipListModel::setHoveredRow(int row)
{
    const ClipItemPtr clip = clipAt(row);
    const QUuid id = clip ? clip->id() : QUuid();
    // The same clip again starts no new fade, so moving within one row does not restart it.
    if (id == m_hovered)
        return;
    auto fade = [this](const QUuid &target, qreal to) {
        if (target.isNull())
            return;
        // The old fade is deleted first so two never write one clip's level; the new one starts
        // from the level reached, so a half-faded row turns back smoothly.
        if (QObject *running = m_hoverAnimations.value(target))
            delete running;
        m_hoverAnimations.insert(target,
                                 Motion::animateValue(this, m_hoverLevels.value(target, 0.0), to, Motion::hoverMs,
                                                      QEasingCurve::InOutQuad,
                                                      [this, target](qreal level) { setHoverLevel(target, level); }));
    };
    // Example: moving from row 3 to row 5, row 3's clip fades from its level to 0 and row 5's from
    // its level to 1, each over Motion::hoverMs.
    fade(m_hovered, 0.0);
    m_hovered = id;
    fade(m_hovered, 1.0);
}

void ClipListModel::clearHover()
{
    for (const QPointer<QObject> &running : std::as_const(m_hoverAnimations))
        delete running.data();
    m_hoverAnimations.clear();
    m_hovered = QUuid();
    // Keys are copied because setHoverLevel removes entries from the hash.
    const QList<QUuid> ids = m_hoverLevels.keys();
    for (const QUuid &id : ids)
        setHoverLevel(id, 0.0);
}

void ClipListModel::reload()
{
    resetRows(m_state.listedItems());
}

void ClipListModel::refreshForShowing()
{
    const QList<ClipItemPtr> items = m_state.listedItems();
    // The same clip pointers in the same order keep the rows, their indexes and their hover state.
    bool same = items.size() == m_rows.size();
    for (qsizetype i = 0; same && i < items.size(); ++i)
        same = items.at(i) == m_rows.at(i).clip;
    if (!same) {
        resetRows(items);
        return;
    }
    for (const Row &row : std::as_const(m_rows)) {
        row.preview.reset();
        row.age.reset();
    }
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {Qt::DisplayRole, PreviewRole, AgeRole});
}

void ClipListModel::resetRows(const QList<ClipItemPtr> &items)
{
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(items.size());
    for (const ClipItemPtr &item : items)
        m_rows.append(Row{item, std::nullopt, std::nullopt});
    endResetModel();
}

void ClipListModel::refreshSelection()
{
    if (!m_rows.isEmpty())
        Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1), {SelectedRole});
}
