#pragma once

#include "platform/LoginItem.h"

#include <QStringList>

namespace platform
{

// The login item of an XDG desktop: an autostart entry <autostart folder>/<desktop id>, which
// the session starts at login. The file is written whole or not at all, and removed to switch
// the item off. Main thread only.
class XdgAutostartLoginItem final : public LoginItem
{
public:
    // desktopId: "morvane.desktop"; program: the executable the entry starts.
    XdgAutostartLoginItem(QString desktopId, QString program, QString applicationName,
                          QString autostartDir = defaultAutostartDir());

    Status status() const override;
    bool registerItem(QString *error = nullptr) override;
    bool unregisterItem(QString *error = nullptr) override;

    QString entryPath() const;

    // $XDG_CONFIG_HOME/autostart (~/.config/autostart).
    static QString defaultAutostartDir();
    // The Exec= value that starts program with arguments: each argument quoted where the
    // desktop-entry format needs it, field-code percent signs doubled and the value escaped.
    static QString execValue(const QStringList &command);

private:
    QString m_desktopId;
    QString m_program;
    QString m_applicationName;
    QString m_autostartDir;
};

} // namespace platform
