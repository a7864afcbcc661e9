/*
 * Holds the floating panel's search, list, filters, selection and actions over clips, between the
 * data store, the paste engine and the panel's view. Each search carries a serial and a scope
 * (folded text, filters, store generation and change count): the latest answer is listed, and
 * answers made before the store changed are never reused. Answers below the list limit are
 * remembered, so a repeated or lengthened text can be answered from them without reading the whole
 * history. Key actions that need the list (move, paste, delete) queue while a new text's answer is
 * awaited and run in order once it is listed. Detail edits load their text in the background and
 * are matched to it by an edit generation.
 */
#include "panel/FloatingPanelState.h"

#include "paste/PasteEngine.h"
#include "services/AnalyticsService.h"
#include "services/HUDNotification.h"
#include "store/DataStore.h"

#include "platform/Clock.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QScopedValueRollback>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPanel, "com.morvane.clipboard.FloatingPanel")

namespace
{

// Removed by the store or soft-deleted: nothing to paste, delete or count.
bool exists(const ClipItemPtr &item)
{
    return item && !item->isDeleted() && !item->isSoftDeleted();
}

} // namespace

// Any mode but list is written as grid; viewModeFromRawValue reads both back and gives nothing for
// any other text, leaving the default to the caller.
QString rawValue(ViewMode mode)
{
    return mode == ViewMode::list ? QStringLiteral("list") : QStringLiteral("grid");
}

std::optional<ViewMode> viewModeFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("list"))
        return ViewMode::list;
    if (raw == QLatin1String("grid"))
        return ViewMode::grid;
    return std::nullopt;
}

FloatingPanelState::FloatingPanelState(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics,
                                       platform::Clock &clock, QObject *parent)
    : QObject(parent), m_dataStore(dataStore), m_pasteEngine(pasteEngine),
      m_retrieval(dataStore, pasteEngine, analytics), m_clock(clock)
{
    // The store announces a change before it lands: redraw one turn later, once.
    connect(&m_dataStore, &DataStore::objectWillChange, this, [this] {
        // A second announcement before the deferred handler runs is folded into the first: one
        // re-search and one pair of signals per turn of the event loop.
        if (m_storeChangePending)
            return;
        m_storeChangePending = true;
        ++m_storeGeneration; // what earlier searches answered may no longer hold
        // Kept answers were read from the clips as they were, so none may be listed again.
        m_keptAnswers.clear();
        QTimer::singleShot(0, this, [this] {
            m_storeChangePending = false;
            // A list fetched from the store needs no new search: its cache is keyed by generation,
            // so the next listedItems() reads it again.
            if (m_listedClips || m_searchPending)
                search(); // the clips changed under the answer
            Q_EMIT countsChanged();
            Q_EMIT listChanged();
        });
    });
    // Only after appear(): a clip arriving when none is selected becomes the selection.
    connect(&m_dataStore, &DataStore::itemCountChanged, this, [this] {
        if (m_hasAppeared)
            selectFirstIfNeeded();
    });
}

FloatingPanelState::~FloatingPanelState() = default;

void FloatingPanelState::setSearchText(const QString &text)
{
    // The same text again starts no search, so repeated change notifications cost nothing.
    if (text == m_searchText)
        return;
    m_searchText = text;
    m_selectFirstWhenListed = false; // its answer will never be listed
    search();
}

void FloatingPanelState::search()
{
    // Every call takes a new serial; answered() lists only the answer carrying the latest serial,
    // so answers to texts typed over are dropped.
    ++m_searchSerial;
    // While a worker matches a text that this one grows, its answer narrows this search: wait
    // for it rather than read the long texts again beside it.
    if (m_searchInFlight && m_searchPending && !m_searchText.isEmpty() && m_inFlight.sameFilters(*this) &&
        DataStore::foldForSearch(m_searchText).contains(m_inFlight.folded)) {
        m_searchQueued = true;
        return;
    }
    startSearch();
}

// Compares the filters alone; the text and generation of the two searches are not part of it.
bool FloatingPanelState::SearchScope::sameFilters(const FloatingPanelState &state) const
{
    return category == state.m_selectedCategory && favoritesOnly == state.m_showFavoritesOnly &&
           sourceApp == state.m_selectedSourceApp;
}

// An exact match gives its keys marked as exact; otherwise the contained text whose answer has
// fewest keys, as it bounds the matches most tightly. E.g. answers for "a" (40 keys) and "ab" (12
// keys): a search for "abc" is hinted with the 12.
std::optional<DataStore::LongTextHint> FloatingPanelState::longTextHint(const QString &folded) const
{
    // Answers of this search, or of a text it contains, made since the store last changed.
    const AnsweredSearch *best = nullptr;
    for (const AnsweredSearch &answer : m_answers) {
        if (answer.scope.generation != m_storeGeneration || !answer.scope.sameFilters(*this))
            continue;
        if (answer.scope.folded == folded)
            return DataStore::LongTextHint{answer.keys, true};
        if (folded.contains(answer.scope.folded) && (!best || answer.keys.size() < best->keys.size()))
            best = &answer;
    }
    if (best)
        return DataStore::LongTextHint{best->keys, false};
    return std::nullopt;
}

