/*
 * Checks that hand-edited preference values are read back as documented, by storing one raw value
 * per data row in in-memory defaults and reading it through the matching Preferences accessor.
 * Absent or accepted values pass without warnings, while rejected ones give the same result as an
 * absent key and log one warning that starts with the key and the quoted stored text. Each row
 * reads twice, and a warning on the second read fails the test.
 */
#include "preferences/Preferences.h"

#include "platform/memory/MemoryUserDefaults.h"

#include <QRegularExpression>
#include <QTest>

// Preferences edited by hand: odd values keep their documented meaning and say so in the log.
class tst_Preferences : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void handEditedValues_data();
    void handEditedValues();
};

void tst_Preferences::handEditedValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("logged");
    const QString maxItems = Preferences::maxItems;
    const QString filter = Preferences::filterSensitiveContent;
    QTest::newRow("maxItems absent") << maxItems << QVariant() << 50 << false;
    QTest::newRow("maxItems 100 as INI text") << maxItems << QVariant("100") << 100 << false;
    QTest::newRow("maxItems 20") << maxItems << QVariant(20) << 20 << false;
    // 30 is a well-formed number yet still yields 50 with a warning, so not every positive count
    // is accepted.
    QTest::newRow("maxItems 30") << maxItems << QVariant(30) << 50 << true;
    QTest::newRow("maxItems 0") << maxItems << QVariant("0") << 50 << true;
    QTest::newRow("maxItems words") << maxItems << QVariant("lots") << 50 << true;
    QTest::newRow("filter absent") << filter << QVariant() << 1 << false;
    QTest::newRow("filter false") << filter << QVariant("false") << 0 << false;
    QTest::newRow("filter true") << filter << QVariant(true) << 1 << false;
    QTest::newRow("filter off") << filter << QVariant("off") << 1 << true;
    QTest::newRow("filter number") << filter << QVariant("2") << 1 << true;
}

void tst_Preferences::handEditedValues()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QFETCH(bool, logged);
    platform::MemoryUserDefaults defaults;
    // An invalid QVariant leaves the key unset, modelling an absent entry.
    if (stored.isValid())
        defaults.setValue(key, stored);
    const QRegularExpression line(QStringLiteral("^Preference %1 \"%2\" ").arg(key, stored.toString()));
    if (logged)
        QTest::ignoreMessage(QtWarningMsg, line);
    else
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^Preference ")));
    const auto read = [&] {
        // The boolean is cast to int so both keys share the int expected column.
        return key == Preferences::maxItems ? Preferences::maxItemsLimit(defaults)
                                            : int(Preferences::isSensitiveFilterOn(defaults));
    };
    QCOMPARE(read(), expected);
    // Read on every copy, reported once.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^Preference ")));
    QCOMPARE(read(), expected);
}

QTEST_MAIN(tst_Preferences)
#include "tst_Preferences.moc"
