#pragma once

#include "store/ClipItem.h"

#include "platform/KeyboardSynthesizer.h"
#include "platform/Pasteboard.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <optional>

// Puts a stored clip back into the application in front: a clipboard write in the form of
// the clip's category, then the paste keystroke. Main thread only.
class PasteEngine : public QObject {
    Q_OBJECT
public:
    PasteEngine(platform::Pasteboard &pasteboard, platform::KeyboardSynthesizer &keyboard,
                platform::Workspace &workspace, QObject *parent = nullptr);

    virtual void paste(const ClipItemPtr &item);
    void copyPlainText(const ClipItemPtr &item);
    // The clipboard write of a paste, without the keystroke.
    void copy(const ClipItemPtr &item);

    // Remembers the window in front now (before a menu or panel takes the focus), so the
    // keystroke reaches it and not the program's own window; with one of the program's windows
    // in front, the window that was in front before it. The next paste takes it.
    void recordPasteTarget();
    // A menu or panel closed without a paste: its window must not receive a later one.
    void forgetPasteTarget() { m_targetWindow = 0; }
    // The panel keeps its own target across several pastes and hands it in before each one.
    void setPasteTarget(quint64 windowId) { m_targetWindow = windowId; }
    quint64 pasteTarget() const { return m_targetWindow; }
    // Raised by every paste and copy: a paste prepared meanwhile has been overtaken.
    quint64 generation() const { return m_pasteGeneration; }

    static std::optional<QUrl> fileURLFromLine(const QString &line);
    static QList<platform::PasteboardItem> pasteboardItemsFor(const ClipItem &item);
    // Everything a paste offers for the clip: its items, and for a TIFF picture also a PNG
    // made on a worker; a long text's UTF-8 and a long file list's forms are made there too.
    // `done` runs on the context's thread, at once when nothing is converted.
    static void pasteboardFormsFor(const ClipItem &item, QObject *context,
                                   std::function<void(const QList<platform::PasteboardItem> &)> done);
    // The PNG form of stored image bytes; none when they do not decode within the allocation
    // limit. Any thread.
    static std::optional<QByteArray> pngForm(const QByteArray &imageBytes);

    // After clips left the history (a purge): gives up PRIMARY where a paste into a terminal put
    // a clip there that is no longer kept. The clipboard stays as it is.
    void releasePrimaryOfRemovedClip(const std::function<bool(const QUuid &id)> &isKept);

    static constexpr int pasteDelayMs = 50;
    // Pictures come from other programs: a header may claim any size.

Q_SIGNALS:
    void pasteKeystrokePosted();

private:
    void write(const ClipItemPtr &item, bool postKeystroke, quint64 targetWindow);
    void writeAndPostPaste(const QList<platform::PasteboardItem> &items, bool postKeystroke, quint64 targetWindow,
                           const std::optional<QUuid> &clipID);
    void simulatePaste(quint64 targetWindow, const QList<platform::PasteboardItem> &items,
                       const std::optional<QUuid> &clipID);
    void postPasteKeystroke(const QList<platform::PasteboardItem> &items, const std::optional<QUuid> &clipID);

    platform::Pasteboard &m_pasteboard;
    platform::KeyboardSynthesizer &m_keyboard;
    platform::Workspace &m_workspace;
    quint64 m_targetWindow = 0;
    // Raised by every paste: a conversion that finishes after a later paste is dropped.
    quint64 m_pasteGeneration = 0;
    // The clip a paste into a terminal put on PRIMARY, which stays there after the paste.
    std::optional<QUuid> m_primaryClip;
};
