#include "../FullDisk.h"
#include "../WriterHold.h"
#include "CoreFixture.h"

#include "capture/PreparedCopy.h"
#include "capture/RichTextForms.h"
#include "paste/PasteEngine.h"
#include "store/ContentHash.h"

#include <QStringEncoder>
#include <QtEndian>

#include <QLoggingCategory>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>

using Outcome = ClipboardMonitor::CaptureOutcome;
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(std::optional<platform::RunningApplication>)

class tst_ClipboardMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void contentPresentAtStartIsNotCaptured();
    void anyChangeOfTheCountIsAChange();
    void sourceWithoutAnApplicationInFront_data();
    void sourceWithoutAnApplicationInFront();
    void ignoreRules_data();
    void ignoreRules();
    void ignoreListFollowsChanges();
    void sensitiveFilter_data();
    void sensitiveFilter();
    void secretsInRichFormsAreFiltered_data();
    void secretsInRichFormsAreFiltered();
    void passwordManagerHintIsSkipped();
    void onePasteboardReadPerPoll();

    void sameContentTouchesTheClip();
    void quickFollowUpsAreAppended();
    void appendWindowAndSourceRules();
    void hashThatOutlivedItsClipStillStoresTheCopy();
    void followUpToASoftDeletedClipMakesANewClip();
    void fileCopies_data();
    void fileCopies();
    void imageCopyGetsThumbnail();
    void jpegOnlyCopyIsKept();
    void richOnlyCopiesGetTheirText_data();
    void richOnlyCopiesGetTheirText();
    void appendedClipKeepsNoRichFormWithoutTheAppendedText_data();
    void appendedClipKeepsNoRichFormWithoutTheAppendedText();
    void htmlIsKeptBesideTheText();
    void unreadableFileListIsLogged();
    void seenHashesStayBounded();

    void lateSnapshotsKeepTheCopyOrder();
    void staleSnapshotIsDropped();
    void largeCopiesAreWorkedOutOffTheMainThreadInOrder();
    void followUpWaitsForTheLargeClipsWrite();
    void tooLargeCopyIsNotKept();
    void pictureBeyondTheDecodingLimitGetsNoThumbnail();
    void changesStartACaptureAtOnce();
    void ownerQuitPutsTheLastCopyBack_data();
    void ownerQuitPutsTheLastCopyBack();
    void finishCapturesTakesALastPoll();
    void pollsOnlyWhileACaptureIsOnItsWay_data();
    void pollsOnlyWhileACaptureIsOnItsWay();
    void longTextIsPutBackWithoutLoadingItHere();
    void longFileListIsPutBackWhole();
    void appendedCopyIsPutBackWhenItsOwnerQuits();
    void copiesNotKeptAreNamedInTheLog_data();
    void copiesNotKeptAreNamedInTheLog();
};

namespace {

// A PNG whose header claims the given size; its pixels are never there.
QByteArray pngHeaderClaiming(quint32 width, quint32 height)
{
    QByteArray png = CoreFixture::png(4, 4);
    // IHDR data starts after the 8-byte signature and the chunk's length and type.
    qToBigEndian(width, png.data() + 16);
    qToBigEndian(height, png.data() + 20);
    quint32 crc = 0xffffffffu;
    for (int i = 12; i < 12 + 4 + 13; ++i) {
        crc ^= quint8(png.at(i));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    qToBigEndian(~crc, png.data() + 29);
    return png;
}

// The monitor's messages while it lives, its information lines too (which the log file takes).
class MonitorLines {
public:
    MonitorLines() : m_previous(qInstallMessageHandler(&MonitorLines::handle))
    {
        s_lines = &m_lines;
        s_previousFilter = QLoggingCategory::installFilter(&MonitorLines::filter);
    }
    ~MonitorLines()
    {
        QLoggingCategory::installFilter(s_previousFilter);
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    const QStringList &lines() const { return m_lines; }

private:
    static constexpr const char *category = "com.morvane.clipboard.ClipboardMonitor";
    static void handle(QtMsgType, const QMessageLogContext &context, const QString &text)
    {
        if (s_lines && qstrcmp(context.category, category) == 0)
            s_lines->append(text);
    }
    static void filter(QLoggingCategory *logging)
    {
        if (s_previousFilter)
            s_previousFilter(logging);
        if (qstrcmp(logging->categoryName(), category) == 0)
            logging->setEnabled(QtInfoMsg, true);
    }
    static inline QStringList *s_lines = nullptr;
    static inline QLoggingCategory::CategoryFilter s_previousFilter = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

} // namespace

void tst_ClipboardMonitor::contentPresentAtStartIsNotCaptured()
{
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryPasteboard pasteboard;
    platform::MemoryWorkspace workspace;
    workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("Editor"));
    pasteboard.setText(QStringLiteral("already there"));
    DataStore store(dir.path(), defaults, clock);
    ClipboardMonitor monitor(pasteboard, workspace, defaults, clock, store);

    monitor.checkForChanges();
    QCOMPARE(store.fetchHistory(10).size(), 0);
    pasteboard.setText(QStringLiteral("first copy"));
    monitor.checkForChanges();
    QCOMPARE(store.fetchHistory(10).size(), 1);
}

void tst_ClipboardMonitor::anyChangeOfTheCountIsAChange()
{
    CoreFixture f;
    f.copyText(QStringLiteral("one"));
    f.clock.advance(3000);
    f.pasteboard.setText(QStringLiteral("two"));
    f.pasteboard.setChangeCount(-5);
    f.monitor->checkForChanges();
    QCOMPARE(f.history().size(), 2);
    QCOMPARE(f.monitor->lastChangeCount(), -5);
}

void tst_ClipboardMonitor::sourceWithoutAnApplicationInFront_data()
{
    using App = std::optional<platform::RunningApplication>;
    QTest::addColumn<App>("front");
    QTest::addColumn<App>("owner");
    QTest::addColumn<QVariant>("ignored");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QString>("source");

    const App none;
    const App nameless = platform::RunningApplication{std::nullopt, QStringLiteral("Nameless"), 3};
    const App owner = platform::RunningApplication{QStringLiteral("Gedit"), QStringLiteral("Text Editor"), 0};
    QTest::newRow("nobody in front: the owner names it") << none << owner << QVariant() << true << "Gedit";
    QTest::newRow("front without a class: the owner names it") << nameless << owner << QVariant() << true << "Gedit";
    QTest::newRow("nobody to name: kept without a source") << none << none << QVariant() << true << QString();
    QTest::newRow("ignored owner") << none << owner << QVariant("Gedit") << false << QString();
    QTest::newRow("no source: the ignore list cannot apply") << none << none << QVariant("*") << true << QString();
}

void tst_ClipboardMonitor::sourceWithoutAnApplicationInFront()
{
    QFETCH(std::optional<platform::RunningApplication>, front);
    QFETCH(std::optional<platform::RunningApplication>, owner);
    QFETCH(QVariant, ignored);
    QFETCH(bool, kept);
    QFETCH(QString, source);
    CoreFixture f;
    if (ignored.isValid())
        f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), ignored);
    f.workspace.setFrontmost(front);
    f.workspace.setClipboardOwner(owner);
    f.copyText(QStringLiteral("copied with focus on the desktop"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), kept ? 1 : 0);
    if (kept)
        QCOMPARE(clips.first()->sourceAppBundleID().value_or(QString()), source);

    // The password-manager hint holds whether or not a source is known.
    f.clock.advance(3000);
    f.copy({{QStringLiteral("text/plain;charset=utf-8"), "hunter2"},
            {QStringLiteral("x-kde-passwordManagerHint"), "secret"}});
    QCOMPARE(f.history().size(), kept ? 1 : 0);
}

