/*
 * Table-driven test of CaptureDecision::decide. Each row builds a Facts value from one baseline, a
 * text copied in the editor one second after a text clip from the same editor, and alters it with
 * a lambda before naming the single Verdict it expects. The first group of rows checks the
 * precedence of the rules that stop a copy. The second group checks the append rule by breaking
 * one of its conditions at a time. The test calls decide directly, with no store or window, so a
 * GUI-less main is enough.
 */
#include "capture/CaptureDecision.h"

#include <QTest>

using CaptureDecision::Facts;
using CaptureDecision::Verdict;

// Registering both types lets them serve as QTest data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(CaptureDecision::Facts)
Q_DECLARE_METATYPE(CaptureDecision::Verdict)

class tst_CaptureDecision : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decide_data();
    void decide();
};

namespace {

// A fixed UTC instant, so each row's times are plain offsets from it and do not depend on the
// machine's clock or time zone.
const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

// A new text from the editor, 1 s after a text clip the editor made.
Facts followUp()
{
    // Every condition for Append holds here: content present, text category, text available, the
    // same source app now and at the last capture, a text previous clip, and a gap of 1000 ms.
    Facts f;
    f.hasContent = true;
    f.category = ContentCategory::text;
    f.hasText = true;
    f.sourceApp = QStringLiteral("org.example.editor");
    f.at = t0.addMSecs(1000);
    f.lastCaptureTime = t0;
    f.lastSourceApp = QStringLiteral("org.example.editor");
    f.previousCategory = ContentCategory::text;
    return f;
}

// Copies the baseline and applies one change, so each row states only what differs from a
// follow-up that would append.
template <typename Change> Facts with(Change change)
{
    Facts f = followUp();
    change(f);
    return f;
}

} // namespace

void tst_CaptureDecision::decide_data()
{
    QTest::addColumn<Facts>("facts");
    QTest::addColumn<Verdict>("verdict");

    // What stops a copy, in the order it is tested: each row sets the rule and every later one.
    QTest::newRow("ignored source, even a secret") << with([](Facts &f) {
        // Both flags are set, and Ignored still wins, so the ignored-source test must come before
        // the secret test.
        f.ignoredSource = true;
        f.markedSecret = true;
    }) << Verdict::Ignored;
    QTest::newRow("marked secret, even sensitive") << with([](Facts &f) {
        f.markedSecret = true;
        f.sensitiveText = true;
    }) << Verdict::Secret;
    QTest::newRow("sensitive, even without content") << with([](Facts &f) {
        f.sensitiveText = true;
        f.hasContent = false;
    }) << Verdict::Sensitive;
    QTest::newRow("no content, even known") << with([](Facts &f) {
        f.hasContent = false;
        f.knownContent = true;
    }) << Verdict::Nothing;
    QTest::newRow("our own write back, even known") << with([](Facts &f) {
        f.ownWrite = true;
        f.knownContent = true;
    }) << Verdict::OwnWrite;
    QTest::newRow("known content, even a quick follow-up") << with([](Facts &f) { f.knownContent = true; })
                                                           << Verdict::Touch;
    QTest::newRow("known content needs no category") << with([](Facts &f) {
        // Category is cleared, yet the verdict stays Touch: known content is decided before the
        // category is looked at.
        f.knownContent = true;
        f.category.reset();
    }) << Verdict::Touch;

    // The append rule: every condition holds, then each one failing alone.
    QTest::newRow("quick follow-up") << followUp() << Verdict::Append;
    QTest::newRow("code after a link") << with([](Facts &f) {
        f.category = ContentCategory::code;
        f.previousCategory = ContentCategory::link;
    }) << Verdict::Append;
    // A capture dated 5000 ms before the last one still appends, so a negative gap counts as
    // inside the window.
    QTest::newRow("clock went back") << with([](Facts &f) { f.at = t0.addMSecs(-5000); }) << Verdict::Append;
    QTest::newRow("just inside the window") << with([](Facts &f) { f.at = t0.addMSecs(1999); }) << Verdict::Append;
    // Together with the 1999 ms row, this puts the window's edge at exactly 2000 ms: a gap of 1999
    // appends and a gap of 2000 starts a new clip.
    QTest::newRow("at the window's end") << with([](Facts &f) { f.at = t0.addMSecs(2000); }) << Verdict::NewClip;
    QTest::newRow("picture") << with([](Facts &f) { f.category = ContentCategory::image; }) << Verdict::NewClip;
    QTest::newRow("previous was a file") << with([](Facts &f) { f.previousCategory = ContentCategory::file; })
                                         << Verdict::NewClip;
    QTest::newRow("previous clip gone") << with([](Facts &f) { f.previousCategory.reset(); }) << Verdict::NewClip;
    QTest::newRow("first capture of the run") << with([](Facts &f) { f.lastCaptureTime.reset(); })
                                              << Verdict::NewClip;
    QTest::newRow("another program") << with([](Facts &f) { f.sourceApp = QStringLiteral("org.example.other"); })
                                     << Verdict::NewClip;
    QTest::newRow("no source now") << with([](Facts &f) { f.sourceApp.reset(); }) << Verdict::NewClip;
    QTest::newRow("no source then") << with([](Facts &f) { f.lastSourceApp.reset(); }) << Verdict::NewClip;
    QTest::newRow("no text (rich text alone)") << with([](Facts &f) { f.hasText = false; }) << Verdict::NewClip;
    // Two 30 MB copies: the joined clip would pass what one copy may bring.
    QTest::newRow("joined past the limit") << with([](Facts &f) {
        // Each copy is 30 << 20 = 31,457,280 bytes, so the joined clip would be 62,914,560 bytes.
        f.previousBytes = 30 << 20;
        f.bytes = 30 << 20;
    }) << Verdict::NewClip;
    QTest::newRow("joined just at the limit") << with([](Facts &f) {
        // The joined size is 16,777,215 + 16,777,216 = 33,554,431 bytes, one byte under 32 MiB,
        // and this still appends.
        f.previousBytes = (16 << 20) - 1;
        f.bytes = 16 << 20;
    }) << Verdict::Append;
}

void tst_CaptureDecision::decide()
{
    QFETCH(Facts, facts);
    QFETCH(Verdict, verdict);
    // Each row checks one verdict only; no other output of decide is compared.
    QCOMPARE(CaptureDecision::decide(facts), verdict);
}

QTEST_GUILESS_MAIN(tst_CaptureDecision)
#include "tst_CaptureDecision.moc"
