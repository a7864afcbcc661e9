// The clipboard reader against other programs' copies under a real X server: sound, slow,
// busy, hung and going owners. Runs under scripts/test-desktop.sh with QT_QPA_PLATFORM=xcb.
#include "platform/x11/X11Pasteboard.h"

#include "X11TestKit.h"

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;
using platform::PasteboardSnapshot;
using platform::PasteboardType::Png;
using Status = platform::PasteboardSnapshot::Status;
using namespace x11test;

class tst_X11Reader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void textCopiedByAnotherProgram();
    void largeImageArrivesIncrementally();
    void slowOwnerKeepsEveryForm_data();
    void slowOwnerKeepsEveryForm();
    void busyThenSlowOwnerKeepsItsCopy();
    void lateOwnerKeepsItsCopy_data();
    void lateOwnerKeepsItsCopy();
    void ownerGoneEndsTheWait_data();
    void ownerGoneEndsTheWait();
    void hungOwnerIsGivenUpAtTheBound_data();
    void hungOwnerIsGivenUpAtTheBound();
    void formsWrittenWholeComeBackWhole();
    void copyReplacedWhileTheMainThreadIsBusyIsKept();
    void readAheadIsBounded();
    void longTypeListIsCut();
    void newerCopyCancelsASlowRead_data();
    void newerCopyCancelsASlowRead();

private:
    // Writes the forms to files: TYPE FILE pairs for the test owner.
    QStringList formArguments(const QList<QPair<QString, QByteArray>> &forms, const QString &prefix);
    // Until the main thread has heard of every change the reader saw; false when it did not.
    // *change: the latest change count.
    bool heardOfEveryChange(qint64 *change = nullptr);

    QTemporaryDir m_dir;
    std::unique_ptr<platform::X11Pasteboard> m_pasteboard;
    std::unique_ptr<Changes> m_changes;
    Programs m_programs;
};

void tst_X11Reader::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(), "xclip");
    QVERIFY(m_dir.isValid());
    m_pasteboard = std::make_unique<platform::X11Pasteboard>();
}

void tst_X11Reader::init()
{
    // The clipboard settles on content of ours first: a change still on its way from the last
    // test's owners cannot come after it, and any answer other than this one is the test's.
    m_changes = std::make_unique<Changes>(*m_pasteboard);
    const QString settled = QStringLiteral("between tests");
    QVERIFY(m_pasteboard->write({{QString::fromLatin1(platform::PasteboardType::PlainText), settled.toUtf8()}}));
    QTRY_VERIFY_WITH_TIMEOUT(m_changes->latest() && m_changes->latest()->string() == settled, kProcessTimeoutMs);
    m_changes->forget();
}

void tst_X11Reader::cleanup()
{
    m_programs.endAll();
    m_changes.reset();
}

QStringList tst_X11Reader::formArguments(const QList<QPair<QString, QByteArray>> &forms, const QString &prefix)
{
    QStringList args;
    for (qsizetype i = 0; i < forms.size(); ++i) {
        QFile file(m_dir.filePath(prefix + QString::number(i)));
        if (!file.open(QIODevice::WriteOnly) || file.write(forms.at(i).second) != forms.at(i).second.size())
            return {};
        args << forms.at(i).first << file.fileName();
    }
    return args;
}

bool tst_X11Reader::heardOfEveryChange(qint64 *change)
{
    const bool heard = QTest::qWaitFor(
        [this] { return m_pasteboard->changeCount() == m_pasteboard->latestChangeSeen(); }, kProcessTimeoutMs);
    if (change)
        *change = m_pasteboard->changeCount();
    return heard;
}

