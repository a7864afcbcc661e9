/*
 * Checks DesktopEntries and iconThemes against desktop-entry text and small folder trees built at
 * run time. parse rows feed raw entry text with a locale, and lookup rows ask for a window class.
 * iconFiles and iconThemes check how icon files are found across data folders and themes.
 * lookup_data writes its files into m_dir once, before the lookup rows run, and each lookup row
 * points XDG_DATA_HOME and XDG_DATA_DIRS at them. The environment variables set with qputenv stay
 * set for later test functions in the same process, so icon() in iconThemes sees the values set
 * there.
 */
#include "platform/xdg/DesktopEntries.h"
#include "platform/xdg/IconThemes.h"

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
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
    void execProgram_data();
    void execProgram();
    void iconFiles();
    void iconThemes();

private:
    // Creates m_dir/dir/applications/relativePath and any subfolders it needs, so
    // "vendor/tool.desktop" under "system" lands in a nested folder whose id lookup must flatten.
    void writeEntry(const QString &dir, const QString &relativePath, const QByteArray &contents);
    // Holds the "home" and "system" data trees shared by lookup_data and lookup; it lives as long
    // as the test object, so the files stay in place for every lookup row.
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
    // de_AT has its own key, so it is chosen over both Name[de] and the plain Name.
    QTest::newRow("localized, country first")
        << QByteArray("[Desktop Entry]\nName=Files\nName[de]=Dateien\nName[de_AT]=Dateien (AT)\nType=Application\n")
        << "de_AT" << true << "Dateien (AT)" << "" << "";
    // No Name[de_CH] exists, so the lookup drops the country and settles on Name[de].
    QTest::newRow("localized, language")
        << QByteArray("[Desktop Entry]\nName=Files\nName[de]=Dateien\nType=Application\n")
        << "de_CH" << true << "Dateien" << "" << "";
    // Spaces around '=' are trimmed, CRLF endings and the leading comment are accepted, "\s"
    // becomes a space and "\\" one backslash, so the expected C++ literal ends in a single
    // backslash.
    QTest::newRow("comments, spaces, escapes, CRLF")
        << QByteArray("# a comment\r\n[Desktop Entry]\r\nType = Application\r\nName = Two\\sWords\\\\\r\n")
        << "C" << true << "Two Words\\" << "" << "";
    // Keys in the action group, including its StartupWMClass, must not leak into the entry, which
    // is why the expected class is empty.
    QTest::newRow("other groups ignored")
        << QByteArray("[Desktop Action new]\nName=New Window\nStartupWMClass=Wrong\n"
                      "[Desktop Entry]\nType=Application\nName=Browser\n")
        << "C" << true << "Browser" << "" << "";
    // This row and the next two produce no entry at all: hidden, not an application, or with keys
    // outside any group.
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
    // The file name is passed as the entry's id, and the locale chooses among the Name[...]
    // variants.
    const auto entry = DesktopEntries::parse(contents, QStringLiteral("x.desktop"), locale);
    QCOMPARE(entry.has_value(), valid);
    // An absent entry has no fields to compare, so a row expecting invalid stops here.
    if (!entry)
        return;
    QTEST(entry->name, "name");
    QTEST(entry->icon, "icon");
    QTEST(entry->startupWMClass, "wmClass");
}

