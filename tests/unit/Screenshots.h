#pragma once

#include <QDir>
#include <QString>

// The folder the view tests render their pictures into: CTest sets it under the build folder,
// a run by hand falls back to "screenshots" in the working folder.
inline QString screenshotFolder()
{
    QString folder = qEnvironmentVariable("MORVANE_SCREENSHOTS");
    if (folder.isEmpty())
        folder = QDir::current().absoluteFilePath(QStringLiteral("screenshots"));
    QDir().mkpath(folder);
    return folder;
}
