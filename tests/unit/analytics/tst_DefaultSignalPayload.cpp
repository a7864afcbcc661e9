/*
 * Tests the default parameters attached to signals: the time zone text, the calendar fields, the
 * platform facts read through a replaceable SystemInfo, and the Linux hardware-model and
 * kernel-version readers. init() gives each test or data row a fresh TavlinFixture. The fixture's
 * reset() also removes the fake SystemInfo and the frozen clock that platformFactsAndFallbacks
 * installs.
 */
#include "TavlinTestSupport.h"
#include "analytics/DefaultSignalPayload.h"
#include "analytics/SessionManager.h"

#include <QFile>
#include <QTimeZone>

namespace {
// Fixed platform answers so the payload can be compared exactly. The two public fields start
// empty, which drives the fallback values, and the test fills them in later to check the populated
// path.
class FakeSystemInfo : public tavlin::SystemInfo {
public:
    tavlin::OperatingSystemVersion systemVersion() const override { return {6, 1, 0}; }
    QString hardwareModelName() const override { return QStringLiteral("Model X"); }
    QString architecture() const override { return QStringLiteral("arm64"); }
    QString bundleShortVersion() const override { return QStringLiteral("0"); }
    QString bundleBuildNumber() const override { return QStringLiteral("0"); }
    QLocale locale() const override { return QLocale(QStringLiteral("de_AT")); }
    QStringList preferredLanguages() const override { return languages; }
    std::optional<tavlin::DisplayInfo> displayInfo() const override { return display; }
    QStringList languages;
    std::optional<tavlin::DisplayInfo> display;
};
} // namespace

class tst_DefaultSignalPayload : public QObject {
    Q_OBJECT
    std::unique_ptr<TavlinFixture> m_fixture;

private Q_SLOTS:
    void init() { m_fixture = std::make_unique<TavlinFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void timeZoneText_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<QString>("text");
        // Offsets are in seconds: 19800 is 5.5 hours and prints as UTC+5:30. Whole hours drop the
        // minutes, and negative offsets keep them after the sign, so -12600 gives UTC-3:30.
        QTest::newRow("0") << 0 << "UTC+0";
        QTest::newRow("+1") << 3600 << "UTC+1";
        QTest::newRow("+5:30") << 19800 << "UTC+5:30";
        QTest::newRow("+5:45") << 20700 << "UTC+5:45";
        QTest::newRow("-5") << -18000 << "UTC-5";
        QTest::newRow("-3:30") << -12600 << "UTC-3:30";
        // 3659 seconds is one hour and 59 seconds; the leftover seconds do not become a minute.
        QTest::newRow("seconds ignored") << 3600 + 59 << "UTC+1";
    }
    void timeZoneText()
    {
        QFETCH(int, offset);
        QFETCH(QString, text);
        QCOMPARE(DefaultSignalPayload::timeZoneText(offset), text);
    }

