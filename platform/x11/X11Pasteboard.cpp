#include "platform/x11/X11Pasteboard.h"

#include "platform/x11/SelectionOwner.h"
#include "platform/x11/SelectionReader.h"
#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>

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

// A request of the main thread: a snapshot of the copy of that change count, or (ticket 0)
// word that the change has been dealt with, so its snapshot is let go.
struct Request {
    quint64 ticket = 0;
    qint64 generation = 0; // the change count the read is for
};

} // namespace

// Learns of every change of the clipboard's owner on its own connection and reads the new
// copy at once, whatever the main thread is doing: a copy replaced soon after is still read
// whole while its owner has it. The main thread hears of the change from here (noticed) and
// asks for that change's snapshot once it has decided the copy may be kept; a change it
// settles without asking lets the snapshot go. A change of owner cancels the read in
// progress at once: the forms it has not sent are no longer the clipboard's, what came of it
// is kept, and the newer copy is read next.
class X11Pasteboard::ReaderThread final : public QThread {
public:
    ReaderThread(X11Pasteboard *pasteboard, std::chrono::milliseconds readBound)
        : m_pasteboard(pasteboard), m_readBound(readBound)
    {
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        setObjectName(QStringLiteral("Clipboard reader"));
        // Connected here, on the thread that opens the program's other connections.
        m_reader = std::make_unique<SelectionReader>();
        m_reader->setInterrupt(m_wakeFd, [this] { return m_stop || m_noticed.load() != m_current; });
        m_notices = m_reader->watchOwnerChanges([this](SelectionReader::Window owner) { ownerChanged(owner); });
        if (m_reader->isConnected() && !m_notices)
            qCWarning(lcX11) << "The X server does not tell of clipboard changes (no XFixes); the clipboard is polled";
        m_latestOwner = m_reader->owner();
    }

