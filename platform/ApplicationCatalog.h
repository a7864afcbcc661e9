#pragma once

#include <QIcon>
#include <QList>
#include <QString>

#include <optional>

namespace platform
{

// An application installed for this user, as a picker offers it.
struct InstalledApplication {
    QString identifier; // what the frontmost-application lookup reports for its windows
    QString name;
    QString iconName; // a theme icon name or an absolute file path; may be empty
};

// The applications installed on this desktop.
class ApplicationCatalog
{
public:
    ApplicationCatalog() = default;
    virtual ~ApplicationCatalog() = default;
    ApplicationCatalog(const ApplicationCatalog &) = delete;
    ApplicationCatalog &operator=(const ApplicationCatalog &) = delete;

    // Every application meant to be shown in menus, sorted by name. Reads the disk: callable
    // from any thread, and callers keep it off the main thread.
    virtual QList<InstalledApplication> installedApplications() const = 0;
    // The icon of an entry; empty when there is none. Main thread only.
    virtual QIcon icon(const InstalledApplication &application) const = 0;
};

} // namespace platform
