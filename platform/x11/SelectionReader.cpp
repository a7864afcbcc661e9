#include "platform/x11/SelectionReader.h"

#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <QSet>

namespace platform {

namespace {

// The property on our window that owners write their answers to.
constexpr const char *kTransferProperty = "MORVANE_SELECTION";
// An INCR owner announces a lower bound of the size; never reserve more than this up front.
constexpr qsizetype kMaxIncrementalReserve = 64 * 1024 * 1024;
// GetProperty length in 32-bit units: the whole property in one reply.
constexpr uint32_t kWholeProperty = UINT32_MAX / 4;
// A longer value is fetched in pieces of this many units: replies that small come from memory
// the heap hands out again, where one reply of it all would be fresh pages, touched once.
constexpr uint32_t kPieceUnits = 16 * 1024;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

int eventType(const xcb_generic_event_t *event)
{
    return event->response_type & ~0x80; // the high bit marks events sent by another client
}

} // namespace

SelectionReader::SelectionReader()
{
    const XcbDisplay display = openXcbDisplay("the clipboard cannot be read");
    m_connection = display.connection;
    if (!m_connection)
        return;
    m_root = display.root;
    m_clipboard = atom("CLIPBOARD");
    m_property = atom(kTransferProperty);
    m_targets = atom("TARGETS");
    m_incr = atom("INCR");
}

SelectionReader::~SelectionReader()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

void SelectionReader::setInterrupt(int wakeFd, std::function<bool()> cancelled)
{
    m_wakeFd = wakeFd;
    m_cancelled = std::move(cancelled);
}

bool SelectionReader::isConnected() const
{
    return m_connection && !xcb_connection_has_error(m_connection);
}

int SelectionReader::fileDescriptor() const
{
    return isConnected() ? xcb_get_file_descriptor(m_connection) : -1;
}

bool SelectionReader::watchOwnerChanges(std::function<void(Window owner)> handler)
{
    m_ownerChanged = std::move(handler);
    m_lastOwner = owner();
    if (!isConnected() || m_clipboard == XCB_ATOM_NONE)
        return false;
    m_nextOwnerPoll = Clock::now() + ownerPoll;
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(m_connection, &xcb_xfixes_id);
    if (!extension || !extension->present)
        return false;
    // The server speaks XFixes to a client only once it has asked for a version.
    XcbReply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        m_connection, xcb_xfixes_query_version(m_connection, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    if (!version)
        return false;
    m_nextOwnerPoll = Clock::time_point::max();
    m_ownerChangeEvent = extension->first_event + XCB_XFIXES_SELECTION_NOTIFY;
    xcb_xfixes_select_selection_input(m_connection, m_root, m_clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(m_connection);
    return true;
}

void SelectionReader::noteOwnerChanged(Window owner)
{
    m_lastOwner = owner;
    if (m_ownerChanged)
        m_ownerChanged(owner);
}

bool SelectionReader::handleOther(const void *event)
{
    const auto *generic = static_cast<const xcb_generic_event_t *>(event);
    if (m_ownerChangeEvent < 0 || eventType(generic) != m_ownerChangeEvent)
        return false;
    const auto *notify = static_cast<const xcb_xfixes_selection_notify_event_t *>(event);
    if (notify->selection != m_clipboard)
        return false;
    noteOwnerChanged(notify->owner);
    return true;
}

SelectionReader::Clock::time_point SelectionReader::nextOwnerPoll() const
{
    return m_nextOwnerPoll;
}

bool SelectionReader::dispatchEvents()
{
    bool changed = false;
    while (m_connection) {
        xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
        if (!event)
            break;
        changed = handleOther(event) || changed;
        std::free(event);
    }
    return pollOwnerIfDue() || changed;
}

bool SelectionReader::pollOwnerIfDue()
{
    if (m_nextOwnerPoll == Clock::time_point::max() || Clock::now() < m_nextOwnerPoll || !isConnected())
        return false;
    m_nextOwnerPoll = Clock::now() + ownerPoll;
    const Window current = owner();
    if (current == m_lastOwner)
        return false;
    noteOwnerChanged(current);
    return true;
}

SelectionReader::Atom SelectionReader::atom(const QByteArray &name)
{
    if (!isConnected())
        return XCB_ATOM_NONE;
    const Atom atom = internAtom(m_connection, name);
    if (atom != XCB_ATOM_NONE)
        m_atomNames.insert(atom, name);
    return atom;
}

QList<QByteArray> SelectionReader::atomNames(const QList<Atom> &atoms)
{
    QList<std::pair<Atom, xcb_get_atom_name_cookie_t>> pending;
    for (Atom a : atoms) {
        if (!m_atomNames.contains(a) && isConnected())
            pending.append({a, xcb_get_atom_name(m_connection, a)});
    }
    for (const auto &[a, cookie] : pending) {
        XcbReply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(m_connection, cookie, nullptr));
        if (reply)
            m_atomNames.insert(a, QByteArray(xcb_get_atom_name_name(reply.get()),
                                             xcb_get_atom_name_name_length(reply.get())));
    }
    QList<QByteArray> names;
    names.reserve(atoms.size());
    for (Atom a : atoms)
        names.append(m_atomNames.value(a));
    return names;
}

SelectionReader::Window SelectionReader::owner()
{
    if (!isConnected())
        return XCB_WINDOW_NONE;
    auto cookie = xcb_get_selection_owner(m_connection, m_clipboard);
    XcbReply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(m_connection, cookie, nullptr));
    return reply ? reply->owner : Window(XCB_WINDOW_NONE);
}

bool SelectionReader::ensureWindow()
{
    if (!isConnected())
        return false;
    if (m_window)
        return true;
    m_window = xcb_generate_id(m_connection);
    const uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
    return true;
}

void SelectionReader::dropWindow()
{
    if (m_window && isConnected()) {
        xcb_destroy_window(m_connection, m_window);
        xcb_flush(m_connection);
    }
    m_window = XCB_WINDOW_NONE;
}

template<typename Predicate>
void *SelectionReader::waitForEvent(Predicate accept, Clock::time_point deadline)
{
    for (;;) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if (accept(event))
                return event;
            handleOther(event);
            std::free(event);
        }
        // Without XFixes the owner is asked here too: a newer copy must end the wait. Events
        // its answer brought in wait in the queue for the next turn.
        pollOwnerIfDue();
        if (xcb_connection_has_error(m_connection) || isCancelled() || Clock::now() >= deadline)
            return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, m_nextOwnerPoll) - Clock::now());
        pollfd fds[2] = {{xcb_get_file_descriptor(m_connection), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        ::poll(fds, m_wakeFd >= 0 ? 2 : 1, int(std::clamp<long long>(left.count(), 0, INT32_MAX)));
        if (m_wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            // Read now, or it would wake every poll until the read ends; what else the wake
            // brought is looked at after the read.
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(m_wakeFd, &count, sizeof count);
        }
    }
}

