/*
 * Builds the General pane as four sections, and each control writes its preference through
 * m_context.defaults as soon as it is changed. After writing, the two auto-purge controls also
 * call PurgeManager::followPreferences, so the marker file follows the new setting at once. A
 * changed history limit trims the store and republishes its count. Launch at login is the one
 * control whose shown state comes back from the system: setLaunchAtLogin resets the switch to what
 * the login item reports.
 */
#include "settings/GeneralSettingsView.h"

#include "preferences/Preferences.h"
#include "services/PurgeManager.h"
#include "settings/SettingsSection.h"
#include "settings/SettingsStyle.h"
#include "store/DataStore.h"

#include <QLabel>

#include "platform/LoginItem.h"
#include "platform/UserDefaults.h"

#include <QComboBox>
#include <QScrollArea>
#include <QVBoxLayout>

namespace
{

// One combo entry: an untranslated UTF-8 title and the value stored when it is picked.
struct Choice {
    const char *title;
    QVariant value;
};

const QList<Choice> &maxItemsChoices()
{
    static const QList<Choice> choices{{"20 items", 20}, {"50 items", 50}, {"100 items", 100}};
    return choices;
}

// These strings must equal PurgeManager::lockTrigger and restartTrigger, because
// PurgeManager::wants compares the stored trigger with them.
const QList<Choice> &purgeTriggerChoices()
{
    static const QList<Choice> choices{{"On screen lock", QStringLiteral("lock")},
                                       {"On app restart", QStringLiteral("restart")}};
    return choices;
}

QComboBox *picker(const QList<Choice> &choices, const QVariant &current, int width)
{
    auto *box = new QComboBox;
    box->setFixedWidth(width);
    for (const Choice &choice : choices)
        box->addItem(QString::fromUtf8(choice.title), choice.value);
    // A stored value that is none of the entries selects none.
    box->setCurrentIndex(box->findData(current));
    return box;
}

ToggleSwitch *toggle(bool on)
{
    auto *s = new ToggleSwitch;
    s->setChecked(on);
    return s;
}

QWidget *notePadded(const QString &text)
{
    return SettingsStyle::padded(SettingsStyle::note(text), 12, 0, 12, 4);
}

} // namespace

GeneralSettingsView::GeneralSettingsView(SettingsContext context, QWidget *parent)
    : QWidget(parent), m_context(std::move(context)),
      m_launchAtLogin(m_context.loginItem.status() == platform::LoginItem::Status::Enabled)
{
    QVBoxLayout *stack = SettingsStyle::scrollingPane(this);
    stack->addWidget(historySection());
    stack->addWidget(autoPurgeSection());
    stack->addWidget(startupSection());
    stack->addWidget(behaviorSection());
    stack->addStretch(1);
}

QWidget *GeneralSettingsView::historySection()
{
    const int stored = int(m_context.defaults.value(Preferences::maxItems).toLongLong());
    // The stored number is used only when the key exists, otherwise 50. A stored 30 matches no
    // entry, so the box shows nothing.
    const QVariant current = m_context.defaults.contains(Preferences::maxItems) ? QVariant(stored) : QVariant(50);
    m_maxItems = picker(maxItemsChoices(), current, 140);
    m_maxItems->setObjectName(QStringLiteral("maxItems"));
    connect(m_maxItems, &QComboBox::activated, this, &GeneralSettingsView::chooseMaxItems);
    return settingsSection(QStringLiteral("History"),
                           {SettingsStyle::row(QStringLiteral("Items to keep"), m_maxItems)});
}

