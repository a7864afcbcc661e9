#pragma once

#include "settings/SettingsContext.h"
#include "settings/ShortcutRecorder.h"

#include <QWidget>

class QLabel;

// The Shortcuts tab: one recorder field per global shortcut, a word on quick paste and
// "Restore Defaults". A recorded shortcut takes effect at once.
class ShortcutsSettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit ShortcutsSettingsView(SettingsContext context, QWidget *parent = nullptr);

    ShortcutRecorder &recorder() { return m_recorder; }
    ShortcutRecorderView *field(const QString &name) const;
    QLabel *messageLabel(const QString &name) const;
    void restoreDefaults();

private:
    QWidget *recorderRow(const GlobalShortcut &spec);

    SettingsContext m_context;
    ShortcutRecorder m_recorder;
    QList<ShortcutRecorderView *> m_fields;
    QList<QLabel *> m_messages;
};