void FloatingPanelState::startSearch()
{
    // This search is the one that was queued, so nothing is due after it.
    m_searchQueued = false;
    const quint64 serial = m_searchSerial;
    const QString text = m_searchText;
    // The scope is taken at the start so that the answer, whenever it arrives, can be judged
    // against the store and filters of that moment.
    const SearchScope scope{DataStore::foldForSearch(text), m_selectedCategory, m_showFavoritesOnly,
                            m_selectedSourceApp, m_storeGeneration, m_dataStore.changeCount()};
    // An empty text never uses kept answers; otherwise an exact kept answer first, then narrowing
    // a shorter one, then the whole history.
    if (!text.isEmpty() && (listKeptAnswer(text, scope) || narrowKeptAnswer(serial, text, scope)))
        return;
    searchHistory(serial, text, scope);
}

void FloatingPanelState::searchHistory(quint64 serial, const QString &text, const SearchScope &scope)
{
    // The callback may arrive after this object is gone; the guard drops it then.
    QPointer<FloatingPanelState> self(this);
    const bool inBackground = m_dataStore.searchInBackground(
        listLimit, m_selectedCategory, text, m_showFavoritesOnly, m_selectedSourceApp.value_or(QString()),
        longTextHint(scope.folded), [self, serial, text, scope](const std::optional<DataStore::SearchAnswer> &answer) {
            if (self)
                self->answered(serial, text, scope, answer);
        });
    // False: no worker took the search, and the list is read from the store by listedItems() when
    // asked.
    m_searchPending = inBackground;
    m_searchInFlight = inBackground;
    if (inBackground) {
        m_inFlight = scope;
        return;
    }
    // Taken before the listed search changes, so the list known before can be compared with the
    // one known after.
    const std::optional<QList<ClipItemPtr>> before = listedWithoutReading();
    m_listedSearch = text;
    m_listedScope = scope;
    m_listedClips.reset();
    // The last key taken out of a search every clip matched lists the same clips again.
    const std::optional<QList<ClipItemPtr>> after = before ? listedWithoutReading() : std::nullopt;
    // Redraws unless both lists are known without reading and equal; a list that must be read
    // always redraws.
    if (!after || *after != *before) {
        // Set only while the signal is emitted, so slots can tell a search answer being listed
        // from other list changes.
        const QScopedValueRollback listing(m_listingSearchAnswer, true);
        Q_EMIT listChanged();
    }
    // The search is settled here, so actions queued for it may run.
    runWaitingActions();
}

bool FloatingPanelState::isCurrent(const SearchScope &scope) const
{
    // The generation also moves on store announcements and local text edits, so both values must
    // match.
    return scope.generation == m_storeGeneration && scope.storeChanges == m_dataStore.changeCount();
}

const FloatingPanelState::KeptAnswer *FloatingPanelState::keptAnswer(const SearchScope &scope, bool sameText) const
{
    // An exact text returns at once; otherwise, when sameText is false, the longest kept text
    // contained in the new one, since it matched the fewest clips. E.g. kept "a" and "ab", search
    // "abx": "ab".
    const KeptAnswer *best = nullptr;
    for (const KeptAnswer &kept : m_keptAnswers) {
        if (!isCurrent(kept.scope) || !kept.scope.sameFilters(*this))
            continue;
        if (kept.scope.folded == scope.folded)
            return &kept;
        if (!sameText && scope.folded.contains(kept.scope.folded) &&
            (!best || kept.scope.folded.size() > best->scope.folded.size()))
            best = &kept;
    }
    return best;
}

bool FloatingPanelState::listKeptAnswer(const QString &text, const SearchScope &scope)
{
    // The same search again, the store unchanged since: its answer stands (a key taken back).
    const KeptAnswer *kept = keptAnswer(scope, true);
    if (!kept)
        return false;
    // Copied first: listing runs waiting actions, and a store announcement raised by one clears
    // m_keptAnswers, which would leave kept pointing at nothing.
    const DataStore::SearchAnswer answer = kept->answer;
    listAnswer(text, scope, answer);
    return true;
}

bool FloatingPanelState::narrowKeptAnswer(quint64 serial, const QString &text, const SearchScope &scope)
{
    // A text that grows an answered one matches only clips that one matched: when it matches all
    // of them, or they were every match, they hold the answer, and the rest of the history is
    // not read.
    const KeptAnswer *kept = keptAnswer(scope, false);
    if (!kept)
        return false;
    // Fewer keys than listLimit: the kept answer held every match, not just the first listLimit.
    const bool complete = kept->answer.keys.size() < listLimit;
    const qsizetype count = kept->answer.items.size();
    // Nothing matched the shorter text, so nothing matches the longer one: listed at once, with no
    // worker.
    if (count == 0 && complete) {
        listAnswer(text, scope, DataStore::SearchAnswer{});
        return true;
    }
    QPointer<FloatingPanelState> self(this);
    const bool inBackground = m_dataStore.narrowInBackground(
        kept->answer.items, text,
        [self, serial, text, scope, complete, count](const std::optional<DataStore::SearchAnswer> &answer) {
            if (!self)
                return;
            // Taken when the kept answer was complete, or every kept clip still matches. E.g. a
            // capped answer of 50 clips narrowing to 48 is refused: two places may belong to clips
            // further down that the kept answer never held.
            if (answer && (complete || answer->items.size() == count)) {
                self->answered(serial, text, scope, answer);
                return;
            }
            // Clips further down the history may take the places of those that fell out.
            self->m_searchInFlight = false;
            // Still the latest text: the whole history is searched under the same serial;
            // otherwise a newer text has taken its place and its queued search starts now.
            if (serial == self->m_searchSerial)
                self->searchHistory(serial, text, scope);
            else if (self->m_searchQueued)
                self->startSearch();
        });
    // No worker took the narrowing: the caller searches the whole history instead.
    if (!inBackground)
        return false;
    m_searchPending = true;
    m_searchInFlight = true;
    m_inFlight = scope;
    return true;
}

