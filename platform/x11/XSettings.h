#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

struct xcb_connection_t;

namespace platform::xsettings {

// The string setting `name` ("Net/IconThemeName") in the value of an _XSETTINGS_SETTINGS
// property; none when it is missing, not a string, or the value is malformed.
std::optional<QString> stringSetting(const QByteArray &property, const QByteArray &name);

// The settings the session's settings daemon publishes for the screen of `root`: the
// property of the _XSETTINGS_S<screen> selection's owner. Empty when no daemon runs.
QByteArray read(xcb_connection_t *connection, quint32 root);

} // namespace platform::xsettings
