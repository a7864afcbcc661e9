#pragma once

#include <functional>

namespace platform
{

// Tells when the user's session locks its screen. Main thread only; the handler runs on the
// main thread.
class ScreenLockObserver
{
public:
    using Handler = std::function<void()>;

    ScreenLockObserver() = default;
    virtual ~ScreenLockObserver() = default;
    ScreenLockObserver(const ScreenLockObserver &) = delete;
    ScreenLockObserver &operator=(const ScreenLockObserver &) = delete;

    void setLockHandler(Handler handler) { m_handler = std::move(handler); }
    // Starts listening; until then no lock is reported. Calling it again does nothing more.
    virtual void start() = 0;

protected:
    void screenLocked() const
    {
        if (m_handler)
            m_handler();
    }

private:
    Handler m_handler;
};

} // namespace platform
