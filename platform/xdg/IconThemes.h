#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Icons named by desktop entries, looked up as icon themes lay them out: a theme's index.theme
// lists its folders; the first theme that has the icon gives all its sizes.
namespace iconThemes {

// The theme GTK programs of this session use, from GTK's settings files
// ($XDG_CONFIG_HOME, then $XDG_CONFIG_DIRS); empty when none names one.
QString gtkSettingsTheme();
QString gtkSettingsTheme(const QStringList &configDirs);

// The themes to search, in order: the session's and those it inherits from, then Adwaita
// (where some desktops' programs have their only icon), then hicolor, every theme's fallback.
QStringList searchOrder(const QString &sessionTheme, const QStringList &dataDirs);

// The files of the icon in the first of `themes` that has it, largest first; else from the
// pixmaps folders. Empty when there is none.
QStringList iconFiles(const QString &name, const QStringList &themes, const QStringList &dataDirs);

} // namespace iconThemes

} // namespace platform
