/*
 * Builds the Shortcuts settings pane: one recorder field per global shortcut, grouped into
 * sections, plus a note, a quick-paste hint and a Restore Defaults button. All fields share the
 * pane's ShortcutRecorder, so a store or restore through it repaints every field. After storing,
 * each field reloads the global hot keys through the SettingsContext, and it suspends and resumes
 * them while it records. Each field's refusals appear in a label under its row, and field() and
 * messageLabel() find both by name.
 */
#include "settings/ShortcutsSettingsView.h"

#include "settings/SettingsSection.h"
#include "settings/SettingsStyle.h"

#include <QLabel>

#include "platform/KeyMap.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace km = platform::keymap;

namespace
{
const QColor kRefusalColor(215, 58, 50);
}

// m_recorder is built from m_context.defaults. This works because m_context is declared before
// m_recorder and so is constructed first.
ShortcutsSettingsView::ShortcutsSettingsView(SettingsContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)), m_recorder(m_context.defaults)
{
    const QList<GlobalShortcut> &specs = GlobalShortcut::all();
    QVBoxLayout *stack = SettingsStyle::scrollingPane(this);

    // Specs are taken by position: entry 0 gets its own section showing its default, and entries 1
    // and 2 share the Paste Stack section.
    const GlobalShortcut &open = specs.at(0);
    QLabel *openNote =
        SettingsStyle::note(tr("Default: %1 \u2014 Press the shortcut field and type your preferred key combination.")
                                .arg(km::shortcutDisplayString(open.defaultKeyCode, open.defaultModifiers)));
    stack->addWidget(settingsSection(QStringLiteral("Open Morvane"),
                                     {recorderRow(open), SettingsStyle::padded(openNote, 12, 0, 12, 8)}));
    stack->addWidget(
        settingsSection(QStringLiteral("Paste Stack"),
                        {recorderRow(specs.at(1)), SettingsStyle::divider(0.3), recorderRow(specs.at(2))}));
    // Inside the program Command is Ctrl, as the quick-paste keys of the tray menu are.
    QLabel *quickPaste =
        SettingsStyle::note(tr("Use Ctrl+0 through Ctrl+9 to paste recent items from the tray menu."), 12);
    stack->addWidget(settingsSection(QStringLiteral("Quick Paste"), {SettingsStyle::padded(quickPaste, 12, 8, 12, 8)}));

    auto *restore = new QPushButton(tr("Restore Defaults"));
    restore->setObjectName(QStringLiteral("restoreDefaults"));
    connect(restore, &QPushButton::clicked, this, &ShortcutsSettingsView::restoreDefaults);
    auto *restoreHolder = new QWidget;
    auto *restoreLayout = new QHBoxLayout(restoreHolder);
    restoreLayout->setContentsMargins(4, 0, 4, 0);
    restoreLayout->addWidget(restore);
    restoreLayout->addStretch(1);
    stack->addWidget(restoreHolder);
    stack->addStretch(1);
}

QWidget *ShortcutsSettingsView::recorderRow(const GlobalShortcut &spec)
{
    auto *field = new ShortcutRecorderView(spec, m_recorder, [this] { m_context.reloadGlobalHotkeys(); });
    // Starting to record suspends the global hot keys, and ending without a store resumes them.
    // After a store, the field's reload callback registers them instead.
    field->setRecordingObserver([this](bool recording) {
        if (recording)
            m_context.suspendGlobalHotkeys();
        else
            m_context.resumeGlobalHotkeys();
    });
    m_fields << field;
    auto *holder = new QWidget;
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(SettingsStyle::row(spec.title, field));

    // A combination that was not taken says why, under its row, until the next key.
    QLabel *message = SettingsStyle::label(QString(), 11, kRefusalColor);
    message->setObjectName(QStringLiteral("message_") + spec.name);
    message->setWordWrap(true);
    message->setContentsMargins(12, 0, 12, 8);
    message->hide();
    // The label starts hidden and is shown only while the field's latest message is non-empty.
    m_messages << message;
    layout->addWidget(message);
    connect(field, &ShortcutRecorderView::message, message, [message](const QString &text) {
        message->setText(text);
        message->setVisible(!text.isEmpty());
    });
    return holder;
}

ShortcutRecorderView *ShortcutsSettingsView::field(const QString &name) const
{
    // A linear search by the object name set in the field's constructor; returns nullptr for an
    // unknown name.
    for (ShortcutRecorderView *f : m_fields) {
        if (f->objectName() == QStringLiteral("recorder_") + name)
            return f;
    }
    return nullptr;
}

QLabel *ShortcutsSettingsView::messageLabel(const QString &name) const
{
    for (QLabel *l : m_messages) {
        if (l->objectName() == QStringLiteral("message_") + name)
            return l;
    }
    return nullptr;
}

void ShortcutsSettingsView::restoreDefaults()
{
    // Clearing the stored values only changes what the fields show; the reload is what makes the
    // defaults the live hot keys.
    m_recorder.restoreDefaults();
    m_context.reloadGlobalHotkeys();
}
