#pragma once

#include "store/ClipItem.h"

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

    // Pastes the clip; false, doing nothing, for none or one the store removed.
    bool retrieve(const ClipItemPtr &item, Route route);

private:
    DataStore &m_dataStore;
    PasteEngine &m_pasteEngine;
    AnalyticsService *m_analytics;
};
