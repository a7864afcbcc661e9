#include "platform/x11/SelectionOwner.h"

#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

int eventType(const xcb_generic_event_t *event)
{
    return event->response_type & ~0x80;
}

// How a target's bytes are made from the form it stands for; the costly ones only when asked.
enum class Conversion { AsGiven, Latin1, Utf16 };

struct Form {
    QByteArray data;
    Conversion conversion = Conversion::AsGiven;
    xcb_atom_t type = XCB_ATOM_NONE;
    int made = -1; // where its converted bytes are kept; the targets of one conversion share it
};

struct Offer {
    bool owned = false;
    QList<PasteboardItem> items;
    QList<xcb_atom_t> targets; // in the order they are listed
    QHash<xcb_atom_t, Form> forms;
    xcb_timestamp_t timestamp = XCB_CURRENT_TIME; // the server time it was taken with
    // Converted forms, each made when first asked for and then shared by all the offer's
    // readers. The owner thread's only; the copies of an offer share it.
    std::shared_ptr<QHash<int, QByteArray>> made = std::make_shared<QHash<int, QByteArray>>();
};

// A value sent in pieces to one reader.
struct Transfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    QByteArray data;
    qsizetype offset = 0;
    // From when the server has passed on the latest piece (or the announcement): a long pass
    // over many requests must not use up a reader's time before the reader is told.
    Clock::time_point deadline = Clock::time_point::max();
    bool sentThisPass = true;
    unsigned int delivery = 0; // the request whose answer shows the piece was passed on
    quint64 request = 0;       // the reader's request it answers; a MULTIPLE answers with many
};

// Whether a reader's time is older than our taking (times wrap after 49 days).
bool predates(xcb_timestamp_t time, xcb_timestamp_t taken)
{
    return time != XCB_CURRENT_TIME && taken != XCB_CURRENT_TIME && std::int32_t(time - taken) < 0;
}

QByteArray converted(const Form &form)
{
    switch (form.conversion) {
    case Conversion::AsGiven:
        return form.data;
    case Conversion::Latin1:
        return QString::fromUtf8(form.data).toLatin1();
    case Conversion::Utf16: {
        const QString text = QString::fromUtf8(form.data);
        return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
    }
    }
    return form.data;
}

} // namespace