void SelectionReader::noteWaitFailed(Failure *failure) const
{
    if (failure)
        *failure = isConnected() && !isCancelled() ? Failure::TimedOut : Failure::Refused;
}

std::optional<SelectionReader::Property> SelectionReader::takeProperty(qsizetype maxBytes, Failure *failure,
                                                                       bool truncate)
{
    // One unit more than allowed, so an over-long value shows as bytes left over.
    const auto units = uint32_t(std::min<qsizetype>(maxBytes / 4 + 1, kWholeProperty));
    auto cookie = xcb_get_property(m_connection, 1, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                   truncate ? units : std::min(units, kPieceUnits));
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, nullptr));
    if (!reply) {
        if (failure)
            *failure = Failure::Refused;
        return std::nullopt;
    }
    qsizetype length = xcb_get_property_value_length(reply.get());
    if (!truncate && reply->bytes_after > 0 && length + qsizetype(reply->bytes_after) <= maxBytes) {
        Property head;
        head.type = reply->type;
        head.format = reply->format;
        head.bytes = QByteArrayView(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
        return takeRest(head, length + qsizetype(reply->bytes_after), failure);
    }
    if (reply->bytes_after > 0 || length > maxBytes) {
        // Not deleted by the read above when bytes were left: the owner must not wait on it.
        xcb_delete_property(m_connection, m_window, m_property);
        xcb_flush(m_connection);
        if (!truncate) {
            if (failure)
                *failure = Failure::TooLarge;
            return std::nullopt;
        }
        length = std::min(length, maxBytes);
    }
    Property property;
    property.type = reply->type;
    property.format = reply->format;
    property.bytes = QByteArrayView(static_cast<const char *>(xcb_get_property_value(reply.get())), length);
    property.reply.reset(reply.release());
    return property;
}

