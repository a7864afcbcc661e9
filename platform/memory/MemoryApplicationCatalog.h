/*
 * Tests set the list with setApplications and readers get a copy of it. A mutex guards the list,
 * so setting and reading can happen on different threads.
 */
#pragma once

#include "platform/ApplicationCatalog.h"

#include <QMutex>

namespace platform
{

// A scripted list of installed applications.
class MemoryApplicationCatalog final : public ApplicationCatalog
{
public:
    QList<InstalledApplication> installedApplications() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_applications;
    }
    // The icon is always empty.
    QIcon icon(const InstalledApplication &) const override { return {}; }

    void setApplications(QList<InstalledApplication> applications)
    {
        QMutexLocker lock(&m_mutex);
        m_applications = std::move(applications);
    }

private:
    // Mutable so the const reader can lock it.
    mutable QMutex m_mutex;
    QList<InstalledApplication> m_applications;
};

} // namespace platform
