#include "platform/SettingsUserDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The settings file as people write it by hand.
class tst_UserDefaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stringsFromAHandWrittenFile_data();
    void stringsFromAHandWrittenFile();
};

void tst_UserDefaults::stringsFromAHandWrittenFile_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QVariant>("expected"); // invalid: absent

    QTest::newRow("one entry") << QByteArray("key=org.a") << QVariant(QStringLiteral("org.a"));
    QTest::newRow("list without quotes") << QByteArray("key=org.a,org.b") << QVariant(QStringLiteral("org.a,org.b"));
    QTest::newRow("list with an empty part") << QByteArray("key=org.a,,org.b")
                                             << QVariant(QStringLiteral("org.a,,org.b"));
    QTest::newRow("quoted") << QByteArray("key=\"org.a,org.b\"") << QVariant(QStringLiteral("org.a,org.b"));
    QTest::newRow("empty") << QByteArray("key=") << QVariant(QString());
    QTest::newRow("absent") << QByteArray("other=1") << QVariant();
}

void tst_UserDefaults::stringsFromAHandWrittenFile()
{
    QFETCH(QByteArray, line);
    QFETCH(QVariant, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.conf"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\n" + line + "\n");
    file.close();

    const platform::SettingsUserDefaults defaults(path);
    const auto value = defaults.stringForKey(QStringLiteral("key"));
    QCOMPARE(value.has_value(), expected.isValid());
    if (value)
        QCOMPARE(*value, expected.toString());
}

QTEST_GUILESS_MAIN(tst_UserDefaults)
#include "tst_UserDefaults.moc"
