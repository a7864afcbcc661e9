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
    // readBound: how long a read waits on an owner that neither answers nor goes away.
    explicit X11Pasteboard(QObject *parent = nullptr, std::chrono::milliseconds readBound = defaultReadBound);
    // Stops the reader at once, whatever the owner is doing.
    ~X11Pasteboard() override;

    qint64 changeCount() const override { return m_changeCount; }
    qint64 latestChangeSeen() const override;
    bool notifiesChanges() const override;
    void requestSnapshot(quint64 ticket) override;
    bool write(const QList<PasteboardItem> &items) override;
    bool writeIfUnowned(const QList<PasteboardItem> &items) override;
    bool writePrimarySelection(const QList<PasteboardItem> &items) override;
    void releasePrimarySelection() override;
    // Whether what this program wrote is on the clipboard now (the server's answer).
    bool ownsClipboard();

    // A read, types and forms together, waits this long at most for an owner that lives and
    // is not replaced, however quickly it answers other requests meanwhile: generous, since a
    // busy program is slow to answer and only the capture of its copy waits.
    static constexpr std::chrono::milliseconds defaultReadBound{60000};
    // Past the bound, the forms not yet asked for are still asked for within this, all
    // together: an owner that never sends one form may well send the others at once.
    static constexpr std::chrono::milliseconds afterReadBound{1000};
    // Copies read ahead and not yet asked for hold at most this much; beyond, a copy is read
    // when the main thread asks for it, and is lost if a newer one replaced it meanwhile.
    static constexpr qsizetype readAheadLimit = 2 * PasteboardSnapshot::maxCopyBytes;

    class ReaderThread;

private:
    PasteboardSnapshot ownSnapshot() const;
    // The reader thread saw the change with that count.
    void noticed(qint64 generation, bool ownerGone);
    quint32 clipboardOwner();

    std::unique_ptr<SelectionOwner> m_owner;
    std::unique_ptr<ReaderThread> m_reader;
    xcb_connection_t *m_connection = nullptr; // owner queries only: the server answers them
    bool m_triedConnection = false;
    quint32 m_clipboardAtom = 0;
    qint64 m_changeCount = 0;
};

} // namespace platform
