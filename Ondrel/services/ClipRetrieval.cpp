#include "services/ClipRetrieval.h"

#include "paste/PasteEngine.h"
#include "services/AnalyticsService.h"
#include "store/DataStore.h"

#include "platform/Clock.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRetrieval, "com.morvane.clipboard.ClipRetrieval")

namespace
{

struct Steps {
    bool stamp;         // lastUsedAt set to now, then saved
    const char *source; // the "clip.retrieved" signal's source; none: no signal
};

Steps stepsOf(ClipRetrieval::Route route)
{
    switch (route) {
    case ClipRetrieval::Route::menu:
        return {true, "menu"};
    case ClipRetrieval::Route::panel:
        return {true, "panel"};
    case ClipRetrieval::Route::panelSearch:
        return {true, nullptr};
    case ClipRetrieval::Route::quickPaste:
        // The capture sees the paste's own clipboard write and touches the clip then.
        return {false, "hotkey"};
    }
    return {false, nullptr};
}

} // namespace

ClipRetrieval::ClipRetrieval(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics)
    : m_dataStore(dataStore), m_pasteEngine(pasteEngine), m_analytics(analytics)
{
}

bool ClipRetrieval::retrieve(const ClipItemPtr &item, Route route)
{
    if (!item || item->isDeleted())
        return false;
    // Taken now: a menu forgets its target as it closes, before the read is back.
    const quint64 target = m_pasteEngine.pasteTarget();
    const quint64 generation = m_pasteEngine.generation();
    const bool reading = m_dataStore.loadInBackground(
        item, [this, alive = std::weak_ptr<int>(m_alive), item, route, target, generation] {
            if (alive.expired())
                return;
            if (item->isDeleted()) {
                qCWarning(lcRetrieval, "A clip chosen to paste left the history while it was read; nothing pasted");
                return;
            }
            if (m_pasteEngine.generation() != generation) {
                qCWarning(lcRetrieval, "A paste was overtaken by a later one while its clip was read; it is dropped");
                return;
            }
            pasteNow(item, route, target);
        });
    if (!reading)
        pasteNow(item, route, target);
    else
        m_pasteEngine.forgetPasteTarget(); // this paste carries it; none after it takes it
    return true;
}

void ClipRetrieval::pasteNow(const ClipItemPtr &item, Route route, quint64 target)
{
    const Steps steps = stepsOf(route);
    m_pasteEngine.setPasteTarget(target);
    m_pasteEngine.paste(item);
    if (steps.stamp) {
        item->setLastUsedAt(m_dataStore.clock().now());
        // A flag-sized change: on a clip of many megabytes the row is rewritten off the main thread.
        m_dataStore.saveChangesInBackground({item});
    }
    if (steps.source && m_analytics)
        m_analytics->track(QStringLiteral("clip.retrieved"),
                           {{QStringLiteral("source"), QString::fromLatin1(steps.source)}});
}
