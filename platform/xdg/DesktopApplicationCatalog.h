#pragma once

#include "platform/ApplicationCatalog.h"

#include <QStringList>

namespace platform
{

struct DesktopEntry;

// The applications of the XDG data folders' desktop entries. Each call reads the folders
// afresh, so a program installed meanwhile shows up.
class DesktopApplicationCatalog final : public ApplicationCatalog
{
public:
    // applicationDirs: as DesktopEntries takes them; empty: the XDG defaults of the moment.
    explicit DesktopApplicationCatalog(QStringList applicationDirs = {});

    QList<InstalledApplication> installedApplications() const override;
    QIcon icon(const InstalledApplication &application) const override;

    // The WM_CLASS class the entry's windows will carry: its StartupWMClass, else the class
    // toolkits derive from the program's name (first letter upper-cased), else the file id.
    static QString windowClass(const DesktopEntry &entry);

private:
    QStringList m_dirs;
};

} // namespace platform
