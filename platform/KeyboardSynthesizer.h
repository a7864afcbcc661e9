#pragma once

#include "platform/PasteKeystroke.h"

namespace platform {

// Posts synthetic keystrokes to the window that has the focus. Main thread only.
class KeyboardSynthesizer {
public:
    KeyboardSynthesizer() = default;
    virtual ~KeyboardSynthesizer() = default;
    KeyboardSynthesizer(const KeyboardSynthesizer &) = delete;
    KeyboardSynthesizer &operator=(const KeyboardSynthesizer &) = delete;

    // The paste keystroke (Ctrl+V for most programs). Modifiers still held are released first
    // so the target sees exactly that keystroke. False when it could not be posted.
    virtual bool postPaste(PasteKeystroke keystroke) = 0;
};

} // namespace platform