void tst_ClipboardMonitor::ignoreRules_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("bundleID");
    QTest::addColumn<bool>("ignored");

    const QVariant none;
    QTest::newRow("built-in") << none << "com.bitwarden.desktop" << true;
    QTest::newRow("built-in prefix") << none << "com.apple.keychainaccess.helper" << true;
    QTest::newRow("other app") << none << "org.example.editor" << false;
    // Password managers as X11 names them (WM_CLASS class, read off the running programs).
    for (const char *wmClass : {"KeePassXC", "KeePass2", "QtPass", "secrets", "Seahorse", "kwalletmanager5"})
        QTest::newRow(wmClass) << none << wmClass << true;
    QTest::newRow("empty part dropped") << QVariant("a.b,,c.d") << "c.d" << true;
    QTest::newRow("space kept") << QVariant(" a.b") << "a.b" << false;
    QTest::newRow("prefix") << QVariant("a.b") << "a.bc" << true;
    QTest::newRow("prefix child") << QVariant("a.b") << "a.b.c" << true;
    QTest::newRow("star keeps dot") << QVariant("a.b.*") << "a.b" << false;
    QTest::newRow("star child") << QVariant("a.b.*") << "a.b.c" << true;
    QTest::newRow("only star") << QVariant("*") << "anything" << true;
    QTest::newRow("case matters") << QVariant("A.b") << "a.b.c" << false;
    // An unquoted "org.a,org.b" in the settings file reads back as a list.
    QTest::newRow("stored as a list") << QVariant(QStringList{"org.a", "org.b"}) << "org.b.tool" << true;
    QTest::newRow("star inside") << QVariant("a*.b") << "a.bc" << true;
    QTest::newRow("entry longer than the id") << QVariant("a.b.c") << "a.b" << false;
    QTest::newRow("only stars, among others") << QVariant("x.y,**") << "anything" << true;
    QStringList many;
    for (int i = 0; i < 5000; ++i)
        many << QStringLiteral("org.example.n%1").arg(i);
    many << QStringLiteral("org.target") << QStringLiteral("o");
    QTest::newRow("long list, a middle-length entry") << QVariant(many.join(u',')) << "org.target.tool" << true;
    QTest::newRow("long list, no entry") << QVariant(many.mid(0, 5001).join(u',')) << "org.example.m1" << false;
}

void tst_ClipboardMonitor::ignoreListFollowsChanges()
{
    // Each change of the list applies from the next copy on.
    CoreFixture f;
    const QString key = QStringLiteral("ignoredAppBundleIDs");
    const QList<std::pair<QVariant, bool>> steps = {{QVariant(), true},
                                                     {QStringLiteral("x.y,org.example.*"), false},
                                                     {QStringLiteral("x.y"), true},
                                                     {QStringLiteral("*"), false},
                                                     {QVariant(), true}};
    int kept = 0;
    int n = 0;
    for (const auto &[stored, keeps] : steps) {
        if (stored.isValid())
            f.defaults.setValue(key, stored);
        else
            f.defaults.remove(key);
        f.clock.advance(3000); // no append to the clip before
        f.copyText(QStringLiteral("copy %1").arg(++n));
        kept += keeps ? 1 : 0;
        QCOMPARE(f.history().size(), kept);
    }
}

void tst_ClipboardMonitor::ignoreRules()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, bundleID);
    QFETCH(bool, ignored);
    CoreFixture f;
    if (stored.isValid())
        f.defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), stored);
    f.workspace.setFrontmost(bundleID, QStringLiteral("App"));
    f.copyText(QStringLiteral("some text"));
    QCOMPARE(f.history().isEmpty(), ignored);
}

void tst_ClipboardMonitor::sensitiveFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("filter");
    QTest::addColumn<bool>("kept");

    const QVariant absent;
    QTest::newRow("card, filter absent") << "pay 4111 1111 1111 1111 now" << absent << false;
    QTest::newRow("card, filter off") << "4111 1111 1111 1111" << QVariant(false) << true;
    QTest::newRow("card, filter on") << "4111-1111-1111-1111" << QVariant(true) << false;
    QTest::newRow("16 digits in a longer number") << "x12345678901234567y" << absent << false;
    QTest::newRow("ssn inside a number") << "99123-45-67890" << absent << false;
    QTest::newRow("live key") << "sk_live_abc123" << absent << false;
    QTest::newRow("access key id") << "AKIAABCDEFGHIJKLMNOP" << absent << false;
    QTest::newRow("token 36") << "ghp_" + QString(36, QLatin1Char('a')) << absent << false;
    QTest::newRow("token 35") << "ghp_" + QString(35, QLatin1Char('a')) << absent << true;
    QTest::newRow("arabic-indic digits") << QString::fromUtf8("١٢٣٤١٢٣٤١٢٣٤١٢٣٤") << absent << false;
    QTest::newRow("plain prose") << "meet at 10:30" << absent << true;
}

void tst_ClipboardMonitor::sensitiveFilter()
{
    QFETCH(QString, text);
    QFETCH(QVariant, filter);
    QFETCH(bool, kept);
    CoreFixture f;
    if (filter.isValid())
        f.defaults.setValue(QStringLiteral("filterSensitiveContent"), filter);
    f.copyText(text);
    QCOMPARE(f.history().size(), kept ? 1 : 0);
}

void tst_ClipboardMonitor::secretsInRichFormsAreFiltered_data()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Items>("copy");
    QTest::addColumn<QVariant>("filter");
    QTest::addColumn<bool>("kept");
    const QString text = QStringLiteral("text/plain;charset=utf-8");
    const QString rtf = QStringLiteral("text/rtf");
    const QString html = QStringLiteral("text/html");
    const QVariant absent;
    QTest::newRow("RTF only") << Items{{rtf, "{\\rtf1\\ansi pay 4111 1111 1111 1111}"}} << absent << false;
    QTest::newRow("RTF only, filter off")
        << Items{{rtf, "{\\rtf1\\ansi pay 4111 1111 1111 1111}"}} << QVariant(false) << true;
    QTest::newRow("RTF, formatting inside the number")
        << Items{{rtf, "{\\rtf1 {\\b 4111}-1111-\\i 1111\\i0 -1111}"}} << absent << false;
    QTest::newRow("RTF, digits in its font table only")
        << Items{{rtf, "{\\rtf1{\\fonttbl{\\f0 4111 1111 1111 1112;}}fine}"}} << absent << true;
    QStringEncoder utf16(QStringEncoder::Utf16LE);
    const QByteArray utf16Html = utf16(QStringLiteral("<td>AKIA<b>ABCDEFGHIJKLMNOP</b></td>"));
    QTest::newRow("HTML in UTF-16, text without it") << Items{{text, "a table"}, {html, utf16Html}} << absent << true;
    // What a reader can reveal of the rich forms, and what shows nothing between the characters.
    // What only the rich forms hold, shown or in their markup, keeps the copy as its text,
    // without them.
    const QByteArray key = "sk_live_4eC39HqLyjWDarjtT1zdp7dc";
    QTest::newRow("key in a link's href, innocent link text")
        << Items{{text, "Open the dashboard"},
                 {html, "<a href=\"https://dash.example.com/keys?secret=" + key + "\">Open the dashboard</a>"}}
        << absent << true;
    QTest::newRow("key in an alt") << Items{{text, "a chart"},
                                            {html, "<img src=\"chart.png\" alt=\"AKIAABCDEFGHIJKLMNOP\">a chart"}}
                                   << absent << true;
    QTest::newRow("token in an input's value")
        << Items{{text, "Token:"}, {html, "Token: <input type=hidden value='ghp_" + QByteArray(36, 'a') + "'>"}}
        << absent << true;
    QTest::newRow("key in an RTF HYPERLINK field")
        << Items{{text, "Open the dashboard"},
                 {rtf, "{\\rtf1{\\field{\\*\\fldinst{HYPERLINK \"https://dash.example.com/?k=" + key +
                           "\"}}{\\fldrslt Open the dashboard}}}"}}
        << absent << true;
    QTest::newRow("card number split by NUL") << Items{{text, QByteArray("4111\0" "1111\0" "1111\0" "1111", 19)}}
                                              << absent << false;
    QTest::newRow("card number split by soft hyphens, HTML entities")
        << Items{{html, "<p>4111&shy;1111&shy;1111&shy;1111</p>"}} << absent << false;
    QTest::newRow("card number split by soft hyphens, plain text")
        << Items{{text, QStringLiteral("4111\u00AD1111\u00AD1111\u00AD1111").toUtf8()}} << absent << false;
    QTest::newRow("card number split by zero-width spaces")
        << Items{{text, QStringLiteral("4111\u200B1111\u200B1111\u200B1111").toUtf8()},
                 {html, "<p>4111&#8203;1111&#x200b;1111&ZeroWidthSpace;1111</p>"}}
        << absent << false;
    QTest::newRow("innocent copy with HTML is kept")
        << Items{{text, "Read the docs"},
                 {html, "<a href=\"https://example.org/docs?page=2\" title=\"Docs\"><img alt=\"logo\" "
                        "src=\"logo.png\">Read the docs</a>"}}
        << absent << true;
}

