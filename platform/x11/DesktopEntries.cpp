/*
 * Reads desktop files from a list of application folders into entries, once, on the first call
 * that needs them. Each entry's index in m_entries is kept under its id in m_byId. forWindowClass
 * looks an entry up by the window class's StartupWMClass, then by id, and remembers every answer
 * in m_cache, misses included.
 */
#include "platform/x11/DesktopEntries.h"

#include "platform/x11/X11Logging.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocale>
#include <QSet>

namespace platform {

namespace {

// Desktop files are small; anything bigger is not one.
constexpr qint64 kMaxDesktopFileSize = 1024 * 1024;

// A backslash before s, n, t, r or another backslash becomes that character. Any other escape
// keeps both characters, and a lone backslash at the end stays as it is.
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

// An empty variable counts as unset.
QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

} // namespace

DesktopEntries::DesktopEntries(QStringList applicationDirs) : m_dirs(std::move(applicationDirs)) {}

// The home folder comes first, so load() takes its files before those of the system folders with
// the same id.
QStringList DesktopEntries::defaultApplicationDirs()
{
    QStringList dirs{envOr("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"))};
    dirs += envOr("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")).split(u':', Qt::SkipEmptyParts);
    for (QString &dir : dirs)
        dir += QStringLiteral("/applications");
    return dirs;
}

// Keys are read only from the [Desktop Entry] group. Lines with no '=', or with the '=' first, are
// skipped.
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
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (!inMainGroup || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        // The first value given for a key wins over any later one.
        if (!keys.contains(key))
            keys.insert(key, unescape(line.mid(eq + 1).trimmed()));
    }
    if (keys.value(QStringLiteral("Type")) != QLatin1String("Application")
        || keys.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return std::nullopt;

    DesktopEntry entry;
    entry.id = id;
    const QString language = locale.section(u'_', 0, 0);
    // For the locale "de_DE" these are Name[de_DE], then Name[de], then Name. The first one that
    // is not empty is taken.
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
    // Set before reading, so a folder list that yields no entries is still not read again.
    m_loaded = true;
    const QString locale = QLocale::system().name();
    QSet<QString> seenIds;
    for (const QString &dir : std::as_const(m_dirs)) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // A file in a subfolder has the id "sub-name.desktop".
            const QString id = QDir(dir).relativeFilePath(path).replace(u'/', u'-');
            // The first folder to hold an id wins, since later ones are skipped.
            if (seenIds.contains(id))
                continue;
            seenIds.insert(id); // also a hidden entry hides the same id further down
            QFile file(path);
            // The size is read from the path before the file is opened.
            if (file.size() > kMaxDesktopFileSize || !file.open(QIODevice::ReadOnly))
                continue;
            if (std::optional<DesktopEntry> entry = parse(file.readAll(), id, locale)) {
                // The index is taken before the append, so it points at the new entry.
                m_byId.insert(id, m_entries.size());
                m_entries.append(std::move(*entry));
            }
        }
    }
    qCDebug(lcX11) << "Read" << m_entries.size() << "desktop entries from" << m_dirs;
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
    // A miss is cached as an empty optional, so it is not searched again either.
    if (auto cached = m_cache.constFind(wmClass); cached != m_cache.constEnd())
        return *cached;
    if (!m_loaded)
        load();

    std::optional<DesktopEntry> found;
    for (const DesktopEntry &entry : std::as_const(m_entries)) {
        if (entry.startupWMClass == wmClass) {
            found = entry;
            break;
        }
    }
    // The id lookup runs only if no entry matched StartupWMClass. For "Firefox" it tries
    // "Firefox.desktop", then "firefox.desktop".
    for (const QString &id : {wmClass + QStringLiteral(".desktop"), wmClass.toLower() + QStringLiteral(".desktop")}) {
        if (found)
            break;
        if (auto index = m_byId.constFind(id); index != m_byId.constEnd())
            found = m_entries.at(*index);
    }
    m_cache.insert(wmClass, found);
    return found;
}

} // namespace platform
