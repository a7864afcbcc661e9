/*
 * Tests SettingsUserDefaults against real files in a temporary folder: values read from
 * hand-written INI text, an unreadable file or folder renamed aside with a load problem reported,
 * and a failed sync logged. Each test prepares the settings path before constructing the object,
 * because loadProblem is already set right after construction.
 */
#include "platform/SettingsUserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

// The settings file as people write it by hand.
class tst_UserDefaults : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void stringsFromAHandWrittenFile_data();
    void stringsFromAHandWrittenFile();
    void unreadableFileIsSetAside_data();
    void unreadableFileIsSetAside();
    void failedWriteIsLogged_data();
    void failedWriteIsLogged();
};

void tst_UserDefaults::stringsFromAHandWrittenFile_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QVariant>("expected"); // invalid: absent

    QTest::newRow("one entry") << QByteArray("key=org.a") << QVariant(QStringLiteral("org.a"));
    // An unquoted list comes back as one string with its commas, the empty part included, rather
    // than being split.
    QTest::newRow("list without quotes") << QByteArray("key=org.a,org.b") << QVariant(QStringLiteral("org.a,org.b"));
    QTest::newRow("list with an empty part") << QByteArray("key=org.a,,org.b")
                                             << QVariant(QStringLiteral("org.a,,org.b"));
    QTest::newRow("quoted") << QByteArray("key=\"org.a,org.b\"") << QVariant(QStringLiteral("org.a,org.b"));
    // key= gives a present but empty string, not an absent key.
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

void tst_UserDefaults::unreadableFileIsSetAside_data()
{
    QTest::addColumn<QByteArray>("bytes"); // empty: a folder stands where the file belongs
    QTest::addColumn<bool>("broken");
    QTest::newRow("binary") << QByteArray("\0\0\x89PNG\r\n\x1a\n\0\0", 11) << true;
    QTest::newRow("unclosed section") << QByteArray("[General\nignoredAppBundleIDs=org.a\n") << true;
    QTest::newRow("a folder") << QByteArray() << true;
    QTest::newRow("readable") << QByteArray("[General]\nignoredAppBundleIDs=org.a\n") << false;
}

void tst_UserDefaults::unreadableFileIsSetAside()
{
    // Written over, the user's ignore list and choices would be lost without a word.
    QFETCH(QByteArray, bytes);
    QFETCH(bool, broken);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Morvane.conf"));
    if (bytes.isEmpty()) {
        QVERIFY(QDir().mkpath(path));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    {
        // The inner scope destroys this instance before the folder is listed and the file read
        // again below.
        platform::SettingsUserDefaults defaults(path);
        QCOMPARE(!defaults.loadProblem().isEmpty(), broken);
        if (!broken) {
            QCOMPARE(defaults.stringForKey(QStringLiteral("ignoredAppBundleIDs")), QStringLiteral("org.a"));
            return;
        }
        // The problem text says where the file went; it is printed if the check fails.
        QVERIFY2(defaults.loadProblem().contains(QStringLiteral("set aside as ")), qPrintable(defaults.loadProblem()));
        QVERIFY(!defaults.contains(QStringLiteral("ignoredAppBundleIDs")));
        // Writing and syncing after the failure must create a fresh file at the path, leaving the
        // set-aside one alone.
        defaults.setValue(QStringLiteral("maxItems"), 20);
        defaults.sync();
    }
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("Morvane.conf.broken-*")},
                                                         QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(aside.size(), 1);
    // For a file the set-aside copy keeps the exact bytes; a folder has no bytes to compare.
    if (!bytes.isEmpty()) {
        QFile kept(dir.filePath(aside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);
    }
    // A new instance reads the value written after the failure, so the fresh file sits at the
    // original path.
    QCOMPARE(platform::SettingsUserDefaults(path).integerForKey(QStringLiteral("maxItems")), 20);
}

void tst_UserDefaults::failedWriteIsLogged_data()
{
    QTest::addColumn<bool>("readOnly"); // else a file stands where the folder was
    QTest::newRow("read-only folder") << true;
    QTest::newRow("folder replaced by a file") << false;
}

void tst_UserDefaults::failedWriteIsLogged()
{
    QFETCH(bool, readOnly);
    // The superuser ignores the missing write bit, so that row could not fail and is skipped.
    if (readOnly && ::geteuid() == 0)
        QSKIP("the superuser writes into a read-only folder");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("Morvane"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/Morvane.conf");
    platform::SettingsUserDefaults defaults(path);
    // The value is set while the folder is still writable; only the sync below meets the broken
    // folder.
    defaults.setValue(QStringLiteral("ignoredAppBundleIDs"), QStringLiteral("org.secret.app"));
    if (readOnly) {
        QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        QVERIFY(QDir(folder).removeRecursively());
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // ignoreMessage both hides the warning and fails the test unless exactly this text is logged,
    // so the path must appear in it.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Preferences could not be written to ") + path));
    defaults.sync();
    // Write permission is restored so QTemporaryDir can delete the folder; in the other row the
    // path is a file and only its bits change.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(tst_UserDefaults)
#include "tst_UserDefaults.moc"