void tst_ClipboardMonitor::secretsInRichFormsAreFiltered()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QFETCH(Items, copy);
    QFETCH(QVariant, filter);
    QFETCH(bool, kept);
    CoreFixture f;
    if (filter.isValid())
        f.defaults.setValue(QStringLiteral("filterSensitiveContent"), filter);
    f.copy(copy);
    QCOMPARE(f.history().size(), kept ? 1 : 0);
    const bool filterOff = filter.isValid() && !filter.toBool();
    if (kept && !filterOff) {
        // No rich form that is kept holds a secret, not even in its markup.
        const ClipItemPtr clip = f.history().first();
        const auto holdsNone = [](const RichTextForms::Reading &form) {
            return !PreparedCopy::matchesSensitivePattern(form.shown) && !PreparedCopy::markupHoldsSecret(form.markup);
        };
        if (const auto html = clip->richHtmlData())
            QVERIFY(holdsNone(RichTextForms::readHtml(RichTextForms::decodeHtml(*html))));
        if (const auto rtf = clip->richTextData())
            QVERIFY(holdsNone(RichTextForms::readRtf(*rtf)));
    }
    QCOMPARE(ClipboardMonitor::containsSensitiveContent(platform::PasteboardSnapshot::fromData(copy)),
             !kept || filterOff);
}

void tst_ClipboardMonitor::passwordManagerHintIsSkipped()
{
    CoreFixture f;
    f.copy({{QStringLiteral("text/plain;charset=utf-8"), "hunter2"},
            {QStringLiteral("x-kde-passwordManagerHint"), "secret"}});
    QCOMPARE(f.history().size(), 0);
}

void tst_ClipboardMonitor::onePasteboardReadPerPoll()
{
    CoreFixture f;
    f.copyText(QStringLiteral("read once"));
    QCOMPARE(f.pasteboard.snapshotCount, 1);
    f.monitor->checkForChanges(); // no change: not even a snapshot
    QCOMPARE(f.pasteboard.snapshotCount, 1);
    // text read once for the sensitive check and the capture; rtf, tiff, png probed once each at most
    QVERIFY(f.pasteboard.dataReads <= 2);
}

