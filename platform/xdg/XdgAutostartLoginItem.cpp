/*
 * Writes, checks and removes the autostart desktop entry that starts the program at login.
 * registerItem builds the entry's text with the quoting and escaping helpers and writes it whole.
 * status reads the same file back and parses it with DesktopEntries. unregisterItem deletes it.
 * Exec values are built in layers: each argument is quoted where needed, then its percent signs
 * are doubled, then the whole line is escaped.
 */
#include "platform/xdg/XdgAutostartLoginItem.h"

#include "platform/xdg/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcLoginItem, "com.morvane.clipboard.LoginItem")

namespace platform
{

namespace
{

// Characters that make the desktop-entry format require an argument to be quoted.
bool needsQuoting(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    // An empty argument is quoted as "" so that it still counts as an argument.
    if (argument.isEmpty())
        return true;
    for (QChar c : argument) {
        if (reserved.contains(c))
            return true;
    }
    return false;
}

QString quoteArgument(const QString &argument)
{
    if (!needsQuoting(argument))
        return argument;
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        // Inside double quotes these four characters keep a meaning, so each gets a backslash: a"b
        // becomes "a\"b".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return quoted + u'"';
}

// The general string escapes of a desktop-entry value.
QString escapeValue(const QString &value)
{
    QString out;
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

} // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString desktopId, QString program, QString applicationName,
                                             QString autostartDir)
    : m_desktopId(std::move(desktopId)), m_program(std::move(program)), m_applicationName(std::move(applicationName)),
      m_autostartDir(std::move(autostartDir))
{
}

QString XdgAutostartLoginItem::defaultAutostartDir()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative or unset XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and
    // ~/.config is used instead.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString XdgAutostartLoginItem::execValue(const QStringList &command)
{
    QStringList arguments;
    for (const QString &argument : command)
        arguments << quoteArgument(argument).replace(u'%', QStringLiteral("%%"));
    // Escaping runs last, so the backslashes added by quoting are doubled too: "a\"b" is written
    // as "a\\"b".
    return escapeValue(arguments.join(u' '));
}

QString XdgAutostartLoginItem::entryPath() const
{
    return m_autostartDir + u'/' + m_desktopId;
}

LoginItem::Status XdgAutostartLoginItem::status() const
{
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return Status::NotRegistered;
    // At most 64 KiB is read.
    const QByteArray contents = file.read(64 * 1024);
    const auto entry = DesktopEntries::parse(contents, m_desktopId, QString());
    // Desktops that honour it treat X-GNOME-Autostart-enabled=false as switched off.
    if (!entry || contents.contains("\nX-GNOME-Autostart-enabled=false"))
        return Status::NotRegistered;
    return Status::Enabled;
}

bool XdgAutostartLoginItem::registerItem(QString *error)
{
    auto fail = [&](const QString &reason) {
        qCWarning(lcLoginItem, "Cannot write the autostart entry %s: %s", qPrintable(entryPath()), qPrintable(reason));
        if (error)
            *error = reason;
        return false;
    };
    // The entry's Exec line is only written with an absolute program path.
    if (m_program.isEmpty() || !QDir::isAbsolutePath(m_program))
        return fail(QStringLiteral("the program's path is not known"));
    if (!QDir().mkpath(m_autostartDir))
        return fail(QStringLiteral("cannot create the folder"));

    QString contents = QStringLiteral("[Desktop Entry]\nType=Application\n");
    contents += QStringLiteral("Name=") + escapeValue(m_applicationName) + u'\n';
    contents += QStringLiteral("Exec=") + execValue({m_program}) + u'\n';
    // The icon name is the desktop id without ".desktop": "morvane.desktop" gives "morvane".
    contents += QStringLiteral("Icon=") + escapeValue(QString(m_desktopId).remove(QStringLiteral(".desktop"))) + u'\n';
    contents += QStringLiteral("Terminal=false\nX-GNOME-Autostart-enabled=true\n");

    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves any earlier entry as it was.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    file.write(contents.toUtf8());
    if (!file.commit())
        return fail(file.errorString());
    return true;
}

bool XdgAutostartLoginItem::unregisterItem(QString *error)
{
    QFile file(entryPath());
    // A missing file counts as already unregistered, so calling this twice still succeeds.
    if (!file.exists() || file.remove())
        return true;
    qCWarning(lcLoginItem, "Cannot remove the autostart entry %s: %s", qPrintable(entryPath()),
              qPrintable(file.errorString()));
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace platform