std::optional<SelectionReader::Property> SelectionReader::takeRest(const Property &first, qsizetype total,
                                                                    Failure *failure)
{
    const qsizetype head = first.bytes.size();
    Property property;
    property.type = first.type;
    property.format = first.format;
    property.whole = QByteArray(total, Qt::Uninitialized);
    std::memcpy(property.whole.data(), first.bytes.constData(), size_t(head));
    // All asked for at once: no round trip each. The last one deletes the property.
    std::vector<xcb_get_property_cookie_t> cookies;
    for (qsizetype at = head; at < total; at += qsizetype(kPieceUnits) * 4) {
        const bool last = at + qsizetype(kPieceUnits) * 4 >= total;
        cookies.push_back(xcb_get_property(m_connection, last, m_window, m_property, XCB_GET_PROPERTY_TYPE_ANY,
                                           uint32_t(at / 4), kPieceUnits));
    }
    qsizetype at = head;
    bool whole = true;
    for (const xcb_get_property_cookie_t &cookie : cookies) {
        XcbReply<xcb_get_property_reply_t> piece(xcb_get_property_reply(m_connection, cookie, nullptr));
        const qsizetype length = piece ? xcb_get_property_value_length(piece.get()) : 0;
        // The value changed under us (a broken or hostile owner): nothing of it is taken.
        if (!whole || !piece || piece->type != property.type || piece->format != property.format || length == 0 ||
            length > total - at) {
            whole = false;
            continue;
        }
        std::memcpy(property.whole.data() + at, xcb_get_property_value(piece.get()), size_t(length));
        at += length;
    }
    if (!whole || at != total) {
        xcb_delete_property(m_connection, m_window, m_property);
        xcb_flush(m_connection);
        if (failure)
            *failure = Failure::Refused;
        return std::nullopt;
    }
    property.bytes = QByteArrayView(property.whole);
    return property;
}

std::optional<SelectionReader::Property> SelectionReader::convert(Atom target, Clock::time_point deadline,
                                                                  qsizetype maxBytes, Failure *failure, bool truncate)
{
    if (failure)
        *failure = Failure::Refused;
    if (!ensureWindow())
        return std::nullopt;
    xcb_delete_property(m_connection, m_window, m_property);
    xcb_convert_selection(m_connection, m_window, m_clipboard, target, m_property, XCB_CURRENT_TIME);
    xcb_flush(m_connection);

    const Window window = m_window;
    const Atom selection = m_clipboard;
    // An owner that answers other requests meanwhile may still be making this form: only the
    // deadline, a newer copy or its going away end the wait.
    auto *event = static_cast<xcb_generic_event_t *>(waitForEvent(
        [&](xcb_generic_event_t *e) {
            if (eventType(e) != XCB_SELECTION_NOTIFY)
                return false;
            auto *notify = reinterpret_cast<xcb_selection_notify_event_t *>(e);
            return notify->selection == selection && notify->requestor == window && notify->target == target;
        },
        deadline));
    if (!event) {
        noteWaitFailed(failure);
        dropWindow();
        return std::nullopt;
    }
    const Atom property = reinterpret_cast<xcb_selection_notify_event_t *>(event)->property;
    std::free(event);
    if (property == XCB_ATOM_NONE)
        return std::nullopt; // the owner cannot give this type
    std::optional<Property> value = takeProperty(maxBytes, failure, truncate);
    if (!value)
        dropWindow();
    return value;
}