void FloatingPanelState::answered(quint64 serial, const QString &text, const SearchScope &scope,
                                  const std::optional<DataStore::SearchAnswer> &answer)
{
    // Any answer, even one never listed, frees the worker for a queued search.
    m_searchInFlight = false;
    // Answers made before a store change are neither remembered nor kept.
    if (answer && scope.generation == m_storeGeneration) {
        // Every match of a search answered below its limit: what a longer text, or the same
        // one again, may match.
        if (answer->keys.size() < listLimit) {
            // Emptied whole when full rather than evicting one at a time.
            if (m_answers.size() >= maxAnswersKept)
                m_answers.clear();
            m_answers.insert(scope.folded, AnsweredSearch{scope, answer->keys});
        }
        // Answers no longer current go, and so does an earlier answer to the same text, which this
        // one replaces.
        m_keptAnswers.removeIf([&](const KeptAnswer &kept) {
            return !isCurrent(kept.scope) || (kept.scope.folded == scope.folded && kept.scope.sameFilters(*this));
        });
        // Kept only when the store has not changed since the search began; m_answers asks only the
        // generation.
        if (isCurrent(scope)) {
            // Oldest first: m_keptAnswers is in order of arrival.
            if (m_keptAnswers.size() >= maxKeptAnswers)
                m_keptAnswers.removeFirst();
            m_keptAnswers.append(KeptAnswer{scope, *answer});
        }
    }
    if (serial != m_searchSerial) {
        // Typed on meanwhile: never shown, but it narrows the search now due.
        if (m_searchQueued)
            startSearch();
        return;
    }
    listAnswer(text, scope, answer);
}

void FloatingPanelState::listAnswer(const QString &text, const SearchScope &scope,
                                    const std::optional<DataStore::SearchAnswer> &answer)
{
    m_searchPending = false;
    // A key that lists the same clips (a longer word they all hold, or the first key of a word
    // every clip holds) redraws nothing.
    bool same = m_listedClips && answer && *m_listedClips == answer->items;
    // Without answer clips the list came from a fetch; it is held to compare with the answer after
    // listing.
    const std::optional<QList<ClipItemPtr>> fetched = m_listedClips ? std::nullopt : listedWithoutReading();
    m_listedSearch = text;
    m_listedScope = scope;
    // None: the worker failed, each fetch matches.
    m_listedClips = answer ? std::optional(answer->items) : std::nullopt;
    // Both are arranged under the current filters before comparing, so a fetched list and an
    // answer listing the same clips redraw nothing.
    if (fetched && answer)
        same = listedWithoutReading() == fetched;
    if (!same) {
        const QScopedValueRollback listing(m_listingSearchAnswer, true);
        Q_EMIT listChanged();
    }
    runWaitingActions();
}

bool FloatingPanelState::awaitsAnswer() const
{
    // The store changed under the search listed: that answer, judged from memory, still holds.
    return m_searchPending && !(m_listedSearch == m_searchText && m_listedScope.sameFilters(*this));
}

// Queues when an answer is awaited, or when earlier actions still wait, so the order of keys is
// kept. Inside a running waiting action it never queues, else the action would queue itself again.
// True tells the caller to stop.
bool FloatingPanelState::waitsForAnswer(std::function<void()> action)
{
    if (m_runningWaitingAction || (!awaitsAnswer() && m_waitingActions.isEmpty()))
        return false;
    m_waitingActions.append(std::move(action));
    return true;
}

void FloatingPanelState::runWaitingActions()
{
    if (m_runningWaitingAction || awaitsAnswer())
        return;
    // A first-clip selection put off by selectFirstIfNeeded() is made before the queued actions,
    // so they see a selection.
    if (m_selectFirstWhenListed) {
        m_selectFirstWhenListed = false;
        selectFirstIfNeeded();
    }
    if (m_waitingActions.isEmpty())
        return;
    // An action may start a search again (a delete changes the store): the rest wait for that one.
    while (!m_waitingActions.isEmpty() && !awaitsAnswer()) {
        const std::function<void()> action = m_waitingActions.takeFirst();
        // The flag makes the action's own waitsForAnswer() refuse, so it acts instead of queueing
        // itself again.
        const QScopedValueRollback running(m_runningWaitingAction, true);
        action();
    }
    // Only once the queue is empty; when an action started a new search, the rest run on its
    // answer.
    if (m_waitingActions.isEmpty())
        Q_EMIT waitingActionsDone();
}

void FloatingPanelState::dropWaitingActions()
{
    // Emits nothing: the actions are dropped, not done.
    m_waitingActions.clear();
}

void FloatingPanelState::setSelectedItem(const ClipItemPtr &item)
{
    changeSelection(item, m_selectedItemIDs);
}

void FloatingPanelState::setViewMode(ViewMode mode)
{
    if (mode == m_viewMode)
        return;
    m_viewMode = mode;
    Q_EMIT viewModeChanged(mode);
}