    void calendar_data()
    {
        QTest::addColumn<QDateTime>("moment");
        QTest::addColumn<QString>("dayOfWeek");
        QTest::addColumn<QString>("isWeekend");
        QTest::addColumn<QString>("hourOfDay");
        QTest::addColumn<QString>("dayOfYear");
        QTest::addColumn<QString>("weekOfYear");
        QTest::addColumn<QString>("quarter");
        // A fixed +5:30 offset. The expected fields follow the wall-clock time in this zone; in
        // UTC the first row would still be Saturday evening.
        const QTimeZone kolkata(19800);
        // Sunday is 7 and Monday 1, and hourOfDay counts from 1, so 00:30 gives 1 and 23:59 gives
        // 24.
        QTest::newRow("sunday 00:30") << QDateTime(QDate(2024, 6, 2), QTime(0, 30), kolkata) << "7" << "true" << "1" << "154" << "22" << "2";
        QTest::newRow("saturday") << QDateTime(QDate(2024, 6, 1), QTime(12, 0), kolkata) << "6" << "true" << "13" << "153" << "22" << "2";
        QTest::newRow("monday 23:59") << QDateTime(QDate(2024, 6, 3), QTime(23, 59), kolkata) << "1" << "false" << "24" << "155" << "23" << "2";
        QTest::newRow("friday") << QDateTime(QDate(2024, 6, 7), QTime(9, 0), kolkata) << "5" << "false" << "10" << "159" << "23" << "2";
        // 1 January 2021 is a Friday in the last ISO week of 2020, hence week 53. 31 December 2024
        // falls in week 1 of 2025 and is day 366 of the leap year.
        QTest::newRow("1 january") << QDateTime(QDate(2021, 1, 1), QTime(9, 0), kolkata) << "5" << "false" << "10" << "1" << "53" << "1";
        QTest::newRow("leap 31 december") << QDateTime(QDate(2024, 12, 31), QTime(9, 0), kolkata) << "2" << "false" << "10" << "366" << "1" << "4";
    }
    void calendar()
    {
        QFETCH(QDateTime, moment);
        QFETCH(QString, dayOfWeek);
        QFETCH(QString, isWeekend);
        QFETCH(QString, hourOfDay);
        QFETCH(QString, dayOfYear);
        QFETCH(QString, weekOfYear);
        QFETCH(QString, quarter);
        const auto values = DefaultSignalPayload::calendarParameters(moment);
        // Eight entries in all; seven of them are checked by value below.
        QCOMPARE(values.size(), 8);
        QCOMPARE(values.value("Tavlin.Calendar.dayOfWeek"), dayOfWeek);
        QCOMPARE(values.value("Tavlin.Calendar.isWeekend"), isWeekend);
        QCOMPARE(values.value("Tavlin.Calendar.hourOfDay"), hourOfDay);
        QCOMPARE(values.value("Tavlin.Calendar.dayOfYear"), dayOfYear);
        QCOMPARE(values.value("Tavlin.Calendar.weekOfYear"), weekOfYear);
        QCOMPARE(values.value("Tavlin.Calendar.quarterOfYear"), quarter);
        // dayOfMonth is compared with the date's own day, so it needs no data column.
        QCOMPARE(values.value("Tavlin.Calendar.dayOfMonth"), QString::number(moment.date().day()));
    }

    void platformFactsAndFallbacks()
    {
        auto fake = std::make_shared<FakeSystemInfo>();
        // setCurrent replaces the platform source for the whole process; the fixture's reset()
        // sets it back to nullptr.
        tavlin::SystemInfo::setCurrent(fake);
        const QDateTime moment(QDate(2024, 6, 3), QTime(10, 0), QTimeZone(19800));
        // A frozen clock. The expected firstSessionDate is this moment's date, and the expected
        // UTC+5:30 matches its offset.
        tavlin::setNowProviderForTesting([moment] { return moment; });
        m_fixture->install();
        auto p = DefaultSignalPayload::parameters(SessionManager::shared().statistics());
        QCOMPARE(p.value("platform"), QStringLiteral("Linux"));
        QCOMPARE(p.value("operatingSystem"), QStringLiteral("Linux"));
        // Version 6.1.0 is printed after the platform name three ways: in full, as the major
        // number only, and as major.minor.
        QCOMPARE(p.value("systemVersion"), QStringLiteral("Linux 6.1.0"));
        QCOMPARE(p.value("majorSystemVersion"), QStringLiteral("Linux 6"));
        QCOMPARE(p.value("majorMinorSystemVersion"), QStringLiteral("Linux 6.1"));
        QCOMPARE(p.value("modelName"), QStringLiteral("Model X"));
        QCOMPARE(p.value("architecture"), QStringLiteral("arm64"));
        QCOMPARE(p.value("isAppStore"), QStringLiteral("false"));
        QCOMPARE(p.value("Tavlin.RunContext.isAppStore"), QStringLiteral("false"));
        QCOMPARE(p.value("isTestFlight"), QStringLiteral("false"));
        QCOMPARE(p.value("Tavlin.AppInfo.versionAndBuildNumber"), QStringLiteral("0 (build 0)"));
        // de_AT splits into region AT and app language de.
        QCOMPARE(p.value("locale"), QStringLiteral("de_AT"));
        QCOMPARE(p.value("region"), QStringLiteral("AT"));
        QCOMPARE(p.value("appLanguage"), QStringLiteral("de"));
        // The fake's language list is still empty here, so both language keys fall back to zz.
        QCOMPARE(p.value("preferredLanguage"), QStringLiteral("zz"));
        QCOMPARE(p.value("Tavlin.UserPreference.language"), QStringLiteral("zz"));
        QCOMPARE(p.value("Tavlin.Device.timeZone"), QStringLiteral("UTC+5:30"));
        QCOMPARE(p.value("telemetryClientVersion"), QStringLiteral("2.12.0"));
        // Without display information, each screen and appearance key reads N/A instead of being
        // left out.
        for (const char *key : {"Tavlin.Device.screenResolutionHeight", "Tavlin.Device.screenResolutionWidth",
                                "Tavlin.Device.screenScaleFactor", "Tavlin.UserPreference.colorScheme",
                                "Tavlin.UserPreference.layoutDirection"})
            QCOMPARE(p.value(key), QStringLiteral("N/A"));
        // These keys are absent in this setup. Retention has no earlier session, so
        // averageSessionSeconds reports -1 instead.
        QVERIFY(!p.contains("extensionIdentifier"));
        QVERIFY(!p.contains("Tavlin.Accessibility.isReduceMotionEnabled"));
        QVERIFY(!p.contains("Tavlin.Retention.previousSessionSeconds"));
        QCOMPARE(p.value("Tavlin.Acquisition.firstSessionDate"), QStringLiteral("2024-06-03"));
        QCOMPARE(p.value("Tavlin.Retention.averageSessionSeconds"), QStringLiteral("-1"));
        // An upper bound on the parameter count, so an added key that crosses it fails here.
        QVERIFY(p.size() <= 65);

        // Filling the fake's fields shows the populated path. en-GB is cut to en, sizes and scale
        // print with one decimal, and Qt::RightToLeft becomes rightToLeft.
        fake->languages = {QStringLiteral("en-GB")};
        fake->display = tavlin::DisplayInfo{QSizeF(1920, 1080), 2.0, QStringLiteral("Dark"), Qt::RightToLeft};
        p = DefaultSignalPayload::parameters(SessionManager::shared().statistics());
        QCOMPARE(p.value("preferredLanguage"), QStringLiteral("en"));
        QCOMPARE(p.value("Tavlin.Device.screenResolutionHeight"), QStringLiteral("1080.0"));
        QCOMPARE(p.value("Tavlin.Device.screenResolutionWidth"), QStringLiteral("1920.0"));
        QCOMPARE(p.value("Tavlin.Device.screenScaleFactor"), QStringLiteral("2.0"));
        QCOMPARE(p.value("Tavlin.UserPreference.colorScheme"), QStringLiteral("Dark"));
        QCOMPARE(p.value("Tavlin.UserPreference.layoutDirection"), QStringLiteral("rightToLeft"));
    }

