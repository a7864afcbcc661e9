/*
 * Lists the installed applications from desktop entries and works out the window class each is
 * expected to carry. installedApplications reads the folders afresh through DesktopEntries, drops
 * entries kept out of menus or without a name, and sorts the rest by name. icon resolves the
 * stored icon name through DesktopEntries.
 */
#include "platform/xdg/DesktopApplicationCatalog.h"

#include "platform/xdg/DesktopEntries.h"

#include <QCollator>

#include <algorithm>

namespace platform
{

DesktopApplicationCatalog::DesktopApplicationCatalog(QStringList applicationDirs) : m_dirs(std::move(applicationDirs))
{
}

QString DesktopApplicationCatalog::windowClass(const DesktopEntry &entry)
{
    if (!entry.startupWMClass.isEmpty())
        return entry.startupWMClass;
    QString name = DesktopEntries::execProgram(entry.exec);
    // A program that starts with '%' is a field code such as %U, not a name. In that case
    // "org.example.App.desktop" gives "org.example.App".
    if (name.isEmpty() || name.contains(u'%')) {
        name = entry.id;
        if (name.endsWith(QLatin1String(".desktop")))
            name.chop(8);
        return name;
    }
    // The name is known to be non-empty here: "gimp" becomes "Gimp".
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
    // The sort is stable, so names that compare equal keep their folder-precedence order.
    std::stable_sort(applications.begin(), applications.end(),
                     [&](const InstalledApplication &a, const InstalledApplication &b) {
                         return collator.compare(a.name, b.name) < 0;
                     });
    return applications;
}

QIcon DesktopApplicationCatalog::icon(const InstalledApplication &application) const
{
    return DesktopEntries::icon(application.iconName);
}

} // namespace platform
