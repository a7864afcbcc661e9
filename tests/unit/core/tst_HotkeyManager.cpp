/*
 * Tests HotkeyManager against in-memory hotkey registration and user defaults, with a CrashLogger
 * writing to a temporary folder so its lines can be read back. It covers the fixed ids and
 * defaults keys of the three actions and the mapping of stored modifier flags to hotkey bits. It
 * also covers how stored shortcuts are checked and fall back to defaults, registration that can be
 * repeated, and logging when a combination is taken elsewhere. Presses reach their callbacks one
 * event-loop turn later. The quick-paste monitor turns Ctrl plus a digit into a callback and
 * swallows only those keys.
 */
#include "crashlog/CrashLogger.h"
#include "services/HotkeyManager.h"

#include "platform/KeyMap.h"
#include "platform/memory/MemoryGlobalHotKeys.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using Action = HotkeyManager::Action;
using platform::MemoryGlobalHotKeys;
namespace Bit = platform::keymap::HotKeyBit;
namespace Flag = platform::keymap::Flag;

class tst_HotkeyManager : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void identifiers();
    void storedShortcuts_data();
    void storedShortcuts();
    void registersEachActionOnce();
    void failedRegistrationIsLoggedAndOthersWork();
    void pressReachesItsCallback();
    void quickPasteDigit_data();
    void quickPasteDigit();
    void quickPasteSwallowsOnlyItsKeys();
};

