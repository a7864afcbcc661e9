#include "platform/x11/X11GlobalHotKeys.h"

#include "platform/KeyMap.h"
#include "platform/x11/X11Logging.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace platform
{

namespace
{

constexpr std::uint32_t kNumLockKeysym = 0xff7f;
// The keyboard extension's event kinds, in the byte after the event code.
constexpr std::uint8_t kXkbNewKeyboardNotify = 0;
constexpr std::uint8_t kXkbMapNotify = 1;
// Key repeats come every few tens of milliseconds; a press later than this after the last one
// of a key is a new press.
constexpr std::uint32_t kRepeatWindowMs = 1000;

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
    // Qt reads the keyboard through its extension; layout changes then arrive as its events.
    static const char xkbName[] = "XKEYBOARD";
    XcbReply<xcb_query_extension_reply_t> xkb(xcb_query_extension_reply(
        m_connection, xcb_query_extension(m_connection, sizeof(xkbName) - 1, xkbName), nullptr));
    if (xkb && xkb->present)
        m_xkbFirstEvent = xkb->first_event;
    readNumLockMask();
    app->installNativeEventFilter(this);
}

X11GlobalHotKeys::~X11GlobalHotKeys()
{
    if (!m_connection)
        return;
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    for (const Grab &entry : std::as_const(m_grabs))
        ungrab(entry);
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
    Grab entry{keyCode, hotKeyBits};
    const int status = grab(entry);
    if (status == statusOK)
        m_grabs.insert(id, entry);
    return status;
}

int X11GlobalHotKeys::grab(Grab &entry)
{
    const auto keysym = keymap::keysymForKeyCode(entry.storedKeyCode);
    entry.keycode = keysym ? keycodeForKeysym(*keysym) : 0;
    entry.modifiers = keymap::xMaskFromHotKeyBits(entry.hotKeyBits);
    if (!entry.keycode)
        return statusUnknownKey;

    QList<xcb_void_cookie_t> cookies;
    for (std::uint16_t locks : lockVariants())
        cookies.append(xcb_grab_key_checked(m_connection, 1, m_root, std::uint16_t(entry.modifiers | locks),
                                            entry.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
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
        if (!sharedWithAnother(entry))
            ungrab(entry);
        xcb_flush(m_connection);
        entry.keycode = 0;
    }
    return status;
}

bool X11GlobalHotKeys::sharedWithAnother(const Grab &entry) const
{
    return std::any_of(m_grabs.cbegin(), m_grabs.cend(), [&](const Grab &other) {
        return &other != &entry && other.keycode == entry.keycode && other.modifiers == entry.modifiers;
    });
}

QSet<std::uint32_t> X11GlobalHotKeys::takenCombinations() const
{
    QSet<std::uint32_t> taken;
    for (const Grab &entry : std::as_const(m_grabs)) {
        if (entry.keycode == 0)
            continue;
        for (std::uint16_t locks : lockVariants())
            taken.insert(std::uint32_t(entry.keycode) << 16 | std::uint16_t(entry.modifiers | locks));
    }
    return taken;
}

void X11GlobalHotKeys::regrabAll()
{
    // The keys stay taken until the new grabs are in place: a press in between would reach the
    // window in front. A notice often changes nothing (the first synthetic key of a session
    // switches the keyboard device), and taking a key again that is ours already replaces the
    // grab at once.
    const QSet<std::uint32_t> before = takenCombinations();
    readNumLockMask();
    for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it) {
        Grab &entry = it.value();
        // A key whose grab no longer holds reads as gone until its next registration.
        const Grab wanted{entry.storedKeyCode, entry.hotKeyBits};
        entry = wanted;
        if (const int status = grab(entry); status != statusOK)
            qCWarning(lcX11, "Hot key %u lost after a keyboard change (keyCode: %u, status: %d)", unsigned(it.key()),
                      unsigned(entry.storedKeyCode), status);
    }
    const QSet<std::uint32_t> after = takenCombinations();
    for (std::uint32_t combination : before) {
        if (!after.contains(combination))
            xcb_ungrab_key(m_connection, std::uint8_t(combination >> 16), m_root, std::uint16_t(combination));
    }
    xcb_flush(m_connection);
}

void X11GlobalHotKeys::unregisterHotKey(std::uint32_t id)
{
    const auto it = m_grabs.constFind(id);
    if (it == m_grabs.constEnd() || !m_connection)
        return;
    const Grab entry = *it;
    m_grabs.erase(it);
    if (entry.keycode == 0 || sharedWithAnother(entry))
        return; // nothing taken, or another id still holds the same combination
    ungrab(entry);
    xcb_flush(m_connection);
}

void X11GlobalHotKeys::ungrab(const Grab &entry)
{
    if (entry.keycode == 0)
        return;
    for (std::uint16_t locks : lockVariants())
        xcb_ungrab_key(m_connection, entry.keycode, m_root, std::uint16_t(entry.modifiers | locks));
}

bool X11GlobalHotKeys::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    Q_UNUSED(result);
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    const bool keyboardChanged =
        (type == XCB_MAPPING_NOTIFY &&
         reinterpret_cast<const xcb_mapping_notify_event_t *>(event)->request != XCB_MAPPING_POINTER) ||
        (m_xkbFirstEvent != 0 && type == m_xkbFirstEvent &&
         (event->pad0 == kXkbNewKeyboardNotify || event->pad0 == kXkbMapNotify));
    if (keyboardChanged) {
        // One layout change sends several notices: take the keys again once, after them.
        if (!m_regrabPending) {
            m_regrabPending = true;
            QMetaObject::invokeMethod(
                &m_timerContext,
                [this] {
                    m_regrabPending = false;
                    regrabAll();
                },
                Qt::QueuedConnection);
        }
        return false;
    }
    if (type == XCB_KEY_RELEASE) {
        // While one of our windows has the focus the release is reported to that window, not
        // to the root the key was grabbed on.
        const auto *release = reinterpret_cast<const xcb_key_release_event_t *>(event);
        m_held.remove(release->detail);
        m_lastRelease = {release->detail, release->time};
        return false;
    }
    if (type != XCB_KEY_PRESS)
        return false;
    const auto *press = reinterpret_cast<const xcb_key_press_event_t *>(event);
    if (press->event != m_root)
        return false;
    // A held key repeats: as presses without releases (detectable auto-repeat) or as a release
    // and a press with one timestamp. Only the first press counts, or holding a key would
    // toggle its action on and off.
    // A release that never came (the grab was taken over meanwhile) costs at most one press.
    const auto held = m_held.constFind(press->detail);
    const bool repeat =
        (held != m_held.cend() && std::uint32_t(press->time - *held) < kRepeatWindowMs) ||
        (m_lastRelease.first == press->detail && m_lastRelease.second == press->time);
    m_held.insert(press->detail, press->time);
    if (repeat)
        return false;
    const std::uint32_t bits = keymap::hotKeyBitsFromXState(press->state);
    for (auto it = m_grabs.cbegin(); it != m_grabs.cend(); ++it) {
        if (it->keycode != 0 && it->keycode == press->detail && it->hotKeyBits == bits) {
            pressed(it.key());
            break;
        }
    }
    // Qt still sees the press, so its idea of the server time follows it.
    return false;
}

} // namespace platform