void tst_ClipboardMonitor::sameContentTouchesTheClip()
{
    CoreFixture f;
    QSignalSpy outcomes(f.monitor.get(), &ClipboardMonitor::captured);
    f.copyText(QStringLiteral("hello"));
    f.clock.advance(5000);
    f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"));
    f.pasteboard.clear();
    f.monitor->checkForChanges();
    f.copyText(QStringLiteral("hello"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->lastUsedAt(), f.clock.now());
    QCOMPARE(outcomes.last().first().value<Outcome>(), Outcome::Touched);
}

void tst_ClipboardMonitor::quickFollowUpsAreAppended()
{
    CoreFixture f;
    f.copyText(QStringLiteral("first"));
    f.clock.advance(1000);
    f.copyText(QStringLiteral("second"));
    f.clock.advance(1500); // 2.5 s after the first, 1.5 s after the one before
    f.copyText(QStringLiteral("third"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->plainText(), QStringLiteral("first\nsecond\nthird"));
    QCOMPARE(clips.first()->contentHash(), contentHash("first\nsecond\nthird"));
    QTRY_COMPARE(f.monitor->lastCapturedItem(), clips.first());
}

void tst_ClipboardMonitor::appendWindowAndSourceRules()
{
    {
        CoreFixture f; // exactly 2.0 s later: a new clip
        f.copyText(QStringLiteral("a"));
        f.clock.advance(2000);
        f.copyText(QStringLiteral("b"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // another application
        f.copyText(QStringLiteral("a"));
        f.clock.advance(500);
        f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"));
        f.copyText(QStringLiteral("b"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // text right after an image
        f.copy({{QStringLiteral("image/png"), CoreFixture::png(20, 10)}});
        f.clock.advance(500);
        f.copyText(QStringLiteral("caption"));
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // joined, the two would pass what one copy may bring: a clip each
        const QString half = QString(17 << 20, QLatin1Char('a'));
        f.copyText(half);
        f.clock.advance(1000);
        f.copyText(QStringLiteral("b") + half);
        QTRY_VERIFY(!f.store->isWriterBusy());
        QCOMPARE(f.history().size(), 2);
    }
    {
        CoreFixture f; // a chain of follow-ups: each appended copy counts, so the third makes a clip
        const QString part = QString(11 << 20, QLatin1Char('a'));
        for (const QString &first : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
            f.copyText(first + part);
            f.clock.advance(1000);
        }
        QTRY_VERIFY(!f.store->isWriterBusy());
        const auto clips = f.history();
        QCOMPARE(clips.size(), 2);
        QVERIFY(clips.first()->plainText()->startsWith(QLatin1Char('c')));
    }
    {
        CoreFixture f; // an empty text inside the window adds a line feed
        f.copyText(QStringLiteral("a"));
        f.clock.advance(100);
        f.copyText(QString());
        QCOMPARE(f.history().size(), 1);
        QCOMPARE(f.history().first()->plainText(), QStringLiteral("a\n"));
    }
}

void tst_ClipboardMonitor::hashThatOutlivedItsClipStillStoresTheCopy()
{
    {
        CoreFixture f; // the append re-hashed the clip that held "a"
        f.copyText(QStringLiteral("a"));
        f.clock.advance(500);
        f.copyText(QStringLiteral("b"));
        f.clock.advance(5000);
        f.copyText(QStringLiteral("a"));  // "a" alone: hash seen, but no clip holds it any more
        f.clock.advance(5000);
        f.copyText(QStringLiteral("b"));
        QStringList texts;
        for (const auto &clip : f.history())
            texts.append(clip->plainText().value_or(QString()));
        QCOMPARE(texts, (QStringList{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("a\nb")}));
    }
    {
        CoreFixture f; // after "Delete All History..."
        f.copyText(QStringLiteral("keep me"));
        f.store->deleteAllUnpinned();
        f.clock.advance(5000);
        f.pasteboard.clear();
        f.monitor->checkForChanges();
        f.copyText(QStringLiteral("keep me"));
        QCOMPARE(f.history().size(), 1);
    }
    {
        CoreFixture f; // after a trim
        f.defaults.setValue(QStringLiteral("maxItems"), 20);
        for (int i = 0; i < 21; ++i) {
            f.clock.advance(3000);
            f.copyText(QStringLiteral("clip %1").arg(i));
        }
        QCOMPARE(f.history().size(), 20);
        f.clock.advance(3000);
        f.copyText(QStringLiteral("clip 0"));
        QCOMPARE(f.history().size(), 20);
        QCOMPARE(f.history().first()->plainText(), QStringLiteral("clip 0"));
    }
}

void tst_ClipboardMonitor::followUpToASoftDeletedClipMakesANewClip()
{
    CoreFixture f;
    f.copyText(QStringLiteral("deleted at once"));
    const ClipItemPtr deleted = f.history().first();
    deleted->setIsSoftDeleted(true); // the panel's delete
    f.store->save();
    f.clock.advance(500);
    f.copyText(QStringLiteral("still wanted"));
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->plainText(), QStringLiteral("still wanted"));
    QCOMPARE(deleted->plainText(), QStringLiteral("deleted at once"));
}

void tst_ClipboardMonitor::fileCopies_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("fileNames");
    QTest::newRow("five") << 5 << "f0.txt, f1.txt, f2.txt, f3.txt, f4.txt";
    QTest::newRow("six") << 6 << "f0.txt, f1.txt, f2.txt, f3.txt, f4.txt, ...";
}

void tst_ClipboardMonitor::fileCopies()
{
    QFETCH(int, count);
    QFETCH(QString, fileNames);
    CoreFixture f;
    QByteArray list;
    QStringList urls;
    for (int i = 0; i < count; ++i) {
        const QUrl url = QUrl::fromLocalFile(QStringLiteral("/home/user/Reports/f%1.txt").arg(i));
        list += url.toEncoded() + "\r\n";
        urls.append(QString::fromUtf8(url.toEncoded()));
    }
    f.copy({{QStringLiteral("text/uri-list"), list}, {QStringLiteral("text/plain;charset=utf-8"), "ignored"}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->category(), ContentCategory::file);
    QCOMPARE(clips.first()->plainText(), urls.join(QLatin1Char('\n')));
    const auto metadata = clips.first()->metadata().value();
    QCOMPARE(metadata.value(QStringLiteral("fileCount")), QString::number(count));
    QCOMPARE(metadata.value(QStringLiteral("parentFolder")), QStringLiteral("Reports"));
    QCOMPARE(metadata.value(QStringLiteral("fileNames")), fileNames);
}

void tst_ClipboardMonitor::imageCopyGetsThumbnail()
{
    CoreFixture f;
    const QByteArray png = CoreFixture::png(600, 200);
    f.copy({{QStringLiteral("image/png"), png}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    const ClipItemPtr clip = clips.first();
    QCOMPARE(clip->category(), ContentCategory::image);
    QCOMPARE(clip->contentData(), png);
    QCOMPARE(clip->contentHash(), contentHash(png));
    QVERIFY(!clip->plainText());
    // Every clip has its own identity, which also names its thumbnail.
    QVERIFY(clip->optionalId() && !clip->id().isNull());
    QCOMPARE(clip->thumbnailPath(), clip->id().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".jpg"));
    // Written on the store's media worker, off the main thread.
    QTRY_COMPARE(QImage(f.store->mediaDirectoryPath() + QLatin1Char('/') + *clip->thumbnailPath()).size(),
                 QSize(300, 100));
    f.clock.advance(3000);
    f.copyText(QStringLiteral("another"));
    QVERIFY(f.history().first()->optionalId() && f.history().first()->id() != clip->id());
}

void tst_ClipboardMonitor::jpegOnlyCopyIsKept()
{
    CoreFixture f;
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    f.copy({{QStringLiteral("image/jpeg"), jpeg}});
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.history().first()->category(), ContentCategory::image);
    QCOMPARE(f.history().first()->contentData(), jpeg);
}

void tst_ClipboardMonitor::richOnlyCopiesGetTheirText_data()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Items>("copy");
    QTest::addColumn<QVariant>("text"); // none: no text of its own
    QTest::addColumn<QString>("word");  // found by the search
    const QString rtf = QStringLiteral("text/rtf");
    const QString html = QStringLiteral("text/html");
    QStringEncoder utf16(QStringEncoder::Utf16LE);
    QTest::newRow("RTF only") << Items{{rtf, "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}Quarterly {\\b report}\\par}"}}
                              << QVariant(QStringLiteral("Quarterly report\n")) << "quarterly";
    QTest::newRow("HTML only") << Items{{html, "<meta charset=utf-8><p>Grüße aus <b>Köln</b></p>"}}
                               << QVariant(QStringLiteral("Grüße aus Köln")) << "koln";
    QTest::newRow("HTML only, UTF-16 as browsers offer it")
        << Items{{html, QByteArray(utf16(QStringLiteral("<span>Release notes</span>"))) + QByteArray(2, '\0')}}
        << QVariant(QStringLiteral("Release notes")) << "release";
    QTest::newRow("RTF and HTML: the RTF's text")
        << Items{{rtf, "{\\rtf1 from rtf}"}, {html, "<p>from html</p>"}} << QVariant(QStringLiteral("from rtf"))
        << "from rtf";
    QTest::newRow("HTML without any text: as before") << Items{{html, "<img src=\"https://example.org/a.png\">"}}
                                                      << QVariant() << "";
}

void tst_ClipboardMonitor::richOnlyCopiesGetTheirText()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QFETCH(Items, copy);
    QFETCH(QVariant, text);
    QFETCH(QString, word);
    CoreFixture f;
    f.copy(copy);
    QCOMPARE(f.history().size(), 1);
    const ClipItemPtr clip = f.history().first();
    // The rich forms stay as they came.
    for (const auto &[type, bytes] : copy) {
        if (type == QLatin1String("text/rtf"))
            QCOMPARE(clip->richTextData(), bytes);
        else
            QCOMPARE(clip->richHtmlData(), RichTextForms::storedHtml(bytes));
    }
    if (!text.isValid()) {
        QVERIFY(!clip->plainText());
        QCOMPARE(clip->contentData(), copy.first().second);
        return;
    }
    const QString expected = text.toString();
    QCOMPARE(clip->plainText(), expected);
    QCOMPARE(clip->contentData(), expected.toUtf8());
    QCOMPARE(clip->contentHash(), contentHash(expected.toUtf8()));
    QCOMPARE(clip->category(), ContentCategory::text);
    // Found by its words, and pasted as plain text too.
    QCOMPARE(f.store->fetchItems(10, std::nullopt, word).size(), 1);
    bool plain = false;
    for (const platform::PasteboardItem &item : PasteEngine::pasteboardItemsFor(*clip))
        plain = plain || (item.type.startsWith(QLatin1String("text/plain")) && item.data == expected.toUtf8());
    QVERIFY(plain);
    // Its text is the clip's identity: the same words copied as plain text are the same clip.
    f.clock.advance(3000);
    f.copyText(expected);
    QCOMPARE(f.history().size(), 1);
}

void tst_ClipboardMonitor::appendedClipKeepsNoRichFormWithoutTheAppendedText_data()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Items>("first");
    QTest::addColumn<Items>("second");
    QTest::addColumn<QVariant>("html"); // the clip's HTML after the append; none: dropped
    const QString text = QStringLiteral("text/plain;charset=utf-8");
    const QString rtf = QStringLiteral("text/rtf");
    const QString html = QStringLiteral("text/html");
    QTest::newRow("both with HTML: joined in order")
        << Items{{text, "one"}, {html, "<b>one</b>"}} << Items{{text, "two"}, {html, "<i>two</i>"}}
        << QVariant(QByteArray("<b>one</b><br><i>two</i>"));
    QTest::newRow("RTF beside the HTML: the RTF goes")
        << Items{{text, "one"}, {html, "<b>one</b>"}, {rtf, "{\\rtf1 one}"}}
        << Items{{text, "two"}, {html, "<i>two</i>"}, {rtf, "{\\rtf1 two}"}}
        << QVariant(QByteArray("<b>one</b><br><i>two</i>"));
    QTest::newRow("follow-up in plain text: its text in the HTML")
        << Items{{text, "one"}, {html, "<b>one</b>"}} << Items{{text, "two & three"}}
        << QVariant(QByteArray("<b>one</b><br>two &amp; three"));
    QTest::newRow("RTF only before: its RTF goes") << Items{{text, "one"}, {rtf, "{\\rtf1 one}"}}
                                                   << Items{{text, "two"}, {rtf, "{\\rtf1 two}"}} << QVariant();
    QTest::newRow("no HTML before: none after") << Items{{text, "one"}} << Items{{text, "two"}, {html, "<i>two</i>"}}
                                                << QVariant();
}

void tst_ClipboardMonitor::appendedClipKeepsNoRichFormWithoutTheAppendedText()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QFETCH(Items, first);
    QFETCH(Items, second);
    QFETCH(QVariant, html);
    for (const bool large : {false, true}) {
        // A large first copy is written by the store's writer, and so is the append to it.
        const QByteArray padding = large ? QByteArray(ClipboardMonitor::inlineCaptureBytes, 'x') : QByteArray();
        Items firstCopy = first;
        firstCopy[0].second += padding;
        CoreFixture f;
        f.copy(firstCopy);
        f.clock.advance(1000);
        f.copy(second);
        f.settle();
        const auto clips = f.history();
        QCOMPARE(clips.size(), 1);
        const ClipItemPtr clip = clips.first();
        QCOMPARE(clip->plainText(), QString::fromUtf8(firstCopy[0].second + '\n' + second[0].second));
        QVERIFY(!clip->richTextData());
        QCOMPARE(clip->richHtmlData().has_value(), html.isValid());
        if (html.isValid())
            QCOMPARE(*clip->richHtmlData(), html.toByteArray());
        // What a paste offers agrees with the text.
        for (const platform::PasteboardItem &item : PasteEngine::pasteboardItemsFor(*clip)) {
            QVERIFY(item.type != QLatin1String("text/rtf"));
            if (item.type == QLatin1String("text/html"))
                QVERIFY(item.data.contains("two"));
        }
    }
}

void tst_ClipboardMonitor::htmlIsKeptBesideTheText()
{
    CoreFixture f;
    const QString text = QStringLiteral("text/plain;charset=utf-8");
    const QString html = QStringLiteral("text/html");
    // As a browser offers it: UTF-16 without a mark, a declaration that says otherwise, a NUL at the end.
    const QString page = QStringLiteral("<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">"
                                        "<b>Grüße</b> and <a href=\"https://example.org/\">a link</a>");
    QStringEncoder utf16(QStringEncoder::Utf16LE);
    f.copy({{text, "Grüße and a link"},
            {html, QByteArray(utf16(page)) + QByteArray(2, '\0')},
            {QStringLiteral("text/x-moz-url"), "ignored"}});
    ClipItemPtr clip = f.history().first();
    QCOMPARE(clip->plainText(), QStringLiteral("Grüße and a link"));
    QCOMPARE(clip->richHtmlData(), QByteArray("<meta charset=\"utf-8\">") + page.toUtf8());
    QCOMPARE(clip->contentData(), QStringLiteral("Grüße and a link").toUtf8());
    QCOMPARE(clip->contentHash(), contentHash(QStringLiteral("Grüße and a link").toUtf8()));

    // The same text from a program without HTML is the same clip.
    f.clock.advance(3000);
    f.copyText(QStringLiteral("Grüße and a link"));
    QCOMPARE(f.history().size(), 1);

    // A picture with HTML keeps the picture.
    f.clock.advance(3000);
    const QByteArray png = CoreFixture::png(8, 8);
    f.copy({{html, "<img src=\"https://example.org/a.png\">"}, {QStringLiteral("image/png"), png}});
    clip = f.history().first();
    QCOMPARE(clip->category(), ContentCategory::image);
    QCOMPARE(clip->contentData(), png);
    QCOMPARE(f.history().size(), 2);
}

void tst_ClipboardMonitor::unreadableFileListIsLogged()
{
    CoreFixture f;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("file list .* no text to keep")));
    f.copy({{QStringLiteral("text/uri-list"), "sftp://host/file.txt\r\n"}});
    QCOMPARE(f.history().size(), 0);
    f.clock.advance(3000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("file list .* text is kept instead")));
    f.copy({{QStringLiteral("x-special/gnome-copied-files"), "copy\nsftp://host/file.txt"},
            {QStringLiteral("text/plain;charset=utf-8"), "sftp://host/file.txt"}});
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.history().first()->plainText(), QStringLiteral("sftp://host/file.txt"));
}

