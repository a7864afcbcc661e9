#pragma once

#include <QIcon>
#include <QPointer>
#include <QScrollArea>

#include <functional>

class FloatingPanelState;
class QVBoxLayout;

// One filter entry of the sidebar: a symbol or an application icon, a label and a count,
// painted as a flat button. It keeps its hover until the pointer leaves or the panel hides.
class SidebarRow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal hoverLevel READ hoverLevel WRITE setHoverLevel)
public:
    struct Content {
        QString symbol; // a bundled symbol, or empty with an appIcon
        QColor symbolColor;
        QIcon appIcon; // an application's own icon (source-application rows)
        bool isAppRow = false;
        QString label;
        std::optional<int> count;
        bool isSelected = false;
    };

    explicit SidebarRow(QWidget *parent = nullptr);
    void setContent(const Content &content);
    const Content &content() const { return m_content; }
    bool isHovering() const { return m_hovering; }
    void clearHover();
    qreal hoverLevel() const { return m_hoverLevel; }
    void setHoverLevel(qreal level);

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Content m_content;
    void fadeHover(qreal to);

    bool m_hovering = false;
    qreal m_hoverLevel = 0;
    QPointer<QObject> m_hoverAnimation;
};

// The left column: favourites, the categories and the source applications, each with its
// count, read from the store whenever the filters or the store change.
class SidebarView : public QScrollArea
{
    Q_OBJECT
public:
    using AppIconProvider = std::function<QIcon(const QString &bundleID)>;

    SidebarView(FloatingPanelState &state, AppIconProvider appIcon, QWidget *parent = nullptr);

    QList<SidebarRow *> rows() const { return m_rows; }
    void clearHover();

public Q_SLOTS:
    void refresh();

private:
    SidebarRow *addRow(const std::function<void()> &action);
    void addHeader(const QString &title, int extraTop);

    FloatingPanelState &m_state;
    AppIconProvider m_appIcon;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_layout = nullptr;
    QList<SidebarRow *> m_rows;
};
