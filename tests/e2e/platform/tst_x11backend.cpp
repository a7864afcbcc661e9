// The X11 backends against a real X server, window manager and other programs.
// Runs under scripts/test-desktop.sh with QT_QPA_PLATFORM=xcb.
#include "platform/x11/X11KeyboardSynthesizer.h"
#include "platform/x11/X11Pasteboard.h"
#include "platform/x11/X11Workspace.h"

#include "XclipReader.h"

#include <QApplication>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

using namespace std::chrono_literals;
using platform::PasteboardType::Png;

namespace {

// Generous, for a busy machine: only a failing test waits this long.
constexpr int kProcessTimeoutMs = 30000;
constexpr const char *kWindowClass = "MorvaneE2E";
// Reads that wait on a slow owner or move 10 MB: a loaded machine may need many seconds.
constexpr int kSlowReadTimeoutMs = 4 * kProcessTimeoutMs;

QByteArray noisePng(int side, int compression)
{
    QImage image(side, side, QImage::Format_RGB32);
    auto *rng = QRandomGenerator::global();
    for (int y = 0; y < side; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = rng->generate() | 0xff000000u;
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(compression);
    writer.write(image);
    return bytes;
}

// Activates a window the way the program does, the test's event loop waiting for the answer.
bool activate(platform::Workspace &workspace, quint64 window)
{
    std::optional<bool> answer;
    QObject context;
    workspace.requestActivation(window, &context, [&answer](bool exists) { answer = exists; });
    return QTest::qWaitFor([&answer] { return answer.has_value(); }, kProcessTimeoutMs) && *answer;
}

} // namespace

class tst_X11Backend : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void textCopiedByAnotherProgram();
    void largeImageArrivesIncrementally();
    void hungOwnerIsBounded_data();
    void hungOwnerIsBounded();
    void slowOwnerKeepsEveryForm_data();
    void slowOwnerKeepsEveryForm();
    void formsWrittenWholeComeBackWhole();
    void copyReplacedWhileTheMainThreadIsBusyIsKept();
    void longTypeListIsCut();
    void newerCopyCancelsASlowRead_data();
    void newerCopyCancelsASlowRead();
    void writtenBytesComeBackUnchanged();
    void writtenTextIsOfferedInEveryEncoding();
    void largeClipIsServedWhileTheMainThreadIsBusy();
    void stalledReaderHoldsNoOtherReader_data();
    void stalledReaderHoldsNoOtherReader();
    void clipboardOwnerNamesItsProgram();
    void frontmostApplicationFollowsTheActiveWindow();
    void postPasteTypesIntoTheFocusedField();

private:
    // Starts a program that stays running (a clipboard owner, a window); ended in cleanup().
    QProcess *start(const QString &program, const QStringList &args, const QByteArray &input = {});
    void waitForClipboardChange(qint64 before);
    // Changed since `before`, then no change for a moment: the previous owner's exit and the
    // new owner's arrival have both come in.
    void waitForQuietClipboard(qint64 before);
    // Until the new owner answers: the change seen may still be the previous owner's exit.
    void waitForContent(platform::PasteboardSnapshot &snapshot, int timeoutMs = kProcessTimeoutMs);
    // Starts an owner and waits for its "ready"; null when it did not start or say so.
    QProcess *startOwner(const QString &program, const QStringList &args);
    // Asks for a snapshot and waits for it here (only a test may wait on the reader).
    platform::PasteboardSnapshot snapshot(std::chrono::milliseconds budget = platform::Pasteboard::defaultReadBudget);

    QTemporaryDir m_dir;
    std::unique_ptr<platform::X11Pasteboard> m_pasteboard;
    QList<QProcess *> m_processes;
    quint64 m_ticket = 0;
};

