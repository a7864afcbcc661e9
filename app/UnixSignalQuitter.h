#pragma once

#include <QObject>
#include <QSocketNotifier>

// Turns SIGTERM, SIGINT (Ctrl+C in a terminal) and SIGHUP (a logout) into an orderly quit,
// so the work done at quit runs as it does for "Quit Morvane". quitRequested comes first;
// the entry quits when its last work is done. A second signal quits at once.
class UnixSignalQuitter : public QObject {
    Q_OBJECT
public:
    explicit UnixSignalQuitter(QObject *parent = nullptr);
    ~UnixSignalQuitter() override;

Q_SIGNALS:
    void quitRequested();

private:
    static void onSignal(int signalNumber);
    void drain();

    QSocketNotifier *m_notifier = nullptr;
    bool m_requested = false;
};
