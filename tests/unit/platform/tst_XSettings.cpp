/*
 * Tests xsettings::stringSetting, which finds one string setting by name in the raw bytes of a
 * settings property; encode writes such bytes from Setting rows in either byte order, and some
 * rows corrupt single bytes to check that malformed input yields no value.
 */
#include "platform/x11/XSettings.h"

#include <QTest>

#include <optional>

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// One setting as a settings daemon writes it.
struct Setting {
    quint8 type; // 0 integer, 1 string, 2 colour
    QByteArray name;
    QByteArray value; // a string's bytes; ignored for the other types
};

// Layout: a byte-order byte and three zeros, a 4-byte serial and a 4-byte count (a 12-byte
// header); then per setting a type byte, a zero, a 2-byte name length, the name padded to 4 bytes
// and a 4-byte last-change serial before the value.
QByteArray encode(bool bigEndian, const QList<Setting> &settings)
{
    QByteArray out;
    const auto number = [&out, bigEndian](quint32 value, int size) {
        for (int i = 0; i < size; ++i) {
            // Big-endian puts the most significant byte first: 7 in 4 bytes is 00 00 00 07,
            // little-endian 07 00 00 00.
            const int shift = 8 * (bigEndian ? size - 1 - i : i);
            out.append(char((value >> shift) & 0xff));
        }
    };
    const auto padded = [&out](const QByteArray &bytes) {
        out.append(bytes);
        out.append(QByteArray((4 - bytes.size() % 4) % 4, '\0'));
    };
    out.append(char(bigEndian ? 1 : 0));
    out.append(3, '\0');
    number(7, 4); // serial
    number(quint32(settings.size()), 4);
    for (const Setting &setting : settings) {
        out.append(char(setting.type));
        out.append('\0');
        number(quint32(setting.name.size()), 2);
        padded(setting.name);
        number(1, 4); // last change
        // Non-string kinds get fixed values of their own widths, 4 bytes for an integer and 8 for
        // a colour, which the parser must step over.
        if (setting.type == 0)
            number(42, 4);
        else if (setting.type == 1) {
            number(quint32(setting.value.size()), 4);
            padded(setting.value);
        } else
            out.append(8, '\x7f');
    }
    return out;
}

} // namespace

class tst_XSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stringSetting_data();
    void stringSetting();
};

void tst_XSettings::stringSetting_data()
{
    QTest::addColumn<QByteArray>("property");
    QTest::addColumn<std::optional<QString>>("theme");
    const QList<Setting> typical{{0, "Net/DoubleClickTime", {}},
                                 {2, "Gtk/Color", {}},
                                 {1, "Net/ThemeName", "Adwaita-dark"},
                                 {1, "Net/IconThemeName", "Papirus \xc3\xa9"}};
    const std::optional<QString> papirus(QStringLiteral("Papirus \u00e9"));
    QTest::newRow("little-endian, after other kinds") << encode(false, typical) << papirus;
    QTest::newRow("big-endian") << encode(true, typical) << papirus;
    QTest::newRow("not set") << encode(false, {{1, "Net/ThemeName", "Adwaita"}}) << std::optional<QString>();
    QTest::newRow("an integer of that name") << encode(false, {{0, "Net/IconThemeName", {}}})
                                             << std::optional<QString>();
    const QByteArray whole = encode(false, typical);
    // The last value is 10 UTF-8 bytes padded to 12, so dropping 8 bytes leaves its declared
    // length running past the end.
    QTest::newRow("cut short") << whole.left(whole.size() - 8) << std::optional<QString>();
    QByteArray unknownType = encode(false, typical);
    // Byte 12 is the first setting's type, right after the header; 9 is none of the three kinds.
    unknownType[12] = 9; // the first setting's type
    QTest::newRow("unknown kind of setting") << unknownType << std::optional<QString>();
    QByteArray hugeCount = encode(false, {{1, "Net/ThemeName", "Adwaita"}});
    hugeCount[8] = '\xff';
    // Setting the lowest and highest count bytes turns a count of 1 into 0xff0000ff.
    hugeCount[11] = '\xff';
    QTest::newRow("count past the end") << hugeCount << std::optional<QString>();
    QByteArray hugeLength = encode(false, {{1, "Net/IconThemeName", "Adwaita"}});
    // 12 header bytes, 4 for type, zero and name length, 20 for the 17-byte padded name and 4 for
    // the last change reach the value's length; +3 is its high byte, so 7 becomes 0x7f000007.
    hugeLength[12 + 4 + 20 + 4 + 3] = '\x7f'; // the value's length
    QTest::newRow("length past the end") << hugeLength << std::optional<QString>();
    QTest::newRow("empty") << QByteArray() << std::optional<QString>();
}

void tst_XSettings::stringSetting()
{
    QFETCH(QByteArray, property);
    QFETCH(std::optional<QString>, theme);
    QCOMPARE(platform::xsettings::stringSetting(property, "Net/IconThemeName"), theme);
}

QTEST_MAIN(tst_XSettings)
#include "tst_XSettings.moc"