void tst_ClipboardMonitor::seenHashesStayBounded()
{
    CoreFixture f;
    for (int i = 0; i < 5100; ++i) {
        f.pasteboard.setText(QStringLiteral("distinct %1").arg(i));
        f.monitor->captureClipboard(f.pasteboard.currentSnapshot(), *f.workspace.frontmostApplication());
        f.clock.advance(3000);
    }
    QCOMPARE(f.monitor->seenHashCount(), 5000);
    // Visible clips stay known through the store whatever the set evicted: copying each of
    // them again touches it and makes no second clip.
    QSignalSpy outcomes(f.monitor.get(), &ClipboardMonitor::captured);
    const QList<ClipItemPtr> visible = f.history();
    QCOMPARE(visible.size(), 50);
    for (const ClipItemPtr &clip : visible) {
        f.clock.advance(3000);
        f.copyText(*clip->plainText());
        QCOMPARE(outcomes.takeLast().first().value<Outcome>(), Outcome::Touched);
    }
    QCOMPARE(f.history().size(), 50);
}

void tst_ClipboardMonitor::lateSnapshotsKeepTheCopyOrder()
{
    CoreFixture f;
    QSignalSpy outcomes(f.monitor.get(), &ClipboardMonitor::captured);
    f.pasteboard.setHoldSnapshots(true);
    f.copyText(QStringLiteral("first"));
    f.clock.advance(3000);
    f.copyText(QStringLiteral("second"));
    QCOMPARE(f.pasteboard.heldSnapshotCount(), 2);

    // The second read comes back first: it waits for the first.
    f.pasteboard.releaseSnapshot(1);
    QCOMPARE(f.history().size(), 0);
    QCOMPARE(f.monitor->pendingCaptureCount(), 2);
    f.pasteboard.releaseSnapshot(0);
    QCOMPARE(f.monitor->pendingCaptureCount(), 0);
    const auto clips = f.history();
    QCOMPARE(clips.size(), 2);
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("second"));
    QCOMPARE(clips.at(1)->plainText(), QStringLiteral("first"));
    QVERIFY(clips.at(1)->createdAt() < clips.at(0)->createdAt() || clips.at(1)->createdAt() == clips.at(0)->createdAt());
    QCOMPARE(outcomes.size(), 2);
}

void tst_ClipboardMonitor::staleSnapshotIsDropped()
{
    CoreFixture f;
    f.pasteboard.setHoldSnapshots(true);
    f.copyText(QStringLiteral("overtaken"));
    f.copyText(QStringLiteral("newer"));
    f.pasteboard.releaseSnapshot(0, true); // the newer copy came in while it was read
    f.pasteboard.releaseSnapshot(0);
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->plainText(), QStringLiteral("newer"));
    // Not an append to the dropped copy, and nothing remembered of it.
    QCOMPARE(f.monitor->seenHashCount(), 1);
}

void tst_ClipboardMonitor::largeCopiesAreWorkedOutOffTheMainThreadInOrder()
{
    CoreFixture f;
    const QString large = QStringLiteral("Ünïcode line\n").repeated(6000); // about 90 KB
    QVERIFY(large.toUtf8().size() > ClipboardMonitor::inlineCaptureBytes);
    f.pasteboard.setText(large);
    f.monitor->checkForChanges();
    QCOMPARE(f.monitor->pendingCaptureCount(), 1); // on the worker, not done in this call
    f.clock.advance(3000);
    f.workspace.setFrontmost(QStringLiteral("org.example.other"), QStringLiteral("Other"));
    f.pasteboard.setText(QStringLiteral("small, right after"));
    f.monitor->checkForChanges();
    QCOMPARE(f.monitor->pendingCaptureCount(), 2); // waits for the large one
    f.settle();
    const auto clips = f.history();
    QCOMPARE(clips.size(), 2);
    QCOMPARE(clips.at(1)->plainText(), large);
    QCOMPARE(clips.at(1)->contentHash(), contentHash(large.toUtf8()));
    QCOMPARE(clips.at(0)->plainText(), QStringLiteral("small, right after"));
    // Its search form was made ahead and still finds it.
    QCOMPARE(f.store->fetchItems(10, std::nullopt, QStringLiteral("UNICODE LINE")).size(), 1);
}

