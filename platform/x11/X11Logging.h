#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcX11)

struct xcb_connection_t;

namespace platform {

// A connection of our own to the X display (Qt's one is busy on the main loop) and the root
// window of its default screen. Null connection, with one log line naming what is lost, when
// the display cannot be reached.
struct XcbDisplay {
    xcb_connection_t *connection = nullptr;
    quint32 root = 0;
};
XcbDisplay openXcbDisplay(const char *unavailableWhat);

// The atom of a name (one round trip); none when the server did not answer, or with
// onlyIfExists when no client made the name yet.
quint32 internAtom(xcb_connection_t *connection, const QByteArray &name, bool onlyIfExists = false);

} // namespace platform
