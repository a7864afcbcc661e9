#pragma once

#include <cstdint>
#include <functional>

namespace platform
{

// Keys taken from the whole desktop: a press reaches this program whichever window is in
// front. Main thread only; presses are reported on the main thread through the handler.
class GlobalHotKeys
{
public:
    // Registration statuses besides 0 (taken). A positive status is the display server's own
    // error code (10, BadAccess: another program holds that key).
    static constexpr int statusOK = 0;
    static constexpr int statusUnknownKey = -1; // no key of this keyboard has that code
    static constexpr int statusNoDisplay = -2;  // no display to take keys from
    static constexpr int statusIdInUse = -3;    // the id is registered already

    using PressHandler = std::function<void(std::uint32_t id)>;

    GlobalHotKeys() = default;
    virtual ~GlobalHotKeys() = default;
    GlobalHotKeys(const GlobalHotKeys &) = delete;
    GlobalHotKeys &operator=(const GlobalHotKeys &) = delete;

    // Called with the id of each registered key that is pressed. Set once, before registering.
    void setPressHandler(PressHandler handler) { m_handler = std::move(handler); }

    // Takes the key with stored code `keyCode` (ANSI virtual key code) and the compact
    // hot-key modifier bits (platform/KeyMap.h), whatever lock keys are on. Returns a status;
    // on failure nothing stays taken for this id.
    virtual int registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t hotKeyBits) = 0;
    // Gives the key of `id` back; nothing happens for an id that is not registered.
    virtual void unregisterHotKey(std::uint32_t id) = 0;

protected:
    void pressed(std::uint32_t id) const
    {
        if (m_handler)
            m_handler(id);
    }

private:
    PressHandler m_handler;
};

} // namespace platform