namespace
{

// Members start in declaration order, so dir has to come before logger, which is built from
// dir.path().
struct Fixture {
    QTemporaryDir dir;
    CrashLogger logger{dir.path()};
    platform::MemoryUserDefaults defaults;
    MemoryGlobalHotKeys keys;
    QString log() const
    {
        QFile file(logger.logFilePath());
        // Gives an empty string when the log file cannot be opened, so contains() checks fail
        // instead of crashing.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

} // namespace

void tst_HotkeyManager::identifiers()
{
    QCOMPARE(HotkeyManager::hotKeyID(Action::openMorvane).id, 1u);
    QCOMPARE(HotkeyManager::hotKeyID(Action::startPasteStack).id, 2u);
    QCOMPARE(HotkeyManager::hotKeyID(Action::cancelPasteStack).id, 3u);
    QCOMPARE(HotkeyManager::keyCodeKey(Action::startPasteStack), QStringLiteral("shortcut_startPasteStack_keyCode"));
    QCOMPARE(HotkeyManager::modifiersKey(Action::cancelPasteStack),
             QStringLiteral("shortcut_cancelPasteStack_modifiers"));
    // Each of the four flags maps to its own hotkey bit.
    QCOMPARE(HotkeyManager::carbonModifiers(Flag::Command | Flag::Shift | Flag::Option | Flag::Control),
             Bit::Command | Bit::Shift | Bit::Option | Bit::Control);
    // Caps Lock, Function, numeric pad and any bits in the low 16 all map to nothing, so the
    // result is 0.
    QCOMPARE(HotkeyManager::carbonModifiers(Flag::CapsLock | Flag::Function | Flag::NumericPad | 0xFFFF), 0u);
}

void tst_HotkeyManager::storedShortcuts_data()
{
    QTest::addColumn<QVariant>("storedCode");
    QTest::addColumn<QVariant>("storedFlags");
    QTest::addColumn<uint>("keyCode");
    QTest::addColumn<uint>("modifiers");
    QTest::addColumn<QString>("logged");

    // Defaults for startPasteStack: key code 8 with Command and Shift, the same combination
    // registered under id 2 further down.
    const uint defCode = 8, defBits = Bit::Command | Bit::Shift;
    QTest::newRow("absent") << QVariant() << QVariant() << defCode << defBits << QString();
    // A key code of 0 counts as no key, so the default wins even though valid flags are stored.
    QTest::newRow("code 0 is the default")
        << QVariant(0) << QVariant(int(Flag::Control)) << defCode << defBits << QString();
    // The extra 0x100 bit is dropped and only Control and Option become bits.
    QTest::newRow("stored Ctrl+Alt+V") << QVariant(9) << QVariant(int(Flag::Control | Flag::Option | 0x100)) << 9u
                                       << uint(Bit::Control | Bit::Option) << QString();
    // Text values are read as numbers, and this flags text maps to the Command bit alone.
    QTest::newRow("stored as text") << QVariant(QStringLiteral("17")) << QVariant(QStringLiteral("1048576")) << 17u
                                    << uint(Bit::Command) << QString();
    // 0x60 is 96, the key code the log message prints.
    QTest::newRow("no modifier refused")
        << QVariant(0x60) << QVariant(0) << defCode << defBits
        << QStringLiteral("Refused shortcut without a modifier for startPasteStack (keyCode: 96)");
    // Caps Lock is not a modifier (see the carbonModifiers check above), so these flags count as
    // none.
    QTest::newRow("caps lock only refused") << QVariant(8) << QVariant(int(Flag::CapsLock)) << defCode << defBits
                                            << QStringLiteral("Refused shortcut without a modifier");
    // Negative flags and, next, a key code above 65535 both mean the stored pair is ignored as a
    // whole.
    QTest::newRow("negative flags") << QVariant(8) << QVariant(-5) << defCode << defBits
                                    << QStringLiteral("Ignored stored shortcut out of range");
    QTest::newRow("code beyond 16 bits") << QVariant(70000) << QVariant(int(Flag::Command)) << defCode << defBits
                                         << QStringLiteral("Ignored stored shortcut out of range");
}

void tst_HotkeyManager::storedShortcuts()
{
    QFETCH(QVariant, storedCode);
    QFETCH(QVariant, storedFlags);
    QFETCH(uint, keyCode);
    QFETCH(uint, modifiers);
    QFETCH(QString, logged);

    Fixture f;
    // An invalid QVariant in the row means that key is left unwritten, which is how the "absent"
    // row works.
    if (storedCode.isValid())
        f.defaults.setValue(HotkeyManager::keyCodeKey(Action::startPasteStack), storedCode);
    if (storedFlags.isValid())
        f.defaults.setValue(HotkeyManager::modifiersKey(Action::startPasteStack), storedFlags);
    HotkeyManager manager(f.keys, f.defaults, &f.logger);
    QCOMPARE(manager.startPasteStackKeyCode(), keyCode);
    QCOMPARE(manager.startPasteStackModifiers(), modifiers);
    // The other two keep their defaults.
    QCOMPARE(manager.openMorvaneKeyCode(), 8u);
    QCOMPARE(manager.openMorvaneModifiers(), uint(Bit::Control | Bit::Option));
    QCOMPARE(manager.cancelPasteStackKeyCode(), 7u);
    QCOMPARE(manager.cancelPasteStackModifiers(), uint(Bit::Command | Bit::Shift));
    // Only rows that expect a message check the log; on failure the whole log is printed.
    if (!logged.isEmpty())
        QVERIFY2(f.log().contains(logged), qPrintable(f.log()));

    // Removing the keys and loading again brings the default back.
    f.defaults.clear();
    // loadShortcuts can run again after construction and reads the defaults afresh.
    manager.loadShortcuts();
    QCOMPARE(manager.startPasteStackKeyCode(), 8u);
    QCOMPARE(manager.startPasteStackModifiers(), uint(Bit::Command | Bit::Shift));
}

void tst_HotkeyManager::registersEachActionOnce()
{
    Fixture f;
    HotkeyManager manager(f.keys, f.defaults, &f.logger);
    manager.registerHotkeys();
    // A second call replaces rather than adds: still one registration for each of ids 1 to 3.
    manager.registerHotkeys();
    QCOMPARE(f.keys.registered.size(), 3);
    QCOMPARE(f.keys.registered.value(1), (MemoryGlobalHotKeys::Combination{8, Bit::Control | Bit::Option}));
    QCOMPARE(f.keys.registered.value(2), (MemoryGlobalHotKeys::Combination{8, Bit::Command | Bit::Shift}));
    QCOMPARE(f.keys.registered.value(3), (MemoryGlobalHotKeys::Combination{7, Bit::Command | Bit::Shift}));
    QVERIFY(manager.hasQuickPasteMonitor());

    // A changed shortcut takes effect at the next registration, replacing the old one.
    f.defaults.setValue(HotkeyManager::keyCodeKey(Action::openMorvane), 9);
    f.defaults.setValue(HotkeyManager::modifiersKey(Action::openMorvane), int(Flag::Command | Flag::Option));
    manager.loadShortcuts();
    // Loading alone does not touch the registry: the old key code 8 stays until registerHotkeys
    // runs again.
    QCOMPARE(f.keys.registered.value(1).keyCode, 8);
    manager.registerHotkeys();
    QCOMPARE(f.keys.registered.size(), 3);
    QCOMPARE(f.keys.registered.value(1), (MemoryGlobalHotKeys::Combination{9, Bit::Command | Bit::Option}));

    // Unregistering removes every combination and the quick-paste monitor too.
    manager.unregisterHotkeys();
    QVERIFY(f.keys.registered.isEmpty());
    QVERIFY(!manager.hasQuickPasteMonitor());
}

void tst_HotkeyManager::failedRegistrationIsLoggedAndOthersWork()
{
    Fixture f;
    // The memory registry will refuse 8 with Command and Shift, which is startPasteStack's
    // default.
    f.keys.takenElsewhere.append({8, Bit::Command | Bit::Shift});
    HotkeyManager manager(f.keys, f.defaults, &f.logger);
    int cancels = 0;
    manager.onCancelPasteStack = [&] { ++cancels; };
    manager.registerHotkeys();
    QVERIFY(manager.isRegistered(Action::openMorvane));
    QVERIFY(!manager.isRegistered(Action::startPasteStack));
    QVERIFY(manager.isRegistered(Action::cancelPasteStack));
    const QString log = f.log();
    const int failure = log.indexOf(QStringLiteral("Failed to register hotkey (keyCode: 8, status: 10)"));
    QVERIFY2(failure >= 0, qPrintable(log));
    // The search for the summary starts at the failure, so it must be logged after it: one refusal
    // does not stop the rest.
    QVERIFY(log.indexOf(QStringLiteral("Global hotkeys registered (Carbon)"), failure) > failure);
    // press returning true shows the cancel combination was registered even though startPasteStack
    // failed.
    QVERIFY(f.keys.press(7, Bit::Command | Bit::Shift));
    QTRY_COMPARE(cancels, 1);
}

void tst_HotkeyManager::pressReachesItsCallback()
{
    Fixture f;
    HotkeyManager manager(f.keys, f.defaults, &f.logger);
    QStringList calls;
    manager.onTogglePanel = [&] { calls << QStringLiteral("panel"); };
    manager.onTogglePasteStack = [&] { calls << QStringLiteral("stack"); };
    manager.registerHotkeys();

    // The press is delivered through the event loop, not called directly.
    QVERIFY(f.keys.press(8, Bit::Control | Bit::Option));
    QVERIFY(calls.isEmpty()); // delivered one main-loop turn later
    QTRY_COMPARE(calls, QStringList{QStringLiteral("panel")});
    QVERIFY(f.keys.press(8, Bit::Command | Bit::Shift));
    QTRY_COMPARE(calls.size(), 2);
    QCOMPARE(calls.last(), QStringLiteral("stack"));

    // No callback for cancel, an unknown id, an unreadable id: handled or not, nothing runs.
    QCOMPARE(manager.handleHotKeyEvent(3), HotkeyManager::statusHandled);
    QCOMPARE(manager.handleHotKeyEvent(99), HotkeyManager::statusHandled);
    // An id that could not be read is the only case reported as not handled.
    QCOMPARE(manager.handleHotKeyEvent(std::nullopt), HotkeyManager::statusNotHandled);
    // A known id queued after them runs: the ones before it had their turn.
    QCOMPARE(manager.handleHotKeyEvent(2), HotkeyManager::statusHandled);
    QTRY_COMPARE(calls, (QStringList{QStringLiteral("panel"), QStringLiteral("stack"), QStringLiteral("stack")}));

    // The manager gone, a queued press does nothing.
    auto other = std::make_unique<HotkeyManager>(f.keys, f.defaults, &f.logger);
    other->onTogglePanel = [&] { calls << QStringLiteral("late"); };
    other->handleHotKeyEvent(1);
    other.reset();
    // Only this manager's queued press adds "panel", closing the expected list.
    manager.handleHotKeyEvent(1);
    QTRY_COMPARE(calls, (QStringList{QStringLiteral("panel"), QStringLiteral("stack"), QStringLiteral("stack"),
                                     QStringLiteral("panel")}));
}

void tst_HotkeyManager::quickPasteDigit_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<quint32>("nativeModifiers");
    QTest::addColumn<int>("digit");

