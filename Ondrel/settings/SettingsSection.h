#pragma once

#include <QFrame>
#include <QString>

class QVBoxLayout;

// The rounded card that holds one section's rows; it adds no padding of its own.
class SettingsCard : public QFrame
{
    Q_OBJECT
public:
    explicit SettingsCard(QWidget *parent = nullptr);
    QVBoxLayout *contentLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
};

// A titled section of a preferences pane: the title in capitals above a card holding the
// given widgets, top to bottom. The section takes ownership of them.
QWidget *settingsSection(const QString &title, const QList<QWidget *> &content);
