// A session-bus peer for the end-to-end tests: owns screen-saver names and emits their
// ActiveChanged signal on command. Commands, one a line on standard input:
//   own <name>     take the well-known name (prints "owned <name>" or "failed <name>")
//   emit <name>    emit <name>.ActiveChanged(true) at /org/freedesktop/ScreenSaver (prints "emitted")
//   quit
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    QTextStream out(stdout);
    out << "ready " << bus.baseService() << Qt::endl;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer) - 1);
        if (n <= 0) {
            app.quit();
            return;
        }
        const QStringList lines = QString::fromUtf8(buffer, int(n)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            const QStringList parts = line.trimmed().split(QLatin1Char(' '));
            if (parts.value(0) == QLatin1String("own")) {
                const bool ok = bus.registerService(parts.value(1));
                out << (ok ? "owned " : "failed ") << parts.value(1) << Qt::endl;
            } else if (parts.value(0) == QLatin1String("emit")) {
                QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                                                 parts.value(1), QStringLiteral("ActiveChanged"));
                signal << true;
                bus.send(signal);
                out << "emitted" << Qt::endl;
            } else if (parts.value(0) == QLatin1String("quit")) {
                app.quit();
            }
        }
    });
    return app.exec();
}
