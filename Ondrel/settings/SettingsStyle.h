#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>

class QLabel;
class QWidget;

// The few colours, fonts and building blocks the preferences and About views share.
class QVBoxLayout;

namespace SettingsStyle
{

QColor primary();
QColor secondary();
QColor tertiary();
QColor accent();

// A system font of a pixel size, so sizes stay the same at any DPI.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(int pixelSize);

// A label whose colour follows the given one; plain text unless told otherwise.
QLabel *label(const QString &text, int pixelSize, const QColor &color = primary(),
              QFont::Weight weight = QFont::Normal);
// A one-pixel line across its parent at a fraction of the divider colour's strength.
QWidget *divider(qreal opacity = 1.0);
// A note: 11-pixel secondary text wrapping over as many lines as it needs.
QLabel *note(const QString &text, int pixelSize = 11);
// Surrounds a widget with padding; returns the holder.
QWidget *padded(QWidget *content, int left, int top, int right, int bottom);
// A row: the label, flexible space, the control at the trailing edge; 12 by 8 padding.
QWidget *row(const QString &labelText, QWidget *control);
// Fills the pane with a vertical scroll view and returns its column (20 points of padding, 16
// between sections), to which the pane adds its sections and a closing stretch.
QVBoxLayout *scrollingPane(QWidget *pane);

} // namespace SettingsStyle

// The on/off switch of the panes: a pill with a knob, tinted with the accent colour when on.
class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
