#include "platform/x11/X11Pasteboard.h"

#include "platform/x11/SelectionOwner.h"
#include "platform/x11/SelectionReader.h"
#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <deque>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = SelectionReader::Clock;
using Status = PasteboardSnapshot::Status;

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
    QHash<QString, QByteArray> targetNames;
};

// Some owners (xclip, terminals) offer text only as UTF8_STRING: that is UTF-8 plain text.
// When both are offered, the text is read through UTF8_STRING: GTK sends the charset form
// with CRLF line ends, UTF8_STRING with the text's own.
OfferedTypes offeredTypes(const QList<SelectionReader::Atom> &atoms, const QList<QByteArray> &names)
{
    const QString plainText = QString::fromLatin1(PasteboardType::PlainText);
    const bool offersUtf8String = names.contains(QByteArrayLiteral("UTF8_STRING"));
    OfferedTypes offered;
    for (qsizetype i = 0; i < atoms.size(); ++i) {
        const QByteArray &name = names.at(i);
        if (name.isEmpty())
            continue;
        if (name == "UTF8_STRING" || name == PasteboardType::PlainText) {
            if (!offered.types.contains(plainText))
                offered.types.append(plainText);
            if (name == "UTF8_STRING" || !offersUtf8String) {
                offered.targets.insert(plainText, atoms.at(i));
                offered.targetNames.insert(plainText, name);
            }
            continue;
        }
        if (pseudoTargets().contains(name))
            continue;
        const QString type = QString::fromUtf8(name);
        if (offered.targets.contains(type))
            continue;
        offered.types.append(type);
        offered.targets.insert(type, atoms.at(i));
        offered.targetNames.insert(type, name);
    }
    return offered;
}

// WM_CLASS as the toolkit gives it to this program's windows: the program's name, then the
// application's name with a capital.
QByteArray toolkitWindowClass()
{
    QString className = QCoreApplication::applicationName();
    if (!className.isEmpty())
        className[0] = className.at(0).toUpper();
    const QStringList arguments = QCoreApplication::arguments();
    QString instance = arguments.isEmpty() ? QString() : arguments.first().section(QLatin1Char('/'), -1);
    if (instance.isEmpty())
        instance = QCoreApplication::applicationName().toLower();
    return instance.toLocal8Bit() + '\0' + className.toUtf8() + '\0';
}

struct Request {
    quint64 ticket = 0;
    qint64 generation = 0; // the change count the read is for
    std::chrono::milliseconds budget{};
};

} // namespace

// Reads snapshots one after another, each bounded by its budget. A change of the clipboard
// (the generation rising) cancels the read in progress at once: its content is no longer
// the clipboard's, and the newer copy is read next.
class X11Pasteboard::ReaderThread final : public QThread {
public:
    explicit ReaderThread(X11Pasteboard *pasteboard) : m_pasteboard(pasteboard)
    {
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        setObjectName(QStringLiteral("Clipboard reader"));
    }

    ~ReaderThread() override
    {
        m_stop = true;
        wake();
        wait();
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    void enqueue(const Request &request)
    {
        {
            QMutexLocker lock(&m_mutex);
            m_queue.push_back(request);
        }
        wake();
    }

    void setGeneration(qint64 generation)
    {
        m_generation = generation;
        wake();
    }

protected:
    void run() override
    {
        SelectionReader reader;
        reader.setInterrupt(m_wakeFd, [this] { return m_stop || m_generation.load() != m_current.load(); });
        while (!m_stop) {
            drainWake();
            std::deque<Request> requests;
            {
                QMutexLocker lock(&m_mutex);
                requests.swap(m_queue);
            }
            if (requests.empty()) {
                pollfd fd{m_wakeFd, POLLIN, 0};
                ::poll(&fd, 1, -1);
                continue;
            }
            for (const Request &request : requests) {
                if (m_stop)
                    return;
                m_current = request.generation;
                PasteboardSnapshot snapshot = m_generation.load() != request.generation
                    ? PasteboardSnapshot::fromRead({}, {}, Status::Stale)
                    : read(reader, request);
                QMetaObject::invokeMethod(m_pasteboard, [pasteboard = m_pasteboard, ticket = request.ticket,
                                                         snapshot = std::move(snapshot)] {
                    Q_EMIT pasteboard->snapshotReady(ticket, snapshot);
                }, Qt::QueuedConnection);
            }
        }
    }

private:
    void wake()
    {
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        }
    }

