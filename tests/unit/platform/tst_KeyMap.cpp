/*
 * Checks the platform::keymap conversions between key codes, keysyms, Qt keys, quick-paste digits,
 * modifier encodings and shortcut labels. Each row of keyCodes_data is checked in all four
 * directions, and the other functions pin single mappings, including those that must yield
 * nothing.
 */
#include "platform/KeyMap.h"

#include <QTest>

using namespace platform::keymap;

class tst_KeyMap : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void keyCodes_data();
    void keyCodes();
    void shiftedAndKeypadKeys();
    void quickPasteDigits();
    void modifierMaps();
    void displayStrings_data();
    void displayStrings();
};

void tst_KeyMap::keyCodes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("keysym");
    QTest::addColumn<int>("qtKey");
    QTest::newRow("C") << 8 << 0x63u << int(Qt::Key_C);
    QTest::newRow("X") << 7 << 0x78u << int(Qt::Key_X);
    QTest::newRow("A is code 0") << 0 << 0x61u << int(Qt::Key_A);
    QTest::newRow("Escape") << 53 << 0xff1bu << int(Qt::Key_Escape);
    QTest::newRow("Space") << 49 << 0x20u << int(Qt::Key_Space);
    QTest::newRow("Backspace") << 51 << 0xff08u << int(Qt::Key_Backspace);
    QTest::newRow("Return") << 36 << 0xff0du << int(Qt::Key_Return);
    QTest::newRow("Down") << 125 << 0xff54u << int(Qt::Key_Down);
    QTest::newRow("Up") << 126 << 0xff52u << int(Qt::Key_Up);
    QTest::newRow("digit 0") << 29 << 0x30u << int(Qt::Key_0);
    QTest::newRow("digit 5") << 23 << 0x35u << int(Qt::Key_5);
    QTest::newRow("F5") << 96 << 0xffc2u << int(Qt::Key_F5);
    QTest::newRow("backslash") << 42 << 0x5cu << int(Qt::Key_Backslash);
}

void tst_KeyMap::keyCodes()
{
    QFETCH(int, code);
    QFETCH(uint, keysym);
    QFETCH(int, qtKey);
    // Each row must round-trip: code to keysym and back, and code to Qt key and back.
    QCOMPARE(keysymForKeyCode(std::uint16_t(code)), std::optional<std::uint32_t>(keysym));
    QCOMPARE(keyCodeForKeysym(keysym), std::optional<std::uint16_t>(code));
    QCOMPARE(qtKeyForKeyCode(std::uint16_t(code)), std::optional<Qt::Key>(Qt::Key(qtKey)));
    QCOMPARE(keyCodeForQtKey(qtKey), std::optional<std::uint16_t>(code));
}

void tst_KeyMap::shiftedAndKeypadKeys()
{
    // The upper-case keysym maps to the same key code as lower-case c in the table.
    QCOMPARE(keyCodeForKeysym(0x43), std::optional<std::uint16_t>(8)); // upper-case C
    // A shifted symbol resolves to its unshifted key, here code 18, which quickPasteDigits uses
    // for digit 1.
    QCOMPARE(keyCodeForQtKey(Qt::Key_Exclam), std::optional<std::uint16_t>(18));
    QCOMPARE(keyCodeForQtKey(Qt::Key_Underscore), std::optional<std::uint16_t>(27));
    // Enter shares Return's code 36.
    QCOMPARE(keyCodeForQtKey(Qt::Key_Enter), std::optional<std::uint16_t>(36));
    // With the keypad flag set, 1 maps to code 83 instead of the main-row code 18.
    QCOMPARE(keyCodeForQtKey(Qt::Key_1, true), std::optional<std::uint16_t>(83));
    QCOMPARE(keyCodeForKeysym(0xffb1), std::optional<std::uint16_t>(83));
    QVERIFY(!keyCodeForQtKey(Qt::Key_VolumeUp));
    QVERIFY(!keysymForKeyCode(200));
}

void tst_KeyMap::quickPasteDigits()
{
    // Indexed by digit, so codes[5] is 23, matching the "digit 5" row of keyCodes_data.
    const int codes[] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    for (int digit = 0; digit < 10; ++digit)
        QCOMPARE(digitForKeyCode(std::uint16_t(codes[digit])), std::optional<int>(digit));
    QVERIFY(!digitForKeyCode(83)); // keypad 1
    // Code 0 is A in keyCodes_data, so a letter key gives no digit.
    QVERIFY(!digitForKeyCode(0));
}

void tst_KeyMap::modifierMaps()
{
    // The defaults: Control-Option, Command-Shift.
    QCOMPARE(hotKeyBitsFromFlags(0xC0000), 0x1800u);
    QCOMPARE(hotKeyBitsFromFlags(0x120000), 0x300u);
    // Caps Lock, function and the low device bits add nothing.
    QCOMPARE(hotKeyBitsFromFlags(Flag::CapsLock | Flag::Function | 0x1234), 0u);
    QCOMPARE(xMaskFromHotKeyBits(0x1800), std::uint16_t(XMask::Control | XMask::Mod1));
    QCOMPARE(xMaskFromHotKeyBits(0x300), std::uint16_t(XMask::Mod4 | XMask::Shift));
    // Lock and Mod2 are dropped, leaving the same bits as 0x120000 above.
    QCOMPARE(hotKeyBitsFromXState(XMask::Mod4 | XMask::Shift | XMask::Lock | XMask::Mod2), 0x300u);
    QCOMPARE(flagsFromQtModifiers(Qt::ControlModifier | Qt::AltModifier), 0xC0000u);
    QCOMPARE(flagsFromQtModifiers(Qt::MetaModifier | Qt::ShiftModifier), 0x120000u);
    // KeypadModifier maps to NumericPad alone.
    QCOMPARE(flagsFromQtModifiers(Qt::KeypadModifier), Flag::NumericPad);
    // Local Command is shown as Qt's Control modifier.
    QCOMPARE(qtModifiersForLocalFlags(Flag::Command), Qt::KeyboardModifiers(Qt::ControlModifier));
}

void tst_KeyMap::displayStrings_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QString>("shown");
    // Prefixes keep the fixed order Ctrl, Alt, Shift, Super, as the "all four" row shows.
    QTest::newRow("open panel default") << 8 << 0xC0000u << QStringLiteral("Ctrl+Alt+C");
    QTest::newRow("paste stack default") << 8 << 0x120000u << QStringLiteral("Shift+Super+C");
    QTest::newRow("cancel default") << 7 << 0x120000u << QStringLiteral("Shift+Super+X");
    QTest::newRow("all four") << 49 << 0x1E0000u << QStringLiteral("Ctrl+Alt+Shift+Super+Space");
    // Caps Lock adds no prefix, so only the key's name remains.
    QTest::newRow("caps lock only") << 0 << Flag::CapsLock << QStringLiteral("A");
    // An unknown code still keeps its modifier prefix, with "?" for the key.
    QTest::newRow("unknown key") << 200 << 0x40000u << QStringLiteral("Ctrl+?");
}

void tst_KeyMap::displayStrings()
{
    QFETCH(int, code);
    QFETCH(uint, flags);
    QFETCH(QString, shown);
    QCOMPARE(shortcutDisplayString(std::uint16_t(code), flags), shown);
}

QTEST_APPLESS_MAIN(tst_KeyMap)
#include "tst_KeyMap.moc"