    ~ReaderThread() override
    {
        m_stop = true;
        wake();
        wait();
        m_reader.reset();
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    bool notifiesChanges() const { return m_notices; }
    // The latest change seen here; the main thread may not have heard of it yet.
    qint64 latestChange() const { return m_noticed; }

    void enqueue(const Request &request)
    {
        {
            QMutexLocker lock(&m_mutex);
            m_queue.push_back(request);
        }
        wake();
    }

protected:
    void run() override
    {
        using namespace std::chrono;
        while (!m_stop) {
            drainWake();
            // Without XFixes this also asks for the owner when it is time.
            bool worked = m_reader->dispatchEvents();
            std::deque<Request> requests;
            {
                QMutexLocker lock(&m_mutex);
                requests.swap(m_queue);
            }
            for (const Request &request : requests) {
                if (m_stop)
                    return;
                worked = true;
                if (request.ticket == 0) {
                    settle(request.generation);
                    continue;
                }
                PasteboardSnapshot snapshot = snapshotFor(request.generation, true);
                QMetaObject::invokeMethod(m_pasteboard, [pasteboard = m_pasteboard, ticket = request.ticket,
                                                         snapshot = std::move(snapshot)] {
                    Q_EMIT pasteboard->snapshotReady(ticket, snapshot);
                }, Qt::QueuedConnection);
            }
            const qint64 latest = m_noticed;
            if (latest > m_readAhead && !m_stop) {
                m_readAhead = latest;
                if (readAheadBytes() < readAheadLimit)
                    snapshotFor(latest, false);
                worked = true;
            }
            // Events that came in with a reply wait in the connection's queue, not on the socket.
            if (worked || m_reader->dispatchEvents())
                continue;
            pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_reader->fileDescriptor(), POLLIN, 0}};
            const Clock::time_point poll = m_reader->nextOwnerPoll();
            const int timeout = poll == Clock::time_point::max() ? -1
                : int(std::max<qint64>(0, ceil<milliseconds>(poll - Clock::now()).count()));
            ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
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

    // Reader thread: also called from within a read, which the change then cancels.
    void ownerChanged(SelectionReader::Window owner)
    {
        m_latestOwner = owner;
        const qint64 generation = ++m_noticed;
        QMetaObject::invokeMethod(m_pasteboard, [pasteboard = m_pasteboard, generation, gone = owner == 0] {
            pasteboard->noticed(generation, gone);
        }, Qt::QueuedConnection);
    }

    // The copy of that change: read ahead, or read now while it is still the clipboard's.
    PasteboardSnapshot snapshotFor(qint64 generation, bool asked)
    {
        if (const auto it = m_ready.find(generation); it != m_ready.end())
            return it->second;
        // Neither read ahead nor the clipboard's now: whatever is read would be another copy's.
        if (generation != m_noticed)
            return PasteboardSnapshot::fromRead({}, {}, Status::Stale);
        m_current = generation;
        PasteboardSnapshot snapshot = read(*m_reader);
        // A copy asked for before this was read ahead is not read twice.
        if (!snapshot.isStale() && (!asked || generation > m_readAhead)) {
            m_ready.emplace(generation, snapshot);
            m_readAhead = std::max(m_readAhead, generation);
        }
        return snapshot;
    }

    void settle(qint64 generation)
    {
        m_ready.erase(m_ready.begin(), m_ready.upper_bound(generation));
    }

    qsizetype readAheadBytes() const
    {
        qsizetype bytes = 0;
        for (const auto &[generation, snapshot] : m_ready)
            bytes += snapshot.byteCount();
        return bytes;
    }

    // A program that answers is given time however busy it is, and for each form however
    // quickly it answers other requests (some make a form on another thread): nothing waits on
    // the read but the capture, and a newer copy or the owner's going away ends it at once. Only
    // an owner that neither delivers nor goes is given up on, at m_readBound; the forms it had
    // not been asked for by then are still asked for, briefly (afterReadBound), so a copy keeps
    // what its owner does send.
    PasteboardSnapshot read(SelectionReader &reader)
    {
        const Clock::time_point end = Clock::now() + m_readBound;
        if (!reader.isConnected())
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        const SelectionReader::Window owner = reader.owner();
        // A change that came in with the answer is newer than the one being read.
        reader.dispatchEvents();
        if (reader.isCancelled())
            return interrupted({}, {});
        if (owner == 0)
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        if (owner == m_pasteboard->m_owner->window())
            return m_pasteboard->ownSnapshot();

        const std::optional<QList<SelectionReader::Atom>> atoms = reader.targets(end, PasteboardSnapshot::maxTypes);
        if (reader.isCancelled())
            return interrupted({}, {});
        if (!atoms && !reader.isConnected())
            return brokeWhileReading();
        if (!atoms) {
            if (Clock::now() >= end)
                qCWarning(lcX11).noquote() << QStringLiteral("The clipboard owner did not list its types in %1 s; "
                                                             "the copy is not kept").arg(m_readBound.count() / 1000.0);
            return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
        }
        const OfferedTypes offered = offeredTypes(*atoms, reader.atomNames(*atoms));

        QList<QPair<QString, QByteArray>> delivered;
        qsizetype total = 0;
        bool partial = false;
        for (const QStringList &group : PasteboardSnapshot::readPlan(offered.types)) {
            for (const QString &type : group) {
                const Clock::time_point deadline = Clock::now() < end ? end : end + afterReadBound;
                SelectionReader::Failure failure = SelectionReader::Failure::Refused;
                std::optional<QByteArray> bytes = reader.read(offered.targets.value(type), deadline,
                                                              PasteboardSnapshot::maxCopyBytes - total, &failure);
                // What came before a change of owner is the copy's; the read of the rest is over.
                if (bytes) {
                    total += bytes->size();
                    delivered.append(
                        {type, PasteboardSnapshot::meantText(offered.targetNames.value(type), std::move(*bytes))});
                }
                if (reader.isCancelled())
                    return interrupted(offered.types, delivered);
                if (!bytes && !reader.isConnected())
                    return brokeWhileReading();
                if (!bytes && failure == SelectionReader::Failure::TooLarge)
                    return PasteboardSnapshot::fromRead(offered.types, {}, Status::TooLarge);
                if (bytes)
                    break;
                if (failure == SelectionReader::Failure::TimedOut) {
                    partial = true;
                    qCWarning(lcX11).noquote() << "The clipboard owner did not deliver" << type
                                               << "in time; the copy is read without it";
                }
            }
        }
        return PasteboardSnapshot::fromRead(offered.types, delivered, partial ? Status::Partial : Status::Complete);
    }

    // The read was cancelled: what came of the copy is kept, and said. A newer copy that came
    // before any of its content makes it stale. An owner that went away before sending anything
    // took the copy with it: the capture names that loss.
    PasteboardSnapshot interrupted(const QStringList &types, const QList<QPair<QString, QByteArray>> &delivered)
    {
        if (m_stop)
            return PasteboardSnapshot::fromRead({}, {}, Status::Stale);
        const QString hint = QString::fromLatin1(PasteboardType::PasswordManagerHint);
        const bool contentCame = std::any_of(delivered.cbegin(), delivered.cend(),
                                             [&hint](const auto &form) { return form.first != hint; });
        if (m_latestOwner != 0) {
            if (!contentCame)
                return PasteboardSnapshot::fromRead({}, {}, Status::Stale);
            qCWarning(lcX11) << "A newer copy came while the clipboard owner's copy was read; what came of it is kept";
            return PasteboardSnapshot::fromRead(types, delivered, Status::Partial);
        }
        if (delivered.isEmpty())
            return PasteboardSnapshot::fromRead(types, {}, Status::NoOwner);
        qCWarning(lcX11) << "The clipboard owner went away while its copy was read; what came of it is kept";
        return PasteboardSnapshot::fromRead(types, delivered, Status::Partial);
    }

    // The display went in the middle of a copy: it is lost, and said so before the end comes.
    static PasteboardSnapshot brokeWhileReading()
    {
        qCWarning(lcX11) << "The connection to the display broke while a copy was being read; the copy is not kept";
        return PasteboardSnapshot::fromRead({}, {}, Status::NoOwner);
    }

    X11Pasteboard *m_pasteboard;
    const std::chrono::milliseconds m_readBound;
    std::unique_ptr<SelectionReader> m_reader;
    bool m_notices = false;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_noticed{0};
    // The reader thread's own.
    qint64 m_current = 0; // the change being read
    qint64 m_readAhead = 0; // the latest change read (or passed over) without being asked for
    SelectionReader::Window m_latestOwner = 0; // as the latest change told
    std::map<qint64, PasteboardSnapshot> m_ready;
    QMutex m_mutex;
    std::deque<Request> m_queue;
};

X11Pasteboard::X11Pasteboard(QObject *parent, std::chrono::milliseconds readBound)
    : Pasteboard(parent), m_owner(std::make_unique<SelectionOwner>(toolkitWindowClass())),
      m_reader(std::make_unique<ReaderThread>(this, readBound))
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        qCWarning(lcX11) << "Not on an X11 session (platform" << QGuiApplication::platformName()
                         << "); clipboard changes may go unnoticed";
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
    // Opened when first asked: the program itself never asks.
    if (!m_triedConnection) {
        m_triedConnection = true;
        m_connection = openXcbDisplay("the clipboard's owner cannot be asked for").connection;
        if (m_connection)
            m_clipboardAtom = internAtom(m_connection, "CLIPBOARD");
    }
    if (!m_connection || xcb_connection_has_error(m_connection) || m_clipboardAtom == 0)
        return XCB_WINDOW_NONE;
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_clipboardAtom), nullptr);
    const quint32 owner = reply ? reply->owner : quint32(XCB_WINDOW_NONE);
    std::free(reply);
    return owner;
}

