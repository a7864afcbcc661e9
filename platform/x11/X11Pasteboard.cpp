#include "platform/x11/X11Pasteboard.h"

#include "platform/x11/SelectionReader.h"
#include "platform/x11/X11Logging.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSet>

namespace platform {

namespace {

using Clock = SelectionReader::Clock;

// Targets that are protocol or legacy encodings rather than content types.
const QSet<QByteArray> &pseudoTargets()
{
    static const QSet<QByteArray> names{"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                        "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
                                        "UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT"};
    return names;
}

struct OfferedTypes {
    QStringList types;
    QHash<QString, SelectionReader::Atom> targets;
};

// Some owners (xclip, terminals) offer text only as UTF8_STRING: that is UTF-8 plain text.
OfferedTypes offeredTypes(const QList<SelectionReader::Atom> &atoms, const QList<QByteArray> &names)
{
    const QString plainText = QString::fromLatin1(PasteboardType::PlainText);
    const bool offersPlainText = names.contains(QByteArray(PasteboardType::PlainText));
    OfferedTypes offered;
    for (qsizetype i = 0; i < atoms.size(); ++i) {
        const QByteArray &name = names.at(i);
        if (name.isEmpty())
            continue;
        if (name == "UTF8_STRING" && !offersPlainText) {
            offered.types.append(plainText);
            offered.targets.insert(plainText, atoms.at(i));
            continue;
        }
        if (pseudoTargets().contains(name))
            continue;
        const QString type = QString::fromUtf8(name);
        if (offered.targets.contains(type))
            continue;
        offered.types.append(type);
        offered.targets.insert(type, atoms.at(i));
    }
    return offered;
}

// What the reader of one snapshot shares between its calls.
struct SnapshotState {
    std::weak_ptr<SelectionReader> reader;
    QHash<QString, SelectionReader::Atom> targets;
    SelectionReader::Window owner = 0;
    Clock::time_point deadline;
    bool timeoutLogged = false;

    void logTimeout(const QString &what)
    {
        if (timeoutLogged)
            return;
        timeoutLogged = true;
        qCWarning(lcX11).noquote() << "The clipboard owner did not deliver" << what
                                   << "in time; the copy is read without it";
    }
};

} // namespace

X11Pasteboard::X11Pasteboard(QObject *parent)
    : Pasteboard(parent), m_reader(std::make_shared<SelectionReader>())
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        qCWarning(lcX11) << "Not on an X11 session (platform" << QGuiApplication::platformName()
                         << "); clipboard changes may go unnoticed";
    // Qt's xcb platform learns of every new CLIPBOARD owner through XFixes.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            ++m_changeCount;
    });
}

X11Pasteboard::~X11Pasteboard() = default;

PasteboardSnapshot X11Pasteboard::ownSnapshot() const
{
    QList<QPair<QString, QByteArray>> items;
    if (const QMimeData *mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard)) {
        const QStringList formats = mime->formats();
        for (const QString &format : formats)
            items.append({format, mime->data(format)});
    }
    return PasteboardSnapshot::fromData(items);
}

PasteboardSnapshot X11Pasteboard::snapshot(std::chrono::milliseconds budget)
{
    const Clock::time_point deadline = Clock::now() + budget;
    if (QGuiApplication::clipboard()->ownsClipboard())
        return ownSnapshot();
    if (!m_reader->isConnected())
        return {};
    const SelectionReader::Window owner = m_reader->owner();
    if (owner == 0)
        return {};

    std::optional<QList<SelectionReader::Atom>> atoms = m_reader->targets(deadline);
    if (!atoms) {
        if (Clock::now() >= deadline)
            qCWarning(lcX11) << "The clipboard owner did not list its types in time; the copy is skipped";
        return {};
    }
    OfferedTypes offered = offeredTypes(*atoms, m_reader->atomNames(*atoms));

    auto state = std::make_shared<SnapshotState>();
    state->reader = m_reader;
    state->targets = std::move(offered.targets);
    state->owner = owner;
    state->deadline = deadline;
    return PasteboardSnapshot(offered.types, [state](const QString &type) -> std::optional<QByteArray> {
        std::shared_ptr<SelectionReader> reader = state->reader.lock();
        const auto target = state->targets.constFind(type);
        if (!reader || target == state->targets.constEnd())
            return std::nullopt;
        if (Clock::now() >= state->deadline) {
            state->logTimeout(type);
            return std::nullopt;
        }
        // Another program took the clipboard since: its data belongs to the next copy.
        if (reader->owner() != state->owner)
            return std::nullopt;
        std::optional<QByteArray> bytes = reader->read(*target, state->deadline);
        if (!bytes && Clock::now() >= state->deadline)
            state->logTimeout(type);
        return bytes;
    });
}

bool X11Pasteboard::write(const QList<PasteboardItem> &items)
{
    const QString plainText = QString::fromLatin1(PasteboardType::PlainText);
    const QString legacyText = QString::fromLatin1(PasteboardType::PlainTextLegacy);
    auto *mime = new QMimeData;
    // Bytes go in exactly as given: an image must come back with the same hash.
    for (const PasteboardItem &item : items)
        mime->setData(item.type, item.data);
    // Older programs ask for text/plain (and Qt offers UTF8_STRING for it); newer ones for
    // the charset form. Either way they get the same text.
    if (mime->hasFormat(plainText) && !mime->hasFormat(legacyText))
        mime->setData(legacyText, mime->data(plainText));
    else if (mime->hasFormat(legacyText) && !mime->hasFormat(plainText))
        mime->setData(plainText, mime->data(legacyText));

    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(mime, QClipboard::Clipboard); // the clipboard owns it and serves it
    if (!clipboard->ownsClipboard()) {
        qCWarning(lcX11) << "Could not take the clipboard";
        return false;
    }
    return true;
}

} // namespace platform
