/*
 * Sends a paste keystroke to whichever window has the focus by faking key events through XTest.
 * The constructor takes Qt's Xlib display when there is one, otherwise opens its own (only that
 * one is closed on destruction), and checks for XTest; postPaste gives false without either.
 * postPaste turns the keysyms into key codes of the current keyboard map, lets go of modifiers
 * still held down, presses the modifiers, taps the key, releases the modifiers in reverse order
 * and flushes.
 */
#include "platform/x11/X11KeyboardSynthesizer.h"

#include "platform/x11/X11Logging.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform {

namespace {

constexpr unsigned long kNoDelay = 0; // XTest delay in milliseconds

// XQueryKeymap fills 256 bits, one per key code, eight per byte; code 37, for instance, is bit 5
// of byte 4.
bool isPressed(const char keymap[32], KeyCode code)
{
    return (keymap[code / 8] >> (code % 8)) & 1;
}

} // namespace

X11KeyboardSynthesizer::X11KeyboardSynthesizer()
{
    if (auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        m_display = x11->display();
    if (!m_display) {
        // Only a display opened here is marked as owned, so the destructor never closes Qt's one.
        m_display = XOpenDisplay(nullptr);
        m_ownsDisplay = m_display != nullptr;
    }
    if (!m_display) {
        qCWarning(lcX11) << "Cannot connect to the X display; pasting into other applications is unavailable";
        return;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor);
    if (!m_hasXTest)
        qCWarning(lcX11) << "The X server lacks the XTest extension; pasting into other applications is unavailable";
}

X11KeyboardSynthesizer::~X11KeyboardSynthesizer()
{
    if (m_ownsDisplay)
        XCloseDisplay(m_display);
}

void X11KeyboardSynthesizer::releaseHeldModifiers()
{
    // A paste started from a hot key runs while its modifiers may still be down; the target
    // would see Ctrl+Shift+Super+V instead of Ctrl+V.
    char keymap[32] = {};
    XQueryKeymap(m_display, keymap);
    XModifierKeymap *modifiers = XGetModifierMapping(m_display);
    if (!modifiers)
        return;
    // The modifier map holds 8 rows of max_keypermod key codes each; a zero is an empty slot.
    for (int modifier = 0; modifier < 8; ++modifier) {
        if (modifier == LockMapIndex)
            continue; // Caps Lock is a state, not a held key
        for (int i = 0; i < modifiers->max_keypermod; ++i) {
            const KeyCode code = modifiers->modifiermap[modifier * modifiers->max_keypermod + i];
            if (code != 0 && isPressed(keymap, code))
                XTestFakeKeyEvent(m_display, code, False, kNoDelay);
        }
    }
    XFreeModifiermap(modifiers);
}

bool X11KeyboardSynthesizer::postPaste(PasteKeystroke keystroke)
{
    if (!m_display || !m_hasXTest)
        return false;
    // NoSymbol in the second slot means one modifier only; Shift+Insert swaps the first one and
    // the key.
    KeySym modifierSyms[2] = {XK_Control_L, NoSymbol};
    KeySym keySym = XK_v;
    switch (keystroke) {
    case PasteKeystroke::ControlV: break;
    case PasteKeystroke::ControlShiftV: modifierSyms[1] = XK_Shift_L; break;
    case PasteKeystroke::ShiftInsert:
        modifierSyms[0] = XK_Shift_L;
        keySym = XK_Insert;
        break;
    }
    KeyCode modifiers[2] = {};
    int modifierCount = 0;
    for (KeySym sym : modifierSyms) {
        if (sym == NoSymbol)
            continue;
        modifiers[modifierCount] = XKeysymToKeycode(m_display, sym);
        // One missing key is enough to give up, before any event is sent, so no partial chord
        // reaches the target.
        if (modifiers[modifierCount++] == 0) {
            qCWarning(lcX11) << "The keyboard map has no" << XKeysymToString(sym) << "key; cannot paste";
            return false;
        }
    }
    const KeyCode key = XKeysymToKeycode(m_display, keySym);
    if (key == 0) {
        qCWarning(lcX11) << "The keyboard map has no" << XKeysymToString(keySym) << "key; cannot paste";
        return false;
    }
    // The held modifiers have to be released before the chord is pressed, or they would add to it.
    releaseHeldModifiers();
    for (int i = 0; i < modifierCount; ++i)
        XTestFakeKeyEvent(m_display, modifiers[i], True, kNoDelay);
    XTestFakeKeyEvent(m_display, key, True, kNoDelay);
    XTestFakeKeyEvent(m_display, key, False, kNoDelay);
    // Releasing in reverse order gives, for Ctrl+Shift+V: Ctrl down, Shift down, V down and up,
    // Shift up, Ctrl up.
    for (int i = modifierCount - 1; i >= 0; --i)
        XTestFakeKeyEvent(m_display, modifiers[i], False, kNoDelay);
    // Xlib buffers requests; the flush sends the events now rather than with some later request.
    XFlush(m_display);
    return true;
}

} // namespace platform
