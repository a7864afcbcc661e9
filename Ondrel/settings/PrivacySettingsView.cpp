/*
 * Builds the Privacy pane: a sensitive-content switch, the ignored-applications list with its add
 * button and refusal message, and a button that clears history. The ignored list is loaded from
 * Preferences on first show and held in m_ignoredApps. After each add or remove it is written back
 * joined by commas, drawn again by rebuildRows and announced through ignoredAppsChanged. Names and
 * icons come from m_known, which is filled from the catalog on a worker thread and from picker
 * choices.
 */
#include "settings/PrivacySettingsView.h"

#include "panel/CategoryIcons.h"
#include "preferences/Preferences.h"
#include "settings/ApplicationPicker.h"
#include "settings/SettingsSection.h"
#include "settings/SettingsStyle.h"
#include "store/DataStore.h"

#include "platform/UserDefaults.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent>

namespace
{
// Used both for refusal messages and for the clear button's text.
const QColor kRefusalColor(215, 58, 50);
}

PrivacySettingsView::PrivacySettingsView(SettingsContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context))
{
    QVBoxLayout *stack = SettingsStyle::scrollingPane(this);
    stack->addWidget(contentFilteringSection());
    stack->addWidget(ignoredApplicationsSection());
    stack->addWidget(dataSection());
    stack->addStretch(1);
}

QWidget *PrivacySettingsView::contentFilteringSection()
{
    auto *filter = new ToggleSwitch;
    filter->setObjectName(QStringLiteral("filterSensitiveContent"));
    filter->setChecked(Preferences::isSensitiveFilterOn(m_context.defaults));
    connect(filter, &ToggleSwitch::clicked, this,
            [this](bool on) { m_context.defaults.setValue(Preferences::filterSensitiveContent, on); });
    return settingsSection(
        QStringLiteral("Content Filtering"),
        {SettingsStyle::row(tr("Filter sensitive content"), filter),
         SettingsStyle::padded(SettingsStyle::note(tr("Blocks credit cards, SSNs, and API keys from being captured.")),
                               12, 0, 12, 8)});
}

QWidget *PrivacySettingsView::ignoredApplicationsSection()
{
    auto *rows = new QWidget;
    m_rows = new QVBoxLayout(rows);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);

    auto *add = new QPushButton(tr("Add Application..."));
    add->setObjectName(QStringLiteral("addApplication"));
    connect(add, &QPushButton::clicked, this, &PrivacySettingsView::addIgnoredApplication);
    auto *addHolder = new QWidget;
    auto *addLayout = new QHBoxLayout(addHolder);
    addLayout->setContentsMargins(12, 8, 12, 8);
    addLayout->addWidget(add);
    addLayout->addStretch(1);

    // Starts empty and hidden; showMessage fills and shows it only for a refusal.
    m_message = SettingsStyle::label(QString(), 11, kRefusalColor);
    m_message->setObjectName(QStringLiteral("ignoredAppsMessage"));
    m_message->setWordWrap(true);
    m_message->setContentsMargins(12, 0, 12, 8);
    m_message->hide();

    return settingsSection(
        QStringLiteral("Ignored Applications"),
        {SettingsStyle::padded(SettingsStyle::note(tr("Clipboard content from these apps will not be captured."), 12),
                               12, 8, 12, 0),
         rows, SettingsStyle::divider(0.3), addHolder, m_message,
         SettingsStyle::padded(
             SettingsStyle::note(tr("Password managers (KeePassXC, KeePass, Bitwarden, 1Password, Enpass, QtPass, "
                                    "GNOME Secrets, Seahorse, KWallet) and the copies they mark as secret are "
                                    "always ignored.")),
             12, 0, 12, 8)});
}

QWidget *PrivacySettingsView::dataSection()
{
    auto *clear = new QPushButton(tr("Clear All Clipboard History"));
    clear->setObjectName(QStringLiteral("clearAllHistory"));
    QPalette palette = clear->palette();
    palette.setColor(QPalette::ButtonText, kRefusalColor);
    clear->setPalette(palette);
    connect(clear, &QPushButton::clicked, this, &PrivacySettingsView::clearAllHistory);
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(clear);
    layout->addStretch(1);
    return settingsSection(QStringLiteral("Data"), {holder});
}

void PrivacySettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Loading waits for the first show and runs once; later shows keep the rows already built.
    if (m_loadedOnce)
        return;
    m_loadedOnce = true;
    loadIgnoredApplications();
    loadApplicationNames();
}

void PrivacySettingsView::loadIgnoredApplications()
{
    m_ignoredApps = Preferences::ignoredApplications(m_context.defaults);
    // Rows are drawn at once with identifiers only; names and icons appear when
    // loadApplicationNames finishes and draws again.
    rebuildRows();
}

void PrivacySettingsView::loadApplicationNames()
{
    auto *watcher = new QFutureWatcher<QList<platform::InstalledApplication>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        for (const platform::InstalledApplication &application : watcher->result()) {
            // The first entry for an identifier wins, so one already added from the picker is not
            // replaced by the catalog's.
            if (!m_known.contains(application.identifier))
                m_known.insert(application.identifier, application);
        }
        watcher->deleteLater();
        rebuildRows();
    });
    platform::ApplicationCatalog *catalog = &m_context.applications;
    watcher->setFuture(QtConcurrent::run([catalog] { return catalog->installedApplications(); }));
}

