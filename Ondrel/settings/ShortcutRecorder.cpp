/*
 * Stores, checks and records the user's global shortcut combinations. ShortcutRecorder reads and
 * writes each shortcut's key code and modifiers in the user defaults, falling back to each spec's
 * default, and emits objectWillChange after every write so each connected field lays itself out
 * and repaints. A ShortcutRecorderView, once clicked, installs an application-wide event filter
 * and turns the next non-modifier key press into a key code and flags. It asks refusal() whether
 * that combination may be taken, then stores it and runs its reload callback. The SettingsContext
 * helpers here either run the context's reload callback or drive the hotkey manager directly.
 */
#include "settings/ShortcutRecorder.h"

#include "settings/SettingsContext.h"
#include "settings/SettingsStyle.h"

#include "platform/KeyMap.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>

Q_LOGGING_CATEGORY(lcRecorder, "com.morvane.clipboard.Settings")

namespace km = platform::keymap;

namespace
{

// The four modifiers that may anchor a global shortcut; refusal() rejects any combination that
// holds none of them.
constexpr std::uint32_t kModifierFlags = km::Flag::Shift | km::Flag::Control | km::Flag::Option | km::Flag::Command;
const QColor kRecordingColor(255, 149, 0); // orange

// Keys that only modify others: a press of one while recording is swallowed, and recording goes on
// waiting for the key it modifies.
bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

} // namespace

// A context-supplied reload callback wins; without one, the hotkey manager, if any, reads the
// stored shortcuts again and registers them.
void SettingsContext::reloadGlobalHotkeys() const
{
    if (reloadHotkeys) {
        reloadHotkeys();
    } else if (hotkeys) {
        hotkeys->loadShortcuts();
        hotkeys->registerHotkeys();
    }
}

// Does nothing when a reload callback is set or no hotkey manager is present; otherwise it
// unregisters the hot keys while a field records.
void SettingsContext::suspendGlobalHotkeys() const
{
    if (!reloadHotkeys && hotkeys)
        hotkeys->unregisterHotkeys();
}

// Mirror of suspendGlobalHotkeys, under the same condition.
void SettingsContext::resumeGlobalHotkeys() const
{
    if (!reloadHotkeys && hotkeys)
        hotkeys->registerHotkeys();
}

// Built once on the first call and shared after that. The order matters, because the Shortcuts
// pane takes entries 0, 1 and 2 by position for its sections.
const QList<GlobalShortcut> &GlobalShortcut::all()
{
    using Action = HotkeyManager::Action;
    static const QList<GlobalShortcut> specs{
        {Action::openMorvane, HotkeyManager::shortcutName(Action::openMorvane), QStringLiteral("Open popover"),
         km::Key::C, km::Flag::Control | km::Flag::Option},
        {Action::startPasteStack, HotkeyManager::shortcutName(Action::startPasteStack),
         QStringLiteral("Start Paste Stack"), km::Key::C, km::Flag::Command | km::Flag::Shift},
        {Action::cancelPasteStack, HotkeyManager::shortcutName(Action::cancelPasteStack),
         QStringLiteral("Cancel Paste Stack"), km::Key::X, km::Flag::Command | km::Flag::Shift},
    };
    return specs;
}

ShortcutRecorder::ShortcutRecorder(platform::UserDefaults &defaults, QObject *parent)
    : QObject(parent), m_defaults(defaults)
{
}

// Removing both keys of every spec leaves the values absent, which currentKeyCode and
// currentModifiers read as the defaults. Nothing is registered here; the caller reloads the hot
// keys.
void ShortcutRecorder::restoreDefaults()
{
    for (const GlobalShortcut &spec : GlobalShortcut::all()) {
        m_defaults.remove(spec.keyCodeKey());
        m_defaults.remove(spec.modifiersKey());
    }
    Q_EMIT objectWillChange();
}

// Example: a stored 70000 exceeds 0xFFFF, and a stored 0 or negative value is not positive, so
// both return spec.defaultKeyCode; a stored 36 returns 36.
std::uint16_t ShortcutRecorder::currentKeyCode(const GlobalShortcut &spec) const
{
    const qint64 stored = m_defaults.integerForKey(spec.keyCodeKey());
    // Values outside 0..65535 can only come from editing the file by hand: the default applies.
    if (stored <= 0 || stored > 0xFFFF)
        return spec.defaultKeyCode;
    return std::uint16_t(stored);
}