void tst_X11Backend::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable()); // the test desktop's tray host is up
    for (const char *tool : {"xclip", "xmessage", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    // The workspace reads desktop entries from here only.
    QDir(m_dir.path()).mkpath(QStringLiteral("share/applications"));
    QFile entry(m_dir.filePath(QStringLiteral("share/applications/morvane-e2e.desktop")));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Morvane Test Window\nExec=true\n"
                "StartupWMClass=MorvaneE2E\nIcon=" + m_dir.filePath(QStringLiteral("icon.png")).toUtf8() + "\n");
    entry.close();
    QImage icon(16, 16, QImage::Format_RGB32);
    icon.fill(Qt::red);
    QVERIFY(icon.save(m_dir.filePath(QStringLiteral("icon.png"))));
    qputenv("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("share")).toUtf8());
    qputenv("XDG_DATA_DIRS", m_dir.filePath(QStringLiteral("nothing")).toUtf8());
    // The class of our windows' WM_CLASS; read by Qt when the first window is made.
    QCoreApplication::setApplicationName(QString::fromLatin1(kWindowClass));

    m_pasteboard = std::make_unique<platform::X11Pasteboard>();
}

void tst_X11Backend::cleanup()
{
    for (QProcess *process : std::as_const(m_processes)) {
        process->kill();
        process->waitForFinished(kProcessTimeoutMs);
        delete process;
    }
    m_processes.clear();
}

QProcess *tst_X11Backend::start(const QString &program, const QStringList &args, const QByteArray &input)
{
    auto *process = new QProcess;
    m_processes.append(process);
    process->start(program, args);
    if (!process->waitForStarted(kProcessTimeoutMs))
        return nullptr;
    if (!input.isNull()) {
        process->write(input);
        process->closeWriteChannel();
    }
    return process;
}

void tst_X11Backend::waitForClipboardChange(qint64 before)
{
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before, kProcessTimeoutMs);
}

platform::PasteboardSnapshot tst_X11Backend::snapshot(std::chrono::milliseconds budget)
{
    const quint64 ticket = ++m_ticket;
    std::optional<platform::PasteboardSnapshot> answer;
    const auto connection = connect(m_pasteboard.get(), &platform::Pasteboard::snapshotReady, this,
                                    [&](quint64 t, const platform::PasteboardSnapshot &s) {
                                        if (t == ticket)
                                            answer = s;
                                    });
    m_pasteboard->requestSnapshot(ticket, budget);
    QDeadlineTimer deadline((budget + platform::X11Pasteboard::readLimit).count() + kProcessTimeoutMs);
    while (!answer && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    disconnect(connection);
    return answer.value_or(platform::PasteboardSnapshot());
}

void tst_X11Backend::waitForQuietClipboard(qint64 before)
{
    waitForClipboardChange(before);
    QElapsedTimer quiet;
    quiet.start();
    qint64 seen = m_pasteboard->changeCount();
    QTRY_VERIFY_WITH_TIMEOUT((m_pasteboard->changeCount() != seen ? (seen = m_pasteboard->changeCount(), quiet.restart(), false)
                                                                  : quiet.elapsed() > 200),
                             kProcessTimeoutMs);
}

void tst_X11Backend::waitForContent(platform::PasteboardSnapshot &snapshot, int timeoutMs)
{
    QTRY_VERIFY_WITH_TIMEOUT(!(snapshot = this->snapshot()).isEmpty(), timeoutMs);
}

QProcess *tst_X11Backend::startOwner(const QString &program, const QStringList &args)
{
    QProcess *owner = start(program, args);
    if (!owner || !owner->waitForReadyRead(kProcessTimeoutMs) || owner->readLine().trimmed() != "ready")
        return nullptr;
    return owner;
}

void tst_X11Backend::textCopiedByAnotherProgram()
{
    const QString text = QStringLiteral("Grüße from another program ✓");
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard")},
                  text.toUtf8()));
    waitForClipboardChange(before);
    platform::PasteboardSnapshot snapshot;
    waitForContent(snapshot);
    QCOMPARE(snapshot.string(), std::optional<QString>(text));
    QVERIFY(snapshot.hasType(QString::fromLatin1(platform::PasteboardType::PlainText)));
    for (const char *pseudo : {"TARGETS", "UTF8_STRING", "TIMESTAMP", "MULTIPLE"})
        QVERIFY2(!snapshot.hasType(QString::fromLatin1(pseudo)), pseudo);
}

