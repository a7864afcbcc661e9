/*
 * Tests the XDG backends on folders inside a QTemporaryDir. XdgAutostartLoginItem writes and
 * removes a desktop entry in an autostart folder and reports its status from that file.
 * DesktopApplicationCatalog lists applications from desktop entries in the folders it is given.
 * The written entry is read back with DesktopEntries::parse, Exec quoting is checked row by row
 * through the static execValue, and the catalog test lays down a mix of entries to check which are
 * listed, in what order and under which identifiers.
 */
#include "platform/xdg/DesktopApplicationCatalog.h"
#include "platform/xdg/DesktopEntries.h"
#include "platform/xdg/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using platform::LoginItem;
using platform::XdgAutostartLoginItem;

// The XDG backends of the login item and of the installed applications, on temporary folders.
class tst_XdgDesktop : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loginItemOnAndOff();
    void loginItemThatCannotBeWritten();
    void execValueQuoting_data();
    void execValueQuoting();
    void installedApplications();

private:
    // Creates missing parent folders first, since the test paths point into folders that do not
    // exist yet.
    static void write(const QString &path, const QByteArray &contents)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    }
};

void tst_XdgDesktop::loginItemOnAndOff()
{
    QTemporaryDir dir;
    const QString autostart = dir.path() + QStringLiteral("/config/autostart");
    const QString program = dir.path() + QStringLiteral("/My Apps/morvane");
    // Arguments are the entry's file name, the program path, the shown name and an autostart
    // folder that does not exist yet, so registering has to create it.
    XdgAutostartLoginItem item(QStringLiteral("morvane.desktop"), program, QStringLiteral("Morvane"), autostart);
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);

    QVERIFY(item.registerItem());
    QCOMPARE(item.status(), LoginItem::Status::Enabled);
    QFile file(autostart + QStringLiteral("/morvane.desktop"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    file.close();
    // Parsed back with DesktopEntries::parse, so exec below holds the value after the format's
    // escapes are undone.
    const auto entry = platform::DesktopEntries::parse(contents, QStringLiteral("morvane.desktop"), QString());
    QVERIFY(entry);
    QCOMPARE(entry->name, QStringLiteral("Morvane"));
    // Quoted, since the path holds a space; after the format's string escapes, as stored.
    QCOMPARE(entry->exec, QStringLiteral("\"%1\"").arg(program));
    // The file must open with the group header and then the Type line, in this order.
    QVERIFY(contents.startsWith("[Desktop Entry]\nType=Application\n"));
    // Written whole: no temporary file is left beside it.
    QCOMPARE(QDir(autostart).entryList(QDir::Files), QStringList{QStringLiteral("morvane.desktop")});

    QVERIFY(item.unregisterItem());
    QVERIFY(!QFile::exists(autostart + QStringLiteral("/morvane.desktop")));
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);
    QVERIFY(item.unregisterItem()); // already off

    // An entry the user switched off in the desktop's settings counts as off.
    write(autostart + QStringLiteral("/morvane.desktop"),
          "[Desktop Entry]\nType=Application\nName=Morvane\nExec=morvane\nX-GNOME-Autostart-enabled=false\n");
    // Status reads the entry's contents, not only whether the file exists.
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);
}