void tst_ClipboardMonitor::followUpWaitsForTheLargeClipsWrite()
{
    WriterHold writer;
    CoreFixture f;
    const auto letGo = qScopeGuard([&] { writer.release(); }); // also when a check fails
    const QString large = QStringLiteral("A large line\n").repeated(6000);
    f.pasteboard.setText(large);
    f.monitor->checkForChanges();
    QTRY_COMPARE(f.store->backgroundWrites(), 1);

    // A quick follow-up from the same program waits for the write, and so is appended to it.
    f.clock.advance(500);
    f.pasteboard.setText(QStringLiteral("follow-up"));
    f.monitor->checkForChanges();
    QCOMPARE(f.monitor->pendingCaptureCount(), 2);
    QCOMPARE(f.history().size(), 0); // not seen before it is stored
    writer.release();
    f.settle();
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->plainText(), large + QStringLiteral("\nfollow-up"));
}

void tst_ClipboardMonitor::tooLargeCopyIsNotKept()
{
    CoreFixture f;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("more than 32 MB was not kept")));
    f.copy({{QStringLiteral("text/plain;charset=utf-8"), QByteArray(platform::PasteboardSnapshot::maxCopyBytes + 1, 'a')}});
    QCOMPARE(f.history().size(), 0);
    f.clock.advance(3000);
    f.copyText(QStringLiteral("later copies are kept"));
    QCOMPARE(f.history().size(), 1);
}

void tst_ClipboardMonitor::pictureBeyondTheDecodingLimitGetsNoThumbnail()
{
    CoreFixture f;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("30000x30000 pixels is beyond the decoding limit")));
    f.copy({{QStringLiteral("image/png"), pngHeaderClaiming(30000, 30000)}});
    const auto clips = f.history();
    QCOMPARE(clips.size(), 1);
    QCOMPARE(clips.first()->category(), ContentCategory::image);
    QVERIFY(!clips.first()->thumbnailPath());
}

void tst_ClipboardMonitor::changesStartACaptureAtOnce()
{
    CoreFixture f;
    f.monitor->startMonitoring();
    f.pasteboard.setText(QStringLiteral("no poll needed"));
    QCOMPARE(f.history().size(), 1); // captured from the change itself, not the next poll
}

void tst_ClipboardMonitor::ownerQuitPutsTheLastCopyBack_data()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QTest::addColumn<Items>("copy");
    QTest::addColumn<QString>("front");
    QTest::addColumn<QStringList>("offered"); // empty: not put back
    const QString text = QStringLiteral("text/plain;charset=utf-8");
    const QString legacy = QStringLiteral("text/plain");
    const QString editor = QStringLiteral("org.example.editor");
    QTest::newRow("kept text") << Items{{text, "still here"}} << editor << QStringList{text, legacy};
    // Already in the history, and not the clip captured last: the copy touched that clip.
    QTest::newRow("text already in the history") << Items{{text, "an older clip"}} << editor
                                                 << QStringList{text, legacy};
    QTest::newRow("kept picture") << Items{{QStringLiteral("image/png"), CoreFixture::png(8, 8)}} << editor
                                  << QStringList{"image/png"};
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::green);
    QByteArray tiff;
    QBuffer buffer(&tiff);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "TIFF");
    QTest::newRow("TIFF picture, also as PNG")
        << Items{{QStringLiteral("image/tiff"), tiff}} << editor << QStringList{"image/tiff", "image/png"};
    QTest::newRow("HTML beside the text") << Items{{text, "bold"}, {QStringLiteral("text/html"), "<b>bold</b>"}}
                                          << editor << QStringList{"text/html", text, legacy};
    QTest::newRow("password manager") << Items{{text, "pw"}} << "com.bitwarden.desktop" << QStringList{};
    QTest::newRow("hint") << Items{{text, "pw"}, {QStringLiteral("x-kde-passwordManagerHint"), "secret"}} << editor
                          << QStringList{};
    QTest::newRow("sensitive text") << Items{{text, "4111 1111 1111 1111"}} << editor << QStringList{};
    QTest::newRow("card in RTF only") << Items{{QStringLiteral("text/rtf"), "{\\rtf1 4111 1111 1111 1111}"}} << editor
                                      << QStringList{};
}

void tst_ClipboardMonitor::ownerQuitPutsTheLastCopyBack()
{
    using Items = QList<QPair<QString, QByteArray>>;
    QFETCH(Items, copy);
    QFETCH(QString, front);
    QFETCH(QStringList, offered);
    const bool putBack = !offered.isEmpty();
    CoreFixture f;
    f.monitor->startMonitoring();
    f.copyText(QStringLiteral("an older clip"));
    f.clock.advance(3000);
    f.copyText(QStringLiteral("a newer clip"));
    f.clock.advance(3000);
    f.workspace.setFrontmost(front, QStringLiteral("App"));
    f.copy(copy);
    const QList<ClipItemPtr> before = f.history();
    const auto lastUsed = before.first()->lastUsedAt();

    f.clock.advance(5000);
    f.pasteboard.ownerQuits();
    f.settle();
    QTRY_COMPARE(f.pasteboard.writeCount, putBack ? 1 : 0); // a PNG form is made on a worker
    if (putBack) {
        QStringList types;
        for (const auto &[type, bytes] : f.pasteboard.content())
            types.append(type);
        QCOMPARE(types, offered);
        for (const auto &item : PasteEngine::pasteboardItemsFor(*before.first()))
            QVERIFY(f.pasteboard.content().contains(qMakePair(item.type, item.data)));
        QCOMPARE(f.history().first()->lastUsedAt(), lastUsed); // putting it back is not a use
    } else {
        QVERIFY(f.pasteboard.content().isEmpty()); // a cleared secret stays cleared
    }
    QCOMPARE(f.history().size(), before.size());

    // An owner that quits while its copy is still being read: nothing goes back before that copy
    // is decided (the last decided one is older), and that copy goes back once it is kept.
    f.pasteboard.writeCount = 0;
    f.clock.advance(3000);
    f.copyText(QStringLiteral("newest"));
    f.clock.advance(3000); // a clip of its own, not appended
    f.workspace.setFrontmost(QStringLiteral("org.example.editor"), QStringLiteral("App"));
    f.pasteboard.setHoldSnapshots(true);
    f.pasteboard.setText(QStringLiteral("still being read"));
    f.pasteboard.ownerQuits();
    QCOMPARE(f.pasteboard.writeCount, 0);
    f.pasteboard.setHoldSnapshots(false);
    while (f.pasteboard.heldSnapshotCount() > 0)
        f.pasteboard.releaseSnapshot(0);
    QTRY_COMPARE(f.pasteboard.writeCount, 1);
    QVERIFY(f.pasteboard.content().contains(qMakePair(QStringLiteral("text/plain;charset=utf-8"), QByteArray("still being read"))));
    f.settle();
    f.pasteboard.writeCount = 0;

    // Nor one the user deleted from the history meanwhile.
    f.clock.advance(3000);
    f.copyText(QStringLiteral("deleted soon"));
    f.history().first()->setIsSoftDeleted(true);
    f.store->save();
    f.pasteboard.ownerQuits();
    QCOMPARE(f.pasteboard.writeCount, 0);

    // Nor one followed by a copy that came and went unseen: the owner that quit made that one.
    f.clock.advance(3000);
    f.copyText(QStringLiteral("overtaken unseen"));
    f.pasteboard.setChangeCount(f.pasteboard.changeCount() + 1);
    f.pasteboard.ownerQuits();
    f.settle();
    QCOMPARE(f.pasteboard.writeCount, 0);
}