void FloatingPanelState::setShowDeleteConfirmation(bool show)
{
    if (show == m_showDeleteConfirmation)
        return;
    m_showDeleteConfirmation = show;
    Q_EMIT showDeleteConfirmationChanged(show);
}

void FloatingPanelState::setShowClearFavoritesConfirmation(bool show)
{
    if (show == m_showClearFavoritesConfirmation)
        return;
    m_showClearFavoritesConfirmation = show;
    Q_EMIT showClearFavoritesConfirmationChanged(show);
}

// A list known without reading is used; otherwise the store is read with the listed search, not
// the text typed, and the result cached in m_fetched under the generation, change count, filters
// and search it was read with.
QList<ClipItemPtr> FloatingPanelState::listedItems() const
{
    if (std::optional<QList<ClipItemPtr>> known = listedWithoutReading())
        return *std::move(known);
    const QString app = m_selectedSourceApp.value_or(QString());
    QList<ClipItemPtr> items = m_dataStore.fetchItems(listLimit, m_selectedCategory, m_listedSearch,
                                                      m_showFavoritesOnly, app);
    m_fetched = FetchedList{m_storeGeneration, m_dataStore.changeCount(), m_selectedCategory, m_listedSearch,
                            m_showFavoritesOnly, app, items};
    return items;
}

std::optional<QList<ClipItemPtr>> FloatingPanelState::listedWithoutReading() const
{
    // Answer clips are arranged again under the current filters, so a filter change shows at once;
    // a fetched list stands only while every key it was read under still matches.
    if (m_listedClips)
        return DataStore::arrangeListed(*m_listedClips, m_selectedCategory, m_showFavoritesOnly,
                                        m_selectedSourceApp.value_or(QString()));
    if (m_fetched && m_fetched->generation == m_storeGeneration &&
        m_fetched->storeChanges == m_dataStore.changeCount() && m_fetched->category == m_selectedCategory &&
        m_fetched->search == m_listedSearch && m_fetched->favoritesOnly == m_showFavoritesOnly &&
        m_fetched->sourceApp == m_selectedSourceApp.value_or(QString()))
        return m_fetched->items;
    return std::nullopt;
}

int FloatingPanelState::pinnedCount() const
{
    // Asked each time the list or the selection changes, as each key may change them.
    if (!m_pinned || m_pinned->generation != m_storeGeneration ||
        m_pinned->storeChanges != m_dataStore.changeCount())
        m_pinned = PinnedCount{m_storeGeneration, m_dataStore.changeCount(), m_dataStore.pinnedCount()};
    return m_pinned->count;
}

int FloatingPanelState::indexOf(const QList<ClipItemPtr> &items, const QUuid &id) const
{
    for (int i = 0; i < items.size(); ++i) {
        // Clips without an id never match; -1 when the id is not listed.
        if (items.at(i)->optionalId() == id)
            return int(i);
    }
    return -1;
}

// selectionChanged follows any change of the single clip or the id set; selectedItemIDChanged only
// when the single clip's id changes, a null QUuid meaning none. A detail edit whose clip is gone
// ends here.
void FloatingPanelState::changeSelection(const ClipItemPtr &item, const QSet<QUuid> &ids)
{
    const std::optional<QUuid> before = m_selectedItem ? m_selectedItem->optionalId() : std::nullopt;
    const bool itemChanged = item != m_selectedItem;
    const bool idsChanged = ids != m_selectedItemIDs;
    m_selectedItem = item;
    m_selectedItemIDs = ids;
    if (itemChanged || idsChanged)
        Q_EMIT selectionChanged();
    const std::optional<QUuid> after = m_selectedItem ? m_selectedItem->optionalId() : std::nullopt;
    if (m_isEditingInDetail && m_editingItem && !exists(m_editingItem))
        endEditing();
    if (before != after)
        Q_EMIT selectedItemIDChanged(after.value_or(QUuid()));
}

void FloatingPanelState::moveSelection(int offset)
{
    if (waitsForAnswer([this, offset] { moveSelection(offset); }))
        return;
    // Grid moves go by two: a two-column layout where even indices are the left column and offset
    // is a row.
    const QList<ClipItemPtr> items = filteredItems();
    const int n = int(items.size());
    if (n == 0)
        return;
    const int c = m_selectedItem && m_selectedItem->optionalId() ? indexOf(items, m_selectedItem->id()) : -1;
    int next;
    if (c < 0) {
        // Nothing selected: up selects the last clip, down the first.
        next = offset < 1 ? n - 1 : 0;
    } else if (m_viewMode == ViewMode::list) {
        next = std::clamp(c + offset, 0, n - 1);
    } else {
        next = c + 2 * offset;
        if (next < 0 || next >= n) {
            // Off the bottom of the left column goes to the top of the right one, e.g. n = 6, c =
            // 4, down: 8 is out, so 1. Off the top of the right column goes to the bottom of the
            // left one, e.g. n = 5, c = 1, up: 4; with n = 6, 4 as well. Off the bottom of the
            // right or the top of the left stays put.
            if (offset >= 1)
                next = (c % 2 == 1) ? c : (n >= 2 ? 1 : c);
            else
                next = (c % 2 == 0) ? c : std::max(0, (n % 2 == 1) ? n - 1 : n - 2);
        }
    }
    changeSelection(items.at(next), m_selectedItemIDs);
}

