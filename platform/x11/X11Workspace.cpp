/*
 * Follows which window is active and names the programs behind windows, all over one X connection
 * that every method checks for being absent or broken before use. The constructor interns the
 * atoms and asks for property events on the root window. From then on a socket notifier calls
 * readEvents, which turns _NET_ACTIVE_WINDOW changes into a most-recent-first list of window ids.
 * Window classes from WM_CLASS are matched to desktop entries for the frontmost program, the
 * clipboard's owner and icons. Other methods send activation, focus and all-desktops hints for a
 * given window id.
 */
#include "platform/x11/X11Workspace.h"

#include "platform/x11/X11Logging.h"
#include "platform/x11/XSettings.h"
#include "platform/xdg/IconThemes.h"

#include <xcb/xcb.h>

#include <QSocketNotifier>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform {

namespace {

// _NET_ACTIVE_WINDOW source indication: a pager, which window managers obey without
// focus-stealing checks, as the user asked for this window.
constexpr uint32_t kSourcePager = 2;
// In bytes: property lengths are asked for in 32-bit units, so this is passed as 1024 / 4 = 256
// units, and a longer WM_CLASS comes back cut short.
constexpr uint32_t kMaxClassLength = 1024;
// Most window ids read from _NET_CLIENT_LIST; windows past this many are not searched.
constexpr uint32_t kMaxClients = 4096;
// The _NET_WM_DESKTOP value that puts a window on every desktop.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
constexpr uint32_t kMaxStates = 64;
// A few more than the program has windows of its own.
constexpr qsizetype kRecentWindows = 8;

// Replies, errors and events from xcb are malloc'd and are released with free, which this deleter
// lets a unique_ptr do.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// WM_CLASS is "instance\0class\0": the class names the application.
QString windowClass(const xcb_get_property_reply_t *reply)
{
    // Example: "xterm\0XTerm\0" splits into "xterm", "XTerm" and "", giving "XTerm"; a value with
    // no NUL gives one part and so an empty class.
    const QByteArray value(static_cast<const char *>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    const QList<QByteArray> parts = value.split('\0');
    return parts.size() >= 2 ? QString::fromUtf8(parts.at(1)) : QString();
}

} // namespace

// Without a display it returns with no notifier and no atoms, and each method then answers as if
// nothing were known.
X11Workspace::X11Workspace(DesktopEntries entries) : m_entries(std::move(entries))
{
    const XcbDisplay display = openXcbDisplay("the application in front is unknown");
    m_connection = display.connection;
    if (!m_connection)
        return;
    m_root = display.root;
    m_netActiveWindow = internAtom("_NET_ACTIVE_WINDOW");
    m_clipboard = internAtom("CLIPBOARD");
    m_clientLeader = internAtom("WM_CLIENT_LEADER");
    m_netClientList = internAtom("_NET_CLIENT_LIST");
    m_netWmDesktop = internAtom("_NET_WM_DESKTOP");
    m_netWmState = internAtom("_NET_WM_STATE");
    m_netWmStateSticky = internAtom("_NET_WM_STATE_STICKY");

    // The window manager announces each new active window on the root window; following it
    // tells which window was in front before one of ours took the keyboard.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Without this mask the root sends no PropertyNotify, and the active window would only be
    // known when asked for.
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
    // The notifier fires only when the socket is readable, so readEvents must drain everything
    // queued each time.
    m_events = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
    QObject::connect(m_events.get(), &QSocketNotifier::activated, m_events.get(), [this] { readEvents(); });
    // Seeds the list with the window already in front, which no event will announce.
    noteActiveWindow();
}

void X11Workspace::readEvents()
{
    if (!m_connection || xcb_connection_has_error(m_connection))
        return;
    bool activeChanged = false;
    // Also the events that replies read meanwhile left queued, which woke nobody.
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The mask drops the bit that marks sent events, so a notification forwarded by another
        // client counts as well.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY
            && reinterpret_cast<xcb_property_notify_event_t *>(event)->atom == m_netActiveWindow)
            activeChanged = true;
        std::free(event);
    }
    // Many notifications make one query of the current value, so windows that were active only in
    // between are not recorded.
    if (activeChanged)
        noteActiveWindow();
}

