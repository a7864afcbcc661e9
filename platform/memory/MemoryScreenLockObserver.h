#pragma once

#include "platform/ScreenLockObserver.h"

namespace platform
{

// A scripted session: the test locks the screen.
class MemoryScreenLockObserver final : public ScreenLockObserver
{
public:
    void start() override { started = true; }
    // Reported only once started, as a real session would.
    void lock() const
    {
        if (started)
            screenLocked();
    }

    bool started = false;
};

} // namespace platform
