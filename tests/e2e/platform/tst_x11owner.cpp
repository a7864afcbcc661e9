// The clipboard's owner against demanding and hostile readers and a rival owner, on a real X
// server. Runs under scripts/test-desktop.sh.
#include "platform/x11/SelectionOwner.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

using platform::SelectionOwner;

namespace {

int scaled(int ms)
{
    const double scale = qEnvironmentVariable("MORVANE_TEST_TIMEOUT_SCALE", QStringLiteral("1")).toDouble();
    return int(ms * std::max(1.0, scale));
}

// Generous, for a busy machine: only a failing test waits this long.
const int kTimeoutMs = scaled(60000);

QString hash(const QByteArray &bytes)
{
    quint64 h = 14695981039346656037ull;
    for (const char byte : bytes)
        h = (h ^ quint8(byte)) * 1099511628211ull;
    return QStringLiteral("%1").arg(h, 16, 16, QLatin1Char('0'));
}

// What a complete reader reports.
QByteArray readLine(int reader, const QByteArray &bytes)
{
    return QStringLiteral("reader %1 %2 %3").arg(reader).arg(bytes.size()).arg(hash(bytes)).toLatin1();
}

QList<platform::PasteboardItem> text(const QByteArray &bytes)
{
    return {{QString::fromLatin1(platform::PasteboardType::PlainTextLegacy), bytes}};
}

// A peer process, read line by line.
class Peer {
public:
    explicit Peer(const QStringList &args)
    {
        m_process.start(QStringLiteral(HOSTILE_PEER_PATH),
                        args + QStringList{QStringLiteral("--timeout-ms"), QString::number(kTimeoutMs)});
    }
    ~Peer()
    {
        m_process.kill();
        m_process.waitForFinished(kTimeoutMs);
    }

    // The next line that starts with prefix (earlier ones are kept in lines()); empty when none
    // came in time.
    QByteArray waitFor(const QByteArray &prefix, int timeoutMs = kTimeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                m_lines.append(line);
                if (line.startsWith(prefix))
                    return line;
            }
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return {};
            m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
    }
    // Every line up to "done" (or the end).
    QList<QByteArray> untilDone()
    {
        waitFor("done");
        return m_lines;
    }
    void write(const QByteArray &bytes)
    {
        m_process.write(bytes);
        m_process.waitForBytesWritten(kTimeoutMs);
    }
    const QList<QByteArray> &lines() const { return m_lines; }

private:
    QProcess m_process;
    QList<QByteArray> m_lines;
};

// The owner's warnings that a reader stopped, from whichever thread says them.
class StallLines {
public:
    StallLines() : m_previous(qInstallMessageHandler(&StallLines::handle)) {}
    ~StallLines() { qInstallMessageHandler(m_previous); }
    static int count()
    {
        QMutexLocker lock(&s_mutex);
        return s_count;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtWarningMsg && text.contains(QLatin1String("stopped reading"))) {
            QMutexLocker lock(&s_mutex);
            ++s_count;
        }
    }
    static inline QMutex s_mutex;
    static inline int s_count = 0;
    QtMessageHandler m_previous;
};

QByteArray largeText(qsizetype size)
{
    // Some of it is not Latin-1: STRING and TEXT are converted, not the bytes as given.
    const QByteArray line = QStringLiteral("Grüße, naïve café ✓ %1\n").toUtf8();
    QByteArray bytes;
    bytes.reserve(size);
    for (int i = 0; bytes.size() < size; ++i)
        bytes += line;
    bytes.truncate(size);
    return bytes;
}

} // namespace

class tst_X11Owner : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void everyReaderGetsEveryByte_data();
    void everyReaderGetsEveryByte();
    void transfersHoldBoundedBytes();
    void multiplePairsPastTheCapAreRefusedInTheReply();
    void slowReaderGetsEveryPiece();
    void readerToldLateGetsEveryByte();
    void multipleReadInTurnGetsEveryValue();
    void stalledMultipleIsToldOnce();
    void requestOlderThanOurTakingIsRefused_data();
    void requestOlderThanOurTakingIsRefused();
    void rivalTakingWhileOursIsOfferedKeepsOurNewerOffer();
    void takingIfUnownedLeavesARivalsCopy();
    void takingIfUnownedYieldsToACopyMadeAfterTheOwnerLeft();

private:
    std::unique_ptr<SelectionOwner> m_owner;
};