void tst_XdgDesktop::loginItemThatCannotBeWritten()
{
    QTemporaryDir dir;
    // A file stands where the autostart folder should be.
    write(dir.path() + QStringLiteral("/autostart"), "not a folder");
    XdgAutostartLoginItem item(QStringLiteral("morvane.desktop"), QStringLiteral("/usr/bin/morvane"),
                               QStringLiteral("Morvane"), dir.path() + QStringLiteral("/autostart"));
    QString error;
    // Registration reports failure and fills in the error text when the folder cannot be made.
    QVERIFY(!item.registerItem(&error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(item.status(), LoginItem::Status::NotRegistered);

    // A bare program name without a folder is refused, even though this autostart folder could be
    // created.
    XdgAutostartLoginItem relative(QStringLiteral("morvane.desktop"), QStringLiteral("morvane"),
                                   QStringLiteral("Morvane"), dir.path() + QStringLiteral("/other"));
    QVERIFY(!relative.registerItem());
}

// Expected values are as stored in the file, with both the Exec quoting and the format's string
// escapes applied: one backslash in the path becomes four in the file and eight in this source, as
// in the backslash row.
void tst_XdgDesktop::execValueQuoting_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("exec");

    // A path with nothing special in it is written as is, without quotes.
    QTest::newRow("plain") << "/usr/bin/morvane"
                           << "/usr/bin/morvane";
    QTest::newRow("space") << "/opt/My Apps/morvane"
                           << "\"/opt/My Apps/morvane\"";
    QTest::newRow("double quote and dollar") << "/opt/a\"b$c/m"
                                             << "\"/opt/a\\\\\"b\\\\$c/m\"";
    QTest::newRow("backslash") << "/opt/a\\b/m"
                               << "\"/opt/a\\\\\\\\b/m\"";
    // Percent is doubled so it is not read as a field code, and on its own it does not bring
    // quotes.
    QTest::newRow("percent is no field code") << "/opt/100%/m"
                                              << "/opt/100%%/m";
    QTest::newRow("backtick and semicolon") << "/opt/`x`;y/m"
                                            << "\"/opt/\\\\`x\\\\`;y/m\"";
    // A newline is written as the two characters backslash and n, inside quotes.
    QTest::newRow("newline") << "/opt/a\nb/m"
                             << "\"/opt/a\\nb/m\"";
}

void tst_XdgDesktop::execValueQuoting()
{
    QFETCH(QString, program);
    QFETCH(QString, exec);
    QCOMPARE(XdgAutostartLoginItem::execValue({program}), exec);
}

void tst_XdgDesktop::installedApplications()
{
    QTemporaryDir dir;
    const QString apps = dir.path() + QStringLiteral("/applications");
    write(apps + QStringLiteral("/org.example.Zeta.desktop"),
          "[Desktop Entry]\nType=Application\nName=Zeta Editor\nExec=zeta-editor %F\nIcon=zeta\n");
    write(apps + QStringLiteral("/browser.desktop"),
          "[Desktop Entry]\nType=Application\nName=Browser\nExec=/usr/bin/browser\nStartupWMClass=WebBrowser\n");
    write(apps + QStringLiteral("/helper.desktop"),
          "[Desktop Entry]\nType=Application\nName=Helper\nExec=helper\nNoDisplay=true\n");
    write(apps + QStringLiteral("/quoted.desktop"),
          "[Desktop Entry]\nType=Application\nName=alpha tool\nExec=env LANG=C \"/opt/Alpha Tool/alpha\" --x\n");
    write(apps + QStringLiteral("/link.desktop"), "[Desktop Entry]\nType=Link\nName=A link\nURL=https://example.org\n");

    platform::DesktopApplicationCatalog catalog({apps});
    const QList<platform::InstalledApplication> list = catalog.installedApplications();
    QStringList names, identifiers;
    for (const auto &app : list) {
        names << app.name;
        identifiers << app.identifier;
    }
    // The NoDisplay entry and the Link entry are left out; the rest are sorted by name without
    // regard to case, so alpha tool comes first.
    QCOMPARE(names,
             (QStringList{QStringLiteral("alpha tool"), QStringLiteral("Browser"), QStringLiteral("Zeta Editor")}));
    // StartupWMClass gives WebBrowser; otherwise the identifier comes from Exec, skipping env and
    // the variable assignment and taking the program's base name with its first letter raised, so
    // the quoted Alpha Tool path gives Alpha and zeta-editor gives Zeta-editor, while the file
    // name is not used.
    QCOMPARE(identifiers,
             (QStringList{QStringLiteral("Alpha"), QStringLiteral("WebBrowser"), QStringLiteral("Zeta-editor")}));
    // The Icon value is passed through unchanged as the icon name.
    QCOMPARE(list.at(2).iconName, QStringLiteral("zeta"));
}

QTEST_MAIN(tst_XdgDesktop)
#include "tst_XdgDesktop.moc"
