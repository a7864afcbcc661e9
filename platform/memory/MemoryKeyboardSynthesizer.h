/*
 * Records each paste keystroke and the number of calls, and reports success or failure as the test
 * sets available.
 */
#pragma once

#include "platform/KeyboardSynthesizer.h"

#include <QList>

namespace platform {

class MemoryKeyboardSynthesizer final : public KeyboardSynthesizer {
public:
    bool postPaste(PasteKeystroke keystroke) override
    {
        ++pasteCount;
        keystrokes.append(keystroke);
        // The keystroke is recorded and counted even when available is false.
        return available;
    }

    int pasteCount = 0;
    QList<PasteKeystroke> keystrokes; // every keystroke posted, in order
    bool available = true;
};

} // namespace platform
