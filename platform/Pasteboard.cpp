/*
 * Holds one clipboard content as its list of offered types plus a cache of bytes per type, filled
 * either up front or lazily through an optional reader. data() is the single path to bytes: it
 * reads each offered type at most once and keeps the answer. The text, file and secret helpers all
 * go through data(). readPlan() decides which types a capture asks the owner for, and in what
 * order.
 */
#include "platform/Pasteboard.h"

#include <QRegularExpression>

namespace platform {

PasteboardSnapshot::PasteboardSnapshot(QStringList types, Reader reader)
    : m_types(std::move(types)), m_reader(std::move(reader))
{
}

// A repeated type keeps one place in the type list, at its first position, while the cache keeps
// the last bytes given. For example, ("a","1"),("a","2") gives types ["a"] and data "2".
PasteboardSnapshot PasteboardSnapshot::fromData(const QList<QPair<QString, QByteArray>> &items)
{
    PasteboardSnapshot snapshot;
    for (const auto &[type, bytes] : items) {
        if (!snapshot.m_types.contains(type))
            snapshot.m_types.append(type);
        snapshot.m_cache.insert(type, bytes);
    }
    return snapshot;
}

// There is no reader here, so an offered type that was not delivered reads as absent and is never
// fetched later.
PasteboardSnapshot PasteboardSnapshot::fromRead(QStringList types,
                                                const QList<QPair<QString, QByteArray>> &delivered, Status status)
{
    PasteboardSnapshot snapshot;
    snapshot.m_types = std::move(types);
    for (const auto &[type, bytes] : delivered)
        snapshot.m_cache.insert(type, bytes);
    snapshot.m_status = status;
    return snapshot;
}

// A type missing from m_types is absent even when the cache holds bytes for it.
std::optional<QByteArray> PasteboardSnapshot::data(const QString &type) const
{
    if (!m_types.contains(type))
        return std::nullopt;
    auto it = m_cache.constFind(type);
    if (it != m_cache.constEnd())
        return *it;
    if (!m_reader)
        return std::nullopt;
    std::optional<QByteArray> bytes = m_reader(type);
    // An absent answer is cached too, so a failed read is not asked of the owner again.
    m_cache.insert(type, bytes);
    return bytes;
}

// Counts only what has been read and cached so far: types not yet read, and reads that failed, add
// nothing.
qsizetype PasteboardSnapshot::byteCount() const
{
    qsizetype total = 0;
    for (const auto &bytes : m_cache)
        total += bytes ? bytes->size() : 0;
    return total;
}

namespace {

const char *const kTextTypes[] = {PasteboardType::PlainText, PasteboardType::PlainTextLegacy,
                                  "text/plain;charset=UTF-8", "UTF8_STRING"};

} // namespace

// Example: offered [text/plain, image/png, text/uri-list]. The hint and gnome groups find nothing;
// the file group gives [text/uri-list]; the text group gives [text/plain]; pictures are dropped
// because files are offered; rtf and html are absent. The plan is [[text/uri-list],[text/plain]].
QList<QStringList> PasteboardSnapshot::readPlan(const QStringList &offered)
{
    const auto type = [](const char *name) { return QString::fromLatin1(name); };
    const bool offersFiles = offered.contains(type(PasteboardType::FileURL)) ||
                             offered.contains(type(PasteboardType::GnomeCopiedFiles));
    QList<QStringList> groups{{type(PasteboardType::PasswordManagerHint)},
                              {type(PasteboardType::FileURL)},
                              {type(PasteboardType::GnomeCopiedFiles)},
                              {}};
    // Index 3 is the empty group reserved above for the text types, kept in kTextTypes order of
    // preference.
    for (const char *text : kTextTypes)
        groups[3].append(type(text));
    // A file copy's pictures are never read: its content is the file addresses.
    if (!offersFiles)
        groups.append({type(PasteboardType::Tiff), type(PasteboardType::Png), type(PasteboardType::Jpeg)});
    // The rich forms last: an owner that never sends one still leaves the copy its content.
    groups.append({type(PasteboardType::RichText)});
    groups.append({type(PasteboardType::Html)});

    QList<QStringList> plan;
    for (const QStringList &group : std::as_const(groups)) {
        QStringList present;
        for (const QString &t : group) {
            if (offered.contains(t))
                present.append(t);
        }
        // Groups with no offered type are left out, so the plan holds only non-empty groups.
        if (!present.isEmpty())
            plan.append(present);
    }
    return plan;
}

std::optional<QString> PasteboardSnapshot::string() const
{
    if (auto bytes = textBytes())
        return QString::fromUtf8(*bytes);
    return std::nullopt;
}

std::optional<QByteArray> PasteboardSnapshot::textBytes() const
{
    // A preferred type that is offered but not delivered falls through to the next text type.
    for (const char *type : kTextTypes) {
        if (auto bytes = data(QString::fromLatin1(type)))
            return bytes;
    }
    return std::nullopt;
}

namespace {

// libfm ends its lists with a NUL byte and no line end.
QList<QByteArray> fileLines(QByteArray list)
{
    // Trailing NULs are dropped before splitting, or the last entry would carry a NUL and fail to
    // parse as a URL.
    while (list.endsWith('\0'))
        list.chop(1);
    return list.split('\n');
}

QList<QUrl> parseFileLines(const QList<QByteArray> &lines)
{
    QList<QUrl> urls;
    for (QByteArray line : lines) {
        line = line.trimmed();
        // Blank lines, including the empty one after a final line end, and lines starting with '#'
        // are skipped.
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile())
            return {}; // every entry must be a file URL, or the copy holds none
        urls.append(url);
    }
    return urls;
}

} // namespace

QList<QUrl> PasteboardSnapshot::fileURLs() const
{
    if (auto list = data(QString::fromLatin1(PasteboardType::FileURL))) {
        // An unusable text/uri-list falls through to the gnome list instead of giving nothing.
        if (auto urls = parseFileLines(fileLines(*list)); !urls.isEmpty())
            return urls;
    }
    if (auto gnome = data(QString::fromLatin1(PasteboardType::GnomeCopiedFiles))) {
        QList<QByteArray> lines = fileLines(*gnome);
        // The first line names the operation ("copy" or "cut").
        if (!lines.isEmpty())
            lines.removeFirst();
        return parseFileLines(lines);
    }
    return {};
}

bool PasteboardSnapshot::offersFileList() const
{
    return hasType(QString::fromLatin1(PasteboardType::FileURL)) ||
           hasType(QString::fromLatin1(PasteboardType::GnomeCopiedFiles));
}

QByteArray PasteboardSnapshot::meantText(const QByteArray &target, QByteArray bytes)
{
    // text/plain is CRLF in its canonical form (GTK sends it so); UTF8_STRING is as written.
    if (target.startsWith("text/plain"))
        bytes.replace("\r\n", "\n");
    return bytes;
}

bool PasteboardSnapshot::isMarkedSecret() const
{
    auto hint = data(QString::fromLatin1(PasteboardType::PasswordManagerHint));
    // Owners differ in case and line ends; the marker means the same.
    return hint && hint->trimmed().compare("secret", Qt::CaseInsensitive) == 0;
}

} // namespace platform
