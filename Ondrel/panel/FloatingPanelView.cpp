#include "panel/FloatingPanelView.h"

#include "panel/ClipCardGrid.h"
#include "panel/ClipCardPictures.h"
#include "panel/ClipColumn.h"
#include "panel/ClipListModel.h"
#include "panel/DetailPane.h"
#include "panel/FloatingPanelState.h"
#include "panel/PanelFooter.h"
#include "panel/PanelStyle.h"
#include "panel/PanelWidgets.h"
#include "panel/SidebarView.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>

namespace
{

// The search field. A key changes the text, then the cursor and its blink, each asking for a
// drawing of its own: the key's change is drawn once, whole, when the key is done.
class SearchField : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;
    std::function<void()> typed; // after a key that changed the text
    bool inKey() const { return m_inKey; }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const QString before = text();
        m_inKey = true;
        QLineEdit::keyPressEvent(event);
        m_inKey = false;
        if (typed && text() != before)
            typed();
    }

    // The press restarted the cursor's blink already: at the release it would only draw the
    // cursor over again, a second drawing for every key.
    void keyReleaseEvent(QKeyEvent *event) override { event->ignore(); }

private:
    bool m_inKey = false;
};

// The search box: a rounded field on the ultra-thin material with a hairline border.
class SearchBox : public QWidget
{
public:
    using QWidget::QWidget;
    static constexpr int radius = 12;

protected:
    // Pieced together from a small one painted once: filling and stroking the whole outline
    // went to Qt's worker threads (a span for each pixel of its long edges) on every repaint.
    void paintEvent(QPaintEvent *event) override
    {
        constexpr int margin = radius + 1;
        constexpr int side = 2 * margin + 1;
        const qreal dpr = devicePixelRatioF();
        const QColor fill = PanelStyle::material();
        const QColor line = PanelStyle::quaternary();
        QPainter p(this);
        // A key redraws the field alone, clear of the corners and the border: no shape to fill.
        if (rect().adjusted(radius, radius, -radius, -radius).contains(event->rect())) {
            p.fillRect(event->rect(), fill);
            return;
        }
        const auto paintBox = [&](QPainter &painter, const QRectF &box) {
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
            painter.fillPath(shape, fill);
            painter.setPen(QPen(line, 0.5));
            painter.drawPath(shape);
        };
        if (!qFuzzyCompare(dpr, qreal(qRound(dpr))) || width() <= 2 * margin || height() <= 2 * margin) {
            paintBox(p, QRectF(rect()));
            return;
        }
        const int scale = qRound(dpr);
        if (m_look.isNull() || m_look.devicePixelRatio() != dpr || m_fill != fill || m_line != line) {
            m_look = QPixmap(QSize(side, side) * scale);
            m_look.setDevicePixelRatio(dpr);
            m_look.fill(Qt::transparent);
            QPainter small(&m_look);
            paintBox(small, QRectF(0, 0, side, side));
            m_fill = fill;
            m_line = line;
        }
        const int w = width() - 2 * margin;
        const int h = height() - 2 * margin;
        const int right = width() - margin;
        const int bottom = height() - margin;
        const int far = margin + 1;
        const auto piece = [&](int x, int y, int pw, int ph, int sx, int sy, int sw, int sh) {
            p.drawPixmap(QRect(x, y, pw, ph), m_look, QRect(sx * scale, sy * scale, sw * scale, sh * scale));
        };
        piece(0, 0, margin, margin, 0, 0, margin, margin);
        piece(right, 0, margin, margin, far, 0, margin, margin);
        piece(0, bottom, margin, margin, 0, far, margin, margin);
        piece(right, bottom, margin, margin, far, far, margin, margin);
        piece(margin, 0, w, margin, margin, 0, 1, margin);
        piece(margin, bottom, w, margin, margin, far, 1, margin);
        piece(0, margin, margin, h, 0, margin, margin, 1);
        piece(right, margin, margin, h, far, margin, margin, 1);
        piece(margin, margin, w, h, margin, margin, 1, 1);
    }

private:
    QPixmap m_look; // the box at its smallest: corners around one pixel of edge and inside
    QColor m_fill;
    QColor m_line;
};

