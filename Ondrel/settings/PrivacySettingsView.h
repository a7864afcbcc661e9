#pragma once

#include "settings/ApplicationPicker.h"
#include "settings/SettingsContext.h"

#include "platform/ApplicationCatalog.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QLabel;
class QVBoxLayout;
class ToggleSwitch;

// The Privacy tab: the sensitive-content filter, the ignored applications and clearing the
// history.
class PrivacySettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit PrivacySettingsView(SettingsContext context, QWidget *parent = nullptr);

    QStringList ignoredApps() const { return m_ignoredApps; }
    void loadIgnoredApplications();
    // Opens the picker; the choice is added when it closes.
    void addIgnoredApplication();
    // Adds one identifier; false (and a message shown) when it cannot be stored.
    bool addIgnoredIdentifier(const QString &identifier, const QString &name = {});
    void removeIgnoredApplication(const QString &bundleID);
    // Asks first; favourites stay.
    void clearAllHistory();

    ApplicationPicker *picker() const { return m_picker; }
    QMessageBox *clearConfirmation() const { return m_confirmation; }
    QLabel *messageLabel() const { return m_message; }

Q_SIGNALS:
    void ignoredAppsChanged();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *contentFilteringSection();
    QWidget *ignoredApplicationsSection();
    QWidget *dataSection();
    void storeIgnoredApps();
    void rebuildRows();
    void loadApplicationNames();
    void showMessage(const QString &text);

    SettingsContext m_context;
    QStringList m_ignoredApps;
    QHash<QString, platform::InstalledApplication> m_known; // by identifier
    bool m_loadedOnce = false;
    QVBoxLayout *m_rows = nullptr;
    QLabel *m_message = nullptr;
    QPointer<ApplicationPicker> m_picker;
    QPointer<QMessageBox> m_confirmation;
};
