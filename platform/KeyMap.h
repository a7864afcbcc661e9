#pragma once

#include <QKeyCombination>
#include <QString>

#include <cstdint>
#include <optional>

// The one table between stored shortcut numbers and this desktop's keys.
//
// Stored preferences keep the numbers of the original key-code and modifier-flag scheme (so a
// preferences file means the same on every platform): virtual key codes of the ANSI layout
// (8 = C, 7 = X, 53 = Escape, ...) and event modifier flags (Shift 0x20000, Control 0x40000,
// Option 0x80000, Command 0x100000). This namespace turns them into X keysyms and modifier
// masks for global grabs, into Qt keys for the program's own key handling, and back.
namespace platform::keymap {

// Event modifier flags as stored.
namespace Flag {
inline constexpr std::uint32_t CapsLock = 0x10000;
inline constexpr std::uint32_t Shift = 0x20000;
inline constexpr std::uint32_t Control = 0x40000;
inline constexpr std::uint32_t Option = 0x80000;
inline constexpr std::uint32_t Command = 0x100000;
inline constexpr std::uint32_t NumericPad = 0x200000;
inline constexpr std::uint32_t Help = 0x400000;
inline constexpr std::uint32_t Function = 0x800000;
inline constexpr std::uint32_t DeviceIndependentMask = 0xFFFF0000;
} // namespace Flag

// The compact modifier bits the hot-key registration works with.
namespace HotKeyBit {
inline constexpr std::uint32_t Command = 0x100;
inline constexpr std::uint32_t Shift = 0x200;
inline constexpr std::uint32_t Option = 0x800;
inline constexpr std::uint32_t Control = 0x1000;
} // namespace HotKeyBit

// X11 core modifier masks (X.h values), so this header needs no X headers.
namespace XMask {
inline constexpr std::uint16_t Shift = 1 << 0;
inline constexpr std::uint16_t Lock = 1 << 1; // Caps Lock
inline constexpr std::uint16_t Control = 1 << 2;
inline constexpr std::uint16_t Mod1 = 1 << 3; // Alt
inline constexpr std::uint16_t Mod2 = 1 << 4; // Num Lock on most layouts
inline constexpr std::uint16_t Mod4 = 1 << 6; // Super
} // namespace XMask

// Stored key code of a key: ANSI virtual key codes.
namespace Key {
inline constexpr std::uint16_t A = 0;
inline constexpr std::uint16_t C = 8;
inline constexpr std::uint16_t V = 9;
inline constexpr std::uint16_t X = 7;
inline constexpr std::uint16_t Return = 36;
inline constexpr std::uint16_t Tab = 48;
inline constexpr std::uint16_t Space = 49;
inline constexpr std::uint16_t Backspace = 51;
inline constexpr std::uint16_t Escape = 53;
inline constexpr std::uint16_t Left = 123;
inline constexpr std::uint16_t Right = 124;
inline constexpr std::uint16_t Down = 125;
inline constexpr std::uint16_t Up = 126;
} // namespace Key

// The X keysym of a stored key code (the unshifted symbol, lower-case for letters);
// absent for a code this table does not know.
std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode);
// The stored key code of an X keysym (either case for letters); absent when unknown.
std::optional<std::uint16_t> keyCodeForKeysym(std::uint32_t keysym);

// The Qt key of a stored key code; absent when unknown.
std::optional<Qt::Key> qtKeyForKeyCode(std::uint16_t keyCode);
// The stored key code of a Qt key. Shifted symbols of the US layout ("!" on the 1 key, "_"
// on the minus key, ...) map to their key, since Qt reports the shifted symbol while Shift is
// held. Keypad digits map to the keypad codes only when keypad is true.
std::optional<std::uint16_t> keyCodeForQtKey(int qtKey, bool keypad = false);

// The digit (0-9) of a main-row digit key code, as the quick-paste keys use them; keypad
// digits are not digits here.
std::optional<int> digitForKeyCode(std::uint16_t keyCode);

// Event modifier flags -> the compact hot-key bits; other flags are dropped.
std::uint32_t hotKeyBitsFromFlags(std::uint32_t flags);
// Compact hot-key bits -> X modifier mask for a global grab. Command is Super, Control is
// Ctrl, Option is Alt, so a Command-based default never takes Ctrl combinations from
// terminals.
std::uint16_t xMaskFromHotKeyBits(std::uint32_t bits);
// X modifier state of a key event -> compact hot-key bits (lock keys ignored).
std::uint32_t hotKeyBitsFromXState(std::uint16_t state);

// Qt modifiers of a key event inside the program -> event flags for storing a recorded
// shortcut: Meta (Super) is Command, Ctrl is Control, Alt is Option, keypad is NumericPad.
std::uint32_t flagsFromQtModifiers(Qt::KeyboardModifiers modifiers);
// Event flags -> Qt modifiers for the program's own shortcuts, where Command means Ctrl as
// Linux programs expect (quick paste, menu accelerators).
Qt::KeyboardModifiers qtModifiersForLocalFlags(std::uint32_t flags);

// Short names as this desktop writes them ("A", "1", "Space", "Return", "Up", "F5", ...);
// "?" for a code that is not in the table.
QString keyDisplayName(std::uint16_t keyCode);
// "Ctrl+Alt+C": Ctrl, Alt, Shift, Super in that order, then the key's name. Flags are event
// modifier flags; bits other than the four modifiers add nothing.
QString shortcutDisplayString(std::uint16_t keyCode, std::uint32_t flags);

} // namespace platform::keymap
