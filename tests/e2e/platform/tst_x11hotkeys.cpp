// The global hot keys' X11 backend against a real X server and another X client.
// Runs under scripts/test-desktop.sh with QT_QPA_PLATFORM=xcb.
#include "platform/KeyMap.h"
#include "platform/x11/X11GlobalHotKeys.h"

#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace Bit = platform::keymap::HotKeyBit;
namespace XMask = platform::keymap::XMask;

namespace
{

// Another program on its own connection.
struct OtherClient {
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    ~OtherClient() { xcb_disconnect(connection); }

    xcb_keycode_t keycode(xcb_keysym_t keysym)
    {
        const xcb_setup_t *setup = xcb_get_setup(connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto *reply = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, uint8_t(count)), nullptr);
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        xcb_keycode_t found = 0;
        for (int i = 0; i < count && !found; ++i)
            if (syms[i * reply->keysyms_per_keycode] == keysym)
                found = xcb_keycode_t(setup->min_keycode + i);
        std::free(reply);
        return found;
    }
    // 0 when the grab was taken, else the X error code.
    int grab(xcb_keysym_t keysym, uint16_t modifiers)
    {
        auto cookie = xcb_grab_key_checked(connection, 1, root, modifiers, keycode(keysym), XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t *error = xcb_request_check(connection, cookie);
        const int code = error ? error->error_code : 0;
        std::free(error);
        return code;
    }
    void ungrab(xcb_keysym_t keysym, uint16_t modifiers)
    {
        xcb_ungrab_key(connection, keycode(keysym), root, modifiers);
        xcb_flush(connection);
    }
};

void xdotool(const QStringList &args)
{
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

} // namespace

class tst_X11HotKeys : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb")); }
    void pressReachesTheHandlerWithLockKeysOn();
    void heldKeyActsOnce();
    void grabsEveryLockVariantAndGivesThemBack();
    void keyHeldByAnotherProgram();
    void keysFollowAKeyboardLayoutChange();
    void noPressIsLostWhileTheKeysAreTakenAgain();

private:
    QList<std::uint32_t> m_pressed;
};

void tst_X11HotKeys::pressReachesTheHandlerWithLockKeysOn()
{
    platform::X11GlobalHotKeys keys;
    keys.setPressHandler([this](std::uint32_t id) { m_pressed << id; });
    m_pressed.clear();
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift),
             platform::GlobalHotKeys::statusIdInUse);
    QCOMPARE(keys.registerHotKey(3, 0x3ff, Bit::Command), platform::GlobalHotKeys::statusUnknownKey);

    xdotool({QStringLiteral("key"), QStringLiteral("super+shift+c")});
    QTRY_COMPARE(m_pressed, QList<std::uint32_t>{2});
    // Other modifiers are another key.
    xdotool({QStringLiteral("key"), QStringLiteral("ctrl+super+shift+c")});
    for (const char *lock : {"Caps_Lock", "Num_Lock"}) {
        xdotool({QStringLiteral("key"), QLatin1String(lock)});
        xdotool({QStringLiteral("key"), QStringLiteral("super+shift+c")});
        xdotool({QStringLiteral("key"), QLatin1String(lock)});
    }
    QTRY_COMPARE(m_pressed.size(), 3);
    QTest::qWait(100);
    QCOMPARE(m_pressed, (QList<std::uint32_t>{2, 2, 2}));
}

void tst_X11HotKeys::heldKeyActsOnce()
{
    platform::X11GlobalHotKeys keys;
    keys.setPressHandler([this](std::uint32_t id) { m_pressed << id; });
    m_pressed.clear();
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);

    // Held past the server's repeat delay, the key repeats; the action must not toggle along.
    xdotool({QStringLiteral("keydown"), QStringLiteral("super+shift+c")});
    QTRY_COMPARE(m_pressed.size(), 1);
    QTest::qWait(1000);
    xdotool({QStringLiteral("keyup"), QStringLiteral("super+shift+c")});
    QTest::qWait(100);
    QCOMPARE(m_pressed, QList<std::uint32_t>{2});
    xdotool({QStringLiteral("key"), QStringLiteral("super+shift+c")});
    QTRY_COMPARE(m_pressed, (QList<std::uint32_t>{2, 2}));
}