    void drainWake()
    {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }

    PasteboardSnapshot read(SelectionReader &reader, const Request &request)
    {
        const Clock::time_point listDeadline = Clock::now() + request.budget;
        if (!reader.isConnected())
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        const SelectionReader::Window owner = reader.owner();
        if (owner == 0)
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        if (owner == m_pasteboard->m_owner->window())
            return m_pasteboard->ownSnapshot();

        const std::optional<QList<SelectionReader::Atom>> atoms =
            reader.targets(listDeadline, PasteboardSnapshot::maxTypes);
        if (reader.isCancelled())
            return PasteboardSnapshot::fromRead({}, {}, Status::Stale);
        if (!atoms) {
            if (Clock::now() >= listDeadline)
                qCWarning(lcX11) << "The clipboard owner did not list its types in time; the copy is not kept";
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        }
        const OfferedTypes offered = offeredTypes(*atoms, reader.atomNames(*atoms));

        // An owner that answered has shown it is alive: each form gets time of its own, since
        // a program on a busy machine may take a while over every one. The whole read still
        // ends by readLimit, however many forms a hostile owner drags out.
        const Clock::time_point end = Clock::now() + readLimit;
        QList<QPair<QString, QByteArray>> delivered;
        qsizetype total = 0;
        bool partial = false;
        for (const QStringList &group : PasteboardSnapshot::readPlan(offered.types)) {
            for (const QString &type : group) {
                const Clock::time_point now = Clock::now();
                if (now >= end) {
                    partial = true;
                    qCWarning(lcX11).noquote() << "The clipboard owner did not deliver" << type
                                               << "in time; the copy is read without it";
                    break;
                }
                SelectionReader::Failure failure = SelectionReader::Failure::Refused;
                std::optional<QByteArray> bytes =
                    reader.read(offered.targets.value(type), std::min(end, now + formStart), end,
                                PasteboardSnapshot::maxCopyBytes - total, &failure);
                if (reader.isCancelled() || reader.owner() != owner)
                    return PasteboardSnapshot::fromRead({}, {}, Status::Stale);
                if (!bytes && failure == SelectionReader::Failure::TooLarge)
                    return PasteboardSnapshot::fromRead(offered.types, {}, Status::TooLarge);
                if (!bytes) {
                    if (failure == SelectionReader::Failure::TimedOut) {
                        partial = true;
                        qCWarning(lcX11).noquote() << "The clipboard owner did not deliver" << type
                                                   << "in time; the copy is read without it";
                    }
                    continue;
                }
                total += bytes->size();
                delivered.append(
                    {type, PasteboardSnapshot::meantText(offered.targetNames.value(type), std::move(*bytes))});
                break;
            }
        }
        return PasteboardSnapshot::fromRead(offered.types, delivered, partial ? Status::Partial : Status::Complete);
    }

    X11Pasteboard *m_pasteboard;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_generation{0};
    std::atomic<qint64> m_current{0};
    QMutex m_mutex;
    std::deque<Request> m_queue;
};