void tst_X11Reader::textCopiedByAnotherProgram()
{
    const QString text = QStringLiteral("Grüße from another program ✓");
    QProcess *xclip = m_programs.start(
        QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
        text.toUtf8());
    QVERIFY(xclip);
    const auto snapshot = m_changes->waitFor([&](const PasteboardSnapshot &s) { return s.string() == text; }, xclip);
    QVERIFY(snapshot);
    QVERIFY(snapshot->hasType(QString::fromLatin1(platform::PasteboardType::PlainText)));
    for (const char *pseudo : {"TARGETS", "UTF8_STRING", "TIMESTAMP", "MULTIPLE"})
        QVERIFY2(!snapshot->hasType(QString::fromLatin1(pseudo)), pseudo);
}

void tst_X11Reader::largeImageArrivesIncrementally()
{
    const QByteArray png = noisePng(1800, 1); // about 10 MB: xclip sends it by INCR
    QVERIFY(png.size() > 9 * 1024 * 1024);
    QFile file(m_dir.filePath(QStringLiteral("large.png")));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(png) == png.size());
    file.close();

    QProcess *xclip = m_programs.start(QStringLiteral("xclip"),
                                       {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                        QStringLiteral("-t"), QString::fromLatin1(Png), file.fileName()});
    QVERIFY(xclip);
    // However slowly a busy xclip sends it: what is tested is that INCR delivers all of it.
    const auto snapshot = m_changes->waitFor(
        [](const PasteboardSnapshot &s) { return s.hasType(QString::fromLatin1(Png)); }, xclip);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->types(), QStringList{QString::fromLatin1(Png)});
    QCOMPARE(snapshot->status(), Status::Complete);
    const std::optional<QByteArray> data = snapshot->data(QString::fromLatin1(Png));
    QVERIFY(data);
    QCOMPARE(data->size(), png.size());
    QVERIFY(*data == png);
    QVERIFY(!snapshot->string().has_value());
}

void tst_X11Reader::slowOwnerKeepsEveryForm_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("700 ms a form") << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("700")};
    QTest::newRow("1.5 s a form") << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1500")};
    // Nothing waits on the read but the capture: a program that takes its time over its types
    // on a busy machine keeps its copy.
    QTest::newRow("types listed after 1.5 s") << QStringList{QStringLiteral("--types-delay-ms"), QStringLiteral("1500")};
}

void tst_X11Reader::slowOwnerKeepsEveryForm()
{
    QFETCH(QStringList, options);
    // A program on a busy machine: its types come at once, each form takes its time.
    const QList<QPair<QString, QByteArray>> forms{
        {QStringLiteral("UTF8_STRING"), QByteArray("slow but sound")},
        {QString::fromLatin1(platform::PasteboardType::Html), QByteArray("<b>slow</b> but sound")},
        {QString::fromLatin1(platform::PasteboardType::RichText), QByteArray("{\\rtf1 slow but sound}")}};
    const QStringList args = formArguments(forms, QStringLiteral("form-"));
    QVERIFY(!args.isEmpty());
    QProcess *owner = m_programs.startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), options + args);
    QVERIFY(owner);

    const auto snapshot = m_changes->waitFor(
        [](const PasteboardSnapshot &s) { return s.hasType(QString::fromLatin1(platform::PasteboardType::Html)); }, owner);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->status(), Status::Complete);
    QCOMPARE(snapshot->string(), std::optional<QString>(QStringLiteral("slow but sound")));
    for (qsizetype i = 1; i < forms.size(); ++i)
        QCOMPARE(snapshot->data(forms.at(i).first), std::optional<QByteArray>(forms.at(i).second));
}

void tst_X11Reader::busyThenSlowOwnerKeepsItsCopy()
{
    // Busy for a while after copying, then slow over each form (a large copy in a loaded
    // editor): longer than an owner used to be given for either, and still its copy is kept.
    QProcess *owner = m_programs.startOwner(QStringLiteral(HUNG_OWNER_PATH),
                                            {QStringLiteral("--busy-then-slow"), QStringLiteral("3500"),
                                             QStringLiteral("3200"), QStringLiteral("busy, then slow")});
    QVERIFY(owner);
    const auto snapshot = m_changes->waitFor([](const PasteboardSnapshot &s) { return !s.isEmpty(); }, owner);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->status(), Status::Complete);
    QCOMPARE(snapshot->string(), std::optional<QString>(QStringLiteral("busy, then slow")));
    QCOMPARE(snapshot->data(QString::fromLatin1(platform::PasteboardType::Html)),
             std::optional<QByteArray>("<p>busy, then slow</p>"));
}

