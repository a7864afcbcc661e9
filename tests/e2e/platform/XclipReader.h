#pragma once

#include <QProcess>
#include <QSignalSpy>
#include <QStringList>

// One form of the clipboard as another program reads it. Asynchronous: when this process owns
// the clipboard its own event loop has to answer xclip. Empty when xclip got nothing.
inline QByteArray readClipboardWithXclip(const QString &target, int timeoutMs)
{
    QProcess xclip;
    QSignalSpy finished(&xclip, &QProcess::finished);
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard"), QStringLiteral("-t"), target});
    if (!finished.wait(timeoutMs) || xclip.exitCode() != 0)
        return {};
    return xclip.readAllStandardOutput();
}
