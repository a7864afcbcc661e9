#pragma once

#include "services/ClipRetrieval.h"
#include "services/HUDNotification.h"
#include "store/ClipItem.h"
#include "store/ContentCategory.h"
#include "store/DataStore.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <QVariantMap>

#include <functional>
#include <optional>

class AnalyticsService;
class DataStore;
class PasteEngine;

namespace platform
{
class Clock;
}

// Layout of the clip column.
enum class ViewMode { list, grid };
QString rawValue(ViewMode mode);
std::optional<ViewMode> viewModeFromRawValue(const QString &raw);

// Everything the floating panel knows and does, without a widget: search, filters, the
// single and the multiple selection, pastes, deletes and favourites. The views draw it and
// send it what the user does. It outlives hiding, so the panel reopens as it was left.
// Main thread only.
class FloatingPanelState : public QObject
{
    Q_OBJECT
public:
    static constexpr int listLimit = 200;
    static constexpr int favoritesLimit = 20;

    FloatingPanelState(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics,
                       platform::Clock &clock, QObject *parent = nullptr);
    ~FloatingPanelState() override;

    // Hides the panel at once; run after a paste, so the keystroke reaches the window in front.
    std::function<void()> onDismiss;
    // Turns one clip into a note; the result is not used. Absent until the Notes export exists.
    std::function<bool(const ClipItemPtr &)> notesExporter;
    // Tells the user what an action could not do; none: the log category only.
    HUDNotification::Presenter hud;

    DataStore &dataStore() const { return m_dataStore; }

    const QString &searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    std::optional<ContentCategory> selectedCategory() const { return m_selectedCategory; }
    bool showFavoritesOnly() const { return m_showFavoritesOnly; }
    std::optional<QString> selectedSourceApp() const { return m_selectedSourceApp; }
    const ClipItemPtr &selectedItem() const { return m_selectedItem; }
    void setSelectedItem(const ClipItemPtr &item);
    const QSet<QUuid> &selectedItemIDs() const { return m_selectedItemIDs; }
    ViewMode viewMode() const { return m_viewMode; }
    void setViewMode(ViewMode mode);
    bool isEditingInDetail() const { return m_isEditingInDetail; }
    const QString &editText() const { return m_editText; }
    // The clip's whole text is still being read for the editor: nothing to show or save yet.
    bool isEditTextLoading() const { return m_editTextLoading; }
    // A search still being matched by a worker; its answer is yet to be listed.
    bool isSearchInFlight() const { return m_searchInFlight || m_searchPending; }
    // Why the open edit cannot be made here (empty: it can); Copy and the rest still work.
    const QString &editRefusal() const { return m_editRefusal; }
    // Raised each time the editor's text is set anew from the store (Edit pressed, text read).
    quint64 editGeneration() const { return m_editGeneration; }
    // A line longer than this cannot be laid out in the editor without holding the panel.
    static constexpr qsizetype maxEditableLineLength = 20000;
    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    void setShowDeleteConfirmation(bool show);
    bool showClearFavoritesConfirmation() const { return m_showClearFavoritesConfirmation; }
    void setShowClearFavoritesConfirmation(bool show);

    // The window that was in front when the panel opened: pastes go there.
    void setPasteTarget(quint64 windowId) { m_pasteTarget = windowId; }
    quint64 pasteTarget() const { return m_pasteTarget; }

    // The listed clips in history order, at most 200. A search is matched on a worker, and its
    // answer is listed as its clips stand in memory, so a change to one of them needs no query.
    // Until the answer to a new text or filter is back this is the list still shown: an action
    // that works on the list waits for the answer instead (awaitsAnswer), so none works on the
    // list of an older search and none matches the search here. Without a search, fetched anew.
    QList<ClipItemPtr> filteredItems() const { return listedItems(); }
    // What the list shows: the last search answered.
    QList<ClipItemPtr> listedItems() const;
    // The store's favourites, counted again only once the store changed.
    int pinnedCount() const;
    // The text or the filters changed and the list of their answer is not there yet.
    bool awaitsAnswer() const;
    // Actions taken while an answer was awaited, to run on it in the order they came.
    bool hasWaitingActions() const { return !m_waitingActions.isEmpty(); }
    // The panel hides: what waited is not done.
    void dropWaitingActions();
    // True while listChanged is sent for a search answered: the clips are as they were, only
    // another choice of them, so what a view worked out for one clip still holds.
    bool isListingSearchAnswer() const { return m_listingSearchAnswer; }

    // Selection and clip actions.
    void moveSelection(int offset);
    void pasteSelected(bool keepOpen);
    void pasteFirstResult();
    void requestDelete();
    void confirmDelete();
    void clearAllFavorites();
    void selectFirstIfNeeded();
    // The panel is on screen. Until its first showing the history may change freely: what
    // is selected then is the first clip listed at that moment.
    void appear();
    void handleItemClick(const ClipItemPtr &item, Qt::KeyboardModifiers modifiers);
    // "morvaneNavigateUp", "morvaneNavigateDown", "morvanePaste" {"keepOpen": bool}, "morvaneDelete".
    void receiveNotification(const QString &name, const QVariantMap &userInfo = {});