    void realSystemInfo()
    {
        // Reads the real machine, so this test expects a Linux host whose kernel version parses
        // with a major above zero.
        const tavlin::SystemInfo info;
        QCOMPARE(info.platformName(), QStringLiteral("Linux"));
        QVERIFY(info.systemVersion().major > 0);
        QVERIFY(!info.hardwareModelName().isEmpty());
        QCOMPARE(info.architecture(), QSysInfo::buildCpuArchitecture());
        QVERIFY(!info.isAppStore());
    }

    void hardwareModelFallbacks()
    {
        // Neither path exists yet, so the last argument comes back. Then the device-tree model is
        // used, and finally the DMI name, which wins over the tree once both files exist.
        const QString dmi = m_fixture->dir.filePath("product_name");
        const QString tree = m_fixture->dir.filePath("model");
        QCOMPARE(tavlin::SystemInfo::readHardwareModel(dmi, tree, "x86_64"), QStringLiteral("x86_64"));
        QFile treeFile(tree);
        QVERIFY(treeFile.open(QIODevice::WriteOnly));
        // Twelve bytes with an embedded NUL; only the text before it is kept.
        treeFile.write(QByteArray("Board 4\0junk", 12));
        treeFile.close();
        QCOMPARE(tavlin::SystemInfo::readHardwareModel(dmi, tree, "x86_64"), QStringLiteral("Board 4"));
        QFile dmiFile(dmi);
        QVERIFY(dmiFile.open(QIODevice::WriteOnly));
        // The trailing newline is trimmed from the result.
        dmiFile.write("ThinkThing T1\n");
        dmiFile.close();
        QCOMPARE(tavlin::SystemInfo::readHardwareModel(dmi, tree, "x86_64"), QStringLiteral("ThinkThing T1"));
    }

    void kernelVersionParsing()
    {
        // The -18-amd64 suffix leaves the three numbers as 6, 1 and 0, and a two-part version gets
        // patch 0.
        const auto v = tavlin::SystemInfo::parseVersion(QStringLiteral("6.1.0-18-amd64"));
        QCOMPARE(v.major, 6);
        QCOMPARE(v.minor, 1);
        QCOMPARE(v.patch, 0);
        QCOMPARE(tavlin::SystemInfo::parseVersion(QStringLiteral("5.15")).patch, 0);
    }
};

QTEST_GUILESS_MAIN(tst_DefaultSignalPayload)
#include "tst_DefaultSignalPayload.moc"
