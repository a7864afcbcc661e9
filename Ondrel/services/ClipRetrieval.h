#pragma once

#include "store/ClipItem.h"

#include <memory>

class AnalyticsService;
class DataStore;
class PasteEngine;

// A clip pasted back from the history (a retrieval): what it does besides the paste, for every
// caller. The caller chooses the window that receives it (PasteEngine's target) first.
// Main thread only.
class ClipRetrieval
{
public:
    // Who retrieves; each has its steps here.
    enum class Route {
        menu,        // a row of the tray menu: stamped, saved, "clip.retrieved" from "menu"
        panel,       // the panel's paste of a clip: stamped, saved, from "panel"
        panelSearch, // Return in the panel's search field: stamped and saved, no signal
        quickPaste,  // Ctrl+digit: no stamp and no save, from "hotkey"
    };

    // Without analytics, no signal is sent. Stamps use the store's clock.
    ClipRetrieval(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics);
    ClipRetrieval(const ClipRetrieval &) = delete;
    ClipRetrieval &operator=(const ClipRetrieval &) = delete;

    // Pastes the clip into the paste target of this moment; false, doing nothing, for none or one
    // the store removed. A picture's bytes or a long text not in memory are read off the main
    // thread first; a paste or copy made meanwhile takes precedence and this one is dropped.
    bool retrieve(const ClipItemPtr &item, Route route);

private:
    void pasteNow(const ClipItemPtr &item, Route route, quint64 target);

    DataStore &m_dataStore;
    PasteEngine &m_pasteEngine;
    AnalyticsService *m_analytics;
    // A read that comes back after its caller is gone does nothing.
    std::shared_ptr<int> m_alive = std::make_shared<int>();
};
