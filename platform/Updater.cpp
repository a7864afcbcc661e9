/*
 * Starting marks the updater started and succeeds, naming the package manager as the source of
 * updates.
 */
#include "platform/Updater.h"

namespace platform {

bool Updater::startUpdater(QString *error)
{
    m_started = true;
    if (error)
        *error = QStringLiteral("updates come from the system's package manager");
    return true;
}

} // namespace platform