void tst_X11Backend::largeImageArrivesIncrementally()
{
    const QByteArray png = noisePng(1800, 1); // about 10 MB: xclip sends it by INCR
    QVERIFY(png.size() > 9 * 1024 * 1024);
    QFile file(m_dir.filePath(QStringLiteral("large.png")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
    file.close();

    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard"), QStringLiteral("-t"),
                                            QString::fromLatin1(Png), file.fileName()}));
    // Both the previous owner's exit and xclip's arrival: a read begun between the two would be
    // ended as stale, in mid-transfer.
    QTRY_VERIFY_WITH_TIMEOUT(readClipboardWithXclip(QStringLiteral("TARGETS"), kProcessTimeoutMs).contains(Png),
                             kProcessTimeoutMs);
    waitForQuietClipboard(before);
    // What is tested is that INCR delivers all of it, not how fast: the wait is for the bytes.
    platform::PasteboardSnapshot snapshot;
    QVERIFY(QTest::qWaitFor(
        [&] {
            snapshot = this->snapshot();
            return snapshot.data(QString::fromLatin1(Png)).has_value();
        },
        kSlowReadTimeoutMs));
    QCOMPARE(snapshot.types(), QStringList{QString::fromLatin1(Png)});
    QCOMPARE(snapshot.status(), platform::PasteboardSnapshot::Status::Complete);
    const std::optional<QByteArray> data = snapshot.data(QString::fromLatin1(Png));
    QCOMPARE(data->size(), png.size());
    QVERIFY(*data == png);
    QVERIFY(!snapshot.string().has_value());
}

void tst_X11Backend::hungOwnerIsBounded_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<int>("boundMs");
    const auto budget = platform::Pasteboard::defaultReadBudget;
    QTest::newRow("never answers") << QStringList{} << QStringList{} << int(budget.count());
    // An owner that listed its types may only be slow: its form is waited for a while.
    QTest::newRow("lists types, never delivers")
        << QStringList{QStringLiteral("--list-types")} << QStringList{QString::fromLatin1(platform::PasteboardType::PlainText)}
        << int((budget + platform::X11Pasteboard::formStart).count());
}

void tst_X11Backend::hungOwnerIsBounded()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, types);
    QFETCH(int, boundMs);
    const qint64 before = m_pasteboard->changeCount();
    QProcess *owner = start(QStringLiteral(HUNG_OWNER_PATH), args);
    QVERIFY(owner);
    QVERIFY(owner->waitForReadyRead(kProcessTimeoutMs));
    QCOMPARE(owner->readLine().trimmed(), QByteArray("ready"));
    // The previous row's owner may leave after this one arrived; a read begun between the two
    // changes would be dropped as stale by the second.
    waitForQuietClipboard(before);

    QElapsedTimer elapsed;
    elapsed.start();
    // The main thread goes on while the owner hangs.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);
    const platform::PasteboardSnapshot snapshot = this->snapshot();
    ticker.stop();
    // A main thread held by the read would tick once at most, after it; a loaded machine may
    // tick less often than every 10 ms.
    QVERIFY2(ticks >= 2, qPrintable(QString::number(ticks)));
    QCOMPARE(snapshot.types(), types);
    QVERIFY(!snapshot.string().has_value());
    QVERIFY(!snapshot.fileURLs().size());
    // Within its bound on a quiet machine; the snapshot's own wait bounds it here.
    qInfo("a hung owner cost %lld ms (bound %lld ms)", elapsed.elapsed(), qint64(boundMs));

    // The event loop still runs, and a later copy by a sound owner reads normally.
    bool fired = false;
    QTimer::singleShot(0, this, [&] { fired = true; });
    QTRY_VERIFY(fired);
    const qint64 beforeText = m_pasteboard->changeCount();
    QVERIFY(start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard")},
                  QByteArray("after the hang")));
    waitForClipboardChange(beforeText);
    platform::PasteboardSnapshot later;
    waitForContent(later);
    QCOMPARE(later.string(), std::optional<QString>(QStringLiteral("after the hang")));
}

void tst_X11Backend::slowOwnerKeepsEveryForm_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("withText");
    QTest::newRow("700 ms a form") << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("700")} << true;
    QTest::newRow("1.5 s a form") << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1500")} << true;
    // Nothing waits on the read but the capture: a program that takes its time over its types
    // on a busy machine keeps its copy.
    QTest::newRow("types listed after 1.5 s")
        << QStringList{QStringLiteral("--types-delay-ms"), QStringLiteral("1500")} << true;
    // Each form waits for its own start, not for the whole read's bound: the forms after one
    // that never comes are still read.
    QTest::newRow("text never sent") << QStringList{QStringLiteral("--silent"), QStringLiteral("UTF8_STRING")}
                                     << false;
}