QPixmap brandIcon(qreal dpr)
{
    const int side = qRound(28 * dpr);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/icons/MenuBarIcon.svg"));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
    p.end();
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

// WORKAROUND: a message box wraps its message to the narrowest width it can and leaves room
// for its title as if the title bar had no buttons, so the window manager cuts the title
// ("Delet… lips?"). Its size follows the labels' minimum widths, so those are raised.
constexpr int kTitleBarAllowance = 160;
constexpr int kAlertTextWidth = 380;

void fitAlertText(QMessageBox *box)
{
    auto *message = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    if (!message)
        return;
    // A character more: a label wraps a line that only just fits.
    const QFontMetrics metrics = message->fontMetrics();
    message->setMinimumWidth(
        std::min(metrics.horizontalAdvance(message->text()) + metrics.averageCharWidth(), kAlertTextWidth));
}

// Once shown, when its size is known.
void fitAlertTitle(QMessageBox *box)
{
    auto *message = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
    QFont titleFont = box->font();
    titleFont.setBold(true);
    const int wanted = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarAllowance;
    if (message && box->width() < wanted)
        message->setMinimumWidth(message->minimumWidth() + wanted - box->width());
}

} // namespace

FloatingPanelView::FloatingPanelView(FloatingPanelState &state, platform::Clock &clock,
                                     std::function<QIcon(const QString &)> appIcon, QThreadPool &pictures,
                                     QWidget *parent)
    : QWidget(parent), m_state(state)
{
    setObjectName(QStringLiteral("floatingPanelView"));
    setFixedSize(width, height);
    setFocusPolicy(Qt::StrongFocus);
    PanelWidgets::setTextColor(this, PanelStyle::primary());

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    m_header = makeHeader();
    root->addWidget(m_header);
    root->addWidget(PanelWidgets::divider(0.4));
    root->addWidget(makeMainRow(clock, std::move(appIcon), pictures), 1);
    root->addWidget(PanelWidgets::divider(0.4));
    m_footer = new PanelFooter(state, this);
    root->addWidget(m_footer);

    connect(&m_state, &FloatingPanelState::showDeleteConfirmationChanged, this, &FloatingPanelView::showDeleteAlert);
    connect(&m_state, &FloatingPanelState::showClearFavoritesConfirmationChanged, this,
            &FloatingPanelView::showClearFavoritesAlert);
}

QWidget *FloatingPanelView::makeHeader()
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 16, 8);
    row->setSpacing(12);

    auto *brand = new QWidget(header);
    auto *brandRow = new QHBoxLayout(brand);
    brandRow->setContentsMargins(0, 0, 0, 0);
    brandRow->setSpacing(6);
    auto *icon = new QLabel(brand);
    icon->setTextFormat(Qt::PlainText);
    icon->setFixedSize(28, 28);
    icon->setPixmap(brandIcon(devicePixelRatioF()));
    brandRow->addWidget(icon);
    brandRow->addWidget(
        PanelWidgets::label(QStringLiteral("Morvane"), 15, PanelStyle::primary(0.85), QFont::DemiBold, brand));
    row->addWidget(brand);

    auto *box = new SearchBox(header);
    box->setFixedHeight(44);
    auto *boxRow = new QHBoxLayout(box);
    boxRow->setContentsMargins(12, 12, 12, 12);
    boxRow->setSpacing(10);
    boxRow->addWidget(PanelWidgets::symbol(QStringLiteral("magnifyingglass"), PanelStyle::secondary(), 16, 18, box));
    auto *field = new SearchField(box);
    m_search = field;
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("Search clipboard history..."));
    m_search->setAccessibleName(QStringLiteral("Search clipboard history"));
    m_search->setFrame(false);
    m_search->setFont(PanelStyle::font(16));
    // Transparent through its palette, not a style sheet: a sheet's style is asked again at
    // every blink of the cursor.
    QPalette palette = m_search->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, PanelStyle::primary());
    palette.setColor(QPalette::PlaceholderText, PanelStyle::tertiary());
    m_search->setPalette(palette);
    // A panel built anew shows the search it was left with.
    m_search->setText(m_state.searchText());
    // The typed character goes on screen before the search starts, however long it takes.
    const auto search = [this](const QString &text) {
        if (m_search->isVisible())
            m_search->repaint();
        m_state.setSearchText(text);
    };
    field->typed = [field, search] { search(field->text()); };
    connect(m_search, &QLineEdit::textChanged, this, [field, search](const QString &text) {
        if (!field->inKey())
            search(text);
    });
    connect(m_search, &QLineEdit::returnPressed, &m_state, &FloatingPanelState::pasteFirstResult);
    boxRow->addWidget(m_search, 1);
    row->addWidget(box, 1);
    return header;
}