bool FloatingPanelState::paste(const ClipItemPtr &item, bool keepOpen, bool signal)
{
    // A target of 0 is no window recorded when the panel opened.
    if (keepOpen && m_pasteTarget == 0) {
        // The panel keeps the keyboard, so the keystroke would paste into the panel itself.
        qCInfo(lcPanel, "No window was in front when the panel opened; nothing pasted");
        return false;
    }
    if (keepOpen) {
        // Handover ends once, when the engine posts the keystroke; the shared connection lets the
        // slot disconnect itself.
        Q_EMIT pasteHandoverStarted();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(&m_pasteEngine, &PasteEngine::pasteKeystrokePosted, this, [this, connection] {
            disconnect(*connection);
            Q_EMIT pasteHandoverFinished();
        });
    }
    // The clip and window of this moment, whatever is selected or in front once a long text is read.
    const auto route = signal ? ClipRetrieval::Route::panel : ClipRetrieval::Route::panelSearch;
    withValues(item, [self = QPointer<FloatingPanelState>(this), item, target = m_pasteTarget, route] {
        if (!self)
            return;
        self->m_pasteEngine.setPasteTarget(target);
        self->m_retrieval.retrieve(item, route);
    });
    // Without keepOpen the panel closes at once, even while the clip's values still load.
    if (!keepOpen && onDismiss)
        onDismiss();
    return true;
}

void FloatingPanelState::pasteSelected(bool keepOpen)
{
    if (waitsForAnswer([this, keepOpen] { pasteSelected(keepOpen); }))
        return;
    // A selection that no longer exists falls back to the first listed clip.
    ClipItemPtr item = exists(m_selectedItem) ? m_selectedItem : nullptr;
    if (!item) {
        const QList<ClipItemPtr> items = filteredItems();
        if (items.isEmpty())
            return;
        item = items.first();
    }
    paste(item, keepOpen, true);
}

void FloatingPanelState::pasteFirstResult()
{
    if (waitsForAnswer([this] { pasteFirstResult(); }))
        return;
    const QList<ClipItemPtr> items = filteredItems();
    if (items.isEmpty())
        return;
    paste(items.first(), false, false);
}

QList<ClipItemPtr> FloatingPanelState::deleteTargets() const
{
    // Without a multi-selection the single clip; with one, only the selected clips still listed,
    // so ids filtered out are left alone.
    if (m_selectedItemIDs.isEmpty()) {
        if (exists(m_selectedItem))
            return {m_selectedItem};
        return {};
    }
    QList<ClipItemPtr> targets;
    for (const ClipItemPtr &item : filteredItems()) {
        if (item->optionalId() && m_selectedItemIDs.contains(item->id()))
            targets.append(item);
    }
    return targets;
}

void FloatingPanelState::requestDelete()
{
    if (waitsForAnswer([this] { requestDelete(); }))
        return;
    if (!deleteTargets().isEmpty())
        setShowDeleteConfirmation(true);
}

QString FloatingPanelState::deleteAlertTitle() const
{
    // The title counts listed targets, so it may be fewer than the ids selected.
    if (m_selectedItemIDs.isEmpty())
        return QStringLiteral("Delete Clip?");
    return QStringLiteral("Delete %1 Clips?").arg(deleteTargets().size());
}

QString FloatingPanelState::deleteAlertMessage() const
{
    if (m_selectedItemIDs.isEmpty())
        return QStringLiteral("This clip will be permanently deleted.");
    const qsizetype targets = deleteTargets().size();
    QString message = QStringLiteral("%1 clips will be permanently deleted.").arg(targets);
    // The pane counts every selected clip; say why fewer go than it shows.
    if (const qsizetype kept = m_selectedItemIDs.size() - targets; kept > 0)
        message += kept == 1
                       ? QStringLiteral(" 1 selected clip not shown in the list is left as it is.")
                       : QStringLiteral(" %1 selected clips not shown in the list are left as they are.").arg(kept);
    return message;
}

QString FloatingPanelState::clearFavoritesAlertMessage() const
{
    return QStringLiteral("This will remove all %1 items from favorites. The clips will remain in your history.")
        .arg(m_dataStore.pinnedCount());
}

void FloatingPanelState::markDeleted(const ClipItemPtr &item)
{
    item->setIsSoftDeleted(true);
    // A hidden clip must not go on counting against the favourites or escape the purges.
    item->setIsPinned(false);
    if (m_isEditingInDetail && item == m_editingItem)
        endEditing();
}

void FloatingPanelState::confirmDelete()
{
    setShowDeleteConfirmation(false);
    const QList<ClipItemPtr> targets = deleteTargets();
    for (const ClipItemPtr &item : targets)
        markDeleted(item);
    // The store is written and recounted only when something was deleted.
    if (!targets.isEmpty()) {
        m_dataStore.saveChangesInBackground(targets);
        m_dataStore.refreshItemCount();
    }
    // A single delete leaves nothing selected; a multi-delete selects the first clip still listed
    // and clears the set.
    if (m_selectedItemIDs.isEmpty()) {
        changeSelection(nullptr, {});
        return;
    }
    const QList<ClipItemPtr> remaining = filteredItems();
    changeSelection(remaining.isEmpty() ? nullptr : remaining.first(), {});
}

void FloatingPanelState::clearAllFavorites()
{
    setShowClearFavoritesConfirmation(false);
    m_dataStore.unpinAll();
    // Raised by hand so the constructor's handler clears kept answers, searches again and redraws.
    Q_EMIT m_dataStore.objectWillChange();
}

