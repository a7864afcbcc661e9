/*
 * Maps a window's WM_CLASS class to the keystroke that pastes into it. A table of known terminal
 * emulators is built once, at the first call, and looked up by the lower-cased class. Every class
 * not in it falls back to Ctrl+V.
 */
#include "platform/PasteKeystroke.h"

#include <QHash>

namespace platform {

PasteKeystroke pasteKeystrokeForWindowClass(const QString &windowClass)
{
    // Whole classes, lower-cased: a prefix such as "st" would also catch other programs.
    static const QHash<QString, PasteKeystroke> terminals = [] {
        QHash<QString, PasteKeystroke> table;
        // No Ctrl+Shift+V unless the user binds one.
        for (const char *name : {"xterm", "uxterm", "urxvt", "rxvt", "urxvt-unicode"})
            table.insert(QString::fromLatin1(name), PasteKeystroke::ShiftInsert);
        for (const char *name :
             {"gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
              "org.gnome.ptyxis", "ptyxis", "xfce4-terminal", "tilix", "com.gexperts.tilix", "terminator",
              "mate-terminal", "lxterminal", "qterminal", "konsole", "org.kde.konsole", "yakuake", "kitty",
              "alacritty", "org.alacritty", "foot", "footclient", "st", "st-256color", "wezterm",
              "org.wezfurlong.wezterm", "com.mitchellh.ghostty", "guake", "tilda", "terminology", "sakura",
              "roxterm", "deepin-terminal", "cool-retro-term", "contour", "blackbox",
              "com.raggesilver.blackbox", "io.elementary.terminal"})
            table.insert(QString::fromLatin1(name), PasteKeystroke::ControlShiftV);
        return table;
    }();
    // Lower-casing makes "XTerm" find "xterm" and give Shift+Insert. An empty or unknown class
    // finds nothing and gives Ctrl+V.
    return terminals.value(windowClass.toLower(), PasteKeystroke::ControlV);
}

} // namespace platform