    // What a confirmed delete removes: the selected clip, or the listed members of the
    // multi-selection; only clips that still exist.
    QList<ClipItemPtr> deleteTargets() const;
    QString deleteAlertTitle() const;
    QString deleteAlertMessage() const;
    QString clearFavoritesAlertMessage() const;

    // Sidebar filters.
    void toggleFavoritesFilter();
    void showAllClips();
    void toggleCategoryFilter(ContentCategory category);
    void toggleSourceAppFilter(const QString &bundleID);
    bool isAllSelected() const;

    // Clip column.
    void toggleViewMode();
    bool isClipSelected(const ClipItem &item) const;
    static QString dragText(const ClipItem &item);
    void toggleFavoriteFromMenu(const ClipItemPtr &item);
    void editFromMenu(const ClipItemPtr &item);
    void softDeleteClip(const ClipItemPtr &item);
    void copyPlainText(const ClipItemPtr &item);
    // The detail pane's Copy: the clip's text, else its recognised text. A picture with
    // neither goes on the clipboard as itself; a clip with nothing to copy leaves the
    // clipboard alone and says so.
    void copyClipText(const ClipItemPtr &item);
    void sendToNotes(const ClipItemPtr &item);
    void openClearFavoritesAlert() { setShowClearFavoritesConfirmation(true); }

    // Cards and the detail pane.
    // False when the clip is no favourite and the 20 favourites are taken.
    bool canToggleFavorite(const ClipItem &item);
    // The card's paste: paste, stamp, save, "clip.retrieved", then hide the panel.
    void pasteClip(const ClipItemPtr &item);
    // The card's Delete: the card knows nothing of the selection, so it stays as it is.
    void softDeleteFromCard(const ClipItemPtr &item);
    // Stores new text through the store's text update (the card's inline editor). `saved` runs
    // once the clip holds the new text.
    void updateClipText(const ClipItemPtr &item, const QString &text, std::function<void()> saved = {});
    // The detail pane's favourite: the selection stays, the store announces the change.
    void toggleFavorite(const ClipItemPtr &item);
    // The detail pane's editor. An edit belongs to the clip it was started on: Save writes
    // there. A click elsewhere ends it; an arrow key leaves it open on its clip, so what was
    // typed is never dropped by a move.
    void beginEditing(const ClipItemPtr &item);
    void setEditText(const QString &text);
    void cancelEditing();
    void saveEditedText(std::function<void()> saved = {});
    const ClipItemPtr &editingItem() const { return m_editingItem; }
    // The multi-selection: its listed clips in list order, and its group actions.
    QList<ClipItemPtr> multiSelectionClips() const;
    void deselectAll();
    void favoriteAllSelected();
    void openDeleteAlert() { requestDelete(); }
    // The grid's one inline editor: the clip whose card it replaces and the text typed, kept
    // here so an edit outlives the panel's views. Save writes into that clip.
    const ClipItemPtr &cardEditingItem() const { return m_cardEditingItem; }
    const QString &cardEditText() const { return m_cardEditText; }
    void startCardEditing(const ClipItemPtr &item);
    void setCardEditText(const QString &text) { m_cardEditText = text; }
    void cancelCardEditing();
    void saveCardEditing();

Q_SIGNALS:
    // The listed clips may differ: a filter, the search or the store changed.
    void listChanged();
    // The highlight may differ (single or multiple selection).
    void selectionChanged();
    // The single selection became another clip (null id: none); the list scrolls to it.
    void selectedItemIDChanged(const QUuid &id);
    void viewModeChanged(ViewMode mode);
    void filtersChanged();
    // Counts of favourites, categories or applications may differ.
    void countsChanged();
    void editingChanged();
    void cardEditingChanged();
    void showDeleteConfirmationChanged(bool show);
    void showClearFavoritesConfirmationChanged(bool show);
    // A paste that keeps the panel open hands the keyboard to the window in front for the
    // keystroke and takes it back after.
    void pasteHandoverStarted();
    void pasteHandoverFinished();
    // The actions that waited for an answer have all run.
    void waitingActionsDone();

private:
    // True when `action` is kept to run once the answer to the search of this moment is listed,
    // after the actions kept before it; false when it may run now.
    bool waitsForAnswer(std::function<void()> action);
    void runWaitingActions();
    bool paste(const ClipItemPtr &item, bool keepOpen, bool signal);
    void markDeleted(const ClipItemPtr &item);
    void changeSelection(const ClipItemPtr &item, const QSet<QUuid> &ids);
    void endEditing();
    // Runs `action` on the clip once its large values are in memory, read off this thread
    // when they are not; a clip gone meanwhile is left alone.
    void withValues(const ClipItemPtr &item, std::function<void()> action);
    void copyClipTextNow(const ClipItemPtr &item);
    void editTextArrived(const ClipItemPtr &item);
    void setFilters(std::optional<ContentCategory> category, bool favoritesOnly, std::optional<QString> sourceApp);
    int indexOf(const QList<ClipItemPtr> &items, const QUuid &id) const;
    // Matches the search anew: on a worker where the store can, else at once.
    void search();
    void startSearch();

