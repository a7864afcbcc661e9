/*
 * Resolves icon names to files through freedesktop icon themes, without Qt's theme plugins.
 * searchOrder builds the theme list from the session theme and its Inherits chain, then adds
 * Adwaita and hicolor. iconFiles walks that list, reading each theme's index.theme through a
 * mutex-guarded cache that lasts for the whole process. It returns every size found in the first
 * theme that has any, else one file from pixmaps. gtkSettingsTheme reads the session theme from
 * GTK 3's settings file.
 */
#include "platform/xdg/IconThemes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>

#include <algorithm>
#include <mutex>

namespace platform::iconThemes {

namespace {

// index.theme files are a few kilobytes; settings files smaller still.
constexpr qint64 kMaxIndexSize = 1024 * 1024;
// Limits how deep the Inherits chain is followed: the session theme is depth 0, so at most nine
// levels are listed.
constexpr int kMaxInheritDepth = 8;

const QString kHicolor = QStringLiteral("hicolor");
const QString kAdwaita = QStringLiteral("Adwaita");

struct ThemeFolder {
    QString path; // "48x48/apps"
    int size = 0;
    bool scalable = false;
};

struct ThemeIndex {
    QList<ThemeFolder> folders; // largest first
    QStringList inherits;
};

// A theme name from a settings file or the display names one folder, nothing else.
bool isThemeName(const QString &name)
{
    // Keeps each name to a single folder name under icons/, never a path or a dotted name such as
    // "..".
    return !name.isEmpty() && !name.contains(u'/') && !name.startsWith(u'.');
}

// The [group] key=value lines of a small INI file; keys of other groups are skipped.
QHash<QString, QHash<QString, QString>> readIni(const QString &path)
{
    QHash<QString, QHash<QString, QString>> groups;
    QFile file(path);
    // An oversized or unreadable file gives no groups at all.
    if (file.size() > kMaxIndexSize || !file.open(QIODevice::ReadOnly))
        return groups;
    QString group;
    for (const QByteArray &rawLine : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
            continue;
        // Keys that appear before any group header are stored under the empty group name.
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals > 0)
            groups[group].insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return groups;
}

// The folders an index.theme lists, from the first data folder that has one. A theme
// without one (hicolor in a user's data folder often has none) is read in the usual sizes.
ThemeIndex parseIndex(const QString &theme, const QStringList &dataDirs)
{
    ThemeIndex index;
    // Only the first data folder with an index.theme supplies the index, but iconFiles still
    // searches every data folder for the listed folders.
    for (const QString &dir : dataDirs) {
        const QString path = QStringLiteral("%1/icons/%2/index.theme").arg(dir, theme);
        if (!QFileInfo::exists(path))
            continue;
        const auto groups = readIni(path);
        const QHash<QString, QString> main = groups.value(QStringLiteral("Icon Theme"));
        index.inherits = main.value(QStringLiteral("Inherits")).split(u',', Qt::SkipEmptyParts);
        for (QString &parent : index.inherits)
            parent = parent.trimmed();
        for (const QString &folder : main.value(QStringLiteral("Directories")).split(u',', Qt::SkipEmptyParts)) {
            const QHash<QString, QString> keys = groups.value(folder.trimmed());
            index.folders.append({folder.trimmed(), keys.value(QStringLiteral("Size")).toInt(),
                                  keys.value(QStringLiteral("Type")) == QLatin1String("Scalable")});
        }
        std::stable_sort(index.folders.begin(), index.folders.end(), [](const ThemeFolder &a, const ThemeFolder &b) {
            // Scalable folders come first, then larger sizes before smaller ones: scalable, 48,
            // 32. Equal entries keep the order they were listed in.
            return a.scalable != b.scalable ? a.scalable : a.size > b.size;
        });
        return index;
    }
    // Without an index, only the apps folders are searched: scalable first, then the fixed sizes
    // from largest to smallest.
    static const char *const sizes[] = {"512x512", "256x256", "192x192", "128x128", "96x96", "64x64",
                                        "48x48",   "32x32",   "24x24",   "22x22",   "16x16"};
    index.folders.append({QStringLiteral("scalable/apps"), 0, true});
    for (const char *size : sizes)
        index.folders.append({QLatin1String(size) + QStringLiteral("/apps"), 0, false});
    return index;
}

// Read once per theme and set of folders: a list of applications asks for dozens of icons.
ThemeIndex readIndex(const QString &theme, const QStringList &dataDirs)
{
    static std::mutex mutex;
    static QHash<QString, ThemeIndex> cache;
    // The key includes the data folders, so the same theme read with other folders is parsed
    // again. Entries are never evicted, so a later change to index.theme is not seen.
    const QString key = theme + u'\n' + dataDirs.join(u':');
    // Locking before the lookup also covers the parse, so two callers never both parse and insert
    // the same key.
    std::lock_guard lock(mutex);
    if (const auto known = cache.constFind(key); known != cache.constEnd())
        return *known;
    const ThemeIndex index = parseIndex(theme, dataDirs);
    cache.insert(key, index);
    return index;
}

void addWithParents(const QString &theme, const QStringList &dataDirs, int depth, QStringList *order)
{
    // A theme already listed is skipped, which ends inheritance cycles; invalid names and chains
    // deeper than the limit are skipped too.
    if (!isThemeName(theme) || order->contains(theme) || depth > kMaxInheritDepth)
        return;
    order->append(theme);
    for (const QString &parent : readIndex(theme, dataDirs).inherits)
        addWithParents(parent, dataDirs, depth + 1, order);
}

QStringList defaultConfigDirs()
{
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    QStringList dirs{home.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : home};
    const QString system = qEnvironmentVariable("XDG_CONFIG_DIRS");
    dirs += (system.isEmpty() ? QStringLiteral("/etc/xdg") : system).split(u':', Qt::SkipEmptyParts);
    return dirs;
}

} // namespace

QString gtkSettingsTheme()
{
    return gtkSettingsTheme(defaultConfigDirs());
}

QString gtkSettingsTheme(const QStringList &configDirs)
{
    for (const QString &dir : configDirs) {
        QString name = readIni(dir + QStringLiteral("/gtk-3.0/settings.ini"))
                           .value(QStringLiteral("Settings"))
                           .value(QStringLiteral("gtk-icon-theme-name"));
        // Strips one pair of surrounding quotes: "\"Papirus\"" gives Papirus.
        if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"'))
            name = name.mid(1, name.size() - 2);
        // The first config folder with a valid name wins, and XDG_CONFIG_HOME comes first.
        if (isThemeName(name))
            return name;
    }
    return {};
}

QStringList searchOrder(const QString &sessionTheme, const QStringList &dataDirs)
{
    QStringList order;
    addWithParents(sessionTheme, dataDirs, 0, &order);
    // For a session theme "Papirus" that inherits "breeze,hicolor", the order is Papirus, breeze,
    // Adwaita, hicolor.
    order.removeAll(kHicolor); // always the last resort
    if (!order.contains(kAdwaita))
        order.append(kAdwaita);
    order.append(kHicolor);
    return order;
}

QStringList iconFiles(const QString &name, const QStringList &themes, const QStringList &dataDirs)
{
    // A name containing '/' is refused, so it cannot point outside the theme folders.
    if (name.isEmpty() || name.contains(u'/'))
        return {};
    // Icon= names no extension, but some entries give one anyway.
    QString base = name;
    for (const char *extension : {".png", ".svg", ".xpm"}) {
        if (base.endsWith(QLatin1String(extension), Qt::CaseInsensitive)) {
            // Each listed extension has four characters, and at most one is stripped: "app.PNG"
            // gives "app".
            base.chop(4);
            break;
        }
    }
    static const char *const extensions[] = {".png", ".svg", ".xpm"};
    for (const QString &theme : themes) {
        if (!isThemeName(theme))
            continue;
        QStringList files;
        // Files are ordered by folder, largest first, then by data folder. Within each pair only
        // the first extension found is taken, with .png before .svg.
        for (const ThemeFolder &folder : readIndex(theme, dataDirs).folders) {
            for (const QString &dir : dataDirs) {
                for (const char *extension : extensions) {
                    const QString path = QStringLiteral("%1/icons/%2/%3/%4%5")
                                             .arg(dir, theme, folder.path, base, QLatin1String(extension));
                    if (QFileInfo::exists(path)) {
                        files.append(path);
                        break;
                    }
                }
            }
        }
        // The first theme with any file wins; themes after it are not consulted.
        if (!files.isEmpty())
            return files;
    }
    // The pixmaps fallback returns a single file, from the first data folder that has one.
    for (const QString &dir : dataDirs) {
        for (const char *extension : extensions) {
            const QString path = QStringLiteral("%1/pixmaps/%2%3").arg(dir, base, QLatin1String(extension));
            if (QFileInfo::exists(path))
                return {path};
        }
    }
    return {};
}

} // namespace platform::iconThemes
