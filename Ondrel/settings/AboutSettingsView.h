#pragma once

#include <QWidget>

namespace platform
{
class UserDefaults;
}

// The About window's content: icon, name, version, description, maker, the two outside
// pages and the privacy note, 420 by 520.
class AboutSettingsView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int width = 420;
    static constexpr int height = 520;

    explicit AboutSettingsView(platform::UserDefaults &defaults, QWidget *parent = nullptr);

    static QString versionString();
    static QString buildNumber();
    static QString versionLine();

    void openDonationPage();
    void openFeedbackForm();

Q_SIGNALS:
    // Escape: the host closes the window.
    void closeKeyWindow();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *buttonRow();
    QWidget *privacyBox();

    platform::UserDefaults &m_defaults;
};

// Opens an http(s) address in the user's browser; anything else is not opened.
bool openWebAddress(const QString &address);
