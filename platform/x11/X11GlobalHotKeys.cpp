#include "platform/x11/X11GlobalHotKeys.h"

#include "platform/KeyMap.h"
#include "platform/x11/X11Logging.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace platform
{

namespace
{

constexpr std::uint32_t kNumLockKeysym = 0xff7f;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using XcbReply = std::unique_ptr<T, FreeDeleter>;

} // namespace

X11GlobalHotKeys::X11GlobalHotKeys()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) {
        qCWarning(lcX11, "Not an X11 session: global hot keys are not available");
        return;
    }
    m_connection = x11->connection();
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Qt's connection: its default screen is the first one on the usual single-screen display.
    const QByteArray display = qgetenv("DISPLAY");
    const int dot = display.lastIndexOf('.');
    const int colon = display.lastIndexOf(':');
    const int screenNumber = dot > colon ? display.mid(dot + 1).toInt() : 0;
    for (int i = 0; i < screenNumber && it.rem > 1; ++i)
        xcb_screen_next(&it);
    m_root = it.data->root;
    readNumLockMask();
    app->installNativeEventFilter(this);
}

X11GlobalHotKeys::~X11GlobalHotKeys()
{
    if (!m_connection)
        return;
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    for (const Grab &grab : std::as_const(m_grabs))
        ungrab(grab);
    xcb_flush(m_connection);
}

void X11GlobalHotKeys::readNumLockMask()
{
    m_numLockMask = keymap::XMask::Mod2;
    const std::uint8_t numLock = keycodeForKeysym(kNumLockKeysym);
    if (!numLock)
        return;
    XcbReply<xcb_get_modifier_mapping_reply_t> reply(
        xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
    if (!reply)
        return;
    const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int perModifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            if (codes[modifier * perModifier + i] == numLock) {
                m_numLockMask = std::uint16_t(1u << modifier);
                return;
            }
        }
    }
}

std::uint8_t X11GlobalHotKeys::keycodeForKeysym(std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(m_connection);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, std::uint8_t(count)), nullptr));
    if (!reply || reply->keysyms_per_keycode == 0)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int perCode = reply->keysyms_per_keycode;
    // The key whose unshifted symbol it is first; then any level (a layout may put it higher).
    for (int column = 0; column < perCode; ++column) {
        for (int i = 0; i < count; ++i) {
            if (syms[i * perCode + column] == keysym)
                return std::uint8_t(first + i);
        }
    }
    return 0;
}

QList<std::uint16_t> X11GlobalHotKeys::lockVariants() const
{
    const std::uint16_t caps = keymap::XMask::Lock;
    return {0, caps, m_numLockMask, std::uint16_t(caps | m_numLockMask)};
}

int X11GlobalHotKeys::registerHotKey(std::uint32_t id, std::uint16_t keyCode, std::uint32_t hotKeyBits)
{
    if (!m_connection || xcb_connection_has_error(m_connection))
        return statusNoDisplay;
    if (m_grabs.contains(id))
        return statusIdInUse;
    const auto keysym = keymap::keysymForKeyCode(keyCode);
    const std::uint8_t keycode = keysym ? keycodeForKeysym(*keysym) : 0;
    if (!keycode)
        return statusUnknownKey;

    const Grab grab{keycode, keymap::xMaskFromHotKeyBits(hotKeyBits), hotKeyBits};
    QList<xcb_void_cookie_t> cookies;
    for (std::uint16_t locks : lockVariants())
        cookies.append(xcb_grab_key_checked(m_connection, 1, m_root, std::uint16_t(grab.modifiers | locks), keycode,
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    int status = statusOK;
    for (const xcb_void_cookie_t &cookie : cookies) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            if (status == statusOK)
                status = error->error_code;
            std::free(error);
        }
    }
    if (status != statusOK) {
        // Give back the variants that were taken; the key is all or nothing.
        bool sharedWithAnother = false;
        for (const Grab &other : std::as_const(m_grabs))
            sharedWithAnother |= other.keycode == grab.keycode && other.modifiers == grab.modifiers;
        if (!sharedWithAnother)
            ungrab(grab);
        xcb_flush(m_connection);
        return status;
    }
    m_grabs.insert(id, grab);
    return statusOK;
}

void X11GlobalHotKeys::unregisterHotKey(std::uint32_t id)
{
    const auto it = m_grabs.constFind(id);
    if (it == m_grabs.constEnd() || !m_connection)
        return;
    const Grab grab = *it;
    m_grabs.erase(it);
    for (const Grab &other : std::as_const(m_grabs)) {
        if (other.keycode == grab.keycode && other.modifiers == grab.modifiers)
            return; // another id still holds the same combination
    }
    ungrab(grab);
    xcb_flush(m_connection);
}

void X11GlobalHotKeys::ungrab(const Grab &grab)
{
    for (std::uint16_t locks : lockVariants())
        xcb_ungrab_key(m_connection, grab.keycode, m_root, std::uint16_t(grab.modifiers | locks));
}

bool X11GlobalHotKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(result);
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) {
        readNumLockMask();
        return false;
    }
    if (type != XCB_KEY_PRESS)
        return false;
    const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event);
    if (press->event != m_root)
        return false;
    const std::uint32_t bits = keymap::hotKeyBitsFromXState(press->state);
    for (auto it = m_grabs.cbegin(); it != m_grabs.cend(); ++it) {
        if (it->keycode == press->detail && it->hotKeyBits == bits) {
            pressed(it.key());
            break;
        }
    }
    // Qt still sees the press, so its idea of the server time follows it.
    return false;
}

} // namespace platform
