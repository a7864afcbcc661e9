#pragma once

#include "store/ClipItem.h"

#include <QString>

#include <functional>

// Exports one clip as a note: a plain UTF-8 text file in the user's Notes folder, named after
// the note's title. The clip text only ever becomes file content and a checked file name;
// nothing is run. Main thread, but for the background write.
class NotesExporter
{
public:
    // `notesFolder` is made when missing.
    explicit NotesExporter(QString notesFolder = defaultNotesFolder());

    // The documents folder of the user's XDG user dirs ("user-dirs.dirs"), else ~/Documents,
    // followed by "Notes".
    static QString defaultNotesFolder();

    struct Note {
        QString title;
        QString body;
    };
    // The body is the clip's text, else its recognised text, else "Empty clip"; the title is
    // the body's first line, cut to 50 characters plus "..." when longer. Only the first few
    // thousand characters are looked at, so a title costs little whatever the text's length.
    static Note noteFor(const ClipItem &item);
    static Note noteFor(const QString &body);
    static QString bodyFor(const ClipItem &item);
    // A file name (without folder or extension) for a title: no '/', no control or invisible
    // format characters (bidirectional controls, zero-width ones), no leading '.', at most
    // maxFileNameBytes of UTF-8; "Note" when nothing is left.
    static QString safeFileName(const QString &title);

    // True once the note's file is fully written.
    bool addToNotes(const ClipItem &item);
    // addToNotes with the note made and its file written on the thread pool, since a clip's text
    // may be tens of megabytes; `done` gets addToNotes' answer on the main thread.
    void addToNotesInBackground(const ClipItem &item, std::function<void(bool)> done = {});
    // Writes a new file for the note; never replaces an existing file (a number is added).
    // Returns the path written, empty on failure.
    QString writeNote(const QString &title, const QString &body);

    QString notesFolder() const { return m_folder; }

    static constexpr int maxTitleCharacters = 50;
    static constexpr int maxFileNameBytes = 120;
    static constexpr int maxNumberedCopies = 10000;

private:
    QString m_folder;
};
