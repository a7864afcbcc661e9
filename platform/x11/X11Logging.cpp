/*
 * Defines the X11 logging category and two small xcb helpers: one opens a separate connection and
 * finds the root window of its default screen, the other looks up an atom with one round trip.
 */
#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcX11, "com.morvane.clipboard.X11")

namespace platform {

XcbDisplay openXcbDisplay(const char *unavailableWhat)
{
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect gives an object in an error state rather than null, and that object still has to
    // be disconnected.
    if (xcb_connection_has_error(connection)) {
        qCWarning(lcX11, "Cannot connect to the X display; %s", unavailableWhat);
        xcb_disconnect(connection);
        return {};
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    return {connection, it.data->root};
}

quint32 internAtom(xcb_connection_t *connection, const QByteArray &name, bool onlyIfExists)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists, uint16_t(name.size()), name.constData()), nullptr);
    // A missing reply reads as XCB_ATOM_NONE; free on a null reply does nothing.
    const quint32 atom = reply ? reply->atom : quint32(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

} // namespace platform
