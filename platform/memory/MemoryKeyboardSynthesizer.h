#pragma once

#include "platform/KeyboardSynthesizer.h"

namespace platform {

class MemoryKeyboardSynthesizer final : public KeyboardSynthesizer {
public:
    bool postPaste() override
    {
        ++pasteCount;
        return available;
    }

    int pasteCount = 0;
    bool available = true;
};

} // namespace platform