void X11Workspace::noteActiveWindow()
{
    noteWindow(activeWindow());
}

// Moves the window to the front without duplicates. Example: [A, B, C] noting B gives [B, A, C]; a
// ninth distinct window drops the oldest.
void X11Workspace::noteWindow(uint32_t window)
{
    if (window == XCB_WINDOW_NONE)
        return;
    m_recent.removeAll(window);
    m_recent.prepend(window);
    if (m_recent.size() > kRecentWindows)
        m_recent.resize(kRecentWindows);
}

// Drains queued events first, then asks the server directly, so the list is current even when the
// notifier has not run since the last change.
QList<quint64> X11Workspace::recentActiveWindows()
{
    readEvents();
    noteActiveWindow();
    return m_recent;
}

uint32_t X11Workspace::internAtom(const char *name)
{
    return platform::internAtom(m_connection, QByteArray(name));
}

X11Workspace::~X11Workspace()
{
    // The notifier goes before the connection, so it never watches a closed descriptor.
    m_events.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

uint32_t X11Workspace::activeWindow()
{
    if (!m_connection || xcb_connection_has_error(m_connection))
        return XCB_WINDOW_NONE;
    // Reads one 32-bit value of type WINDOW from the root; anything else gives no window.
    auto cookie = xcb_get_property(m_connection, 0, m_root, m_netActiveWindow, XCB_ATOM_WINDOW, 0, 1);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, nullptr));
    // A short or wrongly formatted value would otherwise be read past its end.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return XCB_WINDOW_NONE;
    return *static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
}

bool X11Workspace::windowExists(uint32_t window)
{
    if (!m_connection || window == XCB_WINDOW_NONE)
        return false;
    xcb_generic_error_t *error = nullptr;
    // A window that is gone answers with an error and no reply; the error is only released.
    XcbReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), &error));
    std::free(error);
    return reply != nullptr;
}

std::optional<QString> X11Workspace::windowClassOf(uint32_t window)
{
    if (!m_connection || xcb_connection_has_error(m_connection) || window == XCB_WINDOW_NONE)
        return std::nullopt;
    xcb_generic_error_t *error = nullptr;
    auto cookie = xcb_get_property(m_connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                   kMaxClassLength / 4);
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(m_connection, cookie, &error));
    // Null here means the window could not be asked, while an empty string means it has no usable
    // class; callers use that difference to go on to fallbacks.
    if (error) {
        std::free(error);
        return std::nullopt; // the window went away since it was named
    }
    return reply ? windowClass(reply.get()) : QString();
}

// The class becomes the bundle identifier; the display name is the matching desktop entry's, else
// the class itself.
RunningApplication X11Workspace::applicationFor(uint32_t window, const QString &wmClass)
{
    RunningApplication app;
    app.windowId = window;
    if (wmClass.isEmpty())
        return app;
    app.bundleIdentifier = wmClass;
    const std::optional<DesktopEntry> entry = m_entries.forWindowClass(wmClass);
    app.localizedName = entry && !entry->name.isEmpty() ? entry->name : wmClass;
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const uint32_t window = activeWindow();
    if (window == XCB_WINDOW_NONE)
        return std::nullopt;
    // The window is recorded even if its class cannot be read.
    noteWindow(window);
    const std::optional<QString> wmClass = windowClassOf(window);
    if (!wmClass)
        return std::nullopt;
    return applicationFor(window, *wmClass);
}