QWidget *FloatingPanelView::makeMainRow(platform::Clock &clock, std::function<QIcon(const QString &)> appIcon,
                                        QThreadPool &pictureWorkers)
{
    auto *main = new QWidget(this);
    auto *row = new QHBoxLayout(main);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto *sidebarBack = PanelWidgets::fill(PanelStyle::primary(0.02 / 0.85), main);
    sidebarBack->setFixedWidth(220);
    auto *sidebarLayout = new QVBoxLayout(sidebarBack);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    m_sidebar = new SidebarView(m_state, appIcon, sidebarBack);
    sidebarLayout->addWidget(m_sidebar);
    row->addWidget(sidebarBack);

    auto separator = [main] {
        auto *line = PanelWidgets::fill(PanelStyle::primary(0.08 / 0.85), main);
        line->setFixedWidth(1);
        return line;
    };
    row->addWidget(separator());
    m_column = new ClipColumn(m_state, clock, main);
    row->addWidget(m_column, 1);
    row->addWidget(separator());
    auto *pictures = new ClipCardPictures(pictureWorkers, this);
    ClipListModel *model = m_column->model();
    m_column->setGrid(new ClipCardGrid(
        m_state, *model, [model](int r) { return model->clipAt(r); }, *pictures, clock, appIcon, m_column));
    m_detail = new DetailPane(m_state, *pictures, clock, appIcon, main);
    row->addWidget(m_detail);
    return main;
}

QList<QWidget *> FloatingPanelView::parts() const
{
    return {m_header, m_sidebar, m_column, m_detail, m_footer};
}

void FloatingPanelView::clearHover()
{
    m_sidebar->clearHover();
    m_column->clearHover();
}

void FloatingPanelView::dismissAlert()
{
    if (m_alert)
        m_alert->reject();
}

void FloatingPanelView::panelWillAppear()
{
    // The views follow the history and the filters while the panel is hidden; the ages move on.
    m_column->model()->refreshForShowing();
    m_detail->refreshAges();
    m_state.appear();
    m_search->setFocus(Qt::OtherFocusReason);
}

void FloatingPanelView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Up:
        m_state.moveSelection(-1);
        break;
    case Qt::Key_Down:
        m_state.moveSelection(+1);
        break;
    case Qt::Key_Space:
        m_state.pasteSelected(true);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        break;
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
        m_state.requestDelete();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

QMessageBox *FloatingPanelView::makeAlert(const QString &title, const QString &message, const QString &confirm,
                                          std::function<void()> onConfirm, std::function<void()> onClose)
{
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window());
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *yes = box->addButton(confirm, QMessageBox::DestructiveRole);
    yes->setObjectName(QStringLiteral("confirmButton"));
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    box->setDefaultButton(yes);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this,
            [box, yes, onConfirm = std::move(onConfirm), onClose = std::move(onClose)] {
                if (box->clickedButton() == static_cast<QAbstractButton *>(yes))
                    onConfirm();
                else
                    onClose();
            });
    m_alert = box;
    fitAlertText(box);
    box->open();
    fitAlertTitle(box);
    return box;
}

void FloatingPanelView::showDeleteAlert(bool show)
{
    if (!show)
        return;
    makeAlert(
        m_state.deleteAlertTitle(), m_state.deleteAlertMessage(), QStringLiteral("Delete"),
        [this] { m_state.confirmDelete(); }, [this] { m_state.setShowDeleteConfirmation(false); });
}

void FloatingPanelView::showClearFavoritesAlert(bool show)
{
    if (!show)
        return;
    makeAlert(
        QStringLiteral("Clear All Favorites?"), m_state.clearFavoritesAlertMessage(), QStringLiteral("Clear All"),
        [this] { m_state.clearAllFavorites(); }, [this] { m_state.setShowClearFavoritesConfirmation(false); });
}
