#pragma once

#include "platform/Pasteboard.h"

#include <memory>

struct xcb_connection_t;

namespace platform {

// The CLIPBOARD selection of the X11 session. Needs a QGuiApplication on the xcb platform.
// Other programs' content is read by a thread of its own, on an X connection of its own, with
// a deadline; that thread also hears of every change (XFixes) and reads the new copy at once.
// What this program puts on the clipboard is served by another thread (SelectionOwner), and
// read back from what it serves.
class SelectionOwner;

class X11Pasteboard final : public Pasteboard {
    Q_OBJECT
public:
    explicit X11Pasteboard(QObject *parent = nullptr);
    // Stops the reader at once, whatever the owner is doing.
    ~X11Pasteboard() override;

    qint64 changeCount() const override { return m_changeCount; }
    qint64 latestChangeSeen() const override;
    bool notifiesChanges() const override;
    void requestSnapshot(quint64 ticket, std::chrono::milliseconds budget = defaultReadBudget) override;
    bool write(const QList<PasteboardItem> &items) override;
    bool writeIfUnowned(const QList<PasteboardItem> &items) override;
    bool writePrimarySelection(const QList<PasteboardItem> &items) override;
    void releasePrimarySelection() override;
    // Whether what this program wrote is on the clipboard now (the server's answer).
    bool ownsClipboard();

    // Once the owner has listed its types (within the budget asked for, defaultReadBudget for a
    // copy read as it comes), each form has this long to start arriving, and all of a copy must
    // be in within readLimit.
    static constexpr std::chrono::milliseconds formStart{3000};
    static constexpr std::chrono::milliseconds readLimit{10000};

    class ReaderThread;

private:
    PasteboardSnapshot ownSnapshot() const;
    // The reader thread saw the change with that count.
    void noticed(qint64 generation, bool ownerGone);
    quint32 clipboardOwner();

    std::unique_ptr<SelectionOwner> m_owner;
    std::unique_ptr<ReaderThread> m_reader;
    xcb_connection_t *m_connection = nullptr; // owner queries only: the server answers them
    quint32 m_clipboardAtom = 0;
    qint64 m_changeCount = 0;
};

} // namespace platform