void tst_X11Owner::init()
{
    m_owner = std::make_unique<SelectionOwner>();
    QVERIFY(m_owner->window() != 0);
}

void tst_X11Owner::cleanup()
{
    m_owner.reset();
}

void tst_X11Owner::everyReaderGetsEveryByte_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("readers");
    QTest::newRow("20 readers of STRING at once") << QStringList{QStringLiteral("--readers"), QStringLiteral("20")}
                                                  << 20;
    QTest::newRow("one MULTIPLE of 40 STRING") << QStringList{QStringLiteral("--multiple"), QStringLiteral("40")} << 40;
}

void tst_X11Owner::everyReaderGetsEveryByte()
{
    QFETCH(QStringList, args);
    QFETCH(int, readers);
    // Converted for each reader, 20 MB held up to 1.5 GB and kept readers waiting until their
    // time ran out.
    const QByteArray utf8 = largeText(20 * 1000 * 1000);
    const QByteArray latin1 = QString::fromUtf8(utf8).toLatin1();
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(utf8)));
    Peer peer(args + QStringList{QStringLiteral("STRING")});
    const QList<QByteArray> lines = peer.untilDone();
    QVERIFY2(lines.contains("done"), lines.join('\n').right(2000).constData());
    for (int i = 0; i < readers; ++i) {
        QVERIFY2(lines.contains(QByteArray("told ") + QByteArray::number(i) + " incr"), qPrintable(QString::number(i)));
        QVERIFY2(lines.contains(readLine(i, latin1)), qPrintable(QString::number(i)));
    }
}

void tst_X11Owner::transfersHoldBoundedBytes()
{
    // Readers that take nothing, each of a different clip: their bytes stay held until they go.
    // All of them at once: the first must not be dropped as stalled while the later ones start,
    // however slow the machine.
    m_owner.reset();
    m_owner = std::make_unique<SelectionOwner>(QByteArray(), std::chrono::milliseconds(kTimeoutMs));
    QVERIFY(m_owner->window() != 0);
    const qsizetype size = 24 * 1024 * 1024;
    const int admitted = int(SelectionOwner::maxHeldBytes / size);
    QList<QByteArray> clips;
    std::vector<std::unique_ptr<Peer>> stalled;
    for (int i = 0; i <= admitted; ++i) {
        clips.append(QByteArray(size, char('a' + i)));
        QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(clips.last())));
        // The first clip has three readers: one clip counts once however many read it.
        const int readers = i == 0 ? 3 : 1;
        stalled.push_back(std::make_unique<Peer>(QStringList{QStringLiteral("--stall"), QStringLiteral("--readers"),
                                                             QString::number(readers), QStringLiteral("UTF8_STRING")}));
        for (int r = 0; r < readers; ++r) {
            const QByteArray told = stalled.back()->waitFor("told");
            // Past the bound a reader is refused at once, not left waiting.
            QCOMPARE(told.mid(7), QByteArray(i < admitted ? "incr" : "refused"));
        }
    }
    // Once the readers of a clip have taken all of it, there is room again.
    stalled.front()->write("go\n");
    const QList<QByteArray> lines = stalled.front()->untilDone();
    for (int r = 0; r < 3; ++r)
        QVERIFY(lines.contains(readLine(r, clips.first())));
    Peer later({QStringLiteral("UTF8_STRING")});
    QCOMPARE(later.waitFor("told"), QByteArray("told 0 incr"));
    QCOMPARE(later.waitFor("reader"), readLine(0, clips.last()));
}

void tst_X11Owner::multiplePairsPastTheCapAreRefusedInTheReply()
{
    const QByteArray value = "a short text";
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(value)));
    const int pairs = SelectionOwner::maxMultiplePairs + 88;
    Peer peer({QStringLiteral("--multiple"), QString::number(pairs), QStringLiteral("UTF8_STRING")});
    // Every pair is answered: those past the cap as refused, none dropped from the reply.
    QCOMPARE(peer.waitFor("pairs"), QStringLiteral("pairs %1 answered %2").arg(pairs).arg(SelectionOwner::maxMultiplePairs).toLatin1());
    const QList<QByteArray> lines = peer.untilDone();
    QVERIFY(lines.contains("done"));
    QVERIFY(lines.contains(readLine(SelectionOwner::maxMultiplePairs - 1, value)));
    QVERIFY(lines.contains(QByteArray("told ") + QByteArray::number(SelectionOwner::maxMultiplePairs) + " refused"));
}

