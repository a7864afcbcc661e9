#pragma once

#include "platform/KeyboardSynthesizer.h"

struct _XDisplay;

namespace platform {

// Posts keystrokes through the XTest extension, to whichever window has the focus. Uses
// Qt's X display when the program runs on xcb, else a connection of its own.
class X11KeyboardSynthesizer final : public KeyboardSynthesizer {
public:
    X11KeyboardSynthesizer();
    ~X11KeyboardSynthesizer() override;

    bool postPaste(PasteKeystroke keystroke) override;

private:
    void releaseHeldModifiers();

    _XDisplay *m_display = nullptr;
    bool m_ownsDisplay = false;
    bool m_hasXTest = false;
};

} // namespace platform
