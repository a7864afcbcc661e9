/*
 * Keeps one shortcut per action, starting from built-in defaults and replacing each with a valid
 * stored key code and modifier set from the preferences. registerHotkeys then grabs these
 * shortcuts through the global hot-key service. A grabbed key's press comes back as an id, which
 * is queued and mapped to its action's callback on a later main-loop turn. While registered, the
 * manager also filters the application's key events, turning Ctrl plus a main-row digit into a
 * quick-paste call. A change takes effect only when loadShortcuts is followed by registerHotkeys.
 */
#include "services/HotkeyManager.h"

#include "crashlog/CrashLogger.h"

#include "platform/KeyMap.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPointer>
#include <QWindow>

Q_LOGGING_CATEGORY(lcHotkeys, "com.morvane.clipboard.HotkeyManager")

HotkeyManager::HotkeyManager(platform::GlobalHotKeys &hotKeys, platform::UserDefaults &defaults, CrashLogger *log,
                             QObject *parent)
    : QObject(parent), m_hotKeys(hotKeys), m_defaults(defaults), m_log(log)
{
    for (Action action : allActions)
        m_shortcuts[index(action)] = defaultShortcut(action);
    loadShortcuts();
    // A guarded pointer makes a press delivered after this object is gone do nothing.
    QPointer<HotkeyManager> self(this);
    m_hotKeys.setPressHandler([self](std::uint32_t id) {
        if (self)
            self->handleHotKeyEvent(id);
    });
}

HotkeyManager::~HotkeyManager()
{
    // Cleared before the grabs are released so no press reaches a half-destroyed manager.
    m_hotKeys.setPressHandler({});
    unregisterHotkeys();
}

void HotkeyManager::logLine(const QString &message) const
{
    if (m_log)
        m_log->log(message);
    else
        qCWarning(lcHotkeys).noquote() << message;
}

std::uint32_t HotkeyManager::carbonModifiers(std::uint32_t flags)
{
    return platform::keymap::hotKeyBitsFromFlags(flags);
}

QString HotkeyManager::shortcutName(Action action)
{
    switch (action) {
    case Action::openMorvane:
        return QStringLiteral("openMorvane");
    case Action::startPasteStack:
        return QStringLiteral("startPasteStack");
    case Action::cancelPasteStack:
        return QStringLiteral("cancelPasteStack");
    }
    return {};
}

QString HotkeyManager::keyCodeKey(Action action)
{
    // For example, openMorvane gives "shortcut_openMorvane_keyCode".
    return QStringLiteral("shortcut_") + shortcutName(action) + QStringLiteral("_keyCode");
}

QString HotkeyManager::modifiersKey(Action action)
{
    return QStringLiteral("shortcut_") + shortcutName(action) + QStringLiteral("_modifiers");
}

HotkeyManager::Shortcut HotkeyManager::defaultShortcut(Action action)
{
    using namespace platform::keymap;
    switch (action) {
    case Action::openMorvane:
        return {Key::C, HotKeyBit::Control | HotKeyBit::Option};
    case Action::startPasteStack:
        return {Key::C, HotKeyBit::Command | HotKeyBit::Shift};
    case Action::cancelPasteStack:
        return {Key::X, HotKeyBit::Command | HotKeyBit::Shift};
    }
    return {};
}

HotkeyManager::EventHotKeyID HotkeyManager::hotKeyID(Action action)
{
    switch (action) {
    case Action::openMorvane:
        return {1};
    case Action::startPasteStack:
        return {2};
    case Action::cancelPasteStack:
        return {3};
    }
    return {};
}

void HotkeyManager::loadShortcuts()
{
    for (Action action : allActions) {
        const qint64 storedCode = m_defaults.integerForKey(keyCodeKey(action));
        const qint64 storedFlags = m_defaults.integerForKey(modifiersKey(action));
        Shortcut &shortcut = m_shortcuts[index(action)];
        // A key code of 0 counts as no stored shortcut, so the default is used and the stored
        // modifiers are not looked at.
        if (storedCode == 0) {
            shortcut = defaultShortcut(action);
            continue;
        }
        // The key code must fit the 16 bits registerHotKey takes, and the flags must fit 32 bits;
        // a code of 70000, for example, falls back to the default.
        if (storedCode < 0 || storedCode > 0xFFFF || storedFlags < 0 || storedFlags > 0xFFFFFFFF) {
            logLine(QStringLiteral("Ignored stored shortcut out of range for ") + shortcutName(action) +
                    QStringLiteral(" (keyCode: ") + QString::number(storedCode) + QStringLiteral(", modifiers: ") +
                    QString::number(storedFlags) + QStringLiteral("); using the default"));
            shortcut = defaultShortcut(action);
            continue;
        }
        // Flags that carry none of the mapped modifier bits come out as 0 and are refused below.
        const std::uint32_t bits = carbonModifiers(std::uint32_t(storedFlags));
        // A key without a modifier, grabbed globally, would be taken from every other program.
        if (bits == 0) {
            logLine(QStringLiteral("Refused shortcut without a modifier for ") + shortcutName(action) +
                    QStringLiteral(" (keyCode: ") + QString::number(storedCode) +
                    QStringLiteral("); using the default"));
            shortcut = defaultShortcut(action);
            continue;
        }
        shortcut = {std::uint32_t(storedCode), bits};
    }
}

