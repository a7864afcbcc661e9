#pragma once

#include "settings/SettingsContext.h"
#include "settings/WindowPresenter.h"

#include <QObject>
#include <QPointer>

#include <QWidget>

#include <functional>

// Hosts the preferences and About windows for the application delegate: makes each on
// demand, brings a visible one forward, closes the key one on Escape and lets it go one
// main-loop turn after it closed. Ctrl+, opens the preferences while the program has the
// keyboard. Main thread only.
class SettingsWindows : public QObject, public WindowPresenter
{
    Q_OBJECT
public:
    static constexpr int settingsWidth = 570;
    static constexpr int settingsHeight = 580;
    static constexpr int aboutWidth = 450;
    // The About view is 520 high; a shorter window would cut its last lines.
    static constexpr int aboutHeight = 520;

    explicit SettingsWindows(SettingsContext context, QObject *parent = nullptr);
    ~SettingsWindows() override;

    bool presentAbout() override;
    bool presentSettings() override;

    // Ctrl+, opens the preferences through this when given (the application's delegate, which
    // logs the opening), else directly.
    void setSettingsOpener(std::function<void()> open) { m_openSettings = std::move(open); }

    QWidget *settingsWindow() const { return m_settingsWindow; }
    QWidget *aboutWindow() const { return m_aboutWindow; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Kind { Settings, About };
    bool present(Kind kind);
    QWidget *makeWindow(Kind kind);
    QPointer<QWidget> &field(Kind kind) { return kind == Kind::Settings ? m_settingsWindow : m_aboutWindow; }
    void tearDownLater(Kind kind);
    void openSettingsFromKeyboard();

    SettingsContext m_context;
    QPointer<QWidget> m_settingsWindow;
    QPointer<QWidget> m_aboutWindow;
    std::function<void()> m_openSettings;
};
