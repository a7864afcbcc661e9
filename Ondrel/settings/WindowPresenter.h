#pragma once

// The preferences and About windows; the views supply them, the application's delegate decides when.
class WindowPresenter {
public:
    virtual ~WindowPresenter() = default;
    // Brings the visible window forward or makes a new one; true when a new one was made.
    virtual bool presentAbout() = 0;
    virtual bool presentSettings() = 0;
};
