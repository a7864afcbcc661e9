#pragma once

#include "services/HotkeyManager.h"

#include <QAbstractButton>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>

namespace platform
{
class UserDefaults;
}

// One of the three global shortcuts as the preferences store it.
struct GlobalShortcut {
    HotkeyManager::Action action;
    QString name;  // "openMorvane", "startPasteStack", "cancelPasteStack"
    QString title; // the row's label, for messages naming it
    std::uint16_t defaultKeyCode;
    std::uint32_t defaultModifiers; // event modifier flags

    QString keyCodeKey() const { return HotkeyManager::keyCodeKey(action); }
    QString modifiersKey() const { return HotkeyManager::modifiersKey(action); }

    static const QList<GlobalShortcut> &all();
};

// The shortcuts as stored: shared by the pane's fields, it tells them when to read again.
class ShortcutRecorder : public QObject
{
    Q_OBJECT
public:
    explicit ShortcutRecorder(platform::UserDefaults &defaults, QObject *parent = nullptr);

    // Removes the six stored keys, then tells the fields.
    void restoreDefaults();

    platform::UserDefaults &defaults() const { return m_defaults; }
    // A stored 0 or absent value stands for the default; key and modifiers fall back apart.
    std::uint16_t currentKeyCode(const GlobalShortcut &spec) const;
    std::uint32_t currentModifiers(const GlobalShortcut &spec) const;
    // Why the combination cannot be taken for `spec`; empty when it can.
    QString refusal(const GlobalShortcut &spec, std::uint16_t keyCode, std::uint32_t flags) const;
    // Stores key code, then modifiers, and tells the fields.
    void store(const GlobalShortcut &spec, std::uint16_t keyCode, std::uint32_t flags);

Q_SIGNALS:
    void objectWillChange();

private:
    platform::UserDefaults &m_defaults;
};

// One recorder field: shows the stored combination; a click starts recording, and the next
// key press with a modifier becomes the shortcut. Recording ends as soon as the field loses
// the focus, is hidden (its pane changes or its window closes) or is destroyed, so no later
// key press rebinds a global shortcut behind the user's back.
class ShortcutRecorderView : public QAbstractButton
{
    Q_OBJECT
public:
    ShortcutRecorderView(GlobalShortcut spec, ShortcutRecorder &recorder, std::function<void()> reloadHotkeys,
                         QWidget *parent = nullptr);
    // reloadHotkeys: run after a combination is stored.
    ~ShortcutRecorderView() override;

    bool isRecording() const { return m_recording; }
    // Told when recording starts (true) and when it ends without storing (false).
    void setRecordingObserver(std::function<void(bool recording)> observer) { m_onRecording = std::move(observer); }
    QString displayText() const;
    void toggleRecording();
    void startRecording();
    void stopRecording(bool resumeHotkeys = true);

    QSize sizeHint() const override;

Q_SIGNALS:
    // A combination that was not taken, with the reason to show; empty when a later key was.
    void message(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    bool handleRecordedKey(QKeyEvent *event);

    GlobalShortcut m_spec;
    ShortcutRecorder &m_recorder;
    std::function<void()> m_reloadHotkeys;
    std::function<void(bool)> m_onRecording;
    bool m_recording = false;
};
