/*
 * Checks how NotesExporter turns a clip into a note and writes it as a text file. Data-driven rows
 * fix the title and body taken from a clip's plain or recognised text, and the file name made from
 * a title. Later tests write into temporary folders. They check that existing names are never
 * replaced, that the default folder comes from the user's documents directory, that an unmakeable
 * folder reports failure, and that the background write answers on the main thread. initTestCase
 * enables QStandardPaths test mode first, so no test reaches the user's real folders.
 */
#include "services/NotesExporter.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>

class tst_NotesExporter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void titleAndBody_data();
    void titleAndBody();
    void safeFileName_data();
    void safeFileName();
    void writesNewFilesAndNeverOverwrites();
    void defaultFolderFollowsUserDirs();
    void unwritableFolderFails();
    void backgroundWriteAnswersOnTheMainThread();
};

namespace
{

using Opt = std::optional<QString>;

// Builds a clip with only its plain and recognised text set; std::nullopt leaves a field absent,
// which the rows below treat differently from an empty QString.
ClipItemPtr clip(Opt plain, Opt ocr)
{
    auto item = std::make_shared<ClipItem>();
    item->setPlainText(plain);
    item->setOcrText(ocr);
    return item;
}

// Returns the file's bytes, or an empty array when it cannot be opened, so a missing file shows up
// as a mismatched comparison.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Registers std::optional<QString> with the meta-type system so QTest::addColumn and QFETCH can
// carry it.
Q_DECLARE_METATYPE(Opt)

void tst_NotesExporter::titleAndBody_data()
{
    QTest::addColumn<Opt>("plain");
    QTest::addColumn<Opt>("ocr");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");

    const QString sixty = QString(60, QLatin1Char('a'));
    // The title is cut to 50 characters plus "...": 60 'a's give 50 'a's and the ellipsis, while
    // the body keeps all 60.
    QTest::newRow("60 characters") << Opt(sixty) << Opt() << QString(50, QLatin1Char('a')) + QStringLiteral("...")
                                   << sixty;
    // Exactly 50 characters is not cut and gets no ellipsis.
    QTest::newRow("exactly 50") << Opt(QString(50, QLatin1Char('b'))) << Opt() << QString(50, QLatin1Char('b'))
                                << QString(50, QLatin1Char('b'));
    const QString quoted = QStringLiteral("say \"hi\" \\ \"$(rm -rf ~)\"`id`");
    // Quotes, backslashes and shell-like text pass through unchanged in both title and body.
    QTest::newRow("quotes and backslashes kept") << Opt(quoted) << Opt() << quoted << quoted;
    // With no plain text, the recognised text gives title and body.
    QTest::newRow("recognised text") << Opt() << Opt(QStringLiteral("from a picture"))
                                     << QStringLiteral("from a picture") << QStringLiteral("from a picture");
    // With neither text present, the fixed "Empty clip" fills both.
    QTest::newRow("empty clip") << Opt() << Opt() << QStringLiteral("Empty clip") << QStringLiteral("Empty clip");
    // A present but empty plain text wins over the OCR text, so title and body stay empty instead
    // of falling back.
    QTest::newRow("empty text counts") << Opt(QString()) << Opt(QStringLiteral("ocr")) << QString() << QString();
    // The title is the first line, so a text starting with a line feed has an empty title while
    // the body keeps the line feed.
    QTest::newRow("leading line feed") << Opt(QStringLiteral("\nsecond")) << Opt() << QString()
                                       << QStringLiteral("\nsecond");
    // CR LF ends the first line; the body keeps the original line endings.
    QTest::newRow("first line") << Opt(QStringLiteral("one\r\ntwo")) << Opt() << QStringLiteral("one")
                                << QStringLiteral("one\r\ntwo");
    // U+2028 also ends the first line for the title.
    QTest::newRow("line separator") << Opt(QStringLiteral("one\u2028two")) << Opt() << QStringLiteral("one")
                                    << QStringLiteral("one\u2028two");
    // 51 flags of two code points each: cut after 50 user-perceived characters.
    QString flags;
    for (int i = 0; i < 51; ++i)
        flags += QStringLiteral("\U0001F1E9\U0001F1EA");
    // Each flag is two code points beyond the first plane, four UTF-16 units; 50 flags are 200
    // units, hence left(200), and the 51st flag is cut.
    QTest::newRow("graphemes") << Opt(flags) << Opt() << flags.left(200) + QStringLiteral("...") << flags;
    // A text of one line, megabytes long: the title is cut all the same, the body is all of it.
    const QString oneLine = QStringLiteral("{\"key\":\"value\"},").repeated(200'000);
    // Each repeat is 16 characters, so 200000 repeats make 3.2 million characters with no line
    // break; the title still keeps 50.
    QTest::newRow("one line of megabytes") << Opt(oneLine) << Opt() << oneLine.left(50) + QStringLiteral("...")
                                           << oneLine;
    const QString shortFirstLine = QString(5000, QLatin1Char('z')) + QStringLiteral("\nrest");
    // Only 50 of a 5000-character first line make the title; the rest, second line included, stays
    // in the body.
    QTest::newRow("first line past the first thousands")
        << Opt(shortFirstLine) << Opt() << QString(50, QLatin1Char('z')) + QStringLiteral("...") << shortFirstLine;
}

void tst_NotesExporter::titleAndBody()
{
    QFETCH(Opt, plain);
    QFETCH(Opt, ocr);
    QFETCH(QString, title);
    QFETCH(QString, body);
    // The clip from clip() is a temporary destroyed at the end of this statement, so the note is
    // compared after it is gone.
    const auto note = NotesExporter::noteFor(*clip(plain, ocr));
    QCOMPARE(note.title, title);
    QCOMPARE(note.body, body);
}

void tst_NotesExporter::safeFileName_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");

    QTest::newRow("plain") << QStringLiteral("Shopping list") << QStringLiteral("Shopping list");
    // Slashes become dashes and leading dots go, leaving "-..-etc-passwd" with no path separator.
    QTest::newRow("slashes") << QStringLiteral("../../etc/passwd") << QStringLiteral("-..-etc-passwd");
    // Leading dots are stripped, so the name cannot make a hidden file.
    QTest::newRow("leading dots") << QStringLiteral("...hidden") << QStringLiteral("hidden");
    // A name left empty after cleaning falls back to "Note"; "." and ".." end up there.
    QTest::newRow("dot only") << QStringLiteral(".") << QStringLiteral("Note");
    QTest::newRow("dot dot") << QStringLiteral("..") << QStringLiteral("Note");
    QTest::newRow("empty") << QString() << QStringLiteral("Note");
    // Tab, NUL, escape and DEL are removed outright, not replaced.
    QTest::newRow("control characters") << QStringLiteral("a\tb\u0000c\u001bd\u007f") << QStringLiteral("abcd");
    // The right-to-left override is removed, so the name cannot display reversed.
    QTest::newRow("bidi override") << QStringLiteral("invoice\u202Etxt.exe") << QStringLiteral("invoicetxt.exe");
    // Every invisible character goes: bidirectional embeddings, marks and isolates, zero-width
    // ones, the byte-order mark, and tag characters beyond the first plane.
    const char32_t invisible[] = {0x202A, 0x202B, 0x202C, 0x202D, 0x200E, 0x200F, 0x061C, 0x2066, 0x2067,
                                  0x2068, 0x2069, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x00AD, 0xE0041};
    for (const char32_t c : invisible) {
        // fromUcs4 gives one UTF-16 unit, or a surrogate pair for the tag character U+E0041.
        const QString hidden = QStringView(QChar::fromUcs4(c)).toString();
        // Each row is named after its code point, for example "U+202A".
        QTest::addRow("U+%04X", unsigned(c)) << QStringLiteral("report") + hidden + QStringLiteral("txt.exe")
                                             << QStringLiteral("reporttxt.exe");
    }
    // A title made only of invisible characters is left empty and so becomes "Note".
    QTest::newRow("only invisible") << QStringLiteral("\u200B\u202B") << QStringLiteral("Note");
    // A character beyond the first plane that is visible is kept; only the slash is replaced.
    QTest::newRow("letters beyond the first plane stay") << QString::fromUtf8("\U0001F600 a/b")
                                                         << QString::fromUtf8("\U0001F600 a-b");
    QTest::newRow("quotes stay") << QStringLiteral("say \"hi\" $(x)") << QStringLiteral("say \"hi\" $(x)");
    // A 300-character ASCII title is cut to maxFileNameBytes characters, one UTF-8 byte each.
    QTest::newRow("long") << QString(300, QLatin1Char('x'))
                          << QString(NotesExporter::maxFileNameBytes, QLatin1Char('x'));
    // Three bytes each: 40 fit in 120 bytes, none is split.
    QTest::newRow("long multibyte") << QString(100, QChar(0x20AC)) << QString(40, QChar(0x20AC));
}

void tst_NotesExporter::safeFileName()
{
    QFETCH(QString, title);
    QFETCH(QString, name);
    QCOMPARE(NotesExporter::safeFileName(title), name);
}

// The exporter's folder lies two levels below the temporary directory and does not exist yet.
void tst_NotesExporter::writesNewFilesAndNeverOverwrites()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Documents/Notes");
    NotesExporter exporter(folder);

