#pragma once

#include "platform/GlobalHotKeys.h"

#include <QAbstractNativeEventFilter>
#include <QList>
#include <QMap>
#include <QHash>
#include <QObject>
#include <QSet>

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
        std::uint16_t storedKeyCode = 0;
        std::uint32_t hotKeyBits = 0;
        std::uint8_t keycode = 0;    // X key code; 0 while the keyboard has no such key
        std::uint16_t modifiers = 0; // X modifier mask without lock keys
    };

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    std::uint8_t keycodeForKeysym(std::uint32_t keysym);
    void readNumLockMask();
    QList<std::uint16_t> lockVariants() const;
    // Looks the key up on the current keyboard and takes every lock variant; a status.
    int grab(Grab &grab);
    void ungrab(const Grab &grab);
    bool sharedWithAnother(const Grab &grab) const;
    // Key code and modifiers (lock keys included) of every grab held, one number each.
    QSet<std::uint32_t> takenCombinations() const;
    // The keyboard's mapping changed: the same keys may now have other key codes.
    void regrabAll();

    xcb_connection_t *m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint16_t m_numLockMask = 0;
    std::uint8_t m_xkbFirstEvent = 0; // 0 without the keyboard extension
    bool m_regrabPending = false;
    QObject m_timerContext; // queued work ends with this object
    QMap<std::uint32_t, Grab> m_grabs;
    QHash<std::uint8_t, std::uint32_t> m_held;            // grabbed keys down: their last press time
    std::pair<std::uint8_t, std::uint32_t> m_lastRelease; // key code and server time
};

} // namespace platform
