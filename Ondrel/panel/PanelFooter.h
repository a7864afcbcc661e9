#pragma once

#include <QWidget>

class FloatingPanelState;
class QPushButton;

// The bar along the bottom: "Clear Favorites" while favourites exist, the key hints and
// the tagline.
class PanelFooter : public QWidget
{
    Q_OBJECT
public:
    explicit PanelFooter(FloatingPanelState &state, QWidget *parent = nullptr);
    QPushButton *clearFavoritesButton() const { return m_clear; }

public Q_SLOTS:
    void refresh();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FloatingPanelState &m_state;
    QPushButton *m_clear = nullptr;
};