class SelectionOwner::Thread final : public QThread {
public:
    Thread(const QByteArray &wmClass, std::chrono::milliseconds stallBound) : m_stallBound(stallBound)
    {
        setObjectName(QStringLiteral("Clipboard owner"));
        const XcbDisplay display = openXcbDisplay("nothing can be put on the clipboard");
        m_connection = display.connection;
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (!m_connection)
            return;
        m_selections[Clipboard] = atom("CLIPBOARD");
        m_selections[Primary] = XCB_ATOM_PRIMARY;
        m_targetsAtom = atom("TARGETS");
        m_multipleAtom = atom("MULTIPLE");
        m_timestampAtom = atom("TIMESTAMP");
        m_incrAtom = atom("INCR");
        m_atomPairAtom = atom("ATOM_PAIR");
        m_utf8StringAtom = atom("UTF8_STRING");
        m_textAtom = atom("TEXT");
        m_timeProperty = atom("MORVANE_OWNER_TIME");
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, display.root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (!wmClass.isEmpty())
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(wmClass.size()), wmClass.constData());
        // With BIG-REQUESTS the limit is large; a piece stays well inside it either way.
        const qsizetype maxRequest = qsizetype(xcb_get_maximum_request_length(m_connection)) * 4;
        m_chunkBytes = std::clamp<qsizetype>(maxRequest - 1024, 4096, maxChunkBytes);
        xcb_flush(m_connection);
        // The main thread learns the server's time on a connection whose events it reads
        // itself; the thread reads all of the first one's.
        m_timeConnection = openXcbDisplay("the clipboard is taken without the server's time").connection;
        if (m_timeConnection) {
            m_timeWindow = xcb_generate_id(m_timeConnection);
            const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(m_timeConnection, XCB_COPY_FROM_PARENT, m_timeWindow, display.root, -1, -1, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
            watchSelectionChanges(display.root);
            xcb_flush(m_timeConnection);
            // Read as they come, so that they do not pile up between our takings (a program
            // without an event loop reads them at its next taking).
            if (QAbstractEventDispatcher::instance()) {
                m_timeNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_timeConnection),
                                                                   QSocketNotifier::Read);
                QObject::connect(m_timeNotifier.get(), &QSocketNotifier::activated, m_timeNotifier.get(),
                                 [this] { readTimeEvents(); });
            }
        }
    }

    ~Thread() override
    {
        m_stop = true;
        wake();
        wait();
        m_timeNotifier.reset();
        if (m_connection)
            xcb_disconnect(m_connection);
        if (m_timeConnection)
            xcb_disconnect(m_timeConnection);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    bool connected() const { return m_connection && !xcb_connection_has_error(m_connection); }
    xcb_window_t window() const { return connected() ? m_window : xcb_window_t(XCB_WINDOW_NONE); }

    // Main thread: only requests the server answers by itself.
    bool own(Selection selection, const QList<PasteboardItem> &items, bool ifUnowned)
    {
        if (!connected())
            return false;
        Offer offer = makeOffer(items);
        offer.owned = true;
        // A real time, not CurrentTime: giving the selection up with the same time then cannot
        // clear another program's newer taking, and older requests can be told apart.
        offer.timestamp = serverTime();
        // Taken while nobody owns it, it is taken with the time of the latest change, which the
        // server keeps after the owner has gone: the time that owner took it with. A program
        // copying now takes it with the time of its key press, which comes after that but
        // before now; with the time now, the server would refuse its copy.
        if (ifUnowned && m_lastChanged[selection] != XCB_CURRENT_TIME)
            offer.timestamp = m_lastChanged[selection];
        const xcb_timestamp_t time = offer.timestamp;
        if (ifUnowned) {
            xcb_grab_server(m_connection);
            if (ownerOf(selection) != XCB_WINDOW_NONE) {
                xcb_ungrab_server(m_connection);
                xcb_flush(m_connection);
                return false;
            }
        }
        quint64 generation = 0;
        {
            // Under the lock, so that the thread's question about a lost selection is asked
            // either before this taking (and its answer is then dropped) or after it.
            QMutexLocker lock(&m_mutex);
            m_offers[selection] = std::move(offer);
            generation = ++m_generation[selection];
            xcb_set_selection_owner(m_connection, m_window, m_selections[selection], time);
        }
        if (ifUnowned)
            xcb_ungrab_server(m_connection);
        const bool taken = ownerOf(selection) == m_window;
        if (!taken) {
            QMutexLocker lock(&m_mutex);
            if (m_generation[selection] == generation)
                m_offers[selection] = Offer{};
        }
        wake(); // the reply may have pulled the thread's events off the socket
        return taken;
    }

    void release(Selection selection)
    {
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        {
            QMutexLocker lock(&m_mutex);
            if (!m_offers[selection].owned)
                return;
            time = m_offers[selection].timestamp;
            m_offers[selection] = Offer{};
            ++m_generation[selection];
        }
        if (!connected())
            return;
        // With the time it was taken with, the server ignores this once another program has
        // taken the selection since; without one, only a check (which another program may
        // overtake) stands between.
        if (time != XCB_CURRENT_TIME || ownerOf(selection) == m_window) {
            xcb_set_selection_owner(m_connection, XCB_WINDOW_NONE, m_selections[selection], time);
            xcb_flush(m_connection);
        }
        wake();
    }

    QList<PasteboardItem> items(Selection selection) const
    {
        QMutexLocker lock(&m_mutex);
        return m_offers[selection].items;
    }

protected:
    void run() override
    {
        if (!m_connection)
            return;
        while (!m_stop) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                handle(event);
                std::free(event);
            }
            askForDelivery();
            xcb_flush(m_connection);
            if (xcb_connection_has_error(m_connection)) {
                m_transfers.clear();
                m_heldBuffers.clear();
                m_heldBytes = 0;
                return; // the display is gone: the program's own ending follows
            }
            startDeliveredClocks();
            dropStalledTransfers();
            pollfd fds[2] = {{xcb_get_file_descriptor(m_connection), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            ::poll(fds, 2, nextTimeoutMs());
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
    }

private:
    xcb_atom_t atom(const QByteArray &name) { return internAtom(m_connection, name); }

    // The atoms of many names in one round trip; the cache is the main thread's.
    QList<xcb_atom_t> atoms(const QList<QByteArray> &names)
    {
        QList<std::pair<qsizetype, xcb_intern_atom_cookie_t>> pending;
        QList<xcb_atom_t> result(names.size(), XCB_ATOM_NONE);
        for (qsizetype i = 0; i < names.size(); ++i) {
            if (const auto it = m_atomCache.constFind(names.at(i)); it != m_atomCache.cend())
                result[i] = *it;
            else
                pending.append({i, xcb_intern_atom(m_connection, 0, uint16_t(names.at(i).size()),
                                                   names.at(i).constData())});
        }
        for (const auto &[i, cookie] : pending) {
            XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(m_connection, cookie, nullptr));
            if (reply) {
                result[i] = reply->atom;
                m_atomCache.insert(names.at(i), reply->atom);
            }
        }
        return result;
    }

    // The server's time now, from the event of a change to our own property (main thread).
    // The notices of changes of the selections that came before it are read too.
    xcb_timestamp_t serverTime()
    {
        if (!m_timeConnection || xcb_connection_has_error(m_timeConnection))
            return XCB_CURRENT_TIME;
        xcb_change_property(m_timeConnection, XCB_PROP_MODE_APPEND, m_timeWindow, m_timeProperty, XCB_ATOM_STRING, 8,
                            0, nullptr);
        // The event is sent before the answer to a later request.
        std::free(xcb_get_input_focus_reply(m_timeConnection, xcb_get_input_focus(m_timeConnection), nullptr));
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        while (xcb_generic_event_t *event = xcb_poll_for_queued_event(m_timeConnection)) {
            const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
            if (eventType(event) == XCB_PROPERTY_NOTIFY && notify->window == m_timeWindow
                && notify->atom == m_timeProperty)
                time = notify->time;
            noteSelectionChange(event);
            std::free(event);
        }
        return time;
    }

    // Main thread: the server tells every change of the clipboard's owner on the time
    // connection, with the time of the latest taking. (PRIMARY, which changes at every
    // selection of text, is never put back.)
    void watchSelectionChanges(xcb_window_t root)
    {
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(m_timeConnection, &xcb_xfixes_id);
        if (!extension || !extension->present)
            return;
        // The server speaks XFixes to a client only once it has asked for a version.
        XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            m_timeConnection,
            xcb_xfixes_query_version(m_timeConnection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
        if (!version)
            return;
        m_selectionNotify = extension->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        xcb_xfixes_select_selection_input(m_timeConnection, root, m_selections[Clipboard],
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }

    void readTimeEvents()
    {
        if (!m_timeConnection || xcb_connection_has_error(m_timeConnection)) {
            if (m_timeNotifier)
                m_timeNotifier->setEnabled(false);
            return;
        }
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_timeConnection)) {
            noteSelectionChange(event);
            std::free(event);
        }
    }

    void noteSelectionChange(const xcb_generic_event_t *event)
    {
        if (m_selectionNotify < 0 || eventType(event) != m_selectionNotify)
            return;
        const auto *notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t *>(event);
        const int index = selectionIndex(notify->selection);
        if (index >= 0)
            m_lastChanged[index] = notify->selection_timestamp;
    }

    xcb_window_t ownerOf(Selection selection)
    {
        XcbReply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
            m_connection, xcb_get_selection_owner(m_connection, m_selections[selection]), nullptr));
        return reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
    }

    // The targets other programs expect beside the forms: text in the older encodings, a
    // file list as the browsers' own form.
    Offer makeOffer(const QList<PasteboardItem> &items)
    {
        Offer offer;
        offer.items = items;
        QList<QByteArray> names;
        for (const PasteboardItem &item : items)
            names.append(item.type.toUtf8());
        const QList<xcb_atom_t> typeAtoms = atoms(names + QList<QByteArray>{"text/x-moz-url"});
        const xcb_atom_t mozUrl = typeAtoms.last();
        auto add = [&offer](xcb_atom_t target, const Form &form) {
            if (target == XCB_ATOM_NONE || offer.forms.contains(target))
                return;
            offer.targets.append(target);
            offer.forms.insert(target, form);
        };
        int slots = 0;
        for (qsizetype i = 0; i < items.size(); ++i) {
            const PasteboardItem &item = items.at(i);
            add(typeAtoms.at(i), {item.data, Conversion::AsGiven, typeAtoms.at(i)});
            if (item.type == QLatin1String(PasteboardType::PlainTextLegacy)) {
                const int latin1 = slots++;
                add(m_utf8StringAtom, {item.data, Conversion::AsGiven, m_utf8StringAtom});
                add(XCB_ATOM_STRING, {item.data, Conversion::Latin1, XCB_ATOM_STRING, latin1});
                add(m_textAtom, {item.data, Conversion::Latin1, XCB_ATOM_STRING, latin1});
            } else if (item.type == QLatin1String(PasteboardType::FileURL)) {
                add(mozUrl, {item.data, Conversion::Utf16, mozUrl, slots++});
            }
        }
        for (xcb_atom_t pseudo : {m_targetsAtom, m_multipleAtom, m_timestampAtom})
            offer.targets.append(pseudo);
        return offer;
    }

    void wake()
    {
        if (m_wakeFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        }
    }

    int selectionIndex(xcb_atom_t selection) const
    {
        for (int i = 0; i < 2; ++i) {
            if (m_selections[i] == selection)
                return i;
        }
        return -1;
    }

    void handle(xcb_generic_event_t *event)
    {
        switch (eventType(event)) {
        case 0: {
            // A reader's window that went away in mid-transfer: its transfers end.
            auto *error = reinterpret_cast<xcb_generic_error_t *>(event);
            if (error->error_code == XCB_WINDOW)
                endTransfersTo(error->resource_id);
            break;
        }
        case XCB_SELECTION_REQUEST:
            answer(*reinterpret_cast<xcb_selection_request_event_t *>(event));
            break;
        case XCB_SELECTION_CLEAR: {
            const auto *clear = reinterpret_cast<xcb_selection_clear_event_t *>(event);
            const int index = selectionIndex(clear->selection);
            if (index < 0)
                break;
            // A clear that predates our latest taking of the selection changes nothing; nor
            // does one whose answer a newer taking overtook. The times tell, unless equal.
            quint64 generation = 0;
            xcb_get_selection_owner_cookie_t cookie;
            {
                QMutexLocker lock(&m_mutex);
                const xcb_timestamp_t taken = m_offers[index].timestamp;
                if (predates(clear->time, taken))
                    break;
                if (taken != XCB_CURRENT_TIME && clear->time != XCB_CURRENT_TIME && clear->time != taken) {
                    m_offers[index] = Offer{};
                    break;
                }
                generation = m_generation[index];
                cookie = xcb_get_selection_owner(m_connection, m_selections[index]);
            }
            XcbReply<xcb_get_selection_owner_reply_t> owner(
                xcb_get_selection_owner_reply(m_connection, cookie, nullptr));
            if (!owner || owner->owner != m_window) {
                QMutexLocker lock(&m_mutex);
                if (m_generation[index] == generation)
                    m_offers[index] = Offer{};
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (notify->state == XCB_PROPERTY_DELETE)
                sendNextPiece(notify->window, notify->atom);
            break;
        }
        default:
            break;
        }
    }

    void notify(const xcb_selection_request_event_t &request, xcb_atom_t property)
    {
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&notify));
    }

    void answer(const xcb_selection_request_event_t &request)
    {
        // Obsolete readers name no property: the target is used then.
        const xcb_atom_t property = request.property != XCB_ATOM_NONE ? request.property : request.target;
        const int index = selectionIndex(request.selection);
        Offer offer;
        if (index >= 0) {
            QMutexLocker lock(&m_mutex);
            offer = m_offers[index]; // shares the bytes
        }
        ++m_request;
        // A request older than our taking was meant for an earlier owner.
        const bool served = index >= 0 && offer.owned && !predates(request.time, offer.timestamp)
                            && convert(offer, request.requestor, request.target, property);
        notify(request, served ? property : xcb_atom_t(XCB_ATOM_NONE));
    }

    bool convert(const Offer &offer, xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property)
    {
        if (target == m_targetsAtom) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                                uint32_t(offer.targets.size()), offer.targets.constData());
            return true;
        }
        if (target == m_timestampAtom) {
            if (offer.timestamp == XCB_CURRENT_TIME)
                return false;
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                                &offer.timestamp);
            return true;
        }
        if (target == m_multipleAtom)
            return convertMultiple(offer, requestor, property);
        const auto it = offer.forms.constFind(target);
        if (it == offer.forms.cend())
            return false;
        return send(requestor, property, it->type, bytesOf(offer, *it));
    }

    // A converted form is made once for the offer, when a reader first asks for it.
    QByteArray bytesOf(const Offer &offer, const Form &form)
    {
        if (form.made < 0)
            return form.data;
        auto it = offer.made->find(form.made);
        if (it == offer.made->end())
            it = offer.made->insert(form.made, converted(form));
        return *it;
    }

    // MULTIPLE: the reader's property holds (target, property) pairs; a pair we cannot serve,
    // or past the first maxMultiplePairs, gets None for its property.
    bool convertMultiple(const Offer &offer, xcb_window_t requestor, xcb_atom_t property)
    {
        // Every pair is answered, so all are read; a list larger than this is refused whole.
        constexpr uint32_t maxLongs = 2 * 64 * 1024;
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, maxLongs), nullptr));
        if (!reply || reply->format != 32 || reply->bytes_after > 0)
            return false;
        const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        std::vector<xcb_atom_t> pairs(values, values + xcb_get_property_value_length(reply.get()) / 4);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (i / 2 >= size_t(maxMultiplePairs) || pairs[i] == m_multipleAtom
                || !convert(offer, requestor, pairs[i], pairs[i + 1]))
                pairs[i + 1] = XCB_ATOM_NONE;
        }
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_atomPairAtom, 32,
                            uint32_t(pairs.size()), pairs.data());
        return true;
    }

    // False when a transfer would hold more than maxHeldBytes: refused at once, not queued.
    bool send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const QByteArray &data)
    {
        if (data.size() <= m_chunkBytes) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                uint32_t(data.size()), data.constData());
            return true;
        }
        std::erase_if(m_transfers, [&](const Transfer &t) {
            if (t.requestor != requestor || t.property != property)
                return false;
            letGo(t.data);
            return true;
        });
        if (!hold(data)) {
            if (!m_refusing)
                qCWarning(lcX11).noquote() << QStringLiteral(
                    "Clip transfers already hold %1 bytes; a program asking for %2 more is refused")
                                                  .arg(m_heldBytes)
                                                  .arg(data.size());
            m_refusing = true;
            return false;
        }
        m_refusing = false;
        // The reader asks for each piece by deleting the property.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &mask);
        const uint32_t size = uint32_t(std::min<qsizetype>(data.size(), UINT32_MAX));
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_incrAtom, 32, 1, &size);
        Transfer transfer{requestor, property, type, data, 0};
        transfer.request = m_request;
        m_transfers.push_back(std::move(transfer));
        return true;
    }

    // Readers of one value share its bytes, which count once; one value alone always may go.
    bool hold(const QByteArray &data)
    {
        const auto it = m_heldBuffers.find(data.constData());
        if (it != m_heldBuffers.end()) {
            ++it->readers;
            return true;
        }
        if (m_heldBytes > 0 && m_heldBytes + data.size() > maxHeldBytes)
            return false;
        m_heldBuffers.insert(data.constData(), {data.size(), 1});
        m_heldBytes += data.size();
        return true;
    }

    void letGo(const QByteArray &data)
    {
        const auto it = m_heldBuffers.find(data.constData());
        if (it == m_heldBuffers.end() || --it->readers > 0)
            return;
        m_heldBytes -= it->bytes;
        m_heldBuffers.erase(it);
    }

    // After a pass: one request whose answer shows that what the pass sent was passed on.
    void askForDelivery()
    {
        const bool sent = std::any_of(m_transfers.cbegin(), m_transfers.cend(),
                                      [](const Transfer &t) { return t.sentThisPass; });
        if (!sent)
            return;
        const unsigned int sequence = xcb_get_input_focus(m_connection).sequence;
        m_deliveries.push_back(sequence);
        for (Transfer &t : m_transfers) {
            if (t.sentThisPass) {
                t.sentThisPass = false;
                t.delivery = sequence;
            }
        }
    }

    void startDeliveredClocks()
    {
        while (!m_deliveries.empty()) {
            void *reply = nullptr;
            xcb_generic_error_t *error = nullptr;
            if (!xcb_poll_for_reply(m_connection, m_deliveries.front(), &reply, &error))
                return;
            std::free(reply);
            std::free(error);
            const unsigned int sequence = m_deliveries.front();
            m_deliveries.pop_front();
            const Clock::time_point deadline = Clock::now() + m_stallBound;
            QSet<xcb_window_t> reading;
            for (Transfer &t : m_transfers) {
                if (t.delivery == sequence && !t.sentThisPass) {
                    t.delivery = 0;
                    t.deadline = deadline;
                    reading.insert(t.requestor);
                }
            }
            // A reader is stalled when it takes nothing at all: one that works through many
            // values (a MULTIPLE) leaves the others waiting meanwhile.
            for (Transfer &t : m_transfers) {
                if (reading.contains(t.requestor) && t.deadline != Clock::time_point::max())
                    t.deadline = std::max(t.deadline, deadline);
            }
        }
    }

    void sendNextPiece(xcb_window_t requestor, xcb_atom_t property)
    {
        const auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer &t) {
            return t.requestor == requestor && t.property == property;
        });
        if (it == m_transfers.end())
            return;
        const qsizetype piece = std::min(m_chunkBytes, it->data.size() - it->offset);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, it->type, 8, uint32_t(piece),
                            it->data.constData() + it->offset);
        if (piece == 0) {
            // The empty piece ends the transfer.
            letGo(it->data);
            m_transfers.erase(it);
            stopWatching(requestor);
            return;
        }
        it->offset += piece;
        // Its time starts again once the server has passed this piece on.
        it->deadline = Clock::time_point::max();
        it->sentThisPass = true;
    }

    void stopWatching(xcb_window_t requestor)
    {
        if (std::none_of(m_transfers.cbegin(), m_transfers.cend(),
                         [&](const Transfer &t) { return t.requestor == requestor; })) {
            const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
            xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &none);
        }
    }

    void endTransfersTo(xcb_window_t requestor)
    {
        std::erase_if(m_transfers, [&](const Transfer &t) {
            if (t.requestor != requestor)
                return false;
            letGo(t.data);
            return true;
        });
    }

    void dropStalledTransfers()
    {
        const Clock::time_point now = Clock::now();
        struct Dropped {
            int values = 0;
            qsizetype bytes = 0;
            qsizetype sent = 0;
        };
        std::map<quint64, Dropped> dropped; // one line per request, however many values it asked for
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            Dropped &request = dropped[it->request];
            ++request.values;
            request.bytes += it->data.size();
            request.sent += it->offset;
            const xcb_window_t requestor = it->requestor;
            letGo(it->data);
            it = m_transfers.erase(it);
            stopWatching(requestor);
        }
        for (const auto &[request, what] : dropped) {
            if (what.values == 1)
                qCWarning(lcX11).noquote() << QStringLiteral(
                    "A program stopped reading a clip of %1 bytes after %2; the rest is not sent")
                                                  .arg(what.bytes)
                                                  .arg(what.sent);
            else
                qCWarning(lcX11).noquote() << QStringLiteral(
                    "A program stopped reading %1 values it asked for at once (%2 bytes, %3 of them sent); the "
                    "rest is not sent")
                                                  .arg(what.values)
                                                  .arg(what.bytes)
                                                  .arg(what.sent);
        }
    }

    int nextTimeoutMs() const
    {
        Clock::time_point next = Clock::time_point::max();
        for (const Transfer &t : m_transfers)
            next = std::min(next, t.deadline);
        if (next == Clock::time_point::max())
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, INT32_MAX));
    }

    const std::chrono::milliseconds m_stallBound;
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_window = XCB_WINDOW_NONE;
    int m_wakeFd = -1;
    std::atomic<bool> m_stop{false};
    qsizetype m_chunkBytes = 256 * 1024;
    xcb_atom_t m_selections[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
    xcb_atom_t m_targetsAtom = XCB_ATOM_NONE;
    xcb_atom_t m_multipleAtom = XCB_ATOM_NONE;
    xcb_atom_t m_timestampAtom = XCB_ATOM_NONE;
    xcb_atom_t m_incrAtom = XCB_ATOM_NONE;
    xcb_atom_t m_atomPairAtom = XCB_ATOM_NONE;
    xcb_atom_t m_utf8StringAtom = XCB_ATOM_NONE;
    xcb_atom_t m_textAtom = XCB_ATOM_NONE;
    xcb_atom_t m_timeProperty = XCB_ATOM_NONE;
    QHash<QByteArray, xcb_atom_t> m_atomCache; // main thread
    xcb_connection_t *m_timeConnection = nullptr; // main thread
    xcb_window_t m_timeWindow = XCB_WINDOW_NONE;
    std::unique_ptr<QSocketNotifier> m_timeNotifier;
    int m_selectionNotify = -1; // XFixes' event on the time connection; none without it
    // The time of each selection's latest taking, as the server told it; main thread.
    xcb_timestamp_t m_lastChanged[2] = {XCB_CURRENT_TIME, XCB_CURRENT_TIME};

    mutable QMutex m_mutex;
    Offer m_offers[2];
    quint64 m_generation[2] = {0, 0}; // raised by every taking and giving up

    // The thread's own.
    struct Held {
        qsizetype bytes = 0;
        int readers = 0;
    };
    std::vector<Transfer> m_transfers;
    QHash<const char *, Held> m_heldBuffers; // what the transfers hold, each buffer once
    qsizetype m_heldBytes = 0;
    bool m_refusing = false; // one log line for a run of refusals
    std::deque<unsigned int> m_deliveries; // requests whose answers start transfers' clocks
    quint64 m_request = 0;                 // readers' requests answered so far
};

SelectionOwner::SelectionOwner(const QByteArray &wmClass, std::chrono::milliseconds stallBound)
    : m_thread(std::make_unique<Thread>(wmClass, stallBound))
{
    m_thread->start();
}

SelectionOwner::~SelectionOwner() = default;

bool SelectionOwner::own(Selection selection, const QList<PasteboardItem> &items, Taking taking)
{
    return m_thread->own(selection, items, taking == IfUnowned);
}

void SelectionOwner::release(Selection selection)
{
    m_thread->release(selection);
}

std::uint32_t SelectionOwner::window() const
{
    return m_thread->window();
}

QList<PasteboardItem> SelectionOwner::items(Selection selection) const
{
    return m_thread->items(selection);
}

} // namespace platform