void tst_X11Owner::slowReaderGetsEveryPiece()
{
    // Three pieces and the closing empty one, each taken after 0.4 of the stall time: the
    // transfer lasts longer than that time, no gap does.
    const QByteArray value = largeText(2 * SelectionOwner::maxChunkBytes + 1);
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(value)));
    Peer peer({QStringLiteral("--piece-delay-ms"), QString::number(SelectionOwner::stalledReaderMs * 2 / 5),
               QStringLiteral("UTF8_STRING")});
    QCOMPARE(peer.waitFor("told"), QByteArray("told 0 incr"));
    QCOMPARE(peer.waitFor("reader"), readLine(0, value));
}

void tst_X11Owner::readerToldLateGetsEveryByte()
{
    // The readers ask and then hold the server past the stall time: our answers wait in the
    // server, so the readers are told only then. Their time starts when they are told.
    const QByteArray utf8 = largeText(2 * SelectionOwner::maxChunkBytes + 1);
    const QByteArray latin1 = QString::fromUtf8(utf8).toLatin1();
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(utf8)));
    Peer peer({QStringLiteral("--readers"), QStringLiteral("3"), QStringLiteral("--grab-ms"),
               QString::number(SelectionOwner::stalledReaderMs + 3000), QStringLiteral("STRING")});
    const QList<QByteArray> lines = peer.untilDone();
    QVERIFY2(lines.contains("done"), lines.join('\n').constData());
    for (int i = 0; i < 3; ++i)
        QVERIFY2(lines.contains(readLine(i, latin1)), qPrintable(QString::number(i)));
}

void tst_X11Owner::multipleReadInTurnGetsEveryValue()
{
    // One request for many values, read one after another: each value waits for those before
    // it, longer than the stall time in all, while the reader keeps taking pieces.
    const QByteArray value = largeText(2 * SelectionOwner::maxChunkBytes + 1);
    const int pieceDelayMs = 50;
    const int pairs = SelectionOwner::stalledReaderMs * 3 / 2 / (4 * pieceDelayMs);
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(value)));
    StallLines stalls;
    const int before = StallLines::count();
    Peer peer({QStringLiteral("--multiple"), QString::number(pairs), QStringLiteral("--in-turn"),
               QStringLiteral("--piece-delay-ms"), QString::number(pieceDelayMs), QStringLiteral("UTF8_STRING")});
    const QList<QByteArray> lines = peer.untilDone();
    QVERIFY2(lines.contains("done"), lines.join('\n').right(2000).constData());
    for (int i = 0; i < pairs; ++i)
        QVERIFY2(lines.contains(readLine(i, value)), qPrintable(QString::number(i)));
    QCOMPARE(StallLines::count(), before);
}

void tst_X11Owner::stalledMultipleIsToldOnce()
{
    const QByteArray value = largeText(2 * SelectionOwner::maxChunkBytes + 1);
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text(value)));
    StallLines stalls;
    const int before = StallLines::count();
    const int pairs = 30;
    Peer stalled({QStringLiteral("--stall"), QStringLiteral("--multiple"), QString::number(pairs),
                  QStringLiteral("UTF8_STRING")});
    QCOMPARE(stalled.waitFor("pairs"), QStringLiteral("pairs %1 answered %1").arg(pairs).toLatin1());
    QTRY_VERIFY_WITH_TIMEOUT(StallLines::count() > before, SelectionOwner::stalledReaderMs + kTimeoutMs);
    // A request answered after the drop: every line of the drop has been said by then.
    Peer later({QStringLiteral("UTF8_STRING")});
    QCOMPARE(later.waitFor("reader"), readLine(0, value));
    QCOMPARE(StallLines::count(), before + 1);
}

void tst_X11Owner::requestOlderThanOurTakingIsRefused_data()
{
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("told");
    QTest::newRow("a moment before the taking") << -1 << QByteArray("told 0 refused");
    QTest::newRow("at the taking") << 0 << QByteArray("told 0 whole");
}

void tst_X11Owner::requestOlderThanOurTakingIsRefused()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, told);
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text("ours since the taking")));
    // The time of the taking is what TIMESTAMP answers.
    Peer peer({QStringLiteral("--time-offset"), QString::number(offset), QStringLiteral("UTF8_STRING")});
    QCOMPARE(peer.waitFor("told"), told);
}