X11Pasteboard::X11Pasteboard(QObject *parent)
    : Pasteboard(parent), m_owner(std::make_unique<SelectionOwner>(toolkitWindowClass())),
      m_reader(std::make_unique<ReaderThread>(this))
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        qCWarning(lcX11) << "Not on an X11 session (platform" << QGuiApplication::platformName()
                         << "); clipboard changes may go unnoticed";
    const XcbDisplay display = openXcbDisplay("the clipboard's owner cannot be asked for");
    m_connection = display.connection;
    if (m_connection)
        m_clipboardAtom = internAtom(m_connection, "CLIPBOARD");
    // Qt's xcb platform learns of every new CLIPBOARD owner, and of an owner going away,
    // through XFixes.
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            clipboardChanged();
    });
    m_reader->start();
}

X11Pasteboard::~X11Pasteboard()
{
    m_reader.reset();
    m_owner.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

quint32 X11Pasteboard::clipboardOwner()
{
    if (!m_connection || xcb_connection_has_error(m_connection) || m_clipboardAtom == 0)
        return XCB_WINDOW_NONE;
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_clipboardAtom), nullptr);
    const quint32 owner = reply ? reply->owner : quint32(XCB_WINDOW_NONE);
    std::free(reply);
    return owner;
}

bool X11Pasteboard::hasOwner()
{
    // Without an answer, an owner is assumed: nothing is put back on a guess.
    if (!m_connection || xcb_connection_has_error(m_connection) || m_clipboardAtom == 0)
        return true;
    return clipboardOwner() != XCB_WINDOW_NONE;
}

bool X11Pasteboard::ownsClipboard()
{
    const quint32 ours = m_owner->window();
    return ours != XCB_WINDOW_NONE && clipboardOwner() == ours;
}

void X11Pasteboard::clipboardChanged()
{
    ++m_changeCount;
    m_reader->setGeneration(m_changeCount);
    Q_EMIT changed();
    if (!hasOwner())
        Q_EMIT ownerLeft();
}

PasteboardSnapshot X11Pasteboard::ownSnapshot() const
{
    QList<QPair<QString, QByteArray>> items;
    for (const PasteboardItem &item : m_owner->items(SelectionOwner::Clipboard))
        items.append({item.type, item.data});
    return PasteboardSnapshot::fromData(items);
}

void X11Pasteboard::requestSnapshot(quint64 ticket, std::chrono::milliseconds budget)
{
    m_reader->enqueue({ticket, m_changeCount, budget});
}

namespace {

// Older programs ask for text/plain (and UTF8_STRING, STRING and TEXT come from it); newer
// ones for the charset form. Either way they get the same text.
QList<PasteboardItem> withBothTextForms(QList<PasteboardItem> items)
{
    const QString plainText = QString::fromLatin1(PasteboardType::PlainText);
    const QString legacyText = QString::fromLatin1(PasteboardType::PlainTextLegacy);
    auto find = [&items](const QString &type) {
        return std::find_if(items.cbegin(), items.cend(), [&](const PasteboardItem &item) { return item.type == type; });
    };
    const auto plain = find(plainText);
    const auto legacy = find(legacyText);
    if (plain != items.cend() && legacy == items.cend())
        items.insert(plain - items.cbegin() + 1, {legacyText, plain->data});
    else if (legacy != items.cend() && plain == items.cend())
        items.insert(legacy - items.cbegin(), {plainText, legacy->data});
    return items;
}

} // namespace

bool X11Pasteboard::write(const QList<PasteboardItem> &items)
{
    // Bytes go out exactly as given: an image must come back with the same hash.
    if (!m_owner->own(SelectionOwner::Clipboard, withBothTextForms(items))) {
        qCWarning(lcX11) << "Could not take the clipboard";
        return false;
    }
    return true;
}

bool X11Pasteboard::writePrimarySelection(const QList<PasteboardItem> &items)
{
    // PRIMARY is not watched by the capture.
    if (!m_owner->own(SelectionOwner::Primary, withBothTextForms(items))) {
        qCWarning(lcX11) << "Could not take the primary selection";
        return false;
    }
    return true;
}

void X11Pasteboard::releasePrimarySelection()
{
    m_owner->release(SelectionOwner::Primary);
}

} // namespace platform
