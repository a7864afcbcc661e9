#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace platform {

// Type identifiers are MIME types, as the X11 clipboard offers them.
namespace PasteboardType {
inline constexpr const char *PlainText = "text/plain;charset=utf-8";
inline constexpr const char *PlainTextLegacy = "text/plain";
inline constexpr const char *RichText = "text/rtf";
inline constexpr const char *Html = "text/html";
inline constexpr const char *Tiff = "image/tiff";
inline constexpr const char *Png = "image/png";
inline constexpr const char *Jpeg = "image/jpeg";
inline constexpr const char *FileURL = "text/uri-list";
inline constexpr const char *GnomeCopiedFiles = "x-special/gnome-copied-files";
// Password managers mark what they copy with this type and the value "secret".
inline constexpr const char *PasswordManagerHint = "x-kde-passwordManagerHint";
} // namespace PasteboardType

// One content of the clipboard, read once. Every representation is read from the owner at
// most once and then kept, so the sensitive check and the capture see the same copy.
// A representation the owner did not deliver in time reads as absent. A copy may be handed
// between threads; each copy is used by one thread at a time.
class PasteboardSnapshot {
public:
    using Reader = std::function<std::optional<QByteArray>(const QString &type)>;

    // How the read went.
    enum class Status {
        Complete,  // everything asked for was delivered (or not offered)
        Partial,   // the owner did not deliver some of it (in time, before it went away or
                   // before a newer copy came)
        Stale,     // a newer copy replaced the content before any of it was read
        TooLarge,  // more than maxCopyBytes: nothing of it is kept
        NoOwner,   // nobody owned the clipboard, the owner did not list its types, or it went
                   // away before it sent any form (then its types are still told)
    };

    // One copy brings at most this much, all representations together.
    static constexpr qsizetype maxCopyBytes = 32 * 1024 * 1024;
    // Only the first of the owner's types are looked at (some list hundreds of thousands).
    static constexpr qsizetype maxTypes = 400;

    PasteboardSnapshot() = default;
    // types: the offered MIME types in the owner's order (pseudo-targets already removed).
    PasteboardSnapshot(QStringList types, Reader reader);
    // A snapshot whose data is all present up front (memory backend, tests, our own writes).
    static PasteboardSnapshot fromData(const QList<QPair<QString, QByteArray>> &items);
    // What a reader delivered: all offered types, the bytes of those it read.
    static PasteboardSnapshot fromRead(QStringList types, const QList<QPair<QString, QByteArray>> &delivered,
                                       Status status);

    // What a capture reads of a content offering these types, in the order read: groups of
    // alternatives, each group in order of preference; of a group only the first type that
    // delivers is kept.
    static QList<QStringList> readPlan(const QStringList &offered);

    Status status() const { return m_status; }
    void setStatus(Status status) { m_status = status; }
    bool isStale() const { return m_status == Status::Stale; }
    // Bytes of every representation read so far.
    qsizetype byteCount() const;

    const QStringList &types() const { return m_types; }
    bool hasType(const QString &type) const { return m_types.contains(type); }
    bool isEmpty() const { return m_types.isEmpty(); }

    // The bytes of one type; absent when not offered or not delivered.
    std::optional<QByteArray> data(const QString &type) const;
    // The plain text (UTF-8 text types, in order of preference); absent when none is offered.
    std::optional<QString> string() const;
    // The bytes string() decodes, as delivered (UTF-8); absent when no text is offered.
    std::optional<QByteArray> textBytes() const;
    // File URLs from text/uri-list or x-special/gnome-copied-files. Empty unless every
    // entry is a local file URL.
    QList<QUrl> fileURLs() const;
    // True when the copy offers a file list (text/uri-list or x-special/gnome-copied-files),
    // readable or not.
    bool offersFileList() const;
    // The text of an X11 text target as its owner meant it: CRLF of a text/plain target read
    // as LF, other targets unchanged.
    static QByteArray meantText(const QByteArray &target, QByteArray bytes);
    // True when the copy carries the password-manager hint with the value "secret" (any case,
    // white space around it ignored).
    bool isMarkedSecret() const;

private:
    QStringList m_types;
    Reader m_reader;
    Status m_status = Status::Complete;
    mutable QHash<QString, std::optional<QByteArray>> m_cache;
};

// One representation to write: a MIME type and its bytes.
struct PasteboardItem {
    QString type;
    QByteArray data;
};

// The general clipboard (X11 CLIPBOARD selection). Main thread only; the reads it starts
// run elsewhere and never hold the main thread, however the clipboard's owner behaves.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Pasteboard(const Pasteboard &) = delete;
    Pasteboard &operator=(const Pasteboard &) = delete;

    // Raised on every change of the clipboard's owner or content; never blocks.
    virtual qint64 changeCount() const = 0;
    // Whether every rise of the change count is told by changed(); where not, only a poll of
    // changeCount() sees a change.
    virtual bool notifiesChanges() const { return true; }
    // The newest change seen, which changed() may not have told yet: at an end without the
    // event loop, a change still on its way is a copy lost. Never blocks.
    virtual qint64 latestChangeSeen() const { return changeCount(); }
    // Asks for a snapshot of the current content (what readPlan names) and returns at once.
    // The answer is snapshotReady(ticket, ...), later or from within this call. Nothing waits on
    // it but the capture, so an owner slow to answer is waited for while it lives and nothing
    // newer is copied, within a bound of the backend's; a read that a newer copy overtakes
    // answers at once, with what had come of it (Status::Partial) or Status::Stale.
    virtual void requestSnapshot(quint64 ticket) = 0;
    // Replaces the clipboard's content with these representations. Returns false when the
    // clipboard could not be taken.
    virtual bool write(const QList<PasteboardItem> &items) = 0;
    // As write(), but only while nobody owns the clipboard: what goes back once its owner has
    // quit never replaces a copy made meanwhile. False when another program owns it.
    virtual bool writeIfUnowned(const QList<PasteboardItem> &items) { return write(items); }
    // Offers these representations as the PRIMARY selection, which some programs paste
    // instead of the clipboard. The clipboard, its change count and its capture are untouched.
    // False when the selection could not be taken.
    virtual bool writePrimarySelection(const QList<PasteboardItem> &items) = 0;
    // Gives up the PRIMARY selection where what writePrimarySelection offered is still there;
    // where another program has taken it since, nothing happens. The clipboard is untouched.
    virtual void releasePrimarySelection() = 0;

Q_SIGNALS:
    // The change count rose (a new owner, or the owner went away).
    void changed();
    // The owner went away and nobody owns the clipboard now: what it held is gone.
    void ownerLeft();
    void snapshotReady(quint64 ticket, const platform::PasteboardSnapshot &snapshot);
};

} // namespace platform
