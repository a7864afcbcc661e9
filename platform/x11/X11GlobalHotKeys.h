#pragma once

#include "platform/GlobalHotKeys.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QMap>

struct xcb_connection_t;

namespace platform
{

// Global hot keys as passive key grabs on the root window, made on Qt's own X connection so
// a press carries a server time the window manager accepts when the program then activates
// a window. Each key is grabbed with and without Caps Lock and Num Lock, or it would be dead
// while one of them is on. Presses arrive through a native event filter. Main thread only.
class X11GlobalHotKeys final : public GlobalHotKeys, private QAbstractNativeEventFilter
{
public:
    // Without an X11 session (another Qt platform) every registration reports statusNoDisplay.
    X11GlobalHotKeys();
    ~X11GlobalHotKeys() override;

    int registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t hotKeyBits) override;
    void unregisterHotKey(std::uint32_t id) override;

private:
    struct Grab {
        std::uint8_t keycode = 0;    // X key code
        std::uint16_t modifiers = 0; // X modifier mask without lock keys
        std::uint32_t hotKeyBits = 0;
    };

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    std::uint8_t keycodeForKeysym(std::uint32_t keysym);
    void readNumLockMask();
    QList<std::uint16_t> lockVariants() const;
    void ungrab(const Grab &grab);

    xcb_connection_t *m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint16_t m_numLockMask = 0;
    QMap<std::uint32_t, Grab> m_grabs;
};

} // namespace platform
