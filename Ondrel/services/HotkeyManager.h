#pragma once

#include "platform/GlobalHotKeys.h"
#include "platform/UserDefaults.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

// The program's three global hot keys (open or close the panel, start or stop the paste
// stack, cancel the paste stack) and the quick-paste keys Ctrl+0..Ctrl+9 while the program
// has the keyboard. The delegate sets the callbacks; the Shortcuts pane calls loadShortcuts()
// and registerHotkeys() after each change. Main thread only; callbacks run on the main thread.
class CrashLogger;

class HotkeyManager : public QObject
{
    Q_OBJECT
public:
    // X11 grabs take no signature, so the id alone tells the keys apart.
    struct EventHotKeyID {
        std::uint32_t id = 0;
    };
    enum class Action { openMorvane, startPasteStack, cancelPasteStack };
    struct Shortcut {
        std::uint32_t keyCode = 0;   // stored key code (ANSI virtual key code)
        std::uint32_t modifiers = 0; // compact hot-key bits (platform/KeyMap.h HotKeyBit)
    };

    static constexpr int statusHandled = 0;
    static constexpr int statusNotHandled = -9874;

    // Without a log, refused shortcuts and failed grabs go to the logging category only.
    HotkeyManager(platform::GlobalHotKeys &hotKeys, platform::UserDefaults &defaults, CrashLogger *log = nullptr,
                  QObject *parent = nullptr);
    ~HotkeyManager() override;

    std::function<void()> onTogglePanel;
    std::function<void()> onTogglePasteStack;
    std::function<void()> onCancelPasteStack;
    std::function<void(int digit)> onQuickPaste;

    void registerHotkeys();
    void unregisterHotkeys();
    void loadShortcuts();
    // A press of the hot key with this id (none: the id could not be read). The callback
    // runs one main-loop turn later; returns statusHandled, or statusNotHandled without an id.
    int handleHotKeyEvent(std::optional<std::uint32_t> hotKeyID);

    // Event modifier flags (as stored) -> compact hot-key bits; other flags are dropped.
    static std::uint32_t carbonModifiers(std::uint32_t flags);

    // Preference keys of an action's stored shortcut: "shortcut_<name>_keyCode", "..._modifiers".
    static QString shortcutName(Action action);
    static QString keyCodeKey(Action action);
    static QString modifiersKey(Action action);
    static Shortcut defaultShortcut(Action action);
    static EventHotKeyID hotKeyID(Action action);

    Shortcut shortcut(Action action) const { return m_shortcuts[index(action)]; }
    std::uint32_t openMorvaneKeyCode() const { return shortcut(Action::openMorvane).keyCode; }
    std::uint32_t openMorvaneModifiers() const { return shortcut(Action::openMorvane).modifiers; }
    std::uint32_t startPasteStackKeyCode() const { return shortcut(Action::startPasteStack).keyCode; }
    std::uint32_t startPasteStackModifiers() const { return shortcut(Action::startPasteStack).modifiers; }
    std::uint32_t cancelPasteStackKeyCode() const { return shortcut(Action::cancelPasteStack).keyCode; }
    std::uint32_t cancelPasteStackModifiers() const { return shortcut(Action::cancelPasteStack).modifiers; }

    bool isRegistered(Action action) const { return m_registered[index(action)]; }
    bool hasQuickPasteMonitor() const { return m_monitorInstalled; }

    // The digit of a quick-paste key event, absent for any other key: Ctrl alone (no Shift,
    // Alt, Super, keypad or Caps Lock) with a digit of the main row.
    static std::optional<int> quickPasteDigit(const class QKeyEvent &event);
    // An open menu holds the keyboard: a paste keystroke would reach the menu, not the window
    // in front. A quick paste that pastes closes it first, as choosing a menu row would.
    static void closeOpenMenus();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static constexpr std::size_t index(Action action) { return std::size_t(action); }
    static constexpr std::array<Action, 3> allActions{Action::openMorvane, Action::startPasteStack,
                                                      Action::cancelPasteStack};
    void dispatch(std::uint32_t id);
    void logLine(const QString &message) const;

    platform::GlobalHotKeys &m_hotKeys;
    platform::UserDefaults &m_defaults;
    CrashLogger *m_log;
    std::array<Shortcut, 3> m_shortcuts{};
    std::array<bool, 3> m_registered{};
    bool m_monitorInstalled = false;
};