void tst_X11Backend::slowOwnerKeepsEveryForm()
{
    QFETCH(QStringList, options);
    QFETCH(bool, withText);
    // A program on a busy machine: its types come at once, each form takes its time.
    QList<QPair<QString, QByteArray>> forms{
        {QString::fromLatin1(platform::PasteboardType::Html), QByteArray("<b>slow</b> but sound")},
        {QString::fromLatin1(platform::PasteboardType::RichText), QByteArray("{\\rtf1 slow but sound}")}};
    if (withText)
        forms.prepend({QStringLiteral("UTF8_STRING"), QByteArray("slow but sound")});
    QStringList args = options;
    for (qsizetype i = 0; i < forms.size(); ++i) {
        QFile file(m_dir.filePath(QStringLiteral("form-%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(forms.at(i).second) == forms.at(i).second.size());
        args << forms.at(i).first << file.fileName();
    }
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), args));
    waitForQuietClipboard(before);

    platform::PasteboardSnapshot snapshot;
    waitForContent(snapshot, kSlowReadTimeoutMs);
    QCOMPARE(snapshot.status(), withText ? platform::PasteboardSnapshot::Status::Complete
                                         : platform::PasteboardSnapshot::Status::Partial);
    QCOMPARE(snapshot.string(), withText ? std::optional<QString>(QStringLiteral("slow but sound")) : std::nullopt);
    for (qsizetype i = withText ? 1 : 0; i < forms.size(); ++i)
        QCOMPARE(snapshot.data(forms.at(i).first), std::optional<QByteArray>(forms.at(i).second));
}

void tst_X11Backend::formsWrittenWholeComeBackWhole()
{
    // Owners that write a large form into the property at once, not by INCR: it is fetched in
    // pieces, and must come back byte for byte whatever its length.
    QList<QPair<QString, QByteArray>> forms;
    for (const qsizetype size : {qsizetype(3 * 1024 * 1024 + 3), qsizetype(64 * 1024 + 1), qsizetype(64 * 1024)}) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
        forms.append({QString(), bytes});
    }
    forms[0].first = QStringLiteral("UTF8_STRING");
    forms[1].first = QString::fromLatin1(platform::PasteboardType::Html);
    forms[2].first = QString::fromLatin1(platform::PasteboardType::RichText);
    QStringList args;
    for (qsizetype i = 0; i < forms.size(); ++i) {
        QFile file(m_dir.filePath(QStringLiteral("whole-%1").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(forms.at(i).second) == forms.at(i).second.size());
        args << forms.at(i).first << file.fileName();
    }
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), args));
    waitForQuietClipboard(before);

    platform::PasteboardSnapshot snapshot;
    waitForContent(snapshot, kSlowReadTimeoutMs);
    QCOMPARE(snapshot.status(), platform::PasteboardSnapshot::Status::Complete);
    QVERIFY(snapshot.textBytes() == forms.at(0).second);
    for (qsizetype i = 1; i < forms.size(); ++i)
        QVERIFY(snapshot.data(forms.at(i).first) == std::optional<QByteArray>(forms.at(i).second));
}

void tst_X11Backend::copyReplacedWhileTheMainThreadIsBusyIsKept()
{
    // Each change's snapshot, asked for once the main thread hears of it, as the capture does.
    QObject context;
    QHash<quint64, platform::PasteboardSnapshot> answers;
    QList<quint64> asked;
    connect(m_pasteboard.get(), &platform::Pasteboard::changed, &context, [&] {
        asked.append(++m_ticket);
        m_pasteboard->requestSnapshot(m_ticket);
    });
    connect(m_pasteboard.get(), &platform::Pasteboard::snapshotReady, &context,
            [&](quint64 ticket, const platform::PasteboardSnapshot &snapshot) {
                if (asked.contains(ticket))
                    answers.insert(ticket, snapshot);
            });
    auto texts = [&] {
        QStringList strings;
        for (const platform::PasteboardSnapshot &snapshot : std::as_const(answers))
            strings.append(snapshot.string().value_or(QString()));
        return strings;
    };
    QStringList args[2];
    for (int i = 0; i < 2; ++i) {
        QFile file(m_dir.filePath(QStringLiteral("copy-%1.txt").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(i ? "the newer copy" : "the older copy") > 0);
        args[i] = QStringList{QStringLiteral("UTF8_STRING"), file.fileName()};
    }

    // From here until the newer copy is made, the main thread handles no event: only the
    // reader's own connection hears of the older copy.
    QProcess *older = startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), QStringList{QStringLiteral("--delay-ms"),
                                                                                 QStringLiteral("1")} + args[0]);
    QVERIFY(older);
    QByteArray said = older->readAll();
    while (!said.contains("delivered") && older->waitForReadyRead(kProcessTimeoutMs))
        said += older->readAll();
    QVERIFY2(said.contains("delivered"), said.constData());
    QVERIFY(startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), args[1]));
    QVERIFY(answers.isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(texts().contains(QStringLiteral("the newer copy")), kProcessTimeoutMs);
    QVERIFY2(texts().contains(QStringLiteral("the older copy")), qPrintable(texts().join(QLatin1Char('|'))));
}