void tst_X11Reader::lateOwnerKeepsItsCopy_data()
{
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QList<QPair<QString, QByteArray>>>("forms");
    QByteArray large(20 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 4093) % 26);
    // Remote desktops, virtual machines' clipboard bridges and programs that make a form on
    // another thread answer everything else at once meanwhile.
    QTest::newRow("each form 6 s late") << 6000
                                        << QList<QPair<QString, QByteArray>>{
                                               {QStringLiteral("UTF8_STRING"), QByteArray("made elsewhere")},
                                               {QString::fromLatin1(platform::PasteboardType::Html),
                                                QByteArray("<i>made</i> elsewhere")}};
    QTest::newRow("20 MB of text 12 s late")
        << 12000 << QList<QPair<QString, QByteArray>>{{QStringLiteral("UTF8_STRING"), large}};
}

void tst_X11Reader::lateOwnerKeepsItsCopy()
{
    QFETCH(int, lateMs);
    using Forms = QList<QPair<QString, QByteArray>>;
    QFETCH(Forms, forms);
    const QStringList args = formArguments(forms, QStringLiteral("late-"));
    QVERIFY(!args.isEmpty());
    QProcess *owner = m_programs.startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH),
                                            QStringList{QStringLiteral("--late-ms"), QString::number(lateMs)} + args);
    QVERIFY(owner);
    const auto snapshot = m_changes->waitFor([](const PasteboardSnapshot &s) { return !s.isEmpty(); }, owner);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->status(), Status::Complete);
    QVERIFY(snapshot->textBytes() == forms.at(0).second);
    for (qsizetype i = 1; i < forms.size(); ++i)
        QCOMPARE(snapshot->data(forms.at(i).first), std::optional<QByteArray>(forms.at(i).second));
}

void tst_X11Reader::ownerGoneEndsTheWait_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("types");
    QTest::newRow("never answers") << QStringLiteral(HUNG_OWNER_PATH) << QStringList{} << QStringList{};
    // Busy over its form for longer than any test runs: asked for it, it answers nothing else.
    QTest::newRow("lists types, busy over its form")
        << QStringLiteral(CLIPBOARD_OWNER_PATH)
        << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("600000"), QStringLiteral("UTF8_STRING"),
                       m_dir.filePath(QStringLiteral("busy.txt"))}
        << QStringList{QString::fromLatin1(platform::PasteboardType::PlainText)};
}

void tst_X11Reader::ownerGoneEndsTheWait()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QStringList, types);
    QFile text(m_dir.filePath(QStringLiteral("busy.txt")));
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("never sent") > 0);
    text.close();
    QProcess *owner = m_programs.startOwner(program, args);
    QVERIFY(owner);
    QVERIFY(waitForLine(owner, "asked"));
    qint64 change = 0;
    QVERIFY(heardOfEveryChange(&change));

    // The read waits while the owner lives; the main thread goes on meanwhile.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, kProcessTimeoutMs);
    ticker.stop();
    QVERIFY(!m_changes->answerFor(change));

    // Its going away ends the wait at once, long before the read's bound. The loss is the
    // capture's to name, once, by what the owner listed.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("went away|not kept")));
    owner->kill();
    QTRY_VERIFY_WITH_TIMEOUT(m_changes->answerFor(change).has_value(), kProcessTimeoutMs);
    QCOMPARE(m_changes->answerFor(change)->status(), Status::NoOwner);
    QCOMPARE(m_changes->answerFor(change)->types(), types);
}

