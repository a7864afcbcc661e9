/*
 * Reads XDG desktop files into DesktopEntry values and answers lookups by window class; it also
 * supplies the XDG folder defaults and icon lookup. load scans the folders once, on the first call
 * of entries or on the first uncached forWindowClass. Each id is kept from the first folder that
 * has it, stored in m_entries with its index in m_byId. forWindowClass tries exact matches, then
 * looser ones, and caches every answer, including none, in m_cache.
 */
#include "platform/xdg/DesktopEntries.h"

#include "platform/xdg/IconThemes.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QSet>

#include <functional>

Q_LOGGING_CATEGORY(lcDesktopEntries, "com.morvane.clipboard.X11")

namespace platform {

namespace {

// Desktop files are small; anything bigger is not one.
constexpr qint64 kMaxDesktopFileSize = 1024 * 1024;

// Undoes \s, \n, \t, \r and \\; any other escape is kept as written, so "a\xb" stays "a\xb", and a
// trailing lone backslash stays as well.
QString unescape(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != u'\\' || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        switch (value.at(++i).unicode()) {
        case 's': out.append(u' '); break;
        case 'n': out.append(u'\n'); break;
        case 't': out.append(u'\t'); break;
        case 'r': out.append(u'\r'); break;
        case '\\': out.append(u'\\'); break;
        default: out.append(u'\\').append(value.at(i)); break;
        }
    }
    return out;
}

// The arguments of an Exec= line, with the format's quoting undone.
QStringList execArguments(const QString &exec)
{
    // `any` marks an argument that held quotes, so "" yields an empty argument. Example: "my app"
    // --x gives [my app, --x]. Outside quotes a backslash is an ordinary character.
    QStringList arguments;
    QString current;
    bool inQuotes = false;
    bool any = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (inQuotes) {
            // Inside quotes, a backslash takes the next character literally, so \" adds a quote
            // instead of closing.
            if (c == u'\\' && i + 1 < exec.size()) {
                current += exec.at(++i);
            } else if (c == u'"') {
                inQuotes = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            inQuotes = true;
            any = true;
        } else if (c == u' ' || c == u'\t') {
            // Runs of spaces or tabs add no empty arguments, because current is empty and any is
            // false.
            if (any || !current.isEmpty())
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.isEmpty())
        arguments << current;
    return arguments;
}

// An unset variable and an empty one both give the fallback.
QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

} // namespace

DesktopEntries::DesktopEntries(QStringList applicationDirs) : m_dirs(std::move(applicationDirs)) {}

QStringList DesktopEntries::defaultDataDirs()
{
    // XDG_DATA_HOME comes first, so the user's own files take precedence over system ones.
    QStringList dirs{envOr("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"))};
    // SkipEmptyParts drops the empty parts of "a::b" or a trailing colon.
    dirs += envOr("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")).split(u':', Qt::SkipEmptyParts);
    return dirs;
}

QStringList DesktopEntries::defaultApplicationDirs()
{
    QStringList dirs = defaultDataDirs();
    for (QString &dir : dirs)
        dir += QStringLiteral("/applications");
    return dirs;
}

QIcon DesktopEntries::icon(const QString &name, const std::optional<QString> &sessionTheme)
{
    if (name.isEmpty())
        return {};
    // An absolute path is used only as that file, and only when it exists.
    if (QFileInfo(name).isAbsolute())
        return QFileInfo::exists(name) ? QIcon(name) : QIcon();
    QIcon found = QIcon::fromTheme(name);
    // Without a desktop's Qt theme plugin, Qt looks in hicolor alone.
    if (found.isNull()) {
        // A given theme is used as is, even an empty one; only nullopt falls back to GTK's
        // settings file.
        for (const QString &file :
             iconFiles(name, defaultDataDirs(), sessionTheme.value_or(iconThemes::gtkSettingsTheme())))
            found.addFile(file);
    }
    return found;
}

QStringList DesktopEntries::iconFiles(const QString &name, const QStringList &dataDirs, const QString &sessionTheme)
{
    return iconThemes::iconFiles(name, iconThemes::searchOrder(sessionTheme, dataDirs), dataDirs);
}