    // The digit is the number on the key itself, so Ctrl+0 gives 0, not 10.
    QTest::newRow("Ctrl+0") << int(Qt::Key_0) << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << 0;
    QTest::newRow("Ctrl+1") << int(Qt::Key_1) << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << 1;
    // The Num Lock mask (Mod2) next to Control is allowed, while Caps Lock further down is not.
    QTest::newRow("Ctrl+9 with Num Lock")
        << int(Qt::Key_9) << Qt::KeyboardModifiers(Qt::ControlModifier)
        << quint32(platform::keymap::XMask::Control | platform::keymap::XMask::Mod2) << 9;
    // With Shift, the 1 key arrives as Key_Exclam and is not a digit.
    QTest::newRow("Ctrl+Shift+1") << int(Qt::Key_Exclam) << (Qt::ControlModifier | Qt::ShiftModifier) << 0u << -1;
    QTest::newRow("Ctrl+Alt+1") << int(Qt::Key_1) << (Qt::ControlModifier | Qt::AltModifier) << 0u << -1;
    QTest::newRow("Ctrl+Super+1") << int(Qt::Key_1) << (Qt::ControlModifier | Qt::MetaModifier) << 0u << -1;
    // Keypad digits do not count, even with Ctrl alone.
    QTest::newRow("Ctrl+keypad 1") << int(Qt::Key_1) << (Qt::ControlModifier | Qt::KeypadModifier) << 0u << -1;
    QTest::newRow("Ctrl+1 with Caps Lock")
        << int(Qt::Key_1) << Qt::KeyboardModifiers(Qt::ControlModifier)
        << quint32(platform::keymap::XMask::Control | platform::keymap::XMask::Lock) << -1;
    QTest::newRow("1 alone") << int(Qt::Key_1) << Qt::KeyboardModifiers() << 0u << -1;
    QTest::newRow("Ctrl+A") << int(Qt::Key_A) << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << -1;
    // Only Qt's digit keys count, not whatever key sits on the digit row in another layout.
    QTest::newRow("Ctrl+& (digit row of another layout)")
        << int(Qt::Key_Ampersand) << Qt::KeyboardModifiers(Qt::ControlModifier) << 0u << -1;
}

void tst_HotkeyManager::quickPasteDigit()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(quint32, nativeModifiers);
    QFETCH(int, digit);
    // Native scan code and virtual key are 0; only the native modifiers come from the row.
    const QKeyEvent event(QEvent::KeyPress, key, modifiers, 0, 0, nativeModifiers);
    // value_or(-1) turns "no digit" into the -1 used in the rows.
    QCOMPARE(HotkeyManager::quickPasteDigit(event).value_or(-1), digit);
}