std::uint32_t ShortcutRecorder::currentModifiers(const GlobalShortcut &spec) const
{
    const qint64 stored = m_defaults.integerForKey(spec.modifiersKey());
    // Same rule as the key code, with a 32-bit ceiling. Each value falls back on its own, so a
    // stored key can pair with the default modifiers.
    if (stored <= 0 || stored > 0xFFFFFFFFLL)
        return spec.defaultModifiers;
    return std::uint32_t(stored);
}

// Checks run in order: some modifier is present, the key is not A, the keymap yields a keysym for
// the key, and no other shortcut clashes. The first check that fails gives the message.
QString ShortcutRecorder::refusal(const GlobalShortcut &spec, std::uint16_t keyCode, std::uint32_t flags) const
{
    const QString combination = km::shortcutDisplayString(keyCode, flags);
    if (!(flags & kModifierFlags))
        return tr("A shortcut needs Ctrl, Alt, Shift or Super: %1 was not taken.").arg(combination);
    // A stored 0 reads as "not set", so the A key would silently become the default key.
    if (keyCode == km::Key::A)
        return tr("The A key cannot be used for a global shortcut: %1 was not taken.").arg(combination);
    if (!km::keysymForKeyCode(keyCode))
        return tr("This key cannot be used for a global shortcut.");
    // Clashes are compared on the converted hot-key bits rather than the raw flags, so two flag
    // sets that convert to the same bits count as one combination. The spec itself is skipped, so
    // recording its current combination again is accepted.
    const std::uint32_t bits = km::hotKeyBitsFromFlags(flags);
    for (const GlobalShortcut &other : GlobalShortcut::all()) {
        if (other.name == spec.name)
            continue;
        if (currentKeyCode(other) == keyCode && km::hotKeyBitsFromFlags(currentModifiers(other)) == bits)
            return tr("%1 is already used by \u201c%2\u201d.").arg(combination, other.title);
    }
    return {};
}

// The key code is written as int and the modifiers as qint64. Emitting afterwards lets every
// connected field read the new values when it repaints.
void ShortcutRecorder::store(const GlobalShortcut &spec, std::uint16_t keyCode, std::uint32_t flags)
{
    m_defaults.setValue(spec.keyCodeKey(), int(keyCode));
    m_defaults.setValue(spec.modifiersKey(), qint64(flags));
    Q_EMIT objectWillChange();
}

ShortcutRecorderView::ShortcutRecorderView(GlobalShortcut spec, ShortcutRecorder &recorder,
                                           std::function<void()> reloadHotkeys, QWidget *parent)
    : QAbstractButton(parent), m_spec(std::move(spec)), m_recorder(recorder), m_reloadHotkeys(std::move(reloadHotkeys))
{
    // The recorder_<name> object name is how the pane's field() finds this field again.
    setObjectName(QStringLiteral("recorder_") + m_spec.name);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setFont(SettingsStyle::monospacedFont(13));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, &ShortcutRecorderView::toggleRecording);
    // Any store or restore on the shared recorder changes this field's text, so its size hint and
    // its painting are redone.
    connect(&m_recorder, &ShortcutRecorder::objectWillChange, this, [this] {
        updateGeometry();
        update();
    });
}

ShortcutRecorderView::~ShortcutRecorderView()
{
    // Ending recording here removes the application-wide event filter before the object goes away.
    stopRecording();
}

QString ShortcutRecorderView::displayText() const
{
    if (m_recording)
        return tr("Type shortcut...");
    return km::shortcutDisplayString(m_recorder.currentKeyCode(m_spec), m_recorder.currentModifiers(m_spec));
}

QSize ShortcutRecorderView::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Adds 20 pixels of horizontal and 10 of vertical padding around the current text. The hint
    // changes with that text, hence the updateGeometry on every state change.
    return {metrics.horizontalAdvance(displayText()) + 20, metrics.height() + 10};
}

void ShortcutRecorderView::toggleRecording()
{
    if (m_recording)
        stopRecording();
    else
        startRecording();
}