    DataStore &m_dataStore;
    PasteEngine &m_pasteEngine;
    ClipRetrieval m_retrieval;
    platform::Clock &m_clock;

    QString m_searchText;
    std::optional<ContentCategory> m_selectedCategory;
    bool m_showFavoritesOnly = false;
    std::optional<QString> m_selectedSourceApp;
    ClipItemPtr m_selectedItem;
    QSet<QUuid> m_selectedItemIDs;
    ViewMode m_viewMode = ViewMode::grid;
    bool m_isEditingInDetail = false;
    QString m_editText;
    bool m_editTextLoading = false;
    QString m_editRefusal;
    quint64 m_editGeneration = 0;
    ClipItemPtr m_editingItem;
    ClipItemPtr m_cardEditingItem;
    QString m_cardEditText;
    bool m_showDeleteConfirmation = false;
    bool m_showClearFavoritesConfirmation = false;
    quint64 m_pasteTarget = 0;
    bool m_storeChangePending = false;
    bool m_hasAppeared = false;
    // A search on a worker and the filters it ran under. A text that grows the one in flight
    // waits for its answer (queued), and searches answered in full narrow the next ones that
    // repeat or grow their text, as long as the store has not changed (its generation).
    struct SearchScope {
        QString folded;
        std::optional<ContentCategory> category;
        bool favoritesOnly = false;
        std::optional<QString> sourceApp;
        quint64 generation = 0;
        quint64 storeChanges = 0; // the store's change count as the search started
        bool sameFilters(const FloatingPanelState &state) const;
    };
    struct AnsweredSearch {
        SearchScope scope;
        QList<qint64> keys;
    };
    static constexpr int maxAnswersKept = 64;
    std::optional<DataStore::LongTextHint> longTextHint(const QString &folded) const;
    // The last answers whole, clips included, while the store does not change: a key taken back
    // lists one again, and a key added narrows one.
    struct KeptAnswer {
        SearchScope scope;
        DataStore::SearchAnswer answer;
    };
    static constexpr int maxKeptAnswers = 8;
    // The answer to this search (sameText), else to the longest text it contains, under the
    // filters of this moment, since the store last changed.
    const KeptAnswer *keptAnswer(const SearchScope &scope, bool sameText) const;
    // Nothing in the store changed since the search started.
    bool isCurrent(const SearchScope &scope) const;
    bool listKeptAnswer(const QString &text, const SearchScope &scope);
    bool narrowKeptAnswer(quint64 serial, const QString &text, const SearchScope &scope);
    void searchHistory(quint64 serial, const QString &text, const SearchScope &scope);
    void answered(quint64 serial, const QString &text, const SearchScope &scope,
                  const std::optional<DataStore::SearchAnswer> &answer);
    void listAnswer(const QString &text, const SearchScope &scope, const std::optional<DataStore::SearchAnswer> &answer);
    // The search listed and its filters, and the clips a worker answered for it (none: matched by
    // each fetch).
    QString m_listedSearch;
    SearchScope m_listedScope;
    std::optional<QList<ClipItemPtr>> m_listedClips;
    bool m_searchPending = false; // a worker matches the search of this moment
    quint64 m_searchSerial = 0;   // an answer for an older search is dropped
    bool m_searchInFlight = false;
    bool m_searchQueued = false;
    bool m_listingSearchAnswer = false;
    SearchScope m_inFlight;
    QHash<QString, AnsweredSearch> m_answers; // by folded text
    QList<KeptAnswer> m_keptAnswers;          // oldest first
    quint64 m_storeGeneration = 0;
    // The last list fetched, kept while neither the store nor what was asked changes: each
    // showing and each arrow key read the list again.
    struct FetchedList {
        quint64 generation = 0;
        quint64 storeChanges = 0;
        std::optional<ContentCategory> category;
        QString search;
        bool favoritesOnly = false;
        QString sourceApp;
        QList<ClipItemPtr> items;
    };
    mutable std::optional<FetchedList> m_fetched;
    // The list shown, where it is known without reading the store.
    std::optional<QList<ClipItemPtr>> listedWithoutReading() const;
    struct PinnedCount {
        quint64 generation = 0;
        quint64 storeChanges = 0;
        int count = 0;
    };
    mutable std::optional<PinnedCount> m_pinned;
    QList<std::function<void()>> m_waitingActions;
    bool m_runningWaitingAction = false;
    bool m_selectFirstWhenListed = false;
};
