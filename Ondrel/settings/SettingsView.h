#pragma once

#include "settings/SettingsContext.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

class QVBoxLayout;

// One tab of the preferences window's bar: a symbol above a title; the whole padded
// rectangle takes clicks.
class SettingsTab : public QAbstractButton
{
    Q_OBJECT
public:
    SettingsTab(const QString &title, const QString &symbol, int tag, QWidget *parent = nullptr);
    int tag() const { return m_tag; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_tag;
    bool m_selected = false;
};

// The preferences window's content: the tab bar, a divider and the selected pane, 550 by 550.
// A pane is made afresh whenever its tab is selected.
class SettingsView : public QWidget
{
    Q_OBJECT
public:
    static constexpr int width = 550;
    static constexpr int height = 550;

    explicit SettingsView(SettingsContext context, QWidget *parent = nullptr);

    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tag);
    QWidget *currentPane() const { return m_pane; }
    SettingsTab *tab(int tag) const { return m_tabs.value(tag); }

Q_SIGNALS:
    // Escape or Ctrl+period: the host closes the window.
    void dismiss();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *makePane(int tag);

    SettingsContext m_context;
    int m_selectedTab = -1;
    QList<SettingsTab *> m_tabs;
    QVBoxLayout *m_contentLayout = nullptr;
    QPointer<QWidget> m_pane;
};
