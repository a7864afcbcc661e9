#pragma once

#include "platform/Pasteboard.h"

#include <memory>

namespace platform {

class SelectionReader;

// The CLIPBOARD selection of the X11 session. Needs a QGuiApplication on the xcb platform.
// Other programs' content is read on a connection of our own with a deadline; what this
// program itself put on the clipboard is read back from Qt, since our own event loop has
// to answer any request for it.
class X11Pasteboard final : public Pasteboard {
    Q_OBJECT
public:
    explicit X11Pasteboard(QObject *parent = nullptr);
    ~X11Pasteboard() override;

    qint64 changeCount() const override { return m_changeCount; }
    PasteboardSnapshot snapshot(std::chrono::milliseconds budget) override;
    bool write(const QList<PasteboardItem> &items) override;

private:
    PasteboardSnapshot ownSnapshot() const;

    std::shared_ptr<SelectionReader> m_reader;
    qint64 m_changeCount = 0;
};

} // namespace platform