void tst_HotkeyManager::quickPasteSwallowsOnlyItsKeys()
{
    Fixture f;
    HotkeyManager manager(f.keys, f.defaults, &f.logger);
    QList<int> digits;
    manager.onQuickPaste = [&](int digit) { digits << digit; };

    QLineEdit field;
    field.show();
    // The field has to be active for keyClick's events to go through the application's event
    // filtering.
    QVERIFY(QTest::qWaitForWindowActive(&field));
    QTest::keyClick(&field, Qt::Key_2, Qt::ControlModifier);
    QVERIFY(digits.isEmpty()); // no monitor before registering

    manager.registerHotkeys();
    manager.registerHotkeys(); // still one monitor: one call per press
    QTest::keyClick(&field, Qt::Key_2, Qt::ControlModifier);
    QTest::keyClick(&field, Qt::Key_0, Qt::ControlModifier);
    QCOMPARE(digits, (QList<int>{2, 0}));
    // Swallowed keys never reach the field.
    QVERIFY(field.text().isEmpty());
    // Plain 7, then Ctrl with the keypad 1, which the monitor must let through.
    QTest::keyClicks(&field, QStringLiteral("7"));
    QTest::keyClick(&field, Qt::Key_1, Qt::ControlModifier | Qt::KeypadModifier);
    // The keypad press did not add a digit.
    QCOMPARE(digits.size(), 2);
    QCOMPARE(field.text(), QStringLiteral("71")); // both reached the field

    // Without a callback the key is still swallowed.
    manager.onQuickPaste = nullptr;
    // No callback runs and the key is still held back, so the count stays at 2.
    QTest::keyClick(&field, Qt::Key_3, Qt::ControlModifier);
    // After unregistering, the monitor is gone, so even with a callback set again Ctrl+3 adds
    // nothing.
    manager.unregisterHotkeys();
    manager.onQuickPaste = [&](int digit) { digits << digit; };
    QTest::keyClick(&field, Qt::Key_3, Qt::ControlModifier);
    QCOMPARE(digits.size(), 2);
}

QTEST_MAIN(tst_HotkeyManager)
#include "tst_HotkeyManager.moc"
