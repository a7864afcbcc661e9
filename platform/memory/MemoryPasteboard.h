#pragma once

#include "platform/Pasteboard.h"

namespace platform {

// A scriptable clipboard: offer these types as application X; fail the next read; hold the
// snapshots back and hand them out later, in any order (a slow reader).
class MemoryPasteboard : public Pasteboard {
    Q_OBJECT
public:
    using Pasteboard::Pasteboard;

    qint64 changeCount() const override { return m_changeCount; }
    bool notifiesChanges() const override { return notifies; }
    // Answers at once, unless snapshots are held.
    void requestSnapshot(quint64 ticket) override;
    bool write(const QList<PasteboardItem> &items) override;
    bool writePrimarySelection(const QList<PasteboardItem> &items) override
    {
        ++primaryWriteCount;
        primarySelection = items;
        primaryOwned = true;
        return true;
    }
    void releasePrimarySelection() override
    {
        if (!primaryOwned)
            return;
        primaryOwned = false;
        primarySelection.clear();
    }
    // Another program selects text: PRIMARY is its now.
    void selectElsewhere(const QList<PasteboardItem> &items)
    {
        primarySelection = items;
        primaryOwned = false;
    }

    // Replaces the content as another program would, raising the change count.
    void setContent(const QList<QPair<QString, QByteArray>> &items);
    void setText(const QString &text);
    void clear();
    // The owner of the content quits: nothing is left on the clipboard.
    void ownerQuits();
    // The next snapshot delivers none of its data: an owner that does not answer (Partial), or
    // one that went away after listing its types (NoOwner).
    void failNextRead(PasteboardSnapshot::Status status = PasteboardSnapshot::Status::Partial)
    {
        m_failNextRead = status;
    }
    void setChangeCount(qint64 count) { m_changeCount = count; }

    // While held, snapshots are read when asked for but answered only by releaseSnapshot.
    void setHoldSnapshots(bool hold) { m_hold = hold; }
    int heldSnapshotCount() const { return int(m_held.size()); }
    // Answers the held request at that index; stale: a newer copy overtook its read.
    void releaseSnapshot(int index, bool stale = false);

    // What a read would give now, without counting it (tests that call the capture directly).
    PasteboardSnapshot currentSnapshot() const;

    const QList<QPair<QString, QByteArray>> &content() const { return m_items; }
    // False: a pasteboard whose changes only a poll sees (setContent still signals them).
    bool notifies = true;
    int snapshotCount = 0;
    int dataReads = 0;
    int writeCount = 0;
    int primaryWriteCount = 0;
    QList<PasteboardItem> primarySelection;
    bool primaryOwned = false; // what primarySelection holds was written here

private:
    PasteboardSnapshot read(std::optional<PasteboardSnapshot::Status> fail, int *reads) const;

    QList<QPair<QString, QByteArray>> m_items;
    qint64 m_changeCount = 0;
    std::optional<PasteboardSnapshot::Status> m_failNextRead;
    bool m_hold = false;
    QList<QPair<quint64, PasteboardSnapshot>> m_held;
};

} // namespace platform