std::optional<RunningApplication> X11Workspace::clipboardOwnerApplication()
{
    if (!m_connection || xcb_connection_has_error(m_connection) || m_clipboard == XCB_ATOM_NONE)
        return std::nullopt;
    // The server answers these; the owner itself is never asked.
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return std::nullopt;
    std::optional<QString> wmClass = windowClassOf(owner->owner);
    // Fallbacks run only for an owner that exists but has no class: first its client leader's
    // class, then a same-client window from the client list.
    if (wmClass && wmClass->isEmpty() && m_clientLeader != XCB_ATOM_NONE) {
        // Toolkits own selections with hidden windows that name their program only through
        // the client leader.
        xcb_generic_error_t *error = nullptr;
        XcbReply<xcb_get_property_reply_t> leader(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, owner->owner, m_clientLeader, XCB_ATOM_WINDOW, 0, 1),
            &error));
        std::free(error);
        if (leader && leader->format == 32 && xcb_get_property_value_length(leader.get()) >= 4) {
            const uint32_t leaderWindow = *static_cast<const uint32_t *>(xcb_get_property_value(leader.get()));
            // A leader that is the owner itself would only repeat the failed lookup.
            if (leaderWindow != owner->owner)
                wmClass = windowClassOf(leaderWindow);
        }
    }
    if (wmClass && wmClass->isEmpty())
        wmClass = classOfSameClientWindow(owner->owner);
    if (!wmClass || wmClass->isEmpty())
        return std::nullopt;
    // The result carries no window id, only the program.
    return applicationFor(XCB_WINDOW_NONE, *wmClass);
}

std::optional<QString> X11Workspace::classOfSameClientWindow(uint32_t window)
{
    // Some toolkits (Qt among them) own the clipboard with a window that carries neither a
    // class nor a client leader. The server gives all windows of one connection ids with the
    // same base, so a managed window with that base names the same program.
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    // Example: mask 0x001FFFFF and owner 0x04A00003 give base 0x04A00000, which a managed window
    // 0x04A0001C shares, so its class is taken.
    const uint32_t mask = setup->resource_id_mask;
    if (mask == 0 || m_netClientList == XCB_ATOM_NONE)
        return std::nullopt;
    XcbReply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, m_netClientList, XCB_ATOM_WINDOW, 0, kMaxClients),
        nullptr));
    if (!list || list->format != 32)
        return std::nullopt;
    const auto *windows = static_cast<const uint32_t *>(xcb_get_property_value(list.get()));
    // The value holds 32-bit ids, so its byte length divided by four counts them.
    const int count = xcb_get_property_value_length(list.get()) / 4;
    for (int i = 0; i < count; ++i) {
        if ((windows[i] & ~mask) != (window & ~mask))
            continue;
        const std::optional<QString> wmClass = windowClassOf(windows[i]);
        if (wmClass && !wmClass->isEmpty())
            return wmClass;
    }
    return std::nullopt;
}

// Returns true once the request is sent; whether the window manager activated the window is not
// checked (isActiveWindow tells).
bool X11Workspace::sendActivation(quint64 windowId)
{
    const auto window = uint32_t(windowId);
    // An id above 32 bits cannot be an X window and would be truncated by the cast.
    if (windowId > UINT32_MAX || !windowExists(window))
        return false;

    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = m_netActiveWindow;
    // Source 2 (pager), current time and no requesting window, per the EWMH _NET_ACTIVE_WINDOW
    // message.
    message.data.data32[0] = kSourcePager;
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    // Sent to the root with substructure redirect so the window manager receives the request.
    xcb_send_event(m_connection, 0, m_root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(m_connection);
    return true;
}

bool X11Workspace::isActiveWindow(quint64 windowId)
{
    return windowId <= UINT32_MAX && activeWindow() == uint32_t(windowId);
}

bool X11Workspace::focusWindow(quint64 windowId)
{
    // No window manager answered. A window that is not viewable refuses (BadMatch); it still
    // exists, so the request itself was sound.
    const auto window = uint32_t(windowId);
    if (!m_connection || windowId > UINT32_MAX || xcb_connection_has_error(m_connection))
        return false;
    // Checked request, so xcb_request_check waits for the server's answer before existence is
    // tested.
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_set_input_focus_checked(m_connection, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME));
    if (error) {
        qCDebug(lcX11) << "Could not focus window" << windowId << "- X error" << error->error_code;
        std::free(error);
    }
    // The result says the window still exists, not that it took focus.
    return windowExists(window);
}