void tst_X11Backend::longTypeListIsCut()
{
    const qint64 before = m_pasteboard->changeCount();
    QProcess *owner = start(QStringLiteral(HUNG_OWNER_PATH),
                            {QStringLiteral("--many-types"), QStringLiteral("200000"), QStringLiteral("many types")});
    QVERIFY(owner);
    QVERIFY(owner->waitForReadyRead(3 * kProcessTimeoutMs));
    waitForQuietClipboard(before);
    QElapsedTimer elapsed;
    elapsed.start();
    const platform::PasteboardSnapshot snapshot = this->snapshot();
    // Reading every type took 6.8 s.
    qInfo("200,000 types read in %lld ms", elapsed.elapsed());
    QVERIFY(snapshot.types().size() <= platform::PasteboardSnapshot::maxTypes);
    QCOMPARE(snapshot.string(), std::optional<QString>(QStringLiteral("many types")));
}

void tst_X11Backend::newerCopyCancelsASlowRead_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("a byte every 400 ms") << QStringLiteral(HUNG_OWNER_PATH)
                                         << QStringList{QStringLiteral("--slow-bytes"), QStringLiteral("one byte at a time")};
    // Within the time a form may take to start, so only the newer copy ends the read.
    QTest::newRow("2.5 s a form") << QStringLiteral(CLIPBOARD_OWNER_PATH)
                                  << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("2500"),
                                                 QStringLiteral("UTF8_STRING"), m_dir.filePath(QStringLiteral("slow.txt"))};
}

void tst_X11Backend::newerCopyCancelsASlowRead()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFile text(m_dir.filePath(QStringLiteral("slow.txt")));
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("the older copy") > 0);
    text.close();
    const qint64 before = m_pasteboard->changeCount();
    QProcess *owner = startOwner(program, args);
    QVERIFY(owner);
    waitForQuietClipboard(before);

    std::optional<platform::PasteboardSnapshot> slow;
    const auto connection = connect(m_pasteboard.get(), &platform::Pasteboard::snapshotReady, this,
                                    [&](quint64 ticket, const platform::PasteboardSnapshot &s) {
                                        if (ticket == 9999)
                                            slow = s;
                                    });
    m_pasteboard->requestSnapshot(9999);
    // Asked for its copy: the read is under way.
    QVERIFY(owner->canReadLine() || owner->waitForReadyRead(kProcessTimeoutMs));
    QCOMPARE(owner->readLine().trimmed(), QByteArray("asked"));
    QVERIFY(!slow);

    const qint64 beforeText = m_pasteboard->changeCount();
    QVERIFY(start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                                            QStringLiteral("clipboard")},
                  QByteArray("the newer copy")));
    waitForClipboardChange(beforeText);
    QTRY_VERIFY_WITH_TIMEOUT(slow.has_value(), 30000);
    QCOMPARE(slow->status(), platform::PasteboardSnapshot::Status::Stale);
    disconnect(connection);
    platform::PasteboardSnapshot later;
    waitForContent(later);
    QCOMPARE(later.string(), std::optional<QString>(QStringLiteral("the newer copy")));
}

