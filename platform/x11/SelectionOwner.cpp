#include "platform/x11/SelectionOwner.h"

#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

#include <QHash>
#include <QMutex>
#include <QString>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
};

struct Offer {
    bool owned = false;
    QList<PasteboardItem> items;
    QList<xcb_atom_t> targets; // in the order they are listed
    QHash<xcb_atom_t, Form> forms;
    xcb_timestamp_t timestamp = XCB_CURRENT_TIME; // learned just before it was taken
};

// A value sent in pieces to one reader.
struct Transfer {
    xcb_window_t requestor = XCB_WINDOW_NONE;
    xcb_atom_t property = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    QByteArray data;
    qsizetype offset = 0;
    Clock::time_point deadline;
};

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
    explicit Thread(const QByteArray &wmClass)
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
        const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, display.root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
        if (!wmClass.isEmpty())
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                uint32_t(wmClass.size()), wmClass.constData());
        // With BIG-REQUESTS the limit is large; a piece stays well inside it either way.
        const qsizetype maxRequest = qsizetype(xcb_get_maximum_request_length(m_connection)) * 4;
        m_chunkBytes = std::clamp<qsizetype>(maxRequest - 1024, 4096, maxChunkBytes);
        xcb_flush(m_connection);
    }

    ~Thread() override
    {
        m_stop = true;
        wake();
        wait();
        if (m_connection)
            xcb_disconnect(m_connection);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
    }

    bool connected() const { return m_connection && !xcb_connection_has_error(m_connection); }
    xcb_window_t window() const { return connected() ? m_window : xcb_window_t(XCB_WINDOW_NONE); }

    // Main thread: only requests the server answers by itself.
    bool own(Selection selection, const QList<PasteboardItem> &items)
    {
        if (!connected())
            return false;
        Offer offer = makeOffer(items);
        offer.owned = true;
        quint64 generation = 0;
        {
            // Under the lock, so that the thread's question about a lost selection is asked
            // either before this taking (and its answer is then dropped) or after it.
            QMutexLocker lock(&m_mutex);
            m_offers[selection] = std::move(offer);
            m_timeWanted[selection] = true;
            generation = ++m_generation[selection];
            // The thread learns the server's time from this change, which comes before the taking.
            xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, m_window, m_timeProperty, XCB_ATOM_STRING, 8, 0,
                                nullptr);
            xcb_set_selection_owner(m_connection, m_window, m_selections[selection], XCB_CURRENT_TIME);
        }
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
        {
            QMutexLocker lock(&m_mutex);
            if (!m_offers[selection].owned)
                return;
            m_offers[selection] = Offer{};
            ++m_generation[selection];
        }
        if (!connected())
            return;
        if (ownerOf(selection) == m_window) {
            xcb_set_selection_owner(m_connection, XCB_WINDOW_NONE, m_selections[selection], XCB_CURRENT_TIME);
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
            xcb_flush(m_connection);
            if (xcb_connection_has_error(m_connection)) {
                m_transfers.clear();
                return; // the display is gone: the program's own ending follows
            }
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
        for (qsizetype i = 0; i < items.size(); ++i) {
            const PasteboardItem &item = items.at(i);
            add(typeAtoms.at(i), {item.data, Conversion::AsGiven, typeAtoms.at(i)});
            if (item.type == QLatin1String(PasteboardType::PlainTextLegacy)) {
                add(m_utf8StringAtom, {item.data, Conversion::AsGiven, m_utf8StringAtom});
                add(XCB_ATOM_STRING, {item.data, Conversion::Latin1, XCB_ATOM_STRING});
                add(m_textAtom, {item.data, Conversion::Latin1, XCB_ATOM_STRING});
            } else if (item.type == QLatin1String(PasteboardType::FileURL)) {
                add(mozUrl, {item.data, Conversion::Utf16, mozUrl});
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
            // does one whose answer a newer taking overtook.
            quint64 generation = 0;
            xcb_get_selection_owner_cookie_t cookie;
            {
                QMutexLocker lock(&m_mutex);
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
            if (notify->window == m_window && notify->atom == m_timeProperty) {
                QMutexLocker lock(&m_mutex);
                for (int i = 0; i < 2; ++i) {
                    if (m_timeWanted[i]) {
                        m_offers[i].timestamp = notify->time;
                        m_timeWanted[i] = false;
                    }
                }
            } else if (notify->state == XCB_PROPERTY_DELETE) {
                sendNextPiece(notify->window, notify->atom);
            }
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
        const bool served = index >= 0 && offer.owned && convert(offer, request.requestor, request.target, property);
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
        send(requestor, property, it->type, converted(*it));
        return true;
    }

    // MULTIPLE: the reader's property holds (target, property) pairs; a pair we cannot serve
    // gets None for its property.
    bool convertMultiple(const Offer &offer, xcb_window_t requestor, xcb_atom_t property)
    {
        XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        if (!reply || reply->format != 32)
            return false;
        const auto *values = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
        std::vector<xcb_atom_t> pairs(values, values + xcb_get_property_value_length(reply.get()) / 4);
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
            if (pairs[i] == m_multipleAtom || !convert(offer, requestor, pairs[i], pairs[i + 1]))
                pairs[i + 1] = XCB_ATOM_NONE;
        }
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_atomPairAtom, 32,
                            uint32_t(pairs.size()), pairs.data());
        return true;
    }

    void send(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const QByteArray &data)
    {
        if (data.size() <= m_chunkBytes) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, type, 8,
                                uint32_t(data.size()), data.constData());
            return;
        }
        // The reader asks for each piece by deleting the property.
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection, requestor, XCB_CW_EVENT_MASK, &mask);
        const uint32_t size = uint32_t(std::min<qsizetype>(data.size(), UINT32_MAX));
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, requestor, property, m_incrAtom, 32, 1, &size);
        std::erase_if(m_transfers, [&](const Transfer &t) { return t.requestor == requestor && t.property == property; });
        m_transfers.push_back({requestor, property, type, data, 0, Clock::now() + std::chrono::milliseconds(stalledReaderMs)});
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
            m_transfers.erase(it);
            stopWatching(requestor);
            return;
        }
        it->offset += piece;
        it->deadline = Clock::now() + std::chrono::milliseconds(stalledReaderMs);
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
        std::erase_if(m_transfers, [&](const Transfer &t) { return t.requestor == requestor; });
    }

    void dropStalledTransfers()
    {
        const Clock::time_point now = Clock::now();
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (it->deadline > now) {
                ++it;
                continue;
            }
            qCWarning(lcX11).noquote() << QStringLiteral(
                "A program stopped reading a clip of %1 bytes after %2; the rest is not sent")
                                              .arg(it->data.size())
                                              .arg(it->offset);
            const xcb_window_t requestor = it->requestor;
            it = m_transfers.erase(it);
            stopWatching(requestor);
        }
    }

    int nextTimeoutMs() const
    {
        if (m_transfers.empty())
            return -1;
        Clock::time_point next = m_transfers.front().deadline;
        for (const Transfer &t : m_transfers)
            next = std::min(next, t.deadline);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, INT32_MAX));
    }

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

    mutable QMutex m_mutex;
    Offer m_offers[2];
    bool m_timeWanted[2] = {false, false};
    quint64 m_generation[2] = {0, 0}; // raised by every taking and giving up

    std::vector<Transfer> m_transfers; // the thread's own
};

SelectionOwner::SelectionOwner(const QByteArray &wmClass) : m_thread(std::make_unique<Thread>(wmClass))
{
    m_thread->start();
}

SelectionOwner::~SelectionOwner() = default;

bool SelectionOwner::own(Selection selection, const QList<PasteboardItem> &items)
{
    return m_thread->own(selection, items);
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