void tst_X11HotKeys::grabsEveryLockVariantAndGivesThemBack()
{
    OtherClient other;
    const uint16_t mods = XMask::Mod4 | XMask::Shift;
    {
        platform::X11GlobalHotKeys keys;
        QCOMPARE(keys.registerHotKey(1, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);
        for (uint16_t lock : {uint16_t(0), XMask::Lock, XMask::Mod2, uint16_t(XMask::Lock | XMask::Mod2)})
            QCOMPARE(other.grab(XK_c, mods | lock), 10); // BadAccess: ours
        keys.unregisterHotKey(1);
        QCOMPARE(keys.registerHotKey(1, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);
    } // the backend gone, its grabs go with it
    QGuiApplication::sync(); // the server has had the ungrabs
    for (uint16_t lock : {uint16_t(0), XMask::Lock, XMask::Mod2, uint16_t(XMask::Lock | XMask::Mod2)}) {
        QCOMPARE(other.grab(XK_c, mods | lock), 0);
        other.ungrab(XK_c, mods | lock);
    }
}

void tst_X11HotKeys::keyHeldByAnotherProgram()
{
    OtherClient other;
    const uint16_t mods = XMask::Mod4 | XMask::Shift;
    QCOMPARE(other.grab(XK_x, mods | XMask::Mod2), 0); // held only with Num Lock on
    platform::X11GlobalHotKeys keys;
    keys.setPressHandler([this](std::uint32_t id) { m_pressed << id; });
    m_pressed.clear();
    QCOMPARE(keys.registerHotKey(3, platform::keymap::Key::X, Bit::Command | Bit::Shift), 10);
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);
    // Nothing of the failed key stays taken: the other program can add the plain variant.
    QCOMPARE(other.grab(XK_x, mods), 0);
    xdotool({QStringLiteral("key"), QStringLiteral("super+shift+c")});
    QTRY_COMPARE(m_pressed, QList<std::uint32_t>{2});
    other.ungrab(XK_x, mods);
    other.ungrab(XK_x, mods | XMask::Mod2);
}

void tst_X11HotKeys::keysFollowAKeyboardLayoutChange()
{
    platform::X11GlobalHotKeys keys;
    keys.setPressHandler([this](std::uint32_t id) { m_pressed << id; });
    m_pressed.clear();
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);
    OtherClient other;
    const xcb_keycode_t before = other.keycode(XK_c);
    // In Dvorak the C is on another key.
    QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us"),
                                                            QStringLiteral("-variant"), QStringLiteral("dvorak")}),
             0);
    QTRY_VERIFY(OtherClient().keycode(XK_c) != before);
    // The mapping notices were sent before setxkbmap ended: once the program has caught up with
    // the server they have passed its event filter, and it takes its keys again on the next turn.
    QGuiApplication::sync();
    QCoreApplication::processEvents();
    xdotool({QStringLiteral("key"), QStringLiteral("super+shift+c")});
    QTRY_COMPARE(m_pressed, QList<std::uint32_t>{2});
    QCOMPARE(QProcess::execute(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us")}), 0);
}

void tst_X11HotKeys::noPressIsLostWhileTheKeysAreTakenAgain()
{
    platform::X11GlobalHotKeys keys;
    keys.setPressHandler([this](std::uint32_t id) { m_pressed << id; });
    m_pressed.clear();
    QCOMPARE(keys.registerHotKey(2, platform::keymap::Key::C, Bit::Command | Bit::Shift), 0);

    // Another program changes the keyboard map again and again (a spare key gets a symbol and
    // loses it; the key of the hot key stays) and presses the hot key after each change, at
    // moments that fall across the program taking its keys again.
    constexpr int kPresses = 90;
    std::atomic<bool> typed = false;
    std::thread typist([&typed] {
        Display *display = XOpenDisplay(nullptr);
        int first = 0, last = 0;
        XDisplayKeycodes(display, &first, &last);
        int perCode = 0;
        KeySym *map = XGetKeyboardMapping(display, KeyCode(first), last - first + 1, &perCode);
        KeyCode spare = 0;
        for (int code = last; code >= first && !spare; --code) {
            bool empty = true;
            for (int i = 0; i < perCode; ++i)
                empty = empty && map[(code - first) * perCode + i] == NoSymbol;
            if (empty)
                spare = KeyCode(code);
        }
        XFree(map);
        const KeyCode combo[] = {XKeysymToKeycode(display, XK_Super_L), XKeysymToKeycode(display, XK_Shift_L),
                                 XKeysymToKeycode(display, XK_c)};
        for (int round = 0; spare && round < kPresses; ++round) {
            KeySym symbol = round % 2 ? XK_F20 : NoSymbol;
            XChangeKeyboardMapping(display, spare, 1, &symbol, 1);
            XFlush(display);
            usleep(useconds_t(700 * (round % 15)));
            for (KeyCode code : combo)
                XTestFakeKeyEvent(display, code, True, CurrentTime);
            for (int i = 2; i >= 0; --i)
                XTestFakeKeyEvent(display, combo[i], False, CurrentTime);
            XSync(display, False);
            // A release and the next press at one server time would read as a key repeat.
            usleep(5000);
        }
        KeySym none = NoSymbol;
        if (spare)
            XChangeKeyboardMapping(display, spare, 1, &none, 1);
        XCloseDisplay(display);
        typed = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(typed, 30000);
    typist.join();
    QTRY_COMPARE(m_pressed.size(), kPresses);
    QTest::qWait(100);
    QCOMPARE(m_pressed.size(), kPresses);
}

QTEST_MAIN(tst_X11HotKeys)
#include "tst_x11hotkeys.moc"