std::optional<DesktopEntry> DesktopEntries::parse(const QByteArray &contents, const QString &id,
                                                  const QString &locale)
{
    QHash<QString, QString> keys;
    bool inMainGroup = false;
    for (const QByteArray &rawLine : contents.split('\n')) {
        const QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // Any other group, such as [Desktop Action x], ends the main group, so its keys are
            // ignored.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Lines without '=' or starting with '=' are skipped.
        if (!inMainGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first value of a repeated key wins.
        if (!keys.contains(key))
            keys.insert(key, unescape(line.mid(eq + 1).trimmed()));
    }
    // A Hidden entry is dropped here, but load has already marked its id seen, so it still hides
    // that id in later folders.
    if (keys.value(QStringLiteral("Type")) != QLatin1String("Application")
        || keys.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return std::nullopt;

    DesktopEntry entry;
    entry.id = id;
    // "de_DE" gives "de". An empty localized Name falls through to the next key.
    const QString language = locale.section(u'_', 0, 0);
    for (const QString &key : {QStringLiteral("Name[%1]").arg(locale), QStringLiteral("Name[%1]").arg(language),
                               QStringLiteral("Name")}) {
        entry.name = keys.value(key);
        if (!entry.name.isEmpty())
            break;
    }
    entry.icon = keys.value(QStringLiteral("Icon"));
    entry.startupWMClass = keys.value(QStringLiteral("StartupWMClass"));
    entry.exec = keys.value(QStringLiteral("Exec"));
    entry.noDisplay = keys.value(QStringLiteral("NoDisplay")) == QLatin1String("true");
    return entry;
}

void DesktopEntries::load()
{
    // Set before scanning, so a folder that fails to read is not scanned again.
    m_loaded = true;
    const QString locale = QLocale::system().name();
    QSet<QString> seenIds;
    for (const QString &dir : std::as_const(m_dirs)) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // A file in a subfolder has the id "sub-name.desktop".
            const QString id = QDir(dir).relativeFilePath(path).replace(u'/', u'-');
            if (seenIds.contains(id))
                continue;
            seenIds.insert(id); // also a hidden entry hides the same id further down
            QFile file(path);
            // A file that is too big or cannot be opened is skipped, though its id stays seen.
            if (file.size() > kMaxDesktopFileSize || !file.open(QIODevice::ReadOnly))
                continue;
            if (std::optional<DesktopEntry> entry = parse(file.readAll(), id, locale)) {
                // The current size is the index the entry is about to take.
                m_byId.insert(id, m_entries.size());
                m_entries.append(std::move(*entry));
            }
        }
    }
    qCDebug(lcDesktopEntries) << "Read" << m_entries.size() << "desktop entries from" << m_dirs;
}

const QList<DesktopEntry> &DesktopEntries::entries()
{
    if (!m_loaded)
        load();
    return m_entries;
}

std::optional<DesktopEntry> DesktopEntries::forWindowClass(const QString &wmClass)
{
    if (wmClass.isEmpty())
        return std::nullopt;
    // A cached none is returned too, so a miss is not searched again; later installs are not seen
    // by this object.
    if (auto cached = m_cache.constFind(wmClass); cached != m_cache.constEnd())
        return *cached;
    if (!m_loaded)
        load();

    std::optional<DesktopEntry> found;
    for (const DesktopEntry &entry : std::as_const(m_entries)) {
        // An exact StartupWMClass match wins, the first in folder-precedence order.
        if (entry.startupWMClass == wmClass) {
            found = entry;
            break;
        }
    }
    // For "Firefox", "Firefox.desktop" is tried, then "firefox.desktop".
    for (const QString &id : {wmClass + QStringLiteral(".desktop"), wmClass.toLower() + QStringLiteral(".desktop")}) {
        if (found)
            break;
        if (auto index = m_byId.constFind(id); index != m_byId.constEnd())
            found = m_entries.at(*index);
    }
    // Many programs name their file in reverse-DNS form (org.example.Editor.desktop) without a
    // StartupWMClass, or their window class after the program they run.
    const auto sameName = [&wmClass](const QString &name) {
        return name.compare(wmClass, Qt::CaseInsensitive) == 0;
    };
    const QList<std::function<bool(const DesktopEntry &)>> looser{
        [&](const DesktopEntry &entry) { return sameName(entry.startupWMClass); },
        [&](const DesktopEntry &entry) { return sameName(reverseDnsLastPart(entry.id)); },
        [&](const DesktopEntry &entry) { return sameName(execProgram(entry.exec)); },
    };
    for (const auto &matches : looser) {
        if (found)
            break;
        // A menu entry before one kept out of menus (a program's settings dialog, say).
        for (const DesktopEntry &entry : std::as_const(m_entries)) {
            // Within one rule, the first match is kept unless it is kept out of menus and a later
            // match is not.
            if (matches(entry) && (!found || (found->noDisplay && !entry.noDisplay)))
                found = entry;
        }
    }
    m_cache.insert(wmClass, found);
    return found;
}

QString DesktopEntries::reverseDnsLastPart(const QString &id)
{
    QString base = id;
    if (base.endsWith(QLatin1String(".desktop")))
        base.chop(8);
    // At least two dots: "org.example.App", not "app.desktop" or "firefox-esr".
    if (base.count(u'.') < 2)
        return {};
    return base.section(u'.', -1);
}

QString DesktopEntries::execProgram(const QString &exec)
{
    QStringList arguments = execArguments(exec);
    // "env NAME=value program ..." starts program.
    if (!arguments.isEmpty() && QFileInfo(arguments.first()).fileName() == QLatin1String("env")) {
        arguments.removeFirst();
        while (!arguments.isEmpty() && (arguments.first().contains(u'=') || arguments.first().startsWith(u'-')))
            arguments.removeFirst();
    }
    // An empty line, or one whose first word is a field code such as %U, gives no program.
    if (arguments.isEmpty() || arguments.first().startsWith(u'%'))
        return {};
    return QFileInfo(arguments.first()).fileName();
}

} // namespace platform