    // The folder is made on the first note.
    QVERIFY(exporter.addToNotes(*clip(QStringLiteral("Groceries\nmilk\neggs ü"), Opt())));
    // The whole text is stored as UTF-8 under the first line's title plus ".txt".
    QCOMPARE(readAll(folder + QStringLiteral("/Groceries.txt")), QStringLiteral("Groceries\nmilk\neggs ü").toUtf8());

    // The same title again leaves the first file as it was; the new note takes " 2" before the
    // extension.
    QVERIFY(exporter.addToNotes(*clip(QStringLiteral("Groceries\nbread"), Opt())));
    QCOMPARE(readAll(folder + QStringLiteral("/Groceries.txt")), QStringLiteral("Groceries\nmilk\neggs ü").toUtf8());
    QCOMPARE(readAll(folder + QStringLiteral("/Groceries 2.txt")), QByteArray("Groceries\nbread"));

    // A name taken by a folder or a link is not overwritten either.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/Groceries 3.txt")));
    QVERIFY(QFile::link(dir.path() + QStringLiteral("/elsewhere"), folder + QStringLiteral("/Groceries 4.txt")));
    QCOMPARE(exporter.writeNote(QStringLiteral("Groceries"), QStringLiteral("x")),
             folder + QStringLiteral("/Groceries 5.txt"));
    // The link's target still does not exist, so the write did not go through the link.
    QVERIFY(!QFile::exists(dir.path() + QStringLiteral("/elsewhere")));

