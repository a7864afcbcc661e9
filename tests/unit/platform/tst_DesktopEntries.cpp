#include "platform/x11/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using platform::DesktopEntries;

class tst_DesktopEntries : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parse_data();
    void parse();
    void lookup_data();
    void lookup();

private:
    void writeEntry(const QString &dir, const QString &relativePath, const QByteArray &contents);
    QTemporaryDir m_dir;
};

void tst_DesktopEntries::parse_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("wmClass");

    QTest::newRow("plain") << QByteArray("[Desktop Entry]\nType=Application\nName=Editor\nIcon=editor\n"
                                         "StartupWMClass=EdiTor\n")
                           << "en_US" << true << "Editor" << "editor" << "EdiTor";
    QTest::newRow("localized, country first")
        << QByteArray("[Desktop Entry]\nName=Files\nName[de]=Dateien\nName[de_AT]=Dateien (AT)\nType=Application\n")
        << "de_AT" << true << "Dateien (AT)" << "" << "";
    QTest::newRow("localized, language")
        << QByteArray("[Desktop Entry]\nName=Files\nName[de]=Dateien\nType=Application\n")
        << "de_CH" << true << "Dateien" << "" << "";
    QTest::newRow("comments, spaces, escapes, CRLF")
        << QByteArray("# a comment\r\n[Desktop Entry]\r\nType = Application\r\nName = Two\\sWords\\\\\r\n")
        << "C" << true << "Two Words\\" << "" << "";
    QTest::newRow("other groups ignored")
        << QByteArray("[Desktop Action new]\nName=New Window\nStartupWMClass=Wrong\n"
                      "[Desktop Entry]\nType=Application\nName=Browser\n")
        << "C" << true << "Browser" << "" << "";
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n")
                            << "C" << false << "" << "" << "";
    QTest::newRow("a link") << QByteArray("[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n")
                            << "C" << false << "" << "" << "";
    QTest::newRow("no group") << QByteArray("Type=Application\nName=Loose\n") << "C" << false << "" << "" << "";
}

void tst_DesktopEntries::parse()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, locale);
    QFETCH(bool, valid);
    const auto entry = DesktopEntries::parse(contents, QStringLiteral("x.desktop"), locale);
    QCOMPARE(entry.has_value(), valid);
    if (!entry)
        return;
    QTEST(entry->name, "name");
    QTEST(entry->icon, "icon");
    QTEST(entry->startupWMClass, "wmClass");
}

void tst_DesktopEntries::writeEntry(const QString &dir, const QString &relativePath, const QByteArray &contents)
{
    const QString path = m_dir.filePath(dir + u'/' + relativePath);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

void tst_DesktopEntries::lookup_data()
{
    QTest::addColumn<QString>("wmClass");
    QTest::addColumn<QString>("expectedId"); // empty: none found

    writeEntry("home", "editor.desktop", "[Desktop Entry]\nType=Application\nName=Home Editor\n");
    writeEntry("system", "editor.desktop", "[Desktop Entry]\nType=Application\nName=System Editor\n");
    writeEntry("home", "removed.desktop", "[Desktop Entry]\nType=Application\nName=x\nHidden=true\n");
    writeEntry("system", "removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\n");
    writeEntry("system", "org.example.Viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\n");
    writeEntry("system", "vendor/tool.desktop",
               "[Desktop Entry]\nType=Application\nName=Tool\nStartupWMClass=ToolWindow\n");
    writeEntry("system", "toolwindow.desktop", "[Desktop Entry]\nType=Application\nName=Not this one\n");

    QTest::newRow("id is the lower-cased class") << "Editor" << "editor.desktop";
    QTest::newRow("id is the class") << "org.example.Viewer" << "org.example.Viewer.desktop";
    QTest::newRow("StartupWMClass before id, subfolder id") << "ToolWindow" << "vendor-tool.desktop";
    QTest::newRow("StartupWMClass is case-sensitive") << "TOOLWINDOW" << "toolwindow.desktop";
    QTest::newRow("hidden entry hides the system one") << "Removed" << "";
    QTest::newRow("unknown") << "Nothing" << "";
}

void tst_DesktopEntries::lookup()
{
    QFETCH(QString, wmClass);
    QFETCH(QString, expectedId);
    DesktopEntries entries({m_dir.filePath("home"), m_dir.filePath("system"), m_dir.filePath("missing")});
    const auto entry = entries.forWindowClass(wmClass);
    QCOMPARE(entry ? entry->id : QString(), expectedId);
    if (expectedId == QLatin1String("editor.desktop"))
        QCOMPARE(entry->name, QStringLiteral("Home Editor")); // the earlier folder wins
}

QTEST_GUILESS_MAIN(tst_DesktopEntries)
#include "tst_DesktopEntries.moc"
