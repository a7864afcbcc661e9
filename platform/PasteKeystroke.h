#pragma once

#include <QString>

namespace platform {

// The keystroke that makes a window paste the clipboard. Most programs take Ctrl+V; terminal
// emulators keep Ctrl+V for the shell ("insert the next key literally") and paste with
// Ctrl+Shift+V, or, in the older ones, only with Shift+Insert, which reads the PRIMARY
// selection.
enum class PasteKeystroke {
    ControlV,
    ControlShiftV,
    ShiftInsert,
};

// The keystroke for a window of this WM_CLASS class (any case); Ctrl+V for an unknown or
// empty class.
PasteKeystroke pasteKeystrokeForWindowClass(const QString &windowClass);

// Whether the keystroke pastes the PRIMARY selection rather than the clipboard.
inline bool pastesPrimarySelection(PasteKeystroke keystroke)
{
    return keystroke == PasteKeystroke::ShiftInsert;
}

} // namespace platform