void HotkeyManager::registerHotkeys()
{
    unregisterHotkeys();
    for (Action action : allActions) {
        const Shortcut &shortcut = m_shortcuts[index(action)];
        const int status =
            m_hotKeys.registerHotKey(hotKeyID(action).id, std::uint16_t(shortcut.keyCode), shortcut.modifiers);
        // Only successful grabs are marked, so unregisterHotkeys releases exactly those and no
        // others.
        m_registered[index(action)] = status == platform::GlobalHotKeys::statusOK;
        if (status != platform::GlobalHotKeys::statusOK)
            logLine(QStringLiteral("Failed to register hotkey (keyCode: ") + QString::number(shortcut.keyCode) +
                    QStringLiteral(", status: ") + QString::number(status) + QLatin1Char(')'));
    }
    // The quick-paste filter is installed even if some grabs failed; without an application object
    // it is skipped and hasQuickPasteMonitor stays false.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        app->installEventFilter(this);
        m_monitorInstalled = true;
    }
    logLine(QStringLiteral("Global hotkeys registered (Carbon)"));
}

void HotkeyManager::unregisterHotkeys()
{
    for (Action action : allActions) {
        // The flags are reset, so a second call releases nothing twice.
        if (m_registered[index(action)]) {
            m_hotKeys.unregisterHotKey(hotKeyID(action).id);
            m_registered[index(action)] = false;
        }
    }
    if (m_monitorInstalled) {
        if (QCoreApplication *app = QCoreApplication::instance())
            app->removeEventFilter(this);
        m_monitorInstalled = false;
    }
}

int HotkeyManager::handleHotKeyEvent(std::optional<std::uint32_t> hotKeyID)
{
    if (!hotKeyID)
        return statusNotHandled;
    const std::uint32_t id = *hotKeyID;
    // The press is only queued here; the callback runs later on this object's thread, outside the
    // platform's delivery of the press.
    QMetaObject::invokeMethod(
        this, [this, id] { dispatch(id); }, Qt::QueuedConnection);
    return statusHandled;
}

void HotkeyManager::dispatch(std::uint32_t id)
{
    const std::function<void()> *callback = nullptr;
    // Id 1 toggles the panel, 2 the paste stack, and 3 cancels it; any other id, or an unset
    // callback, does nothing.
    if (id == hotKeyID(Action::openMorvane).id)
        callback = &onTogglePanel;
    else if (id == hotKeyID(Action::startPasteStack).id)
        callback = &onTogglePasteStack;
    else if (id == hotKeyID(Action::cancelPasteStack).id)
        callback = &onCancelPasteStack;
    if (callback && *callback)
        (*callback)();
}

std::optional<int> HotkeyManager::quickPasteDigit(const QKeyEvent &event)
{
    // Inside the program Command is Ctrl; keypad digits carry the keypad modifier and pass.
    if (event.modifiers() != Qt::ControlModifier)
        return std::nullopt;
    // A set native Lock bit rules the key out, though Qt's modifiers show Ctrl alone.
    if (event.nativeModifiers() & platform::keymap::XMask::Lock)
        return std::nullopt;
    // Only the digit keys themselves: a layout whose digit row gives symbols (AZERTY's "&")
    // must not map to some other digit.
    const int key = event.key();
    if (key < Qt::Key_0 || key > Qt::Key_9)
        return std::nullopt;
    const auto code = platform::keymap::keyCodeForQtKey(key);
    // The Qt key is mapped to a key code and back to a digit; if either lookup fails, there is no
    // digit.
    return code ? platform::keymap::digitForKeyCode(*code) : std::nullopt;
}

bool HotkeyManager::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Only key presses and shortcut overrides are examined; every other event passes on untouched.
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    auto *keyEvent = static_cast<QKeyEvent *>(event);
    const std::optional<int> digit = quickPasteDigit(*keyEvent);
    if (!digit)
        return QObject::eventFilter(watched, event);
    // Acting only at the key press keeps one stroke from triggering two quick pastes.
    if (type == QEvent::ShortcutOverride) {
        // Claimed here so no shortcut of a focused widget takes it; the key press follows.
        keyEvent->accept();
        return true;
    }
    // The press is consumed even without a callback, so the digit never reaches the focused
    // widget.
    if (onQuickPaste)
        onQuickPaste(*digit);
    return true;
}

void HotkeyManager::closeOpenMenus()
{
    // Only a GUI application has top-level windows; under a core application this does nothing.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows) {
        // Only visible popups are closed; every other top-level window is left as it is.
        if (window->isVisible() && window->type() == Qt::Popup)
            window->close();
    }
}