void FloatingPanelState::selectFirstIfNeeded()
{
    if (m_selectedItem)
        return;
    // Inside a waiting action the list is settled, so the selection is made from it now.
    if (awaitsAnswer() && !m_runningWaitingAction) {
        // The first clip of the answer to come; keys typed meanwhile need not wait for it.
        m_selectFirstWhenListed = true;
        return;
    }
    const QList<ClipItemPtr> items = filteredItems();
    if (!items.isEmpty())
        changeSelection(items.first(), m_selectedItemIDs);
}

void FloatingPanelState::appear()
{
    m_hasAppeared = true;
    selectFirstIfNeeded();
}

// Ctrl toggles a clip in the id set, Shift selects the range from an anchor to the clicked clip,
// and a plain click selects that clip alone. Any of them ends a detail edit.
void FloatingPanelState::handleItemClick(const ClipItemPtr &item, Qt::KeyboardModifiers modifiers)
{
    if (!item || !item->optionalId())
        return;
    const QUuid id = item->id();
    ClipItemPtr selected = m_selectedItem;
    QSet<QUuid> ids = m_selectedItemIDs;
    if (modifiers & Qt::ControlModifier) {
        if (ids.contains(id)) {
            ids.remove(id);
            // Taking out the last id leaves the clicked clip as the single selection: ids {A},
            // Ctrl-click A gives no ids and A selected.
            selected = ids.isEmpty() ? item : nullptr;
        } else {
            // The first Ctrl-click carries the single selection into the set, so both clips end up
            // selected.
            if (ids.isEmpty() && selected && selected->optionalId())
                ids.insert(selected->id());
            ids.insert(id);
            selected = nullptr;
        }
    } else if (modifiers & Qt::ShiftModifier) {
        const QList<ClipItemPtr> items = filteredItems();
        const int clicked = indexOf(items, id);
        if (clicked < 0)
            return;
        std::optional<QUuid> anchorID;
        // The anchor is the single selection, else some member of the set, as QSet has no order.
        if (selected)
            anchorID = selected->optionalId();
        else if (!ids.isEmpty())
            anchorID = *ids.cbegin();
        if (!anchorID)
            return;
        const int anchor = indexOf(items, *anchorID);
        if (anchor < 0)
            return;
        ids.clear();
        for (int i = std::min(anchor, clicked); i <= std::max(anchor, clicked); ++i) {
            if (items.at(i)->optionalId())
                ids.insert(items.at(i)->id());
        }
        selected = nullptr;
    } else {
        ids.clear();
        selected = item;
    }
    changeSelection(selected, ids);
    if (m_isEditingInDetail)
        endEditing();
}

void FloatingPanelState::receiveNotification(const QString &name, const QVariantMap &userInfo)
{
    if (name == QLatin1String("morvaneNavigateUp")) {
        moveSelection(-1);
    } else if (name == QLatin1String("morvaneNavigateDown")) {
        moveSelection(+1);
    } else if (name == QLatin1String("morvanePaste")) {
        // keepOpen counts only when it is a bool and true; other names are ignored.
        const QVariant keepOpen = userInfo.value(QStringLiteral("keepOpen"));
        pasteSelected(keepOpen.typeId() == QMetaType::Bool && keepOpen.toBool());
    } else if (name == QLatin1String("morvaneDelete")) {
        requestDelete();
    }
}

void FloatingPanelState::setFilters(std::optional<ContentCategory> category, bool favoritesOnly,
                                    std::optional<QString> sourceApp)
{
    if (category == m_selectedCategory && favoritesOnly == m_showFavoritesOnly && sourceApp == m_selectedSourceApp)
        return;
    m_selectedCategory = category;
    m_showFavoritesOnly = favoritesOnly;
    m_selectedSourceApp = std::move(sourceApp);
    // A first-clip selection put off under the old filters no longer applies.
    m_selectFirstWhenListed = false;
    Q_EMIT filtersChanged();
    // With no text the list is read under the new filters straight away; with a text, the search
    // must run again.
    if (!m_searchText.isEmpty()) {
        // Keys matched under other filters may miss clips these let through.
        search();
        if (m_searchPending)
            Q_EMIT listChanged(); // meanwhile the clips listed, under the new filters
        return;
    }
    Q_EMIT listChanged();
}

void FloatingPanelState::toggleFavoritesFilter()
{
    // Turning favourites on clears the category and app; turning it off keeps them.
    if (m_showFavoritesOnly)
        setFilters(m_selectedCategory, false, m_selectedSourceApp);
    else
        setFilters(std::nullopt, true, std::nullopt);
}

void FloatingPanelState::showAllClips()
{
    setFilters(std::nullopt, false, std::nullopt);
}

void FloatingPanelState::toggleCategoryFilter(ContentCategory category)
{
    // Picking a category clears favourites and the app; picking it again clears the category.
    setFilters(m_selectedCategory == category ? std::nullopt : std::optional(category), false, std::nullopt);
}

void FloatingPanelState::toggleSourceAppFilter(const QString &bundleID)
{
    // The app filter keeps the category and clears favourites.
    setFilters(m_selectedCategory, false,
               m_selectedSourceApp == bundleID ? std::nullopt : std::optional<QString>(bundleID));
}