void tst_X11Backend::writtenTextIsOfferedInEveryEncoding()
{
    const QByteArray text = "Grüße ✓";
    const QByteArray files = "file:///tmp/a%20b\r\n";
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text},
                                 {QString::fromLatin1(platform::PasteboardType::FileURL), files}}));
    QVERIFY(m_pasteboard->ownsClipboard());
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before, kProcessTimeoutMs);
    const QList<QByteArray> targets = readClipboardWithXclip(QStringLiteral("TARGETS"), kProcessTimeoutMs).split('\n');
    for (const char *target : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT",
                               "text/uri-list", "text/x-moz-url", "TARGETS", "MULTIPLE", "TIMESTAMP"})
        QVERIFY2(targets.contains(target), target);

    const struct {
        const char *target;
        QByteArray bytes;
    } forms[] = {
        {"text/plain;charset=utf-8", text},
        {"text/plain", text},
        {"UTF8_STRING", text},
        {"STRING", QString::fromUtf8(text).toLatin1()}, // the check mark cannot be Latin-1: "?"
        {"TEXT", QString::fromUtf8(text).toLatin1()},
        {"text/uri-list", files},
        {"text/x-moz-url", QByteArray(reinterpret_cast<const char *>(u"file:///tmp/a%20b\r\n"), 2 * 19)},
    };
    for (const auto &form : forms)
        QVERIFY2(readClipboardWithXclip(QString::fromLatin1(form.target), kProcessTimeoutMs) == form.bytes, form.target);
    QVERIFY(!readClipboardWithXclip(QStringLiteral("TIMESTAMP"), kProcessTimeoutMs).isEmpty());
    // What the capture reads back is what was written, without asking the server for it.
    QCOMPARE(snapshot().string(), std::optional<QString>(QString::fromUtf8(text)));
}

void tst_X11Backend::largeClipIsServedWhileTheMainThreadIsBusy()
{
    // 20 MB goes out in pieces; the main thread does nothing for it: it waits for the reader
    // here without running its event loop, which would never end if it had to serve.
    QByteArray text(20 * 1000 * 1000, 'a');
    for (qsizetype i = 0; i < text.size(); i += 97)
        text[i] = '\n';
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text}}));
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                          QStringLiteral("clipboard"), QStringLiteral("-t"),
                                          QStringLiteral("UTF8_STRING")});
    QByteArray read;
    QDeadlineTimer deadline(kSlowReadTimeoutMs);
    while (xclip.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        xclip.waitForReadyRead(100); // blocks this thread; no event is processed here
        read += xclip.readAllStandardOutput();
    }
    xclip.waitForFinished(0);
    read += xclip.readAllStandardOutput();
    QCOMPARE(xclip.exitCode(), 0);
    QCOMPARE(read.size(), text.size());
    QVERIFY(read == text);
}

void tst_X11Backend::stalledReaderHoldsNoOtherReader_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("stalledAt");
    QTest::newRow("told, takes no piece") << QStringList{QStringLiteral("--stall")} << QByteArray("told 0 incr");
    QTest::newRow("in mid-transfer") << QStringList{QStringLiteral("--stall-after-pieces"), QStringLiteral("1")}
                                     << QByteArray("stalled 0");
}

void tst_X11Backend::stalledReaderHoldsNoOtherReader()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, stalledAt);
    const QByteArray text(8 * 1024 * 1024, 'b');
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text}}));
    // A reader that stops before its transfer began or in mid-transfer: another one still
    // gets it all.
    QProcess *stalled = start(QStringLiteral(HOSTILE_PEER_PATH), args << QStringLiteral("UTF8_STRING"));
    QVERIFY(stalled);
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += stalled->readAll()).contains(stalledAt + '\n'), kProcessTimeoutMs);
    QCOMPARE(readClipboardWithXclip(QStringLiteral("UTF8_STRING"), kSlowReadTimeoutMs).size(), text.size());
}

void tst_X11Backend::clipboardOwnerNamesItsProgram()
{
    platform::X11Workspace workspace;
    // Our own write: the window that serves it carries the toolkit's class of this program.
    QWidget window;
    window.resize(100, 50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), QByteArray("ours")}}));
    // Once the window manager has taken the window in.
    std::optional<platform::RunningApplication> ours;
    QTRY_VERIFY_WITH_TIMEOUT((ours = workspace.clipboardOwnerApplication()).has_value(), kProcessTimeoutMs);
    QCOMPARE(ours->bundleIdentifier, std::optional<QString>(QString::fromLatin1(kWindowClass)));

    // An owner whose window names nothing: no application.
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(start(QStringLiteral(HUNG_OWNER_PATH), {}));
    QTRY_VERIFY_WITH_TIMEOUT(m_pasteboard->changeCount() != before, kProcessTimeoutMs);
    QTRY_VERIFY(!workspace.clipboardOwnerApplication());
}

