// The session's icon theme from a settings daemon's XSETTINGS, on a real X server: this test
// owns _XSETTINGS_S0 as a daemon would.
#include "platform/x11/X11Workspace.h"
#include "platform/x11/XSettings.h"

#include <xcb/xcb.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <cstring>

namespace {

// Interns the atom by name and waits for the reply, returning XCB_ATOM_NONE when no reply comes;
// freeing a null reply does nothing.
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Settings as a daemon publishes them, in this machine's byte order: Net/IconThemeName only.
QByteArray iconThemeSetting(const QByteArray &theme)
{
    const auto pad = [](QByteArray bytes) { return bytes.append(QByteArray((4 - bytes.size() % 4) % 4, '\0')); };
    const auto number = [](quint32 value, int size) {
        return QByteArray(reinterpret_cast<const char *>(&value), size); // little-endian here
    };
    const QByteArray name = "Net/IconThemeName";
    // Lays out the XSETTINGS value: byte-order byte 0 and three pad bytes, serial 1, one setting,
    // then that setting's type 1 (string), a pad byte, the 2-byte name length, the name padded to
    // four bytes, last-change serial 0, the 4-byte value length and the padded value. For example,
    // the 17-byte name gets 3 pad bytes and "Session" (7 bytes) gets 1.
    return QByteArray(1, '\0') + QByteArray(3, '\0') + number(1, 4) + number(1, 4) + QByteArray(1, 1) +
           QByteArray(1, '\0') + number(quint32(name.size()), 2) + pad(name) + number(0, 4) +
           number(quint32(theme.size()), 4) + pad(theme);
}

// A settings daemon: a window of its own owns the selection and carries the settings.
struct SettingsDaemon {
    // Connects to the display named by DISPLAY, the same X server the workspace under test talks
    // to.
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    xcb_window_t window = 0;

    explicit SettingsDaemon(const QByteArray &theme)
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        window = xcb_generate_id(c);
        // A 1×1 input-only child of the root that is never mapped: it only holds the property and
        // the selection.
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t settings = atom(c, "_XSETTINGS_SETTINGS");
        const QByteArray value = iconThemeSetting(theme);
        // The property's type is the _XSETTINGS_SETTINGS atom itself, in 8-bit format.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, settings, settings, 8, uint32_t(value.size()),
                            value.constData());
        // Owning _XSETTINGS_S0 marks this window as the settings source for screen 0.
        xcb_set_selection_owner(c, window, atom(c, "_XSETTINGS_S0"), XCB_CURRENT_TIME);
        // The round trip makes sure the server has handled every request above before the test
        // looks for the settings.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // all of it done
    }
    // Closing the connection makes the server destroy the window, so the selection loses its
    // owner.
    ~SettingsDaemon() { xcb_disconnect(c); }
};

// A failing QVERIFY returns only from this helper, but the failure is still recorded against the
// running test.
void writeFile(const QString &path, const QByteArray &contents = {})
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

void writePicture(const QString &path, Qt::GlobalColor color)
{
    // Creates the parent folders first; the save below then overwrites the empty file.
    writeFile(path);
    QImage picture(48, 48, QImage::Format_ARGB32);
    picture.fill(color);
    QVERIFY(picture.save(path));
}

} // namespace

class tst_X11Settings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void iconThemeOfTheSession();
};

void tst_X11Settings::iconThemeOfTheSession()
{
    // The same icon name is placed in two themes, red under "Session" and blue under "Adwaita", so
    // the pixel colour shows which theme answered.
    QTemporaryDir dir;
    const QString data = dir.filePath("data");
    writeFile(data + "/applications/fake.desktop",
              "[Desktop Entry]\nType=Application\nName=Fake\nIcon=fake-icon\nStartupWMClass=FakeApp\n");
    writeFile(data + "/icons/Session/index.theme", "[Icon Theme]\nDirectories=48x48/apps\n[48x48/apps]\nSize=48\n");
    writePicture(data + "/icons/Session/48x48/apps/fake-icon.png", Qt::red);
    writeFile(data + "/icons/Adwaita/index.theme", "[Icon Theme]\nDirectories=48x48/legacy\n[48x48/legacy]\nSize=48\n");
    writePicture(data + "/icons/Adwaita/48x48/legacy/fake-icon.png", Qt::blue);
    // The XDG variables confine every data and config lookup to the temporary folder; the "none"
    // paths do not exist.
    qputenv("XDG_DATA_HOME", data.toUtf8());
    qputenv("XDG_DATA_DIRS", dir.filePath("none").toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8()); // no GTK settings file
    qputenv("XDG_CONFIG_DIRS", dir.filePath("none").toUtf8());
    // A new workspace for each call, so the selection owner at that moment decides; the centre
    // pixel of the 48×48 pixmap gives the theme's colour, and no icon gives an invalid QColor.
    const auto iconColor = [&data] {
        platform::X11Workspace workspace(platform::DesktopEntries({data + QStringLiteral("/applications")}));
        const QIcon icon = workspace.iconForApplication(QStringLiteral("FakeApp"));
        return icon.isNull() ? QColor() : icon.pixmap(48, 48).toImage().pixelColor(24, 24);
    };

    // No settings daemon: Adwaita has it.
    QCOMPARE(iconColor(), QColor(Qt::blue));
    {
        SettingsDaemon daemon("Session");
        // The daemon exists only inside this block, so the last check runs without the "Session"
        // daemon.
        QCOMPARE(iconColor(), QColor(Qt::red));
    }
    // A theme the daemon names but that is not installed: the next ones are searched.
    SettingsDaemon daemon("Missing");
    QCOMPARE(iconColor(), QColor(Qt::blue));
}

// Creates the application and runs each private slot as a test.
QTEST_MAIN(tst_X11Settings)
#include "tst_x11settings.moc"
