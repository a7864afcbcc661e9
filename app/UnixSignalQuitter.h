#pragma once

#include <QObject>
#include <QSocketNotifier>

// Turns SIGTERM and SIGHUP (a logout sends them) into an orderly quit, so the work done at
// quit runs as it does for "Quit Morvane".
class UnixSignalQuitter : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalQuitter(QObject *parent = nullptr);
    ~UnixSignalQuitter() override;

private:
    static void onSignal(int signalNumber);
    void drain();

    QSocketNotifier *m_notifier = nullptr;
};
