/*
 * Serves a scripted clipboard. read() lists the distinct offered types in first-offer order, then
 * for each group of PasteboardSnapshot::readPlan takes the first type that has data. It counts
 * every attempt and marks the result too large once the running total passes maxCopyBytes.
 * requestSnapshot() uses a one-shot failure and either emits the snapshot or holds it for
 * releaseSnapshot(). Every content change goes through setContent(), which raises the change count
 * and emits changed().
 */
#include "platform/memory/MemoryPasteboard.h"

namespace platform {

PasteboardSnapshot MemoryPasteboard::read(std::optional<PasteboardSnapshot::Status> fail, int *reads) const
{
    QStringList types;
    for (const auto &item : m_items) {
        if (!types.contains(item.first))
            types.append(item.first);
    }
    const auto find = [this](const QString &type) -> std::optional<QByteArray> {
        for (const auto &item : m_items) {
            if (item.first == type)
                return item.second;
        }
        return std::nullopt;
    };
    // Read as the real reader does: only what a capture needs, within the size bound.
    QList<QPair<QString, QByteArray>> delivered;
    qsizetype total = 0;
    bool tooLarge = false;
    for (const QStringList &group : PasteboardSnapshot::readPlan(types)) {
        for (const QString &type : group) {
            ++*reads;
            // A scripted failure makes every type read as missing, so nothing is delivered but
            // each attempt still counts.
            const std::optional<QByteArray> bytes = fail ? std::nullopt : find(type);
            if (!bytes)
                continue;
            total += bytes->size();
            tooLarge = tooLarge || total > PasteboardSnapshot::maxCopyBytes;
            delivered.append({type, *bytes});
            break;
        }
    }
    using Status = PasteboardSnapshot::Status;
    // Too large wins over an empty clipboard and over a scripted failure status.
    if (tooLarge)
        return PasteboardSnapshot::fromRead(types, {}, Status::TooLarge);
    if (types.isEmpty())
        return PasteboardSnapshot::fromRead(types, {}, Status::NoOwner);
    return PasteboardSnapshot::fromRead(types, delivered, fail.value_or(Status::Complete));
}

void MemoryPasteboard::requestSnapshot(quint64 ticket)
{
    ++snapshotCount;
    // The failure is consumed here even when the snapshot is held.
    const std::optional<PasteboardSnapshot::Status> fail = std::exchange(m_failNextRead, std::nullopt);
    PasteboardSnapshot snapshot = read(fail, &dataReads);
    if (m_hold) {
        m_held.append({ticket, snapshot});
        return;
    }
    Q_EMIT snapshotReady(ticket, snapshot);
}

void MemoryPasteboard::releaseSnapshot(int index, bool stale)
{
    if (index < 0 || index >= m_held.size())
        return;
    auto [ticket, snapshot] = m_held.takeAt(index);
    // A stale answer keeps the types but drops all data.
    if (stale)
        snapshot = PasteboardSnapshot::fromRead(snapshot.types(), {}, PasteboardSnapshot::Status::Stale);
    Q_EMIT snapshotReady(ticket, snapshot);
}

PasteboardSnapshot MemoryPasteboard::currentSnapshot() const
{
    int reads = 0;
    // A local counter leaves dataReads untouched, and no scripted failure is used.
    return read(std::nullopt, &reads);
}

bool MemoryPasteboard::write(const QList<PasteboardItem> &items)
{
    ++writeCount;
    QList<QPair<QString, QByteArray>> content;
    for (const auto &item : items)
        content.append({item.type, item.data});
    // Own writes raise the change count and emit changed() just as outside changes do.
    setContent(content);
    return true;
}

void MemoryPasteboard::setContent(const QList<QPair<QString, QByteArray>> &items)
{
    m_items = items;
    ++m_changeCount;
    Q_EMIT changed();
}

void MemoryPasteboard::setText(const QString &text)
{
    setContent({{QString::fromLatin1(PasteboardType::PlainText), text.toUtf8()}});
}

void MemoryPasteboard::clear()
{
    setContent({});
}

void MemoryPasteboard::ownerQuits()
{
    m_items.clear();
    ++m_changeCount;
    Q_EMIT changed();
    Q_EMIT ownerLeft();
}

} // namespace platform