void tst_X11Reader::hungOwnerIsGivenUpAtTheBound_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("types");
    QTest::addColumn<QStringList>("kept"); // the forms that come, in the order of types
    QTest::addColumn<QString>("said");
    const QString text = QString::fromLatin1(platform::PasteboardType::PlainText);
    const QString html = QString::fromLatin1(platform::PasteboardType::Html);
    const QString rtf = QString::fromLatin1(platform::PasteboardType::RichText);
    const QString hung = QStringLiteral(HUNG_OWNER_PATH);
    const QString owner = QStringLiteral(CLIPBOARD_OWNER_PATH);
    const QString textFile = m_dir.filePath(QStringLiteral("bound-text"));
    const QString htmlFile = m_dir.filePath(QStringLiteral("bound-html"));
    const QString rtfFile = m_dir.filePath(QStringLiteral("bound-rtf"));
    QTest::newRow("never answers") << hung << QStringList{} << QStringList{} << QStringList{}
                                   << QStringLiteral("The clipboard owner did not list its types in 1.5 s; the copy is not kept");
    QTest::newRow("lists types, never delivers")
        << hung << QStringList{QStringLiteral("--list-types")} << QStringList{text} << QStringList{}
        << QStringLiteral("The clipboard owner did not deliver text/plain;charset=utf-8 in time; the copy is read without it");
    // Owners that answer everything but one form: that form is waited for to the bound, and
    // the copy keeps what they send.
    QTest::newRow("never sends its HTML: kept as its text")
        << owner << QStringList{QStringLiteral("--silent"), html, QStringLiteral("UTF8_STRING"), textFile}
        << QStringList{html, text} << QStringList{text}
        << QStringLiteral("The clipboard owner did not deliver text/html in time; the copy is read without it");
    QTest::newRow("never sends its text: kept as its rich forms")
        << owner
        << QStringList{QStringLiteral("--silent"), QStringLiteral("UTF8_STRING"), html, htmlFile, rtf, rtfFile}
        << QStringList{text, html, rtf} << QStringList{html, rtf}
        << QStringLiteral("The clipboard owner did not deliver text/plain;charset=utf-8 in time; the copy is read "
                          "without it");
}

void tst_X11Reader::hungOwnerIsGivenUpAtTheBound()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QStringList, types);
    QFETCH(QStringList, kept);
    QFETCH(QString, said);
    const QMap<QString, QByteArray> forms{{QString::fromLatin1(platform::PasteboardType::PlainText), "the text"},
                                          {QString::fromLatin1(platform::PasteboardType::Html), "<p>the page</p>"},
                                          {QString::fromLatin1(platform::PasteboardType::RichText), "{\\rtf1 rich}"}};
    for (const auto &[name, type] : {std::pair{"bound-text", platform::PasteboardType::PlainText},
                                     std::pair{"bound-html", platform::PasteboardType::Html},
                                     std::pair{"bound-rtf", platform::PasteboardType::RichText}}) {
        QFile file(m_dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(forms.value(QString::fromLatin1(type))) > 0);
    }
    // A reader with a short bound, so the test need not wait the real one out.
    platform::X11Pasteboard pasteboard(nullptr, 1500ms);
    Changes changes(pasteboard);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(said));
    QProcess *owner = m_programs.startOwner(program, args);
    QVERIFY(owner);
    const auto snapshot = changes.waitFor([](const PasteboardSnapshot &) { return true; }, owner);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->types(), types);
    QCOMPARE(snapshot->status(), types.isEmpty() ? Status::NoOwner : Status::Partial);
    for (const QString &type : types)
        QCOMPARE(snapshot->data(type), kept.contains(type) ? std::optional(forms.value(type)) : std::nullopt);
}