    // A title that would leave the folder stays inside it.
    const QString path = exporter.writeNote(QStringLiteral("../../escape"), QStringLiteral("body"));
    // The escaping title is flattened into a plain file name, so the note lands directly in the
    // folder.
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
    // Hidden and system entries are listed too; the directory named "Groceries 3.txt" is not a
    // file and is not counted.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 5);
}

void tst_NotesExporter::defaultFolderFollowsUserDirs()
{
    QTemporaryDir dir;
    // XDG_CONFIG_HOME is pointed at the temporary directory, whose user-dirs.dirs names a
    // documents folder, and is restored afterwards.
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path()));
    QFile dirs(dir.path() + QStringLiteral("/user-dirs.dirs"));
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(dir.path()) + "/Dokumente\"\n");
    dirs.close();
    // In test mode the configuration home is not read from XDG_CONFIG_HOME, so test mode is off
    // only around the call and back on before any check can fail.
    QStandardPaths::setTestModeEnabled(false);
    const QString folder = NotesExporter::defaultNotesFolder();
    QStandardPaths::setTestModeEnabled(true);
    qputenv("XDG_CONFIG_HOME", oldConfig);
    // "Notes" is appended to the documents directory named in user-dirs.dirs.
    QCOMPARE(folder, dir.path() + QStringLiteral("/Dokumente/Notes"));
}

void tst_NotesExporter::unwritableFolderFails()
{
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A regular file stands where a parent folder is needed, so the Notes folder cannot be made
    // and addToNotes returns false.
    NotesExporter exporter(dir.path() + QStringLiteral("/file/Notes"));
    QVERIFY(!exporter.addToNotes(*clip(QStringLiteral("x"), Opt())));
}

void tst_NotesExporter::backgroundWriteAnswersOnTheMainThread()
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/Notes");
    NotesExporter exporter(folder);
    // The clip is let go before the write runs: the note carries its own copy of the text.
    const QString text = QStringLiteral("Long log\n") + QString(3'000'000, QLatin1Char('x'));
    std::optional<bool> written;
    QThread *answeredOn = nullptr;
    // The callback records the result and the thread it ran on; the temporary clip is released
    // when this statement ends, before the write is done.
    exporter.addToNotesInBackground(*clip(text, Opt()), [&](bool ok) {
        written = ok;
        answeredOn = QThread::currentThread();
    });
    // QTRY_VERIFY_WITH_TIMEOUT runs the event loop while it polls, which lets the answer be
    // delivered; it allows up to 30 seconds for the three-megabyte write.
    QTRY_VERIFY_WITH_TIMEOUT(written.has_value(), 30000);
    QVERIFY(*written);
    QCOMPARE(answeredOn, QThread::currentThread());
    QCOMPARE(readAll(folder + QStringLiteral("/Long log.txt")), text.toUtf8());

    // A text of one line is written whole too, under its cut title.
    const QString oneLine = QStringLiteral("Minified ") + QString(3'000'000, QLatin1Char('j'));
    std::optional<bool> oneLineWritten;
    exporter.addToNotesInBackground(*clip(oneLine, Opt()), [&](bool ok) { oneLineWritten = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(oneLineWritten.has_value(), 30000);
    QVERIFY(*oneLineWritten);
    // The title is the first 50 characters plus "...", then ".txt" follows, hence four dots before
    // "txt".
    QCOMPARE(readAll(folder + QLatin1Char('/') + oneLine.left(50) + QStringLiteral("....txt")), oneLine.toUtf8());

    std::optional<bool> failed;
    // This folder lies under the file "Long log.txt" written above, so it cannot be made; the
    // exporter is a temporary gone at the end of the statement, yet the failure is still reported.
    NotesExporter(dir.path() + QStringLiteral("/Notes/Long log.txt/x"))
        .addToNotesInBackground(*clip(QStringLiteral("y"), Opt()), [&](bool ok) { failed = ok; });
    QTRY_VERIFY_WITH_TIMEOUT(failed.has_value(), 30000);
    QVERIFY(!*failed);
}

QTEST_MAIN(tst_NotesExporter)
#include "tst_NotesExporter.moc"
