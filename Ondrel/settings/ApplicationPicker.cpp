/*
 * A dialog for choosing one installed application. The constructor reads the catalog on a worker
 * thread and shows a disabled placeholder until fill receives the list. fill rebuilds the list so
 * that row i always matches m_applications[i], which applyFilter and chosenApplication rely on.
 * Filtering hides rows instead of removing them, and Choose is enabled only while a visible row
 * can be chosen.
 */
#include "settings/ApplicationPicker.h"

#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent>

ApplicationPicker::ApplicationPicker(platform::ApplicationCatalog &catalog, QWidget *parent)
    : QDialog(parent), m_catalog(catalog), m_filter(new QLineEdit), m_list(new QListWidget)
{
    setWindowTitle(tr("Choose Application"));
    resize(380, 440);

    m_filter->setPlaceholderText(tr("Search applications"));
    m_filter->setClearButtonEnabled(true);
    m_list->setIconSize({24, 24});
    m_list->setUniformItemSizes(true);
    // Placeholder row, removed by clear() in fill; the list stays disabled until then.
    m_list->addItem(tr("Loading applications..."));
    m_list->setEnabled(false);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    m_choose = buttons->addButton(tr("Choose"), QDialogButtonBox::AcceptRole);
    m_choose->setEnabled(false);
    m_choose->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_filter);
    layout->addWidget(m_list, 1);
    layout->addWidget(buttons);

    connect(m_filter, &QLineEdit::textChanged, this, &ApplicationPicker::applyFilter);
    // row is -1 when nothing is current, and that is checked before item(row) is read.
    connect(m_list, &QListWidget::currentRowChanged, this,
            [this](int row) { m_choose->setEnabled(m_loaded && row >= 0 && !m_list->item(row)->isHidden()); });
    connect(m_list, &QListWidget::itemActivated, this, [this] {
        if (m_choose->isEnabled())
            accept();
    });
    // Up and Down in the filter move through the list, Return chooses.
    m_filter->installEventFilter(this);
    connect(m_filter, &QLineEdit::returnPressed, this, [this] {
        if (m_choose->isEnabled())
            accept();
    });

    // The watcher is a child of the dialog, so if the dialog goes before the worker finishes, the
    // watcher and its connection go with it.
    auto *watcher = new QFutureWatcher<QList<platform::InstalledApplication>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        fill(watcher->result());
        watcher->deleteLater();
    });
    platform::ApplicationCatalog *source = &m_catalog;
    watcher->setFuture(QtConcurrent::run([source] { return source->installedApplications(); }));
}

void ApplicationPicker::fill(const QList<platform::InstalledApplication> &applications)
{
    m_applications = applications;
    m_list->clear();
    for (const platform::InstalledApplication &application : applications) {
        auto *item = new QListWidgetItem(m_catalog.icon(application), application.name);
        item->setToolTip(application.identifier);
        m_list->addItem(item);
    }
    m_list->setEnabled(true);
    m_loaded = true;
    applyFilter();
    m_filter->setFocus();
    Q_EMIT loaded();
}

void ApplicationPicker::applyFilter()
{
    if (!m_loaded)
        return;
    // Trimmed and case-insensitive, against name or identifier: "edit" keeps "Text Editor"
    // visible, and an empty filter shows every row.
    const QString text = m_filter->text().trimmed();
    int first = -1;
    for (int i = 0; i < m_list->count(); ++i) {
        const bool match = text.isEmpty() || m_applications.at(i).name.contains(text, Qt::CaseInsensitive) ||
                           m_applications.at(i).identifier.contains(text, Qt::CaseInsensitive);
        m_list->item(i)->setHidden(!match);
        if (match && first < 0)
            first = i;
    }
    const int current = m_list->currentRow();
    // If the current row is now hidden, the first match becomes current; when first is -1 the
    // selection is cleared.
    if (current < 0 || m_list->item(current)->isHidden())
        m_list->setCurrentRow(first);
    m_choose->setEnabled(first >= 0);
}

std::optional<platform::InstalledApplication> ApplicationPicker::chosenApplication() const
{
    // A rejected dialog, a list that never finished loading, or a current row the filter hides all
    // give no application.
    if (result() != QDialog::Accepted || !m_loaded)
        return std::nullopt;
    const int row = m_list->currentRow();
    if (row < 0 || row >= m_applications.size() || m_list->item(row)->isHidden())
        return std::nullopt;
    return m_applications.at(row);
}

bool ApplicationPicker::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_filter && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Navigation keys are sent to the list and swallowed, so the selection moves while focus
        // and typing stay in the filter.
        if (key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_PageDown || key == Qt::Key_PageUp) {
            QCoreApplication::sendEvent(m_list, event);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
