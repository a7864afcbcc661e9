#pragma once

#include <QObject>

namespace tavlin {

// The application's active/inactive changes, which the client cannot observe without Qt Gui.
// The application forwards them (for example from QGuiApplication::applicationStateChanged);
// the session statistics and the duration tracker listen. Emit on the main thread.
class ApplicationActivity : public QObject {
    Q_OBJECT
public:
    static ApplicationActivity &instance();

    void notifyDidResignActive() { Q_EMIT didResignActive(); }
    void notifyWillBecomeActive() { Q_EMIT willBecomeActive(); }

Q_SIGNALS:
    void didResignActive();
    void willBecomeActive();
};

} // namespace tavlin
