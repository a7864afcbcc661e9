/*
 * Translates stored shortcut numbers into this desktop's keys and modifiers, and back, by linear
 * search over constant tables. kKeys holds the main keys and kKeypadDigits the keypad digits,
 * which share Qt keys with the main row. entryForCode looks through both tables, so the keysym, Qt
 * key and display name of a code come from the same entry. kShifted folds US-layout shifted
 * symbols back to the key they are typed on before a Qt-key lookup. The modifier functions convert
 * between stored event flags, compact hot-key bits, X masks and Qt modifiers. Flags reach an X
 * mask only by way of the hot-key bits.
 */
#include "KeyMap.h"

#include <QStringList>

#include <array>

namespace platform::keymap {

namespace {

// One key as every lookup sees it: its stored code, its X keysym, its Qt key and the name shown to
// the user.
struct KeyEntry {
    std::uint16_t code;
    std::uint32_t keysym; // unshifted X keysym (keysymdef.h values)
    int qtKey;
    const char *name;
};

// clang-format off
constexpr std::array kKeys{
    KeyEntry{0, 0x61, Qt::Key_A, "A"},   KeyEntry{11, 0x62, Qt::Key_B, "B"},
    KeyEntry{8, 0x63, Qt::Key_C, "C"},   KeyEntry{2, 0x64, Qt::Key_D, "D"},
    KeyEntry{14, 0x65, Qt::Key_E, "E"},  KeyEntry{3, 0x66, Qt::Key_F, "F"},
    KeyEntry{5, 0x67, Qt::Key_G, "G"},   KeyEntry{4, 0x68, Qt::Key_H, "H"},
    KeyEntry{34, 0x69, Qt::Key_I, "I"},  KeyEntry{38, 0x6a, Qt::Key_J, "J"},
    KeyEntry{40, 0x6b, Qt::Key_K, "K"},  KeyEntry{37, 0x6c, Qt::Key_L, "L"},
    KeyEntry{46, 0x6d, Qt::Key_M, "M"},  KeyEntry{45, 0x6e, Qt::Key_N, "N"},
    KeyEntry{31, 0x6f, Qt::Key_O, "O"},  KeyEntry{35, 0x70, Qt::Key_P, "P"},
    KeyEntry{12, 0x71, Qt::Key_Q, "Q"},  KeyEntry{15, 0x72, Qt::Key_R, "R"},
    KeyEntry{1, 0x73, Qt::Key_S, "S"},   KeyEntry{17, 0x74, Qt::Key_T, "T"},
    KeyEntry{32, 0x75, Qt::Key_U, "U"},  KeyEntry{9, 0x76, Qt::Key_V, "V"},
    KeyEntry{13, 0x77, Qt::Key_W, "W"},  KeyEntry{7, 0x78, Qt::Key_X, "X"},
    KeyEntry{16, 0x79, Qt::Key_Y, "Y"},  KeyEntry{6, 0x7a, Qt::Key_Z, "Z"},
    KeyEntry{29, 0x30, Qt::Key_0, "0"},  KeyEntry{18, 0x31, Qt::Key_1, "1"},
    KeyEntry{19, 0x32, Qt::Key_2, "2"},  KeyEntry{20, 0x33, Qt::Key_3, "3"},
    KeyEntry{21, 0x34, Qt::Key_4, "4"},  KeyEntry{23, 0x35, Qt::Key_5, "5"},
    KeyEntry{22, 0x36, Qt::Key_6, "6"},  KeyEntry{26, 0x37, Qt::Key_7, "7"},
    KeyEntry{28, 0x38, Qt::Key_8, "8"},  KeyEntry{25, 0x39, Qt::Key_9, "9"},
    KeyEntry{49, 0x20, Qt::Key_Space, "Space"},
    KeyEntry{36, 0xff0d, Qt::Key_Return, "Return"},
    KeyEntry{48, 0xff09, Qt::Key_Tab, "Tab"},
    KeyEntry{51, 0xff08, Qt::Key_Backspace, "Backspace"},
    KeyEntry{53, 0xff1b, Qt::Key_Escape, "Escape"},
    KeyEntry{126, 0xff52, Qt::Key_Up, "Up"},
    KeyEntry{125, 0xff54, Qt::Key_Down, "Down"},
    KeyEntry{123, 0xff51, Qt::Key_Left, "Left"},
    KeyEntry{124, 0xff53, Qt::Key_Right, "Right"},
    KeyEntry{27, 0x2d, Qt::Key_Minus, "-"},  KeyEntry{24, 0x3d, Qt::Key_Equal, "="},
    KeyEntry{33, 0x5b, Qt::Key_BracketLeft, "["},
    KeyEntry{30, 0x5d, Qt::Key_BracketRight, "]"},
    KeyEntry{41, 0x3b, Qt::Key_Semicolon, ";"},
    KeyEntry{39, 0x27, Qt::Key_Apostrophe, "'"},
    KeyEntry{43, 0x2c, Qt::Key_Comma, ","},  KeyEntry{47, 0x2e, Qt::Key_Period, "."},
    KeyEntry{44, 0x2f, Qt::Key_Slash, "/"},  KeyEntry{42, 0x5c, Qt::Key_Backslash, "\\"},
    KeyEntry{50, 0x60, Qt::Key_QuoteLeft, "`"},
    KeyEntry{117, 0xffff, Qt::Key_Delete, "Delete"},
    KeyEntry{115, 0xff50, Qt::Key_Home, "Home"},
    KeyEntry{119, 0xff57, Qt::Key_End, "End"},
    KeyEntry{116, 0xff55, Qt::Key_PageUp, "Page Up"},
    KeyEntry{121, 0xff56, Qt::Key_PageDown, "Page Down"},
    KeyEntry{122, 0xffbe, Qt::Key_F1, "F1"},   KeyEntry{120, 0xffbf, Qt::Key_F2, "F2"},
    KeyEntry{99, 0xffc0, Qt::Key_F3, "F3"},    KeyEntry{118, 0xffc1, Qt::Key_F4, "F4"},
    KeyEntry{96, 0xffc2, Qt::Key_F5, "F5"},    KeyEntry{97, 0xffc3, Qt::Key_F6, "F6"},
    KeyEntry{98, 0xffc4, Qt::Key_F7, "F7"},    KeyEntry{100, 0xffc5, Qt::Key_F8, "F8"},
    KeyEntry{101, 0xffc6, Qt::Key_F9, "F9"},   KeyEntry{109, 0xffc7, Qt::Key_F10, "F10"},
    KeyEntry{103, 0xffc8, Qt::Key_F11, "F11"}, KeyEntry{111, 0xffc9, Qt::Key_F12, "F12"},
};

// Keypad digits: the same Qt keys as the main row, told apart by the keypad modifier.
constexpr std::array kKeypadDigits{
    KeyEntry{82, 0xffb0, Qt::Key_0, "Keypad 0"}, KeyEntry{83, 0xffb1, Qt::Key_1, "Keypad 1"},
    KeyEntry{84, 0xffb2, Qt::Key_2, "Keypad 2"}, KeyEntry{85, 0xffb3, Qt::Key_3, "Keypad 3"},
    KeyEntry{86, 0xffb4, Qt::Key_4, "Keypad 4"}, KeyEntry{87, 0xffb5, Qt::Key_5, "Keypad 5"},
    KeyEntry{88, 0xffb6, Qt::Key_6, "Keypad 6"}, KeyEntry{89, 0xffb7, Qt::Key_7, "Keypad 7"},
    KeyEntry{91, 0xffb8, Qt::Key_8, "Keypad 8"}, KeyEntry{92, 0xffb9, Qt::Key_9, "Keypad 9"},
};

// What Qt reports for a key while Shift is held on the US layout, and the key it is on.
struct ShiftedSymbol {
    int shiftedQtKey;
    int baseQtKey;
};
// Searched by keyCodeForQtKey before the key tables. Backtab is listed because Qt reports
// Shift+Tab as Key_Backtab, so a recorded Shift+Tab still stores the Tab code.
constexpr std::array kShifted{
    ShiftedSymbol{Qt::Key_Exclam, Qt::Key_1},       ShiftedSymbol{Qt::Key_At, Qt::Key_2},
    ShiftedSymbol{Qt::Key_NumberSign, Qt::Key_3},   ShiftedSymbol{Qt::Key_Dollar, Qt::Key_4},
    ShiftedSymbol{Qt::Key_Percent, Qt::Key_5},      ShiftedSymbol{Qt::Key_AsciiCircum, Qt::Key_6},
    ShiftedSymbol{Qt::Key_Ampersand, Qt::Key_7},    ShiftedSymbol{Qt::Key_Asterisk, Qt::Key_8},
    ShiftedSymbol{Qt::Key_ParenLeft, Qt::Key_9},    ShiftedSymbol{Qt::Key_ParenRight, Qt::Key_0},
    ShiftedSymbol{Qt::Key_Underscore, Qt::Key_Minus}, ShiftedSymbol{Qt::Key_Plus, Qt::Key_Equal},
    ShiftedSymbol{Qt::Key_BraceLeft, Qt::Key_BracketLeft},
    ShiftedSymbol{Qt::Key_BraceRight, Qt::Key_BracketRight},
    ShiftedSymbol{Qt::Key_Colon, Qt::Key_Semicolon},
    ShiftedSymbol{Qt::Key_QuoteDbl, Qt::Key_Apostrophe},
    ShiftedSymbol{Qt::Key_Less, Qt::Key_Comma},     ShiftedSymbol{Qt::Key_Greater, Qt::Key_Period},
    ShiftedSymbol{Qt::Key_Question, Qt::Key_Slash}, ShiftedSymbol{Qt::Key_Bar, Qt::Key_Backslash},
    ShiftedSymbol{Qt::Key_AsciiTilde, Qt::Key_QuoteLeft},
    ShiftedSymbol{Qt::Key_Backtab, Qt::Key_Tab},
};
// clang-format on

constexpr std::array kDigitCodes{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

// Main keys are searched before keypad digits. The pointer refers into the constant tables, so it
// stays valid for the whole run; it is null when neither table holds the code.
const KeyEntry *entryForCode(std::uint16_t code)
{
    for (const auto &e : kKeys)
        if (e.code == code)
            return &e;
    for (const auto &e : kKeypadDigits)
        if (e.code == code)
            return &e;
    return nullptr;
}

} // namespace

// Keypad codes give their own keypad keysyms, while qtKeyForKeyCode gives them the same Qt key as
// the main-row digit.
std::optional<std::uint32_t> keysymForKeyCode(std::uint16_t keyCode)
{
    if (const auto *e = entryForCode(keyCode))
        return e->keysym;
    return std::nullopt;
}

// Upper-case letters 0x41-0x5a are moved up by 0x20 first: 0x43 becomes 0x63 and returns code 8.
// Other keysyms are matched as given, main keys first, then keypad digits.
std::optional<std::uint16_t> keyCodeForKeysym(std::uint32_t keysym)
{
    // Upper-case Latin letters share the key of their lower-case keysym.
    if (keysym >= 0x41 && keysym <= 0x5a)
        keysym += 0x20;
    for (const auto &e : kKeys)
        if (e.keysym == keysym)
            return e.code;
    for (const auto &e : kKeypadDigits)
        if (e.keysym == keysym)
            return e.code;
    return std::nullopt;
}

std::optional<Qt::Key> qtKeyForKeyCode(std::uint16_t keyCode)
{
    if (const auto *e = entryForCode(keyCode))
        return Qt::Key(e->qtKey);
    return std::nullopt;
}

// Qt::Key_Enter is stored as the Return key, code 36, so both Enter keys record the same shortcut.
std::optional<std::uint16_t> keyCodeForQtKey(int qtKey, bool keypad)
{
    if (qtKey == Qt::Key_Enter)
        qtKey = Qt::Key_Return;
    // The loop does not stop at a match, but no base key in kShifted is itself a shifted symbol,
    // so at most one rewrite happens. For example, Key_Exclam becomes Key_1 and yields code 18.
    for (const auto &s : kShifted)
        if (s.shiftedQtKey == qtKey)
            qtKey = s.baseQtKey;
    // This must run before the kKeys search, which would otherwise return the main-row code for
    // the same Qt digit key. A keypad key that is not a digit falls through to kKeys.
    if (keypad) {
        for (const auto &e : kKeypadDigits)
            if (e.qtKey == qtKey)
                return e.code;
    }
    for (const auto &e : kKeys)
        if (e.qtKey == qtKey)
            return e.code;
    return std::nullopt;
}

// The index in kDigitCodes is the digit: code 23 sits at index 5, so it gives 5. Keypad codes are
// not listed and give none.
std::optional<int> digitForKeyCode(std::uint16_t keyCode)
{
    for (int digit = 0; digit < int(kDigitCodes.size()); ++digit)
        if (kDigitCodes[digit] == keyCode)
            return digit;
    return std::nullopt;
}

// Only the four modifiers carry over; CapsLock, NumericPad, Help and Function are dropped. For
// example, Command|Shift (0x120000) gives 0x100|0x200 = 0x300.
std::uint32_t hotKeyBitsFromFlags(std::uint32_t flags)
{
    std::uint32_t bits = 0;
    if (flags & Flag::Command)
        bits |= HotKeyBit::Command;
    if (flags & Flag::Shift)
        bits |= HotKeyBit::Shift;
    if (flags & Flag::Option)
        bits |= HotKeyBit::Option;
    if (flags & Flag::Control)
        bits |= HotKeyBit::Control;
    return bits;
}

// Continuing the example, 0x300 gives Mod4|Shift = 0x41. Lock and Mod2 are never set here.
std::uint16_t xMaskFromHotKeyBits(std::uint32_t bits)
{
    std::uint16_t mask = 0;
    if (bits & HotKeyBit::Command)
        mask |= XMask::Mod4;
    if (bits & HotKeyBit::Shift)
        mask |= XMask::Shift;
    if (bits & HotKeyBit::Option)
        mask |= XMask::Mod1;
    if (bits & HotKeyBit::Control)
        mask |= XMask::Control;
    return mask;
}

// Lock and Mod2 are not tested, so a press with Caps Lock or Num Lock on gives the same bits as
// without: state 0x41|0x02 still gives 0x300.
std::uint32_t hotKeyBitsFromXState(std::uint16_t state)
{
    std::uint32_t bits = 0;
    if (state & XMask::Mod4)
        bits |= HotKeyBit::Command;
    if (state & XMask::Shift)
        bits |= HotKeyBit::Shift;
    if (state & XMask::Mod1)
        bits |= HotKeyBit::Option;
    if (state & XMask::Control)
        bits |= HotKeyBit::Control;
    return bits;
}

// Keypad is kept as NumericPad, so stored flags can still tell a keypad digit from a main-row one.
std::uint32_t flagsFromQtModifiers(Qt::KeyboardModifiers modifiers)
{
    std::uint32_t flags = 0;
    if (modifiers & Qt::MetaModifier)
        flags |= Flag::Command;
    if (modifiers & Qt::ShiftModifier)
        flags |= Flag::Shift;
    if (modifiers & Qt::AltModifier)
        flags |= Flag::Option;
    if (modifiers & Qt::ControlModifier)
        flags |= Flag::Control;
    if (modifiers & Qt::KeypadModifier)
        flags |= Flag::NumericPad;
    return flags;
}

// Command and Control both become ControlModifier, so a shortcut stored with either one, or both,
// gives the same Qt modifiers. MetaModifier is never produced.
Qt::KeyboardModifiers qtModifiersForLocalFlags(std::uint32_t flags)
{
    Qt::KeyboardModifiers modifiers;
    if (flags & Flag::Command)
        modifiers |= Qt::ControlModifier;
    if (flags & Flag::Shift)
        modifiers |= Qt::ShiftModifier;
    if (flags & Flag::Option)
        modifiers |= Qt::AltModifier;
    if (flags & Flag::Control)
        modifiers |= Qt::ControlModifier;
    if (flags & Flag::NumericPad)
        modifiers |= Qt::KeypadModifier;
    return modifiers;
}

QString keyDisplayName(std::uint16_t keyCode)
{
    if (const auto *e = entryForCode(keyCode))
        return QString::fromUtf8(e->name);
    return QStringLiteral("?");
}

// The order of the parts is fixed whatever the bit order. Control|Shift with code 8 gives
// "Ctrl+Shift+C", and an unknown code ends in "?", as in "Ctrl+?".
QString shortcutDisplayString(std::uint16_t keyCode, std::uint32_t flags)
{
    QStringList parts;
    if (flags & Flag::Control)
        parts << QStringLiteral("Ctrl");
    if (flags & Flag::Option)
        parts << QStringLiteral("Alt");
    if (flags & Flag::Shift)
        parts << QStringLiteral("Shift");
    if (flags & Flag::Command)
        parts << QStringLiteral("Super");
    parts << keyDisplayName(keyCode);
    return parts.join(QLatin1Char('+'));
}

} // namespace platform::keymap