void tst_DesktopEntries::writeEntry(const QString &dir, const QString &relativePath, const QByteArray &contents)
{
    const QString path = m_dir.filePath(dir + QStringLiteral("/applications/") + relativePath);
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
    // A hidden entry in the earlier folder masks the system file with the same id instead of
    // letting the lookup fall back to it.
    writeEntry("home", "removed.desktop", "[Desktop Entry]\nType=Application\nName=x\nHidden=true\n");
    writeEntry("system", "removed.desktop", "[Desktop Entry]\nType=Application\nName=Removed\n");
    writeEntry("system", "org.example.Viewer.desktop", "[Desktop Entry]\nType=Application\nName=Viewer\n");
    writeEntry("system", "vendor/tool.desktop",
               "[Desktop Entry]\nType=Application\nName=Tool\nStartupWMClass=ToolWindow\n");
    // Its id is the lower-cased form of ToolWindow, so it would win if StartupWMClass were not
    // checked first.
    writeEntry("system", "toolwindow.desktop", "[Desktop Entry]\nType=Application\nName=Not this one\n");
    // Reverse-DNS ids without StartupWMClass; a settings entry kept out of menus runs the same
    // program.
    writeEntry("system", "org.xfce.mousepad-settings.desktop",
               "[Desktop Entry]\nType=Application\nName=Settings\nExec=mousepad --preferences\nNoDisplay=true\n");
    writeEntry("system", "org.xfce.mousepad.desktop", "[Desktop Entry]\nType=Application\nName=Mousepad\n"
                                                      "Exec=mousepad %U\nIcon=org.xfce.mousepad\n");
    writeEntry("system", "org.example.Calc.desktop", "[Desktop Entry]\nType=Application\nName=Calc\n");
    writeEntry("system", "browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=env GDK_BACKEND=x11 /usr/lib/web/web-bin %u\n");
    writeEntry("system", "launcher.desktop",
               "[Desktop Entry]\nType=Application\nName=Quoted\nExec=\"/opt/My Apps/Quoted\" --new\n");
    writeEntry("system", "settings-only.desktop",
               "[Desktop Entry]\nType=Application\nName=Prefs\nExec=prefs-tool\nNoDisplay=true\n");
    writeEntry("system", "tool2-settings.desktop",
               "[Desktop Entry]\nType=Application\nName=Tool2 Settings\nExec=tool2 --prefs\nNoDisplay=true\n");
    writeEntry("system", "tool2-main.desktop", "[Desktop Entry]\nType=Application\nName=Tool2\nExec=tool2 %F\n");
    writeEntry("system", "term.desktop", "[Desktop Entry]\nType=Application\nName=Term\nStartupWMClass=XTerm\n");

    // The rows below rely on this match order: exact StartupWMClass, then ids, then last id part
    // and Exec program; "TOOLWINDOW" finding toolwindow.desktop while "xterm" finds term.desktop
    // shows the case-blind StartupWMClass match comes only after the id match.
    QTest::newRow("id is the lower-cased class") << "Editor" << "editor.desktop";
    QTest::newRow("id is the class") << "org.example.Viewer" << "org.example.Viewer.desktop";
    QTest::newRow("StartupWMClass before id, subfolder id") << "ToolWindow" << "vendor-tool.desktop";
    QTest::newRow("StartupWMClass is case-sensitive") << "TOOLWINDOW" << "toolwindow.desktop";
    QTest::newRow("hidden entry hides the system one") << "Removed" << "";
    QTest::newRow("unknown") << "Nothing" << "";
    // The final dot-separated part "mousepad" matches, so org.xfce.mousepad-settings, whose Exec
    // also runs mousepad, loses to this entry.
    QTest::newRow("last part of a reverse-DNS id, any case") << "Mousepad" << "org.xfce.mousepad.desktop";
    QTest::newRow("last part, id cased otherwise") << "CALC" << "org.example.Calc.desktop";
    // "example" is a middle part of org.example.Viewer, and only the final part is compared.
    QTest::newRow("only the last part") << "example" << "";
    // Exec begins with env and an assignment; the program is web-bin with its folder dropped,
    // matched regardless of case.
    QTest::newRow("Exec program after env, any case") << "Web-Bin" << "browser.desktop";
    QTest::newRow("Exec program quoted with a space") << "quoted" << "launcher.desktop";
    // Both tool2 entries run tool2, and the one without NoDisplay is preferred.
    QTest::newRow("a menu entry before one kept out of menus") << "Tool2" << "tool2-main.desktop";
    QTest::newRow("an entry kept out of menus, when alone") << "prefs-tool" << "settings-only.desktop";
    QTest::newRow("StartupWMClass, any case") << "xterm" << "term.desktop";
}

void tst_DesktopEntries::lookup()
{
    QFETCH(QString, wmClass);
    QFETCH(QString, expectedId);
    // The folders the desktop names: the data home first, then the data folders in order.
    qputenv("XDG_DATA_HOME", m_dir.filePath("home").toUtf8());
    // The second folder does not exist, so lookup must skip missing data folders without failing.
    qputenv("XDG_DATA_DIRS", (m_dir.filePath("system") + u':' + m_dir.filePath("missing")).toUtf8());
    // Built fresh for each row, after the variables are set.
    DesktopEntries entries;
    const auto entry = entries.forWindowClass(wmClass);
    // An absent result becomes an empty string so it compares equal to an empty expectedId.
    QCOMPARE(entry ? entry->id : QString(), expectedId);
    if (expectedId == QLatin1String("editor.desktop"))
        QCOMPARE(entry->name, QStringLiteral("Home Editor")); // the earlier folder wins
}

void tst_DesktopEntries::execProgram_data()
{
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("program");
    // The trailing %U field code is not part of the program.
    QTest::newRow("field code") << "mousepad %U" << "mousepad";
    QTest::newRow("path") << "/usr/bin/firefox-esr %u" << "firefox-esr";
    // The env word and each NAME=value assignment are skipped, leaving app.
    QTest::newRow("env") << "env A=1 B=2 app --x" << "app";
    // The quoted path /opt/a "b"/run keeps its escaped quotes inside one word, and only its last
    // component, run, is returned.
    QTest::newRow("quoted, escaped quote") << "\"/opt/a \\\"b\\\"/run\" -x" << "run";
    QTest::newRow("empty") << "" << "";
    // Nothing follows the assignments, so there is no program.
    QTest::newRow("only env") << "env A=1" << "";
}