bool X11Pasteboard::ownsClipboard()
{
    const quint32 ours = m_owner->window();
    return ours != XCB_WINDOW_NONE && clipboardOwner() == ours;
}

qint64 X11Pasteboard::latestChangeSeen() const
{
    return m_reader ? std::max(m_changeCount, m_reader->latestChange()) : m_changeCount;
}

bool X11Pasteboard::notifiesChanges() const
{
    return m_reader->notifiesChanges();
}

void X11Pasteboard::noticed(qint64 generation, bool ownerGone)
{
    m_changeCount = generation;
    Q_EMIT changed();
    // Only while nothing newer came: otherwise the clipboard has an owner again.
    if (ownerGone && m_reader->latestChange() == generation)
        Q_EMIT ownerLeft();
    // What changed() asked for is answered before this lets the rest go.
    m_reader->enqueue({0, generation});
}

PasteboardSnapshot X11Pasteboard::ownSnapshot() const
{
    QList<QPair<QString, QByteArray>> items;
    for (const PasteboardItem &item : m_owner->items(SelectionOwner::Clipboard))
        items.append({item.type, item.data});
    return PasteboardSnapshot::fromData(items);
}

void X11Pasteboard::requestSnapshot(quint64 ticket)
{
    m_reader->enqueue({ticket, m_changeCount});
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

bool X11Pasteboard::writeIfUnowned(const QList<PasteboardItem> &items)
{
    return m_owner->own(SelectionOwner::Clipboard, withBothTextForms(items), SelectionOwner::IfUnowned);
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