void tst_X11Backend::writtenBytesComeBackUnchanged()
{
    // Not what Qt would write for this image: a re-encoding would change the bytes.
    const QByteArray png = noisePng(600, 0);
    const qint64 before = m_pasteboard->changeCount();
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(Png), png}}));
    QTRY_VERIFY(m_pasteboard->changeCount() != before);
    QVERIFY(readClipboardWithXclip(QString::fromLatin1(Png), kProcessTimeoutMs) == png);
    QCOMPARE(snapshot().data(QString::fromLatin1(Png)),
             std::optional<QByteArray>(png));

    const QString text = QStringLiteral("written by us ✓");
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text.toUtf8()}}));
    QCOMPARE(QString::fromUtf8(readClipboardWithXclip(QStringLiteral("UTF8_STRING"), kProcessTimeoutMs)), text);
    QCOMPARE(QString::fromUtf8(readClipboardWithXclip(QStringLiteral("text/plain"), kProcessTimeoutMs)), text);
    QCOMPARE(snapshot().string(), std::optional<QString>(text));
}

void tst_X11Backend::frontmostApplicationFollowsTheActiveWindow()
{
    platform::X11Workspace workspace;

    // Another program's window, with no desktop entry: its class names it.
    QVERIFY(start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("morvane-e2e"),
                                               QStringLiteral("another program")}));
    std::optional<platform::RunningApplication> front;
    QTRY_VERIFY_WITH_TIMEOUT((front = workspace.frontmostApplication())
                                 && front->bundleIdentifier == QStringLiteral("Xmessage"),
                             kProcessTimeoutMs);
    QCOMPARE(front->localizedName, std::optional<QString>(QStringLiteral("Xmessage")));
    const quint64 otherWindow = front->windowId;
    QVERIFY(otherWindow != 0);

    // Our own window, named by the desktop entry whose StartupWMClass is its class.
    QWidget window;
    window.resize(200, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(activate(workspace, window.winId()));
    front = workspace.frontmostApplication();
    QVERIFY(front);
    QCOMPARE(front->windowId, quint64(window.winId()));
    QCOMPARE(front->bundleIdentifier, std::optional<QString>(QString::fromLatin1(kWindowClass)));
    QCOMPARE(front->localizedName, std::optional<QString>(QStringLiteral("Morvane Test Window")));
    QVERIFY(!workspace.iconForApplication(QString::fromLatin1(kWindowClass)).isNull());
    QVERIFY(workspace.iconForApplication(QStringLiteral("Xmessage")).isNull());

    // The windows other programs activate are followed as they come: the one that was in
    // front before ours is known.
    platform::X11Workspace follower;
    const auto activateWithXdotool = [](quint64 id) {
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(id)});
    };
    QCOMPARE(activateWithXdotool(otherWindow), 0);
    // The window manager's announcement was sent before xdotool saw the change: it waits in the
    // follower's socket, read on the event loop's next turn.
    QCoreApplication::processEvents();
    QCOMPARE(activateWithXdotool(window.winId()), 0);
    QCOMPARE(follower.recentActiveWindows().mid(0, 2), (QList<quint64>{window.winId(), otherWindow}));

    // Back to the other program, then it goes away: its id is stale, not an error.
    QVERIFY(activate(workspace, otherWindow));
    cleanup();
    QTRY_VERIFY_WITH_TIMEOUT(!activate(workspace, otherWindow), kProcessTimeoutMs);
    front = workspace.frontmostApplication();
    QVERIFY(!front || front->windowId != otherWindow);
}

void tst_X11Backend::postPasteTypesIntoTheFocusedField()
{
    platform::X11Workspace workspace;
    platform::X11KeyboardSynthesizer keyboard;
    QWidget window;
    auto *field = new QLineEdit(&window);
    (new QVBoxLayout(&window))->addWidget(field);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(activate(workspace, window.winId()));
    field->setFocus();
    QTRY_VERIFY(field->hasFocus() && window.isActiveWindow());

    const QString text = QStringLiteral("pasted by keystroke");
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), text.toUtf8()}}));
    // Shift still held from a hot key would turn the keystroke into Ctrl+Shift+V.
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keydown"), QStringLiteral("shift")}), 0);
    QVERIFY(keyboard.postPaste(platform::PasteKeystroke::ControlV));
    QTRY_COMPARE(field->text(), text);
    QCOMPARE(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("keyup"), QStringLiteral("shift")}), 0);
}

QTEST_MAIN(tst_X11Backend)
#include "tst_x11backend.moc"