bool FloatingPanelState::isAllSelected() const
{
    return !m_selectedCategory && !m_showFavoritesOnly && !m_selectedSourceApp;
}

void FloatingPanelState::toggleViewMode()
{
    setViewMode(m_viewMode == ViewMode::list ? ViewMode::grid : ViewMode::list);
}

bool FloatingPanelState::isClipSelected(const ClipItem &item) const
{
    const std::optional<QUuid> selected = m_selectedItem ? m_selectedItem->optionalId() : std::nullopt;
    if (item.optionalId() == selected)
        return true;
    return item.optionalId() && m_selectedItemIDs.contains(item.id());
}

QString FloatingPanelState::dragText(const ClipItem &item)
{
    return item.plainText().value_or(QString());
}

void FloatingPanelState::toggleFavoriteFromMenu(const ClipItemPtr &item)
{
    if (!exists(item))
        return;
    // The limit stops only pinning; unpinning is always allowed.
    if (!item->isPinned() && m_dataStore.pinnedCount() >= favoritesLimit)
        return;
    item->setIsPinned(!item->isPinned());
    m_dataStore.saveChangesInBackground({item});
    Q_EMIT countsChanged();
    Q_EMIT listChanged();
}

void FloatingPanelState::editFromMenu(const ClipItemPtr &item)
{
    if (!item)
        return;
    changeSelection(item, m_selectedItemIDs);
    beginEditing(item);
}

void FloatingPanelState::softDeleteClip(const ClipItemPtr &item)
{
    if (!exists(item))
        return;
    markDeleted(item);
    m_dataStore.saveChangesInBackground({item});
    m_dataStore.refreshItemCount();
    const std::optional<QUuid> selected = m_selectedItem ? m_selectedItem->optionalId() : std::nullopt;
    // Compared by id, so a clip equal in id to the selection clears it too.
    if (item->optionalId() == selected)
        changeSelection(nullptr, m_selectedItemIDs);
    Q_EMIT countsChanged();
    Q_EMIT listChanged();
}

void FloatingPanelState::withValues(const ClipItemPtr &item, std::function<void()> action)
{
    // The action runs once the store has loaded the clip's values, and only if it still exists
    // then; when the store loads nothing in the background it runs at once.
    if (!m_dataStore.loadInBackground(item, [item, action] {
            if (exists(item))
                action();
        }))
        action();
}

void FloatingPanelState::copyPlainText(const ClipItemPtr &item)
{
    if (exists(item))
        withValues(item, [engine = &m_pasteEngine, item] { engine->copyPlainText(item); });
}

void FloatingPanelState::copyClipText(const ClipItemPtr &item)
{
    if (exists(item))
        withValues(item, [self = QPointer<FloatingPanelState>(this), item] {
            if (self)
                self->copyClipTextNow(item);
        });
}

void FloatingPanelState::copyClipTextNow(const ClipItemPtr &item)
{
    // Text or recognised text is copied as plain text, an image with data as the image; anything
    // else shows a message.
    if (item->plainText() || item->ocrText()) {
        m_pasteEngine.copyPlainText(item);
    } else if (item->category() == ContentCategory::image && item->contentData()) {
        m_pasteEngine.copy(item);
    } else {
        HUDNotification::showHUDMessage(hud, QStringLiteral("No text to copy"));
    }
}

void FloatingPanelState::sendToNotes(const ClipItemPtr &item)
{
    if (exists(item) && notesExporter)
        withValues(item, [self = QPointer<FloatingPanelState>(this), item] {
            if (self && self->notesExporter)
                self->notesExporter(item);
        });
}

bool FloatingPanelState::canToggleFavorite(const ClipItem &item)
{
    return item.isPinned() || m_dataStore.pinnedCount() < favoritesLimit;
}

void FloatingPanelState::pasteClip(const ClipItemPtr &item)
{
    if (exists(item))
        paste(item, false, true);
}

void FloatingPanelState::softDeleteFromCard(const ClipItemPtr &item)
{
    if (!exists(item))
        return;
    markDeleted(item);
    m_dataStore.saveChangesInBackground({item});
    m_dataStore.refreshItemCount();
    // The detail pane would go on offering actions on a clip that is gone.
    if (item == m_selectedItem)
        changeSelection(nullptr, m_selectedItemIDs);
    Q_EMIT countsChanged();
    Q_EMIT listChanged();
}

void FloatingPanelState::updateClipText(const ClipItemPtr &item, const QString &text, std::function<void()> saved)
{
    if (!exists(item)) {
        qCWarning(lcPanel, "Edited text not saved: the clip is no longer in the history");
        return;
    }
    // Hashed, folded and written on the writer's thread: the text may be megabytes long.
    ++m_storeGeneration;
    m_dataStore.updateTextInBackground(item, text, [self = QPointer<FloatingPanelState>(this), saved] {
        if (self)
            ++self->m_storeGeneration; // a search answered meanwhile read the old text
        if (saved)
            saved();
    });
    // The clip's text is changed here in memory, so the list redraws before the write ends.
    Q_EMIT listChanged();
}

void FloatingPanelState::toggleFavorite(const ClipItemPtr &item)
{
    if (!exists(item) || !canToggleFavorite(*item))
        return;
    item->setIsPinned(!item->isPinned());
    m_dataStore.saveChangesInBackground({item});
    Q_EMIT m_dataStore.objectWillChange();
}

