/*
 * Checks the level filter, the raw-value conversion and the printed line format of LogHandler.
 */
#include "analytics/LogHandler.h"

#include <QTest>

class tst_LogHandler : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void levelTest_data()
    {
        QTest::addColumn<int>("handlerLevel");
        QTest::addColumn<QList<int>>("passing");
        // Raw levels run 0 debug, 1 info and 2 error. A handler passes each message at or above
        // its own level, so info lets 1 and 2 through.
        QTest::newRow("debug") << 0 << QList<int>{0, 1, 2};
        QTest::newRow("info") << 1 << QList<int>{1, 2};
        QTest::newRow("error") << 2 << QList<int>{2};
    }
    void levelTest()
    {
        QFETCH(int, handlerLevel);
        QFETCH(QList<int>, passing);
        QList<int> seen;
        LogHandler handler(*LogHandler::levelFromRawValue(handlerLevel),
                           [&seen](LogHandler::LogLevel level, const QString &) { seen << int(level); });
        for (int level = 0; level <= 2; ++level)
            handler.log(*LogHandler::levelFromRawValue(level), QStringLiteral("m"));
        QCOMPARE(seen, passing);
    }
    void rawValues()
    {
        // Only 0 to 2 convert; other values give an empty optional, which is why levelTest
        // dereferences only inside that range.
        QVERIFY(!LogHandler::levelFromRawValue(3));
        QVERIFY(!LogHandler::levelFromRawValue(-1));
        QCOMPARE(LogHandler::levelFromRawValue(2), std::optional(LogHandler::LogLevel::error));
        QCOMPARE(LogHandler::standard(LogHandler::LogLevel::info).logLevel, LogHandler::LogLevel::info);
    }
    void printLine()
    {
        QCOMPARE(LogHandler::printLine(LogHandler::LogLevel::error, QStringLiteral("boom")), QStringLiteral("[Tavlin: ERROR] boom"));
    }
};

QTEST_GUILESS_MAIN(tst_LogHandler)
#include "tst_LogHandler.moc"
