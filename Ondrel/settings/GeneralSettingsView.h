#pragma once

#include "settings/SettingsContext.h"

#include <QWidget>

class QComboBox;
class ToggleSwitch;

// The General tab: history limit, auto-purge and its trigger, launch at login, link previews.
// Each control writes its preference the moment it is changed; showing the pane writes nothing.
class GeneralSettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit GeneralSettingsView(SettingsContext context, QWidget *parent = nullptr);

    // Trims the history to the stored limit now and republishes the count.
    void applyHistoryLimit();
    void setLaunchAtLogin(bool enabled);

private:
    QWidget *historySection();
    QWidget *autoPurgeSection();
    QWidget *startupSection();
    QWidget *behaviorSection();
    void chooseMaxItems(int index);
    void choosePurgeTrigger(int index);
    void followPurgePreferences();
    void showPurgeEnabled(bool enabled);

    SettingsContext m_context;
    bool m_launchAtLogin = false;
    QComboBox *m_maxItems = nullptr;
    ToggleSwitch *m_purgeEnabled = nullptr;
    QWidget *m_purgeDetails = nullptr;
    QComboBox *m_purgeTrigger = nullptr;
    ToggleSwitch *m_launchSwitch = nullptr;
    ToggleSwitch *m_linkPreviews = nullptr;
};