void tst_X11Reader::formsWrittenWholeComeBackWhole()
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
    const QStringList args = formArguments(forms, QStringLiteral("whole-"));
    QVERIFY(!args.isEmpty());
    QProcess *owner = m_programs.startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), args);
    QVERIFY(owner);

    const auto snapshot = m_changes->waitFor([](const PasteboardSnapshot &s) { return !s.isEmpty(); }, owner);
    QVERIFY(snapshot);
    QCOMPARE(snapshot->status(), Status::Complete);
    QVERIFY(snapshot->textBytes() == forms.at(0).second);
    for (qsizetype i = 1; i < forms.size(); ++i)
        QVERIFY(snapshot->data(forms.at(i).first) == std::optional<QByteArray>(forms.at(i).second));
}

void tst_X11Reader::copyReplacedWhileTheMainThreadIsBusyIsKept()
{
    auto texts = [&] {
        QStringList strings;
        for (const PasteboardSnapshot &snapshot : m_changes->answers())
            strings.append(snapshot.string().value_or(QString()));
        return strings;
    };
    QStringList args[2];
    for (int i = 0; i < 2; ++i) {
        args[i] = formArguments({{QStringLiteral("UTF8_STRING"), i ? "the newer copy" : "the older copy"}},
                                QStringLiteral("copy-%1-").arg(i));
        QVERIFY(!args[i].isEmpty());
    }

    // From here until the newer copy is made, the main thread handles no event: only the
    // reader's own connection hears of the older copy.
    QProcess *older = m_programs.startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH),
                                            QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1")} + args[0]);
    QVERIFY(older);
    QVERIFY(waitForLine(older, "delivered"));
    QVERIFY(m_programs.startOwner(QStringLiteral(CLIPBOARD_OWNER_PATH), args[1]));
    QVERIFY(m_changes->answers().isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(texts().contains(QStringLiteral("the newer copy")), kProcessTimeoutMs);
    QVERIFY2(texts().contains(QStringLiteral("the older copy")), qPrintable(texts().join(QLatin1Char('|'))));
}

