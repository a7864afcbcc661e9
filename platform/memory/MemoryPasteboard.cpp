#include "platform/memory/MemoryPasteboard.h"

namespace platform {

PasteboardSnapshot MemoryPasteboard::snapshot(std::chrono::milliseconds)
{
    ++snapshotCount;
    const bool fail = m_failNextRead;
    m_failNextRead = false;
    QStringList types;
    for (const auto &item : m_items)
        types.append(item.first);
    auto items = m_items;
    return PasteboardSnapshot(types, [this, items, fail](const QString &type) -> std::optional<QByteArray> {
        ++dataReads;
        if (fail)
            return std::nullopt;
        for (const auto &item : items) {
            if (item.first == type)
                return item.second;
        }
        return std::nullopt;
    });
}

bool MemoryPasteboard::write(const QList<PasteboardItem> &items)
{
    ++writeCount;
    QList<QPair<QString, QByteArray>> content;
    for (const auto &item : items)
        content.append({item.type, item.data});
    setContent(content);
    return true;
}

void MemoryPasteboard::setContent(const QList<QPair<QString, QByteArray>> &items)
{
    m_items = items;
    ++m_changeCount;
}

void MemoryPasteboard::setText(const QString &text)
{
    setContent({{QString::fromLatin1(PasteboardType::PlainText), text.toUtf8()}});
}

void MemoryPasteboard::clear()
{
    setContent({});
}

} // namespace platform
