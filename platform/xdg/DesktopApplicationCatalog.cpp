#include "platform/xdg/DesktopApplicationCatalog.h"

#include "platform/x11/DesktopEntries.h"

#include <QCollator>
#include <QFileInfo>

#include <algorithm>

namespace platform
{

namespace
{

// The arguments of an Exec= line, with the format's quoting undone.
QStringList execArguments(const QString &exec)
{
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    bool any = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (inQuotes) {
            if (c == u'\\' && i + 1 < exec.size()) {
                current += exec.at(++i);
            } else if (c == u'"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            inQuotes = true;
            any = true;
        } else if (c == u' ' || c == u'\t') {
            if (any || !current.isEmpty())
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.isEmpty())
        arguments << current;
    return arguments;
}

QString programName(const QString &exec)
{
    QStringList arguments = execArguments(exec);
    // "env NAME=value program ..." starts program.
    if (!arguments.isEmpty() && QFileInfo(arguments.first()).fileName() == QLatin1String("env")) {
        arguments.removeFirst();
        while (!arguments.isEmpty() && (arguments.first().contains(u'=') || arguments.first().startsWith(u'-')))
            arguments.removeFirst();
    }
    return arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
}

} // namespace

DesktopApplicationCatalog::DesktopApplicationCatalog(QStringList applicationDirs) : m_dirs(std::move(applicationDirs))
{
}

QString DesktopApplicationCatalog::windowClass(const DesktopEntry &entry)
{
    if (!entry.startupWMClass.isEmpty())
        return entry.startupWMClass;
    QString name = programName(entry.exec);
    if (name.isEmpty() || name.contains(u'%')) {
        name = entry.id;
        if (name.endsWith(QLatin1String(".desktop")))
            name.chop(8);
        return name;
    }
    name[0] = name.at(0).toUpper();
    return name;
}

QList<InstalledApplication> DesktopApplicationCatalog::installedApplications() const
{
    DesktopEntries entries(m_dirs.isEmpty() ? DesktopEntries::defaultApplicationDirs() : m_dirs);
    QList<InstalledApplication> applications;
    for (const DesktopEntry &entry : entries.entries()) {
        if (entry.noDisplay || entry.name.isEmpty())
            continue;
        applications.append({windowClass(entry), entry.name, entry.icon});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(applications.begin(), applications.end(),
                     [&](const InstalledApplication &a, const InstalledApplication &b) {
                         return collator.compare(a.name, b.name) < 0;
                     });
    return applications;
}

QIcon DesktopApplicationCatalog::icon(const InstalledApplication &application) const
{
    if (application.iconName.isEmpty())
        return {};
    if (QFileInfo(application.iconName).isAbsolute())
        return QFileInfo::exists(application.iconName) ? QIcon(application.iconName) : QIcon();
    return QIcon::fromTheme(application.iconName);
}

} // namespace platform
