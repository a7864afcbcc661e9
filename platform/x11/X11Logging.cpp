#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

Q_LOGGING_CATEGORY(lcX11, "com.morvane.clipboard.X11")

namespace platform {

XcbDisplay openXcbDisplay(const char *unavailableWhat)
{
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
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

} // namespace platform
