#include "services/NotesExporter.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QCoreApplication>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextBoundaryFinder>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcNotes, "com.morvane.clipboard.AppleNotes")

namespace
{

bool isNewline(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// The first line is looked at no further than this: far more than a title's user-perceived
// characters take, and a text of one line may run to tens of megabytes.
constexpr qsizetype titleWindow = 4096;

QString titleFor(const QString &body, int maxCharacters)
{
    const qsizetype window = std::min(body.size(), titleWindow + 1);
    qsizetype end = 0;
    while (end < window && !isNewline(body.at(end)))
        ++end;
    const bool goesOn = end > titleWindow;
    const QString line = body.left(std::min(end, titleWindow));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    int seen = 0;
    qsizetype cut = 0;
    qsizetype next;
    while (seen < maxCharacters && (next = finder.toNextBoundary()) != -1) {
        // Where the line goes on, the window's end need not be a boundary of the whole text.
        if (goesOn && next == line.size())
            break;
        cut = next;
        ++seen;
    }
    if (!goesOn && (seen < maxCharacters || cut == line.size()))
        return line;
    return line.left(cut) + QStringLiteral("...");
}

// Reserves the name: fails when a file of that name exists, so nothing is overwritten.
bool createExclusively(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

NotesExporter::NotesExporter(QString notesFolder) : m_folder(std::move(notesFolder)) {}

QString NotesExporter::defaultNotesFolder()
{
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty())
        documents = QDir::homePath() + QStringLiteral("/Documents");
    return documents + QStringLiteral("/Notes");
}

NotesExporter::Note NotesExporter::noteFor(const ClipItem &item)
{
    return noteFor(bodyFor(item));
}

QString NotesExporter::bodyFor(const ClipItem &item)
{
    return item.plainText().value_or(item.ocrText().value_or(QStringLiteral("Empty clip")));
}

NotesExporter::Note NotesExporter::noteFor(const QString &body)
{
    return {titleFor(body, maxTitleCharacters), body};
}

QString NotesExporter::safeFileName(const QString &title)
{
    QString name;
    name.reserve(title.size());
    for (const char32_t c : title.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        // Format characters are invisible: bidirectional controls could make a name read
        // differently from what it is ("report<RLE>txt.exe.txt"), zero-width ones hide in it.
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph || category == QChar::Other_Format)
            continue;
        if (c == U'/')
            name.append(QLatin1Char('-'));
        else
            name.append(QStringView(QChar::fromUcs4(c)));
    }
    name = name.trimmed();
    while (name.startsWith(QLatin1Char('.')))
        name = name.mid(1).trimmed();
    // Cap by bytes (file names are limited in bytes) without splitting a character.
    if (name.toUtf8().size() > maxFileNameBytes) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
        qsizetype keep = 0;
        qsizetype next;
        while ((next = finder.toNextBoundary()) != -1 && name.left(next).toUtf8().size() <= maxFileNameBytes)
            keep = next;
        name = name.left(keep).trimmed();
    }
    return name.isEmpty() ? QStringLiteral("Note") : name;
}

bool NotesExporter::addToNotes(const ClipItem &item)
{
    const Note note = noteFor(item);
    return !writeNote(note.title, note.body).isEmpty();
}

void NotesExporter::addToNotesInBackground(const ClipItem &item, std::function<void(bool)> done)
{
    // Only the text is shared here; even its title is looked for on the worker.
    QThreadPool::globalInstance()->start([exporter = *this, body = bodyFor(item), done = std::move(done)]() mutable {
        const Note note = noteFor(body);
        const bool written = !exporter.writeNote(note.title, note.body).isEmpty();
        if (done)
            QMetaObject::invokeMethod(qApp, [done = std::move(done), written] { done(written); }, Qt::QueuedConnection);
    });
}

QString NotesExporter::writeNote(const QString &title, const QString &body)
{
    if (!QDir().mkpath(m_folder)) {
        qCCritical(lcNotes, "Cannot make the Notes folder %s", qUtf8Printable(m_folder));
        return {};
    }
    const QString base = safeFileName(title);
    QString path;
    for (int n = 1; n <= maxNumberedCopies; ++n) {
        const QString candidate = m_folder + QLatin1Char('/') + base +
                                  (n == 1 ? QString() : QLatin1Char(' ') + QString::number(n)) + QStringLiteral(".txt");
        if (createExclusively(candidate)) {
            path = candidate;
            break;
        }
        if (errno != EEXIST) {
            qCCritical(lcNotes, "Cannot create the note %s: %s", qUtf8Printable(candidate), strerror(errno));
            return {};
        }
    }
    if (path.isEmpty()) {
        qCCritical(lcNotes, "No free file name for the note \"%s\"", qUtf8Printable(base));
        return {};
    }
    QSaveFile file(path);
    const QByteArray bytes = body.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        qCCritical(lcNotes, "Cannot write the note %s: %s", qUtf8Printable(path), qUtf8Printable(file.errorString()));
        QFile::remove(path);
        return {};
    }
    return path;
}