std::optional<QByteArray> SelectionReader::readIncremental(qsizetype sizeHint, Clock::time_point deadline,
                                                           qsizetype maxBytes, Failure *failure)
{
    // Deleting the INCR property (done by takeProperty) asks the owner for the first chunk;
    // each chunk taken asks for the next; an empty chunk ends the transfer. A busy owner may
    // pause long between chunks: only the deadline, a newer copy or its going away end it.
    QByteArray bytes;
    bytes.reserve(sizeHint);
    const Window window = m_window;
    const Atom property = m_property;
    for (;;) {
        void *event = waitForEvent(
            [&](xcb_generic_event_t *e) {
                if (eventType(e) != XCB_PROPERTY_NOTIFY)
                    return false;
                auto *notify = reinterpret_cast<xcb_property_notify_event_t *>(e);
                return notify->window == window && notify->atom == property
                    && notify->state == XCB_PROPERTY_NEW_VALUE;
            },
            deadline);
        if (!event) {
            noteWaitFailed(failure);
            dropWindow();
            return std::nullopt;
        }
        std::free(event);
        std::optional<Property> chunk = takeProperty(maxBytes - bytes.size(), failure);
        if (!chunk) {
            dropWindow();
            return std::nullopt;
        }
        if (chunk->bytes.isEmpty())
            return bytes;
        bytes.append(chunk->bytes);
    }
}

std::optional<QList<SelectionReader::Atom>> SelectionReader::targets(Clock::time_point deadline, qsizetype maxCount)
{
    // A list of hundreds of thousands of types is real (hostile or broken owners): only the
    // start is fetched, and a longer list is cut rather than refused.
    const qsizetype fetched = std::max<qsizetype>(maxCount * 2, 64) * qsizetype(sizeof(uint32_t));
    std::optional<Property> property = convert(m_targets, deadline, fetched, nullptr, true);
    if (property && property->type == m_incr) {
        dropWindow(); // a type list sent in pieces is not followed: its pieces must miss us
        return std::nullopt;
    }
    if (!property || property->format != 32)
        return std::nullopt;
    QList<Atom> atoms;
    QSet<Atom> seen;
    const auto *values = reinterpret_cast<const uint32_t *>(property->bytes.constData());
    const qsizetype count = property->bytes.size() / qsizetype(sizeof(uint32_t));
    for (qsizetype i = 0; i < count && atoms.size() < maxCount; ++i) {
        if (values[i] != XCB_ATOM_NONE && !seen.contains(values[i])) {
            seen.insert(values[i]);
            atoms.append(values[i]);
        }
    }
    return atoms;
}

std::optional<QByteArray> SelectionReader::read(Atom target, Clock::time_point deadline, qsizetype maxBytes,
                                                Failure *failure)
{
    std::optional<Property> property = convert(target, deadline, maxBytes, failure, false);
    if (!property)
        return std::nullopt;
    if (property->type != m_incr)
        return property->whole.isNull() ? property->bytes.toByteArray() : std::move(property->whole);
    qsizetype announced = 0;
    if (property->bytes.size() >= 4)
        announced = *reinterpret_cast<const quint32 *>(property->bytes.constData());
    if (announced > maxBytes) {
        // Refused before a byte is moved; the window goes so the owner's chunks miss us.
        dropWindow();
        if (failure)
            *failure = Failure::TooLarge;
        return std::nullopt;
    }
    return readIncremental(std::min(announced, kMaxIncrementalReserve), deadline, maxBytes, failure);
}

} // namespace platform