void FloatingPanelState::beginEditing(const ClipItemPtr &item)
{
    if (!item)
        return;
    m_editingItem = item;
    m_editText.clear();
    m_editRefusal.clear();
    m_isEditingInDetail = true;
    // A load started for an earlier edit sees a different generation and is ignored.
    ++m_editGeneration;
    const quint64 generation = m_editGeneration;
    m_editTextLoading = m_dataStore.loadInBackground(item, [self = QPointer<FloatingPanelState>(this), item,
                                                            generation] {
        // Only for the edit it was read for: a later Edit, or another clip, has its own read.
        if (self && self->m_editTextLoading && self->m_editGeneration == generation && self->m_editingItem == item)
            self->editTextArrived(item);
    });
    // No background load: the text is there, and editTextArrived() emits the signal.
    if (!m_editTextLoading) {
        editTextArrived(item);
        return;
    }
    Q_EMIT editingChanged();
}

void FloatingPanelState::editTextArrived(const ClipItemPtr &item)
{
    m_editTextLoading = false;
    // Moving it again makes a late callback for this same load do nothing.
    ++m_editGeneration;
    m_editText = item->plainText().value_or(QString());
    qsizetype longest = 0;
    // Measures the longest line: "ab\ncde" gives lines of 2 and 3, so 3; a trailing newline ends
    // the loop without an empty line.
    for (qsizetype at = 0; at < m_editText.size();) {
        qsizetype end = m_editText.indexOf(QLatin1Char('\n'), at);
        if (end < 0)
            end = m_editText.size();
        longest = std::max(longest, end - at);
        at = end + 1;
    }
    if (longest > maxEditableLineLength) {
        // The text is cleared and the refusal set, and saveEditedText() will not write.
        m_editText.clear();
        m_editRefusal = QStringLiteral("This text has a line longer than %L1 characters and cannot be edited "
                                       "here. Copy it to edit it elsewhere.")
                            .arg(maxEditableLineLength);
        qCInfo(lcPanel, "Edit refused: a line of %lld characters", static_cast<long long>(longest));
    }
    Q_EMIT editingChanged();
}

void FloatingPanelState::setEditText(const QString &text)
{
    // No signal: the view holding the text needs none.
    m_editText = text;
}

void FloatingPanelState::endEditing()
{
    // The edit text is kept; cancelEditing() and saveEditedText() clear it themselves.
    m_isEditingInDetail = false;
    m_editTextLoading = false;
    m_editRefusal.clear();
    m_editingItem.reset();
    Q_EMIT editingChanged();
}

void FloatingPanelState::cancelEditing()
{
    m_editText.clear();
    endEditing();
}

void FloatingPanelState::saveEditedText(std::function<void()> saved)
{
    if (m_editTextLoading || !m_editRefusal.isEmpty())
        return; // nothing whole to save: the text is not all in, or cannot be edited here
    const ClipItemPtr target = m_editingItem;
    const QString text = m_editText;
    m_editText.clear();
    // Editing ends before the write begins, so the pane closes while the store writes.
    endEditing();
    if (target)
        updateClipText(target, text, std::move(saved));
}

QList<ClipItemPtr> FloatingPanelState::multiSelectionClips() const
{
    QList<ClipItemPtr> clips;
    if (m_selectedItemIDs.isEmpty())
        return clips;
    // Like deleteTargets(): only the selected clips that are listed.
    for (const ClipItemPtr &item : filteredItems()) {
        if (item->optionalId() && m_selectedItemIDs.contains(item->id()))
            clips.append(item);
    }
    return clips;
}

void FloatingPanelState::deselectAll()
{
    if (waitsForAnswer([this] { deselectAll(); }))
        return;
    const QList<ClipItemPtr> items = filteredItems();
    changeSelection(items.isEmpty() ? nullptr : items.first(), {});
}

void FloatingPanelState::favoriteAllSelected()
{
    if (waitsForAnswer([this] { favoriteAllSelected(); }))
        return;
    for (const ClipItemPtr &item : multiSelectionClips()) {
        if (item->isPinned() || !exists(item))
            continue;
        // The store's count is read for each clip, so the loop stops at the limit.
        if (m_dataStore.pinnedCount() >= favoritesLimit)
            break;
        item->setIsPinned(true);
        // Saved one by one: the store's count of favourites reads saved rows.
        m_dataStore.saveChangesInBackground({item});
    }
    Q_EMIT m_dataStore.objectWillChange();
    // The set is cleared and the single selection kept.
    changeSelection(m_selectedItem, {});
}

void FloatingPanelState::startCardEditing(const ClipItemPtr &item)
{
    if (!item || !item->optionalId())
        return;
    m_cardEditingItem = item;
    // Read from the item straight away, with no background load, unlike a detail edit.
    m_cardEditText = item->plainText().value_or(QString());
    Q_EMIT cardEditingChanged();
}

void FloatingPanelState::cancelCardEditing()
{
    if (!m_cardEditingItem)
        return;
    m_cardEditingItem.reset();
    m_cardEditText.clear();
    Q_EMIT cardEditingChanged();
}

void FloatingPanelState::saveCardEditing()
{
    // The card edit ends before the write; with no card edit it only emits the signal.
    const ClipItemPtr target = m_cardEditingItem;
    const QString text = m_cardEditText;
    m_cardEditingItem.reset();
    m_cardEditText.clear();
    Q_EMIT cardEditingChanged();
    if (target)
        updateClipText(target, text);
}