void tst_DesktopEntries::execProgram()
{
    QFETCH(QString, exec);
    QTEST(DesktopEntries::execProgram(exec), "program");
}

void tst_DesktopEntries::iconFiles()
{
    QTemporaryDir dir;
    const auto touch = [&dir](const QString &relativePath) {
        const QString path = dir.filePath(relativePath);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    };
    // touch makes empty files, which is enough for iconFiles, since it only checks that paths
    // exist.
    touch("home/icons/hicolor/48x48/apps/org.xfce.mousepad.png");
    touch("system/icons/hicolor/scalable/apps/org.xfce.mousepad.svg");
    touch("system/icons/hicolor/16x16/apps/org.xfce.mousepad.png");
    touch("system/pixmaps/org.xfce.mousepad.xpm"); // hicolor has it: not needed
    touch("system/pixmaps/oldapp.xpm");
    const QStringList dirs{dir.filePath("home"), dir.filePath("system")};

    // Largest first, from every data folder.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("org.xfce.mousepad"), dirs),
             (QStringList{dir.filePath("system/icons/hicolor/scalable/apps/org.xfce.mousepad.svg"),
                          dir.filePath("home/icons/hicolor/48x48/apps/org.xfce.mousepad.png"),
                          dir.filePath("system/icons/hicolor/16x16/apps/org.xfce.mousepad.png")}));
    // No theme has oldapp, so the pixmaps folder is used instead.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("oldapp"), dirs),
             QStringList{dir.filePath("system/pixmaps/oldapp.xpm")});
    // A name that already carries the extension finds the same file.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("oldapp.xpm"), dirs),
             QStringList{dir.filePath("system/pixmaps/oldapp.xpm")});
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("missing"), dirs), QStringList{});
    // A name climbing out with ".." finds nothing, even though
    // icons/hicolor/<size>/apps/../../pixmaps would otherwise reach system/pixmaps.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("../../pixmaps/oldapp"), dirs), QStringList{});

    // Found in the data folders of the session, whatever Qt's icon theme is.
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    // Run first so the folders exist; QImage::save does not create them.
    touch("system/icons/hicolor/48x48/apps/drawn.png");
    QVERIFY(picture.save(dir.filePath("system/icons/hicolor/48x48/apps/drawn.png")));
    // The pixmaps folder already exists from the touch of oldapp.xpm above.
    QVERIFY(picture.save(dir.filePath("system/pixmaps/olddrawn.png")));
    // icon() takes no folder list, so the data folders come from this variable.
    qputenv("XDG_DATA_DIRS", dir.filePath("system").toUtf8());
    for (const char *name : {"drawn", "olddrawn"}) {
        const QIcon icon = DesktopEntries::icon(QString::fromLatin1(name));
        QVERIFY2(!icon.isNull(), name);
        // A real red image, unlike the empty touched files, lets the centre pixel prove this exact
        // file was loaded.
        QCOMPARE(icon.pixmap(48, 48).toImage().pixelColor(24, 24), QColor(Qt::red));
    }
    QVERIFY(DesktopEntries::icon(QStringLiteral("nowhere")).isNull());
}