void tst_ClipboardMonitor::finishCapturesTakesALastPoll()
{
    {
        CoreFixture f; // a copy made just before the quit is kept
        f.pasteboard.setHoldSnapshots(true);
        f.pasteboard.setText(QStringLiteral("copied just before quit"));
        bool done = false;
        f.monitor->finishCaptures(std::chrono::milliseconds(5000), [&] { done = true; });
        QVERIFY(!done);
        f.pasteboard.releaseSnapshot(0);
        QTRY_VERIFY(done);
        QCOMPARE(f.history().size(), 1);
        f.pasteboard.setHoldSnapshots(false);
        f.pasteboard.setText(QStringLiteral("after the quit began"));
        f.monitor->checkForChanges();
        QCOMPARE(f.history().size(), 1);
    }
    {
        CoreFixture f; // an owner that never answers does not hold the quit beyond the bound
        f.pasteboard.setHoldSnapshots(true);
        f.pasteboard.setText(QStringLiteral("never delivered"));
        bool done = false;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("still being read at quit")));
        f.monitor->finishCaptures(std::chrono::milliseconds(50), [&] { done = true; });
        QTRY_VERIFY(done);
        QCOMPARE(f.history().size(), 0);
    }
    {
        CoreFixture f; // nothing new: done at once
        bool done = false;
        f.monitor->finishCaptures(std::chrono::milliseconds(5000), [&] { done = true; });
        QVERIFY(done);
    }
}

void tst_ClipboardMonitor::pollsOnlyWhileACaptureIsOnItsWay_data()
{
    QTest::addColumn<bool>("notices");
    QTest::newRow("changes told") << true;
    QTest::newRow("changes not told") << false;
}

void tst_ClipboardMonitor::pollsOnlyWhileACaptureIsOnItsWay()
{
    QFETCH(bool, notices);
    CoreFixture f;
    f.pasteboard.notifies = notices;
    // Told before the monitor listened: captured when it starts, with or without a poll.
    f.pasteboard.setText(QStringLiteral("before the start"));
    f.monitor->startMonitoring();
    f.settle();
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.monitor->isPolling(), !notices);

    f.clock.advance(3000);
    f.pasteboard.setHoldSnapshots(true);
    f.pasteboard.setText(QStringLiteral("on its way"));
    QVERIFY(f.monitor->isPolling());
    f.pasteboard.releaseSnapshot(0);
    f.settle();
    QCOMPARE(f.history().size(), 2);
    QCOMPARE(f.monitor->isPolling(), !notices);

    // An ignored program's copy is not read, and leaves nothing polling.
    f.workspace.setFrontmost(QStringLiteral("com.bitwarden.desktop"), QStringLiteral("Bitwarden"));
    f.pasteboard.setText(QStringLiteral("a password"));
    QCOMPARE(f.monitor->isPolling(), !notices);
    QCOMPARE(f.pasteboard.heldSnapshotCount(), 0);
    QCOMPARE(f.history().size(), 2);
}

void tst_ClipboardMonitor::longTextIsPutBackWithoutLoadingItHere()
{
    CoreFixture f;
    f.monitor->startMonitoring();
    QString text;
    for (int i = 0; text.size() < 3 * 1024 * 1024; ++i)
        text += QStringLiteral("line %1 of a long text ✓\n").arg(i);
    f.copyText(text);
    QCOMPARE(f.history().size(), 1);
    QTRY_VERIFY(!f.store->isWriterBusy());
    QTest::qWait(0); // the stored text is let go of on the next turn
    const int loads = f.store->largeValueLoads();

    f.pasteboard.ownerQuits();
    QTRY_COMPARE(f.pasteboard.writeCount, 1);
    QVERIFY(f.pasteboard.content().contains(qMakePair(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8())));
    QCOMPARE(f.store->largeValueLoads(), loads);
}

void tst_ClipboardMonitor::longFileListIsPutBackWhole()
{
    CoreFixture f;
    f.monitor->startMonitoring();
    const QByteArray spaced = "file:///srv/share/My%20Files/notes.txt";
    QByteArray list = spaced + "\r\n";
    QByteArray gnome = "copy\n" + spaced;
    QByteArray paths = "/srv/share/My Files/notes.txt";
    for (int i = 0; i < 20000; ++i) {
        const QByteArray path = "/srv/share/files/item-" + QByteArray::number(i) + ".dat";
        list += "file://" + path + "\r\n";
        gnome += "\nfile://" + path;
        paths += "\n" + path;
    }
    f.copy({{QStringLiteral("text/uri-list"), list}});
    QCOMPARE(f.history().size(), 1);
    QTRY_VERIFY(!f.store->isWriterBusy());
    QTest::qWait(0); // the stored list is let go of on the next turn

    f.pasteboard.ownerQuits();
    QTRY_COMPARE(f.pasteboard.writeCount, 1);
    QList<QPair<QString, QByteArray>> served = f.pasteboard.content();
    const QList<QPair<QString, QByteArray>> expected{{QStringLiteral("text/uri-list"), list},
                                                     {QStringLiteral("x-special/gnome-copied-files"), gnome},
                                                     {QStringLiteral("text/plain;charset=utf-8"), paths},
                                                     {QStringLiteral("text/plain"), paths}};
    QCOMPARE(served, expected);
    f.settle(); // our own write: neither a new clip nor a use
    QCOMPARE(f.history().size(), 1);

    // Replaced by a newer copy, nothing of what went back is held any more.
    QList<QByteArray> held; // the two text forms share their bytes
    for (const auto &form : std::as_const(served)) {
        if (std::none_of(held.cbegin(), held.cend(), [&](const QByteArray &b) { return b.isSharedWith(form.second); }))
            held.append(form.second);
    }
    served.clear();
    QCOMPARE(held.size(), 3);
    f.clock.advance(3000);
    f.copyText(QStringLiteral("a small copy"));
    QCOMPARE(f.history().size(), 2);
    for (const QByteArray &bytes : std::as_const(held))
        QTRY_VERIFY(bytes.isDetached());
}

void tst_ClipboardMonitor::appendedCopyIsPutBackWhenItsOwnerQuits()
{
    CoreFixture f;
    f.monitor->startMonitoring();
    f.copyText(QStringLiteral("first"));
    f.clock.advance(1000);
    const QList<QPair<QString, QByteArray>> second{{QStringLiteral("text/plain;charset=utf-8"), "second"},
                                                   {QStringLiteral("text/html"), "<i>second</i>"}};
    f.copy(second);
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.history().first()->plainText(), QStringLiteral("first\nsecond"));

    f.pasteboard.ownerQuits();
    f.settle();
    // The copy itself, in the forms it was read in; not the clip it joined.
    QTRY_COMPARE(f.pasteboard.writeCount, 1);
    for (const auto &form : second)
        QVERIFY(f.pasteboard.content().contains(form));
    QVERIFY(!f.pasteboard.content().contains(qMakePair(QStringLiteral("text/plain;charset=utf-8"),
                                                      QByteArray("first\nsecond"))));
    // Coming back, it is our own write: neither a new clip nor joined again.
    f.settle();
    QCOMPARE(f.history().size(), 1);
    QCOMPARE(f.history().first()->plainText(), QStringLiteral("first\nsecond"));

    // An appended copy whose clip was deleted meanwhile stays gone.
    f.clock.advance(3000);
    f.copyText(QStringLiteral("third"));
    f.clock.advance(500);
    f.copyText(QStringLiteral("fourth"));
    f.history().first()->setIsSoftDeleted(true);
    f.store->save();
    f.pasteboard.writeCount = 0;
    f.pasteboard.ownerQuits();
    f.settle();
    QCOMPARE(f.pasteboard.writeCount, 0);
}

