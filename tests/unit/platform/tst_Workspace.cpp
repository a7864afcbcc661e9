#include "platform/memory/MemoryWorkspace.h"

#include <QTest>

class tst_Workspace : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void activationsAreServedInOrder();
};

void tst_Workspace::activationsAreServedInOrder()
{
    platform::MemoryWorkspace workspace;
    workspace.setAnswersActivation(false);
    QStringList answers;
    QObject context;
    auto *gone = new QObject;
    const auto record = [&answers](const QString &name) {
        return [&answers, name](bool exists) { answers.append(exists ? name : name + QStringLiteral(" gone")); };
    };
    workspace.requestActivation(1, &context, record(QStringLiteral("first")));
    workspace.requestActivation(0, &context, record(QStringLiteral("none")));
    workspace.requestActivation(2, gone, record(QStringLiteral("second")));
    workspace.requestActivation(3, &context, record(QStringLiteral("third")));
    QVERIFY(answers.isEmpty()); // never answered from within the request

    // Only the first is asked for until it is done: a later one never waits behind a stale
    // direct focus of an earlier one.
    QTRY_COMPARE(workspace.activations, QList<quint64>{1});
    workspace.reportActive(1);
    QTRY_COMPARE(answers, (QStringList{QStringLiteral("first"), QStringLiteral("none gone")}));
    QTRY_COMPARE(workspace.activations, (QList<quint64>{1, 0, 2}));
    delete gone; // its completion is skipped; the focus is still handed over
    workspace.reportActive(2);
    QTRY_COMPARE(workspace.activations, (QList<quint64>{1, 0, 2, 3}));
    QTRY_COMPARE(answers.size(), 3);
    QCOMPARE(answers.last(), QStringLiteral("third"));
    QCOMPARE(workspace.directFocuses, QList<quint64>{3});
}

QTEST_MAIN(tst_Workspace)
#include "tst_Workspace.moc"
