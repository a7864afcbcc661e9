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
// Main thread only. A representation the owner did not deliver in time reads as absent.
class PasteboardSnapshot {
public:
    using Reader = std::function<std::optional<QByteArray>(const QString &type)>;

    PasteboardSnapshot() = default;
    // types: the offered MIME types in the owner's order (pseudo-targets already removed).
    PasteboardSnapshot(QStringList types, Reader reader);
    // A snapshot whose data is all present up front (memory backend, tests, our own writes).
    static PasteboardSnapshot fromData(const QList<QPair<QString, QByteArray>> &items);

    const QStringList &types() const { return m_types; }
    bool hasType(const QString &type) const { return m_types.contains(type); }
    bool isEmpty() const { return m_types.isEmpty(); }

    // The bytes of one type; absent when not offered or not delivered.
    std::optional<QByteArray> data(const QString &type) const;
    // The plain text (UTF-8 text types, in order of preference); absent when none is offered.
    std::optional<QString> string() const;
    // File URLs from text/uri-list or x-special/gnome-copied-files. Empty unless every
    // entry is a local file URL.
    QList<QUrl> fileURLs() const;
    // True when the copy carries the password-manager hint with the value "secret" (any case,
    // white space around it ignored).
    bool isMarkedSecret() const;

private:
    QStringList m_types;
    Reader m_reader;
    mutable QHash<QString, std::optional<QByteArray>> m_cache;
};

// One representation to write: a MIME type and its bytes.
struct PasteboardItem {
    QString type;
    QByteArray data;
};

// The general clipboard (X11 CLIPBOARD selection). Main thread only.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Pasteboard(const Pasteboard &) = delete;
    Pasteboard &operator=(const Pasteboard &) = delete;

    // Raised on every change of the clipboard's owner or content; never blocks.
    virtual qint64 changeCount() const = 0;
    // Reads the current content. The whole read (types and later data reads) is bounded by
    // the budget, so a hung owner delays one capture and never freezes the program.
    virtual PasteboardSnapshot snapshot(std::chrono::milliseconds budget) = 0;
    // Replaces the clipboard's content with these representations. Returns false when the
    // clipboard could not be taken.
    virtual bool write(const QList<PasteboardItem> &items) = 0;

    static constexpr std::chrono::milliseconds defaultReadBudget{500};
};

} // namespace platform