bool X11Workspace::compositorRunning()
{
    if (!m_connection || xcb_connection_has_error(m_connection))
        return false;
    // The compositor of screen 0 owns this selection; the atom exists only once one ran.
    const xcb_atom_t atom = platform::internAtom(m_connection, "_NET_WM_CM_S0", true);
    if (atom == XCB_ATOM_NONE)
        return false;
    XcbReply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, atom), nullptr));
    return owner && owner->owner != XCB_WINDOW_NONE;
}

void X11Workspace::showOnAllDesktops(quint64 windowId)
{
    const auto window = uint32_t(windowId);
    if (!m_connection || xcb_connection_has_error(m_connection) || windowId > UINT32_MAX ||
        window == XCB_WINDOW_NONE || m_netWmDesktop == XCB_ATOM_NONE)
        return;
    // Both hints: some window managers read the desktop number, others the sticky state. The
    // toolkit keeps states it finds on the window when it adds its own at mapping.
    xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, window, m_netWmDesktop, XCB_ATOM_CARDINAL, 32, 1,
                        &kAllDesktops);
    if (m_netWmState != XCB_ATOM_NONE && m_netWmStateSticky != XCB_ATOM_NONE) {
        xcb_generic_error_t *error = nullptr;
        XcbReply<xcb_get_property_reply_t> states(xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, m_netWmState, XCB_ATOM_ATOM, 0, kMaxStates),
            &error));
        std::free(error);
        bool sticky = false;
        if (states && states->format == 32) {
            const auto *atoms = static_cast<const uint32_t *>(xcb_get_property_value(states.get()));
            const int count = xcb_get_property_value_length(states.get()) / 4;
            // Appending only when missing keeps the sticky state from being listed twice.
            sticky = std::find(atoms, atoms + count, m_netWmStateSticky) != atoms + count;
        }
        if (!sticky)
            xcb_change_property(m_connection, XCB_PROP_MODE_APPEND, window, m_netWmState, XCB_ATOM_ATOM, 32, 1,
                                &m_netWmStateSticky);
    }
    // Answered before the toolkit maps the window on its own connection.
    xcb_generic_error_t *error = xcb_request_check(
        m_connection, xcb_change_property_checked(m_connection, XCB_PROP_MODE_REPLACE, window, m_netWmDesktop,
                                                  XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops));
    // A failure is only logged; the method reports nothing.
    if (error) {
        qCDebug(lcX11) << "Could not keep window" << windowId << "on all desktops - X error" << error->error_code;
        std::free(error);
    }
}

QIcon X11Workspace::iconForApplication(const QString &bundleIdentifier)
{
    // Icons are cached per identifier, empty ones too, so unknown classes are not looked up again.
    if (auto cached = m_icons.constFind(bundleIdentifier); cached != m_icons.constEnd())
        return *cached;
    const std::optional<DesktopEntry> entry = m_entries.forWindowClass(bundleIdentifier);
    // The theme is looked up once, the first time an entry is found, and kept for later icons.
    if (entry && !m_iconTheme) {
        // The theme the session's settings daemon names, else GTK's settings file's.
        m_iconTheme = xsettings::stringSetting(xsettings::read(m_connection, m_root), "Net/IconThemeName")
                          .value_or(iconThemes::gtkSettingsTheme());
    }
    const QIcon icon = entry ? DesktopEntries::icon(entry->icon, m_iconTheme) : QIcon();
    m_icons.insert(bundleIdentifier, icon);
    return icon;
}

} // namespace platform