void ShortcutRecorderView::startRecording()
{
    // Refused while already recording or while hidden, since hiding is one of the events that ends
    // recording. Taking focus matters: losing it later ends recording through focusOutEvent.
    if (m_recording || !isVisible())
        return;
    m_recording = true;
    // The observer hears true after the flag is set, so it can suspend the global hot keys before
    // any key arrives.
    if (m_onRecording)
        m_onRecording(true);
    setFocus(Qt::OtherFocusReason);
    // Every key press of the program comes here first while recording.
    qApp->installEventFilter(this);
    updateGeometry();
    update();
}

void ShortcutRecorderView::stopRecording(bool resumeHotkeys)
{
    // Passing false for resumeHotkeys skips the observer, so the hot keys are not resumed here.
    // handleRecordedKey relies on this, because its reload registers them.
    if (!m_recording)
        return;
    m_recording = false;
    qApp->removeEventFilter(this);
    if (m_onRecording && resumeHotkeys)
        m_onRecording(false);
    updateGeometry();
    update();
}

void ShortcutRecorderView::focusOutEvent(QFocusEvent *event)
{
    stopRecording();
    QAbstractButton::focusOutEvent(event);
}

void ShortcutRecorderView::hideEvent(QHideEvent *event)
{
    stopRecording();
    QAbstractButton::hideEvent(event);
}

bool ShortcutRecorderView::eventFilter(QObject *, QEvent *event)
{
    // Watches every object of the application while recording; returning true stops the event
    // there.
    if (!m_recording)
        return false;
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claims the key, so no menu accelerator or window shortcut acts on it.
        event->accept();
        return true;
    case QEvent::KeyPress:
        return handleRecordedKey(static_cast<QKeyEvent *>(event));
    case QEvent::KeyRelease:
        // Releases are swallowed too, so no widget sees only the release of a key the field took.
        return true;
    default:
        return false;
    }
}

bool ShortcutRecorderView::handleRecordedKey(QKeyEvent *event)
{
    // Returns true on every path: each key press during recording is consumed, whether or not it
    // becomes the shortcut.
    const int key = event->key();
    // Escape cancels without storing and clears any earlier refusal message.
    if (key == Qt::Key_Escape) {
        stopRecording();
        Q_EMIT message(QString());
        return true;
    }
    // Bare modifiers and auto-repeats keep the field waiting; the modifiers are read from the
    // event of the next real key.
    if (isModifierKey(key) || event->isAutoRepeat())
        return true;
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const auto keyCode = km::keyCodeForQtKey(key, modifiers.testFlag(Qt::KeypadModifier));
    // Only the device-independent flag bits are kept, so what is stored and compared is the
    // modifier set alone.
    const std::uint32_t flags = km::flagsFromQtModifiers(modifiers) & km::Flag::DeviceIndependentMask;
    if (!keyCode) {
        Q_EMIT message(tr("This key cannot be used for a global shortcut."));
        return true;
    }
    // A refusal leaves recording on, so the user can type another combination right away.
    const QString refused = m_recorder.refusal(m_spec, *keyCode, flags);
    if (!refused.isEmpty()) {
        Q_EMIT message(refused);
        return true;
    }
    // The order matters. Storing first lets the reload read the new values; recording then stops
    // without resuming; the reload registers the hot keys; finally the message is cleared.
    m_recorder.store(m_spec, *keyCode, flags);
    // The reload below registers the hot keys again, with the new one.
    stopRecording(/*resumeHotkeys=*/false);
    qCInfo(lcRecorder, "Shortcut %s recorded: %s", qPrintable(m_spec.name),
           qPrintable(km::shortcutDisplayString(*keyCode, flags)));
    if (m_reloadHotkeys)
        m_reloadHotkeys();
    Q_EMIT message(QString());
    return true;
}

void ShortcutRecorderView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so the 1-pixel antialiased border falls on whole pixels rather than
    // spreading across two.
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill = m_recording ? kRecordingColor : SettingsStyle::secondary();
    // The fill is 10% opaque in both states. The border stays fully opaque orange while recording
    // and is 30% of the secondary colour otherwise.
    fill.setAlphaF(0.1);
    QColor border = m_recording ? kRecordingColor : SettingsStyle::secondary();
    if (!m_recording)
        border.setAlphaF(0.3);
    p.setBrush(fill);
    p.setPen(QPen(border, 1));
    p.drawRoundedRect(shape, 6, 6);
    p.setPen(m_recording ? kRecordingColor : SettingsStyle::primary());
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, displayText());
}
