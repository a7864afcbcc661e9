#pragma once

#include <QHash>
#include <QIcon>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// What the desktop knows of an application: one entry of an applications/ folder.
struct DesktopEntry {
    QString id; // the desktop file id, "org.example.App.desktop"
    QString name;
    QString icon;
    QString startupWMClass;
    QString exec;           // the Exec= command line, string escapes undone
    bool noDisplay = false; // installed, but not meant for menus and pickers
};

// Finds the desktop entry of a window's WM_CLASS class: the entry whose StartupWMClass
// equals it, else the entry whose file id is the class (as is, then lower-cased), else,
// ignoring case, the entry whose StartupWMClass is the class, whose reverse-DNS file id ends
// in it, or whose Exec= runs a program of that name. The folders are read once, on the
// first lookup; answers are cached. Main thread only.
class DesktopEntries {
public:
    // applicationDirs: in order of precedence; an earlier folder's id hides a later one's.
    explicit DesktopEntries(QStringList applicationDirs = defaultApplicationDirs());

    std::optional<DesktopEntry> forWindowClass(const QString &wmClass);
    // Every application entry, in order of precedence (each id once).
    const QList<DesktopEntry> &entries();

    // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS (with the XDG defaults).
    static QStringList defaultApplicationDirs();
    // The [Desktop Entry] group of one file; none when it is hidden or not an application.
    // locale: "de_DE" picks Name[de_DE], else Name[de], else Name.
    static std::optional<DesktopEntry> parse(const QByteArray &contents, const QString &id,
                                             const QString &locale);

    // "org.example.App.desktop" gives "App"; an id with fewer than two dots gives "".
    static QString reverseDnsLastPart(const QString &id);
    // The file name of the program an Exec= line runs ("/usr/bin/app %U" gives "app").
    static QString execProgram(const QString &exec);

    // The files of an icon named in an Icon= key, from the session's icon theme (a theme name,
    // empty for none), Adwaita, hicolor (largest size first) or the pixmaps folder of these
    // data folders; empty when there is none.
    static QStringList iconFiles(const QString &name, const QStringList &dataDirs = defaultDataDirs(),
                                 const QString &sessionTheme = QString());
    // $XDG_DATA_HOME, then each of $XDG_DATA_DIRS (with the XDG defaults).
    static QStringList defaultDataDirs();
    // The icon an Icon= key names: a file, else from Qt's icon theme, else iconFiles. Empty
    // when none is found. Without a theme named, the one in GTK's settings file.
    static QIcon icon(const QString &name, const std::optional<QString> &sessionTheme = std::nullopt);

private:
    void load();

    QStringList m_dirs;
    bool m_loaded = false;
    QList<DesktopEntry> m_entries; // in order of precedence
    QHash<QString, qsizetype> m_byId;
    QHash<QString, std::optional<DesktopEntry>> m_cache;
};

} // namespace platform