void tst_ClipboardMonitor::copiesNotKeptAreNamedInTheLog_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("said"); // a pattern of the line; empty: no line
    const QString change = QStringLiteral(": change \\d+ ");
    QTest::newRow("replaced before it was read")
        << "stale" << "^A copy was replaced by a newer one before it could be read and was not kept" + change +
                          "\\(from org.example.editor\\)$";
    QTest::newRow("too large") << "too large"
                               << "^A copy of more than 32 MB was not kept" + change + "\\(text, from org.example.editor\\)$";
    QTest::newRow("forms not delivered")
        << "not delivered" << "^A copy whose owner did not deliver its forms in time was not kept" + change +
                                  "\\(HTML, from org.example.editor\\)$";
    QTest::newRow("no forms listed") << "unlisted"
                                     << "^A copy whose owner did not list its forms was not kept" + change +
                                            "\\(from org.example.editor\\)$";
    // Once, by the capture, with what the owner listed.
    QTest::newRow("the owner went away after listing its forms")
        << "owner gone" << "^A copy whose owner went away after listing its forms was not kept" + change +
                               "\\(HTML, from org.example.editor\\)$";
    QTest::newRow("no form the history keeps")
        << "unknown forms" << "^A copy that offered no form the history keeps was not kept" + change +
                                  "\\(other kinds of forms \\(1\\), from org.example.editor\\)$";
    QTest::newRow("ignored program") << "ignored"
                                     << "^A copy from an ignored program was not kept" + change +
                                            "\\(from com.bitwarden.desktop\\)$";
    // Not even its size: a password's length tells of it.
    QTest::newRow("marked secret") << "secret"
                                   << "^A copy its owner marked as secret was not kept" + change +
                                          "\\(from org.example.editor\\)$";
    // Its size is that of the whole copy, not of what looked like a secret in it.
    QTest::newRow("sensitive") << "sensitive"
                               << "^A copy that holds what looks like a card number, a social-security number or a key "
                                  "was not kept, as the sensitive-content filter is on" + change +
                                      "\\(text, 43 bytes, from org.example.editor\\)$";
    QTest::newRow("sensitive markup and no text to keep")
        << "sensitive markup" << "^A copy that holds what looks like a card number, a social-security number or a "
                                 "key was not kept, as the sensitive-content filter is on" + change +
                                     "\\(HTML, 63 bytes, from org.example.editor\\)$";
    QTest::newRow("the history dropped it")
        << "store drops" << "^A copy the history did not store was not kept" + change +
                                "\\(text, 23 bytes, from org.example.editor\\)$";
    // Full: small copies and those for the writer wait in memory, within their bound.
    QTest::newRow("the disk is full")
        << "disk full" << "^A copy waits in memory until the history can store it" + change +
                             "\\(text, 23 bytes, from org.example.editor\\)$";
    QTest::newRow("the disk is full, a copy for the writer")
        << "disk full, writer" << "^A copy waits in memory until the history can store it" + change +
                                     "\\(text, 307223 bytes, from org.example.editor\\)$";
    QTest::newRow("the disk is full, a copy appended to the one before")
        << "disk full, appended" << "^A copy waits in memory until the history can store it" + change +
                                       "\\(text, 23 bytes, from org.example.editor\\)$";
    QTest::newRow("the disk is full, a copy too large to wait")
        << "disk full, too large" << "^A copy the history did not store was not kept" + change +
                                        "\\(text, 2097175 bytes, from org.example.editor\\)$";
    QTest::newRow("changes between two polls")
        << "unseen" << "^2 changes of the clipboard came and went before they could be read; what they held was "
                       "not kept$";
    QTest::newRow("the owner quits: not a copy") << "owner quits" << QString();
}

void tst_ClipboardMonitor::copiesNotKeptAreNamedInTheLog()
{
    QFETCH(QString, how);
    QFETCH(QString, said);
    const QByteArray content = "words only the copy has";
    auto hooks = qScopeGuard([] { DataStore::setTestHooks({}); });
    FullDisk disk;
    CoreFixture f;
    if (how == "store drops") {
        // The history file can no longer be written: new copies are dropped by the store.
        f.monitor.reset();
        f.store.reset();
        DataStore::setTestHooks({.connectionOpened = {}, .isWritable = [](const QString &) { return false; }});
        f.store = std::make_unique<DataStore>(f.dir.path() + QStringLiteral("/data"), f.defaults, f.clock);
        f.useServices({});
    }
    f.monitor->startMonitoring();
    f.copyText(QStringLiteral("an earlier copy"));
    f.clock.advance(3000);
    const QString text = QStringLiteral("text/plain;charset=utf-8");
    MonitorLines log;
    if (how == "stale") {
        f.pasteboard.setHoldSnapshots(true);
        f.pasteboard.setText(QString::fromUtf8(content));
        f.pasteboard.releaseSnapshot(0, true);
    } else if (how == "too large") {
        f.copy({{text, content + QByteArray(platform::PasteboardSnapshot::maxCopyBytes, 'a')}});
    } else if (how == "not delivered") {
        f.pasteboard.failNextRead();
        f.copy({{QStringLiteral("text/html"), content}});
    } else if (how == "owner gone") {
        // Its going away is a change too, told before the answer for its copy comes.
        f.pasteboard.setHoldSnapshots(true);
        f.pasteboard.failNextRead(platform::PasteboardSnapshot::Status::NoOwner);
        f.copy({{QStringLiteral("text/html"), content}});
        f.pasteboard.ownerQuits();
        f.pasteboard.setHoldSnapshots(false);
        f.pasteboard.releaseSnapshot(0);
        f.pasteboard.releaseSnapshot(0);
    } else if (how == "unlisted") {
        f.copy({});
    } else if (how == "unknown forms") {
        f.copy({{QStringLiteral("application/x-private"), content}});
    } else if (how == "ignored") {
        f.workspace.setFrontmost(QStringLiteral("com.bitwarden.desktop"), QStringLiteral("Bitwarden"));
        f.copy({{text, content}});
    } else if (how == "secret") {
        f.copy({{text, content}, {QStringLiteral("x-kde-passwordManagerHint"), "secret"}});
    } else if (how == "sensitive") {
        f.copy({{text, content + " 4111 1111 1111 1111"}});
    } else if (how == "sensitive markup") {
        f.copy({{QStringLiteral("text/html"), "<img alt=\"4111 1111 1111 1111\" title=\"" + content + "\">"}});
    } else if (how == "store drops") {
        f.copy({{text, content}});
    } else if (how.startsWith("disk full")) {
        if (how.endsWith("appended")) {
            f.copyText(QStringLiteral("the copy before"));
            f.clock.advance(500);
        }
        disk.fill();
        const qsizetype more = how.endsWith("writer") ? 300 * 1024 : how.endsWith("too large") ? 2 << 20 : 0;
        f.copy({{text, content + QByteArray(more, 'a')}});
    } else if (how == "unseen") {
        f.pasteboard.setChangeCount(f.pasteboard.changeCount() + 2);
        f.copy({{text, content}});
    } else if (how == "owner quits") {
        f.pasteboard.ownerQuits();
    }
    f.settle();
    QTest::qWait(0); // a line that waits for the change's notice to end
    QCoreApplication::processEvents();
    const QStringList lines = log.lines().filter(QRegularExpression(QStringLiteral("not kept|waits in memory")));
    if (said.isEmpty()) {
        QCOMPARE(lines, QStringList());
    } else {
        QCOMPARE(lines.size(), 1);
        QVERIFY2(QRegularExpression(said).match(lines.first()).hasMatch(), qPrintable(lines.first()));
    }
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1String("words only")), qPrintable(line));
}

QTEST_GUILESS_MAIN(tst_ClipboardMonitor)
#include "tst_ClipboardMonitor.moc"