void tst_X11Owner::rivalTakingWhileOursIsOfferedKeepsOurNewerOffer()
{
    // A rival takes the selection as we take it back with a newer copy. Our thread learns of
    // the loss and asks the server who owns it now; the answer must not drop the newer copy
    // when our taking came after it. The moment of our taking is spread over a millisecond,
    // about as long as the rival's taking takes to reach our thread, so that many rounds meet.
    Peer rival({QStringLiteral("--rival")});
    const QByteArray newer = "the newer copy";
    int ours = 0;
    for (int round = 0; round < 300; ++round) {
        QVERIFY(m_owner->own(SelectionOwner::Clipboard, text("the older copy")));
        rival.write("take\n");
        QElapsedTimer spread;
        spread.start();
        const qint64 waitNs = QRandomGenerator::global()->bounded(1000000);
        while (spread.nsecsElapsed() < waitNs) {
        }
        const bool taken = m_owner->own(SelectionOwner::Clipboard, text(newer));
        QCOMPARE(rival.waitFor("took"), QByteArray("took"));
        if (!taken)
            continue;
        rival.write("read\n");
        const QByteArray told = rival.waitFor("told");
        // The rival's taking came after ours: the selection is its own now.
        if (told == "told rival")
            continue;
        ++ours;
        QCOMPARE(told, QStringLiteral("told whole %1").arg(newer.size()).toLatin1());
        const QList<platform::PasteboardItem> served = m_owner->items(SelectionOwner::Clipboard);
        QCOMPARE(served.size(), 1);
        QCOMPARE(served.first().data, newer);
    }
    qInfo("our newer copy stayed ours in %d of 300 rounds", ours);
    QVERIFY(ours > 0);
}

void tst_X11Owner::takingIfUnownedLeavesARivalsCopy()
{
    // What goes back once its owner quit must not replace a copy made meanwhile.
    Peer rival({QStringLiteral("--rival")});
    rival.write("take\n");
    QCOMPARE(rival.waitFor("took"), QByteArray("took"));
    QVERIFY(!m_owner->own(SelectionOwner::Clipboard, text("put back"), SelectionOwner::IfUnowned));
    rival.write("read\n");
    QCOMPARE(rival.waitFor("told"), QByteArray("told rival"));
    QVERIFY(m_owner->items(SelectionOwner::Clipboard).isEmpty());

    // Once nobody owns it, it is taken.
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text("ours")));
    m_owner->release(SelectionOwner::Clipboard);
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text("put back"), SelectionOwner::IfUnowned));
    rival.write("read\n");
    QCOMPARE(rival.waitFor("told"), QByteArray("told whole 8"));
}

void tst_X11Owner::takingIfUnownedYieldsToACopyMadeAfterTheOwnerLeft()
{
    // A program copies with the time of the key press that asked for it, and its request may
    // reach the server after the owner before it quit and we put that owner's copy back.
    auto quitting = std::make_unique<Peer>(QStringList{QStringLiteral("--rival")});
    quitting->write("take\n");
    QCOMPARE(quitting->waitFor("took"), QByteArray("took"));
    Peer copying({QStringLiteral("--rival")});
    copying.write("stamp\n"); // its key press
    QCOMPARE(copying.waitFor("stamped"), QByteArray("stamped"));
    quitting.reset();
    bool putBack = false; // taken once nobody owns it
    QTRY_VERIFY_WITH_TIMEOUT(
        putBack || (putBack = m_owner->own(SelectionOwner::Clipboard, text("put back"), SelectionOwner::IfUnowned)),
        kTimeoutMs);
    QTest::qWait(700); // the server's clock runs on past the key press
    copying.write("take stamped\n");
    QCOMPARE(copying.waitFor("took"), QByteArray("took"));
    copying.write("read\n");
    QCOMPARE(copying.waitFor("told"), QByteArray("told rival"));
    QTRY_VERIFY_WITH_TIMEOUT(m_owner->items(SelectionOwner::Clipboard).isEmpty(), kTimeoutMs);

    // Our own later writes are taken with the time now, after that copy.
    QVERIFY(m_owner->own(SelectionOwner::Clipboard, text("pasted")));
    copying.write("read\n");
    QCOMPARE(copying.waitFor("told"), QByteArray("told whole 6"));
}

QTEST_GUILESS_MAIN(tst_X11Owner)
#include "tst_x11owner.moc"