void PrivacySettingsView::rebuildRows()
{
    // Every old row widget is deleted before the rows are built again, so each call reflects the
    // current list and m_known in full.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString &identifier : std::as_const(m_ignoredApps)) {
        auto *entry = new QWidget;
        entry->setObjectName(QStringLiteral("ignoredApp"));
        entry->setProperty("identifier", identifier);
        auto *entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(0);
        entryLayout->addWidget(SettingsStyle::divider(0.3));

        auto *row = new QWidget;
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 6, 12, 6);
        rowLayout->setSpacing(8);
        // An identifier found in m_known shows its icon (when not null), its name, then the
        // identifier in the secondary colour. One not found shows only the identifier, in the
        // primary colour.
        const auto known = m_known.constFind(identifier);
        if (known != m_known.constEnd()) {
            const QIcon appIcon = m_context.applications.icon(*known);
            if (!appIcon.isNull()) {
                auto *icon = new QLabel;
                icon->setPixmap(appIcon.pixmap(16, 16));
                icon->setFixedSize(16, 16);
                rowLayout->addWidget(icon, 0, Qt::AlignVCenter);
            }
            rowLayout->addWidget(SettingsStyle::label(known->name, 12), 0, Qt::AlignVCenter);
        }
        QLabel *id = SettingsStyle::label(
            identifier, 12, known != m_known.constEnd() ? SettingsStyle::secondary() : SettingsStyle::primary());
        id->setFont(SettingsStyle::monospacedFont(12));
        id->setTextInteractionFlags(Qt::TextSelectableByMouse);
        rowLayout->addWidget(id, 0, Qt::AlignVCenter);
        rowLayout->addStretch(1);
        auto *remove = new QToolButton;
        remove->setObjectName(QStringLiteral("removeIgnoredApp"));
        remove->setAutoRaise(true);
        remove->setIcon(CategoryIcons::symbol(QStringLiteral("xmark.circle"), SettingsStyle::secondary()));
        remove->setIconSize({14, 14});
        remove->setToolTip(tr("Remove %1").arg(identifier));
        remove->setAccessibleName(tr("Remove %1").arg(identifier));
        // The identifier is captured by value, so each button removes the identifier its row was
        // built for.
        connect(remove, &QToolButton::clicked, this, [this, identifier] { removeIgnoredApplication(identifier); });
        rowLayout->addWidget(remove, 0, Qt::AlignVCenter);
        entryLayout->addWidget(row);
        m_rows->addWidget(entry);
    }
}

void PrivacySettingsView::addIgnoredApplication()
{
    // One picker at a time: another click brings the open one to the front.
    if (m_picker) {
        m_picker->raise();
        m_picker->activateWindow();
        return;
    }
    m_picker = new ApplicationPicker(m_context.applications, this);
    m_picker->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_picker, &QDialog::finished, this, [this] {
        const auto chosen = m_picker ? m_picker->chosenApplication() : std::nullopt;
        if (chosen) {
            // The choice goes into m_known before it is added, so the new row shows its name and
            // icon without waiting for the catalog.
            m_known.insert(chosen->identifier, *chosen);
            addIgnoredIdentifier(chosen->identifier, chosen->name);
        }
    });
    // open() shows the picker window-modal and returns at once; the choice arrives through
    // finished.
    m_picker->open();
}

bool PrivacySettingsView::addIgnoredIdentifier(const QString &identifier, const QString &name)
{
    // Messages name the application by its name when one is given, otherwise by its identifier.
    const QString shown = name.isEmpty() ? identifier : name;
    if (identifier.isEmpty()) {
        showMessage(tr("\u201c%1\u201d cannot be ignored: its window class is not known.").arg(shown));
        return false;
    }
    // The list is stored joined by commas: a comma inside one entry would split it in two.
    if (identifier.contains(u',')) {
        showMessage(tr("\u201c%1\u201d cannot be ignored: its identifier \u201c%2\u201d contains a comma.")
                        .arg(shown, identifier));
        return false;
    }
    // A successful add clears any earlier refusal message.
    showMessage(QString());
    m_ignoredApps.append(identifier);
    storeIgnoredApps();
    return true;
}

void PrivacySettingsView::removeIgnoredApplication(const QString &bundleID)
{
    // Removes every copy of the identifier, not only the first.
    m_ignoredApps.removeAll(bundleID);
    storeIgnoredApps();
}

void PrivacySettingsView::storeIgnoredApps()
{
    // Stored first, then drawn, then announced, so a listener that reads the preference sees the
    // new list.
    m_context.defaults.setValue(Preferences::ignoredAppBundleIDs, m_ignoredApps.join(u','));
    rebuildRows();
    Q_EMIT ignoredAppsChanged();
}

void PrivacySettingsView::showMessage(const QString &text)
{
    m_message->setText(text);
    m_message->setVisible(!text.isEmpty());
}

void PrivacySettingsView::clearAllHistory()
{
    // One confirmation at a time: another click raises the box already open.
    if (m_confirmation) {
        m_confirmation->raise();
        return;
    }
    m_confirmation = new QMessageBox(QMessageBox::Warning, QStringLiteral("Morvane"), tr("Clear All Clipboard History"),
                                     QMessageBox::NoButton, this);
    m_confirmation->setInformativeText(tr("This will permanently delete all clipboard history except favorites."));
    QPushButton *clear = m_confirmation->addButton(tr("Clear All"), QMessageBox::DestructiveRole);
    m_confirmation->addButton(QMessageBox::Cancel);
    // Cancel is the default button, so Return does not delete.
    m_confirmation->setDefaultButton(QMessageBox::Cancel);
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_confirmation, &QMessageBox::finished, this, [this, clear] {
        // Only the destructive button deletes; Cancel, Escape or closing the box leave the history
        // alone. Only clips that are not pinned go, through the same deleteAllUnpinned the
        // auto-purge uses.
        if (m_confirmation && m_confirmation->clickedButton() == static_cast<QAbstractButton *>(clear))
            m_context.dataStore.deleteAllUnpinned();
    });
    m_confirmation->open();
}
