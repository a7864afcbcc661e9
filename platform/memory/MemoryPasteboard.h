#pragma once

#include "platform/Pasteboard.h"

namespace platform {

// A scriptable clipboard: offer these types as application X; fail the next read.
class MemoryPasteboard : public Pasteboard {
    Q_OBJECT
public:
    using Pasteboard::Pasteboard;

    qint64 changeCount() const override { return m_changeCount; }
    PasteboardSnapshot snapshot(std::chrono::milliseconds budget) override;
    bool write(const QList<PasteboardItem> &items) override;

    // Replaces the content as another program would, raising the change count.
    void setContent(const QList<QPair<QString, QByteArray>> &items);
    void setText(const QString &text);
    void clear();
    // The next snapshot delivers none of its data (an owner that does not answer).
    void failNextRead() { m_failNextRead = true; }
    void setChangeCount(qint64 count) { m_changeCount = count; }

    const QList<QPair<QString, QByteArray>> &content() const { return m_items; }
    int snapshotCount = 0;
    int dataReads = 0;
    int writeCount = 0;

private:
    QList<QPair<QString, QByteArray>> m_items;
    qint64 m_changeCount = 0;
    bool m_failNextRead = false;
};

} // namespace platform
