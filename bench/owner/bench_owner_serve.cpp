// Serves one text of the given size on the CLIPBOARD with our owner, as the program does after
// a paste from the history, until standard input closes. Says "ready" once it owns it.
//   bench_owner_serve BYTES
#include "platform/x11/SelectionOwner.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    const qsizetype size = argc > 1 ? std::atoll(argv[1]) : 20 * 1000 * 1000;
    // Not all Latin-1: STRING and TEXT are made from it, as from real text.
    const QByteArray line = QStringLiteral("Grüße, naïve café ✓ and some plain words\n").toUtf8();
    QByteArray text;
    text.reserve(size);
    while (text.size() < size)
        text += line;
    text.truncate(size);
    platform::SelectionOwner owner;
    if (!owner.own(platform::SelectionOwner::Clipboard,
                   {{QString::fromLatin1(platform::PasteboardType::PlainTextLegacy), text}}))
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    return 0;
}