void tst_DesktopEntries::iconThemes()
{
    QTemporaryDir dir;
    const auto write = [&dir](const QString &relativePath, const QByteArray &contents = {}) {
        const QString path = dir.filePath(relativePath);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
    };
    // Adwaita keeps some programs' icons in a "legacy" folder, which only its index names.
    write("system/icons/Adwaita/index.theme",
          "[Icon Theme]\nName=Adwaita\nInherits=hicolor\nDirectories=24x24/legacy,48x48/legacy\n\n"
          "[24x24/legacy]\nSize=24\nType=Fixed\n\n[48x48/legacy]\nSize=48\nType=Fixed\n");
    // Empty files; iconFiles only needs them to exist.
    write("system/icons/Adwaita/24x24/legacy/system-file-manager.png");
    write("system/icons/Adwaita/48x48/legacy/system-file-manager.png");
    write("system/icons/Adwaita/48x48/legacy/everywhere.png");
    // Also in hicolor, yet the row below expects only the Adwaita copy, because Adwaita is
    // searched before hicolor.
    write("system/icons/hicolor/48x48/apps/everywhere.png");
    // The session's theme and the one it inherits from, which inherits back.
    write("home/icons/Fancy/index.theme", "[Icon Theme]\nInherits=Base,hicolor\nDirectories=apps/64\n"
                                          "[apps/64]\nSize=64\n");
    write("system/icons/Base/index.theme", "[Icon Theme]\nInherits=Fancy\nDirectories=scalable/apps,16/apps\n"
                                           "[16/apps]\nSize=16\n[scalable/apps]\nSize=48\nType=Scalable\n");
    write("home/icons/Fancy/apps/64/everywhere.png");
    write("system/icons/Base/16/apps/inherited.png");
    write("home/icons/Base/scalable/apps/inherited.svg");
    const QStringList dirs{dir.filePath("home"), dir.filePath("system")};

    // The Fancy to Base to Fancy loop is listed once each, and Adwaita and hicolor follow the
    // named chain, with hicolor last even though Fancy names it directly.
    QCOMPARE(platform::iconThemes::searchOrder(QStringLiteral("Fancy"), dirs),
             (QStringList{"Fancy", "Base", "Adwaita", "hicolor"}));
    // With no theme named, only the two default themes are searched.
    QCOMPARE(platform::iconThemes::searchOrder(QString(), dirs), (QStringList{"Adwaita", "hicolor"}));
    // A name containing ".." is treated like no theme at all.
    QCOMPARE(platform::iconThemes::searchOrder(QStringLiteral("../../etc"), dirs), (QStringList{"Adwaita", "hicolor"}));

    // The first theme that has the icon gives it, in every size it has.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("system-file-manager"), dirs),
             (QStringList{dir.filePath("system/icons/Adwaita/48x48/legacy/system-file-manager.png"),
                          dir.filePath("system/icons/Adwaita/24x24/legacy/system-file-manager.png")}));
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("everywhere"), dirs),
             QStringList{dir.filePath("system/icons/Adwaita/48x48/legacy/everywhere.png")});
    // Fancy has a copy, so the Adwaita and hicolor ones are not added.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("everywhere"), dirs, QStringLiteral("Fancy")),
             QStringList{dir.filePath("home/icons/Fancy/apps/64/everywhere.png")});
    // Base's folders are merged across home and system, and the scalable file leads.
    QCOMPARE(DesktopEntries::iconFiles(QStringLiteral("inherited"), dirs, QStringLiteral("Fancy")),
             (QStringList{dir.filePath("home/icons/Base/scalable/apps/inherited.svg"),
                          dir.filePath("system/icons/Base/16/apps/inherited.png")}));

    // GTK's settings file names the session's theme, the first folder's file first.
    write("config/gtk-3.0/settings.ini", "[Settings]\ngtk-theme-name=Adwaita\ngtk-icon-theme-name = \"Fancy\"\n");
    write("etc/gtk-3.0/settings.ini", "[Settings]\ngtk-icon-theme-name=Other\n");
    write("unnamed/gtk-3.0/settings.ini", "[Other]\ngtk-icon-theme-name=NotSettings\n");
    QCOMPARE(platform::iconThemes::gtkSettingsTheme({dir.filePath("config"), dir.filePath("etc")}), "Fancy");
    // The first file has the key only under another group, so the second folder's file supplies
    // Other.
    QCOMPARE(platform::iconThemes::gtkSettingsTheme({dir.filePath("unnamed"), dir.filePath("etc")}), "Other");
    QCOMPARE(platform::iconThemes::gtkSettingsTheme({dir.filePath("missing")}), QString());

    // The session's data and settings folders, as the program finds them (Qt's own lookup,
    // tried first, finds nothing there).
    QVERIFY(QFile::remove(dir.filePath("system/icons/hicolor/48x48/apps/everywhere.png")));
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    // Only the 48 size is a real image; the 24 copy stays empty, and the pixmap below asks for 48.
    QVERIFY(picture.save(dir.filePath("system/icons/Adwaita/48x48/legacy/system-file-manager.png")));
    QVERIFY(picture.save(dir.filePath("home/icons/Fancy/apps/64/everywhere.png")));
    // icon() is given neither folders nor a theme, so it reads both from these variables;
    // "everywhere" coming back blue shows Fancy was taken from the settings file, since without a
    // theme the empty Adwaita copy would come first.
    qputenv("XDG_DATA_HOME", dir.filePath("home").toUtf8());
    qputenv("XDG_DATA_DIRS", dir.filePath("system").toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", dir.filePath("etc").toUtf8());
    for (const char *name : {"system-file-manager", "everywhere"}) {
        const QIcon icon = DesktopEntries::icon(QString::fromLatin1(name));
        QVERIFY2(!icon.isNull(), name);
        QCOMPARE(icon.pixmap(48, 48).toImage().pixelColor(24, 24), QColor(Qt::blue));
    }
}

QTEST_MAIN(tst_DesktopEntries)
#include "tst_DesktopEntries.moc"