void tst_X11Reader::readAheadIsBounded()
{
    // While the main thread hears of no change, the reader reads each copy ahead until what it
    // holds reaches its limit. A copy past it is not held: it is read from its owner each time
    // it is asked for.
    const qsizetype size = PasteboardSnapshot::maxCopyBytes * 3 / 4;
    const int held = int(platform::X11Pasteboard::readAheadLimit / size) + 1;
    for (int i = 0; i < held; ++i) {
        QProcess *owner = m_programs.startOwner(QStringLiteral(HUNG_OWNER_PATH),
                                                {QStringLiteral("--large"), QString::number(size)});
        QVERIFY(owner);
        QVERIFY2(waitForLine(owner, "taken"), "the copy was not read ahead");
    }
    const qint64 before = m_pasteboard->latestChangeSeen();
    QProcess *past = m_programs.startOwner(QStringLiteral(HUNG_OWNER_PATH),
                                           {QStringLiteral("--many-types"), QStringLiteral("1"),
                                            QStringLiteral("past the limit")});
    QVERIFY(past);
    // Once the reader has seen it, it reads it ahead, or passes it over, before anything else.
    QDeadlineTimer deadline(kProcessTimeoutMs);
    while (m_pasteboard->latestChangeSeen() == before && !deadline.hasExpired())
        QThread::msleep(5);
    QVERIFY(m_changes->answers().isEmpty());

    // Asked for twice while it is the clipboard's, before it is settled.
    std::optional<qint64> pastChange;
    QObject context;
    connect(m_pasteboard.get(), &platform::Pasteboard::changed, &context, [&] {
        if (m_pasteboard->changeCount() == m_pasteboard->latestChangeSeen()) {
            pastChange = m_pasteboard->changeCount();
            m_pasteboard->requestSnapshot(++Changes::s_ticket);
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(pastChange && m_changes->answerFor(*pastChange), kProcessTimeoutMs);
    QCOMPARE(m_changes->answerFor(*pastChange)->string(), std::optional<QString>(QStringLiteral("past the limit")));
    int large = 0;
    for (const PasteboardSnapshot &answer : m_changes->answers())
        large += answer.textBytes().value_or(QByteArray()).size() == size;
    QCOMPARE(large, held);
    // Not held: both asks went to its owner.
    QVERIFY(waitForLine(past, "delivered"));
    QVERIFY2(waitForLine(past, "delivered"), "a copy past the limit was held");
}

void tst_X11Reader::longTypeListIsCut()
{
    QProcess *owner = m_programs.start(QStringLiteral(HUNG_OWNER_PATH), {QStringLiteral("--many-types"),
                                                                         QStringLiteral("200000"), QStringLiteral("many types")});
    QVERIFY(owner);
    const auto snapshot = m_changes->waitFor([](const PasteboardSnapshot &s) { return !s.isEmpty(); }, owner);
    QVERIFY(snapshot);
    QVERIFY(snapshot->types().size() <= PasteboardSnapshot::maxTypes);
    QCOMPARE(snapshot->string(), std::optional<QString>(QStringLiteral("many types")));
}

void tst_X11Reader::newerCopyCancelsASlowRead_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("textKept"); // the text came before the newer copy
    QTest::newRow("a byte every 400 ms") << QStringLiteral(HUNG_OWNER_PATH)
                                         << QStringList{QStringLiteral("--slow-bytes"), QStringLiteral("one byte at a time")}
                                         << false;
    QTest::newRow("2.5 s a form") << QStringLiteral(CLIPBOARD_OWNER_PATH)
                                  << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("2500"),
                                                 QStringLiteral("UTF8_STRING"), m_dir.filePath(QStringLiteral("slow.txt"))}
                                  << false;
    // Waited for as long as it lives, but not once something newer is copied.
    QTest::newRow("never answers") << QStringLiteral(HUNG_OWNER_PATH) << QStringList{} << false;
    // Its text came, its HTML never will: the newer copy ends the wait, the text is kept.
    QTest::newRow("never sends its HTML")
        << QStringLiteral(CLIPBOARD_OWNER_PATH)
        << QStringList{QStringLiteral("--delay-ms"), QStringLiteral("1"), QStringLiteral("--silent"),
                       QString::fromLatin1(platform::PasteboardType::Html), QStringLiteral("UTF8_STRING"),
                       m_dir.filePath(QStringLiteral("slow.txt"))}
        << true;
}

void tst_X11Reader::newerCopyCancelsASlowRead()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(bool, textKept);
    QFile text(m_dir.filePath(QStringLiteral("slow.txt")));
    QVERIFY(text.open(QIODevice::WriteOnly) && text.write("the older copy") > 0);
    text.close();
    QProcess *owner = m_programs.startOwner(program, args);
    QVERIFY(owner);
    // Asked for its copy: the read is under way.
    QVERIFY(waitForLine(owner, textKept ? "delivered" : "asked"));
    qint64 change = 0;
    QVERIFY(heardOfEveryChange(&change));
    QVERIFY(!m_changes->answerFor(change));
    if (textKept)
        QTest::ignoreMessage(QtWarningMsg,
                             "A newer copy came while the clipboard owner's copy was read; what came of it is kept");

    QProcess *xclip = m_programs.start(
        QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-selection"), QStringLiteral("clipboard")},
        QByteArray("the newer copy"));
    QVERIFY(xclip);
    QTRY_VERIFY_WITH_TIMEOUT(m_changes->answerFor(change).has_value(), kProcessTimeoutMs);
    QCOMPARE(m_changes->answerFor(change)->status(), textKept ? Status::Partial : Status::Stale);
    QCOMPARE(m_changes->answerFor(change)->string(),
             textKept ? std::optional<QString>(QStringLiteral("the older copy")) : std::nullopt);
    QVERIFY(m_changes->waitFor([](const PasteboardSnapshot &s) { return s.string() == QStringLiteral("the newer copy"); },
                               xclip));
}

QTEST_MAIN(tst_X11Reader)
#include "tst_x11reader.moc"