QWidget *GeneralSettingsView::autoPurgeSection()
{
    const bool enabled = m_context.defaults.boolForKey(Preferences::purgeEnabled);
    m_purgeEnabled = toggle(enabled);
    m_purgeEnabled->setObjectName(QStringLiteral("purgeEnabled"));
    // The preference is written before followPurgePreferences, so PurgeManager reads the new
    // value; the trigger row then shows or hides with the switch.
    connect(m_purgeEnabled, &ToggleSwitch::clicked, this, [this](bool on) {
        m_context.defaults.setValue(Preferences::purgeEnabled, on);
        followPurgePreferences();
        showPurgeEnabled(on);
    });

    // An unset trigger shows as "lock", the same default PurgeManager::wants uses.
    const QString trigger = m_context.defaults.stringForKey(Preferences::purgeTrigger).value_or(QStringLiteral("lock"));
    m_purgeTrigger = picker(purgeTriggerChoices(), trigger, 160);
    m_purgeTrigger->setObjectName(QStringLiteral("purgeTrigger"));
    connect(m_purgeTrigger, &QComboBox::activated, this, &GeneralSettingsView::choosePurgeTrigger);

    m_purgeDetails = new QWidget;
    auto *details = new QVBoxLayout(m_purgeDetails);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(0);
    details->addWidget(SettingsStyle::divider(0.3));
    details->addWidget(SettingsStyle::row(QStringLiteral("Purge history"), m_purgeTrigger));
    details->addWidget(
        notePadded(tr("All unpinned clipboard history will be deleted when the selected event occurs.")));
    m_purgeDetails->setVisible(enabled);

    return settingsSection(QStringLiteral("Auto-Purge"),
                           {SettingsStyle::row(QStringLiteral("Enable auto-purge"), m_purgeEnabled), m_purgeDetails});
}

QWidget *GeneralSettingsView::startupSection()
{
    m_launchSwitch = toggle(m_launchAtLogin);
    m_launchSwitch->setObjectName(QStringLiteral("launchAtLogin"));
    connect(m_launchSwitch, &ToggleSwitch::clicked, this, &GeneralSettingsView::setLaunchAtLogin);
    return settingsSection(QStringLiteral("Startup"),
                           {SettingsStyle::row(QStringLiteral("Launch at login"), m_launchSwitch)});
}

QWidget *GeneralSettingsView::behaviorSection()
{
    m_linkPreviews = toggle(Preferences::areLinkPreviewsEnabled(m_context.defaults));
    m_linkPreviews->setObjectName(QStringLiteral("enableLinkPreviews"));
    connect(m_linkPreviews, &ToggleSwitch::clicked, this,
            [this](bool on) { m_context.defaults.setValue(Preferences::enableLinkPreviews, on); });
    return settingsSection(QStringLiteral("Behavior"),
                           {SettingsStyle::row(QStringLiteral("Fetch link previews"), m_linkPreviews),
                            notePadded(tr("Requires network access to fetch page titles and images."))});
}

void GeneralSettingsView::chooseMaxItems(int index)
{
    // Indices outside the entries are ignored.
    if (index < 0 || index >= maxItemsChoices().size())
        return;
    const int chosen = maxItemsChoices().at(index).value.toInt();
    const bool stored = m_context.defaults.contains(Preferences::maxItems);
    // Key unset and 50 picked: previous is the default 50, so 50 is written but nothing is
    // trimmed. Key unset and 20 picked: 20 is written and the history trimmed. Stored 20 and 20
    // picked again: nothing happens.
    const int previous = stored ? int(m_context.defaults.value(Preferences::maxItems).toLongLong()) : 50;
    if (stored && previous == chosen)
        return;
    m_context.defaults.setValue(Preferences::maxItems, chosen);
    if (previous != chosen)
        applyHistoryLimit();
}

void GeneralSettingsView::choosePurgeTrigger(int index)
{
    if (index < 0 || index >= purgeTriggerChoices().size())
        return;
    // After the string is stored, followPurgePreferences lets the marker match; switching to
    // "restart" with purging on writes it.
    m_context.defaults.setValue(Preferences::purgeTrigger, purgeTriggerChoices().at(index).value.toString());
    followPurgePreferences();
}

void GeneralSettingsView::followPurgePreferences()
{
    // A session killed right after the change must find the purge it owes at the next start.
    if (m_context.purge)
        m_context.purge->followPreferences();
}

void GeneralSettingsView::showPurgeEnabled(bool enabled)
{
    m_purgeDetails->setVisible(enabled);
}

void GeneralSettingsView::applyHistoryLimit()
{
    // The count is refreshed after trimming so that it includes the removed rows.
    m_context.dataStore.enforceMaxItems();
    m_context.dataStore.refreshItemCount();
}

void GeneralSettingsView::setLaunchAtLogin(bool enabled)
{
    // On success the switch keeps the requested state. On failure it is reset to the status the
    // login item reports, so a refused registration turns the switch back off.
    const bool done = enabled ? m_context.loginItem.registerItem() : m_context.loginItem.unregisterItem();
    m_launchAtLogin = done ? enabled : m_context.loginItem.status() == platform::LoginItem::Status::Enabled;
    m_launchSwitch->setChecked(m_launchAtLogin);
}
