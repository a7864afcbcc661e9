#include "CoreFixture.h"

#include "paste/PasteStackManager.h"
#include "services/HUDNotification.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>

class tst_PasteStackManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void startAndStop();
    void onlyNewClipsCount();
};

namespace
{

// Counts the HUD windows the manager makes; each is a plain object it must delete.
struct HudProbe {
    int made = 0;
    QPointer<QObject> last;
    PasteStackManager::HudFactory factory()
    {
        return [this](PasteStackManager &) {
            ++made;
            last = new QObject;
            return last.data();
        };
    }
};

} // namespace

void tst_PasteStackManager::startAndStop()
{
    PasteStackManager manager;
    HudProbe hud;
    manager.setHudFactory(hud.factory());
    QSignalSpy active(&manager, &PasteStackManager::isActiveChanged);

    // Cancel while off: stays off, no HUD.
    manager.stopStack();
    QVERIFY(!manager.isActive());
    QCOMPARE(hud.made, 0);
    manager.addToStack(std::make_shared<ClipItem>());
    QCOMPARE(manager.stack().size(), 0);

    manager.startStack();
    QVERIFY(manager.isActive());
    QCOMPARE(hud.made, 1);
    QCOMPARE(manager.hudPanel(), hud.last.data());
    manager.addToStack(std::make_shared<ClipItem>());
    manager.addToStack(std::make_shared<ClipItem>());
    QCOMPARE(manager.remainingCount(), 2);
    QCOMPARE(manager.currentIndex(), 0);

    manager.stopStack();
    QVERIFY(!manager.isActive());
    QVERIFY(manager.stack().isEmpty());
    QVERIFY(hud.last.isNull()); // the HUD is gone
    QCOMPARE(active.size(), 3);

    // Off and on again starts empty, with a new HUD.
    manager.startStack();
    QVERIFY(manager.stack().isEmpty());
    QCOMPARE(hud.made, 2);
    // A second start (never sent by the hot keys) replaces the HUD instead of leaving one behind.
    QPointer<QObject> first = hud.last;
    manager.startStack();
    QVERIFY(first.isNull());
    QCOMPARE(hud.made, 3);
}

void tst_PasteStackManager::onlyNewClipsCount()
{
    CoreFixture f;
    PasteStackManager manager;
    QStringList messages;
    f.useServices({nullptr, nullptr, &manager,
                   [&](const QString &message, int ms) { messages << message + QLatin1Char(' ') + QString::number(ms); }});

    f.copyText(QStringLiteral("before")); // mode off: not collected
    f.clock.advance(5000);
    manager.startStack();
    f.copyText(QStringLiteral("one"));
    f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"), 43);
    f.copyText(QStringLiteral("two"));
    f.clock.advance(5000);
    f.copyText(QStringLiteral("three"));
    QCOMPARE(manager.stack().size(), 3);
    QCOMPARE(manager.stack().at(0)->plainText(), QStringLiteral("one"));

    f.clock.advance(500);
    f.copyText(QStringLiteral("four")); // quick follow-up from the same program: appended
    QCOMPARE(manager.stack().size(), 3);
    QCOMPARE(manager.stack().at(2)->plainText(), QStringLiteral("three\nfour"));
    f.clock.advance(5000);
    f.copyText(QStringLiteral("one")); // already in the history: touched
    QCOMPARE(manager.stack().size(), 3);
    QTRY_COMPARE(f.monitor->lastCapturedItem(), manager.stack().at(2)); // touching publishes nothing
    QTRY_COMPARE(messages, QStringList{QStringLiteral("Appended to previous clip 1500")});

    manager.stopStack();
    manager.startStack();
    QVERIFY(manager.stack().isEmpty());
    f.monitor.reset(); // before the stack it hands clips to
}

QTEST_MAIN(tst_PasteStackManager)
#include "tst_PasteStackManager.moc"
