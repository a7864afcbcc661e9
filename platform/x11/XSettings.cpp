/*
 * Reads the settings daemon's XSETTINGS property from the X server and extracts one string setting
 * from its bytes. read finds the screen whose root matches `root`, asks who owns that screen's
 * _XSETTINGS_S selection, and fetches the owner's _XSETTINGS_SETTINGS property as raw bytes.
 * stringSetting then walks those bytes with Reader, which checks bounds at every step and uses the
 * byte order given by the first byte. Truncated or malformed data yields none, never a partial
 * value.
 */
#include "platform/x11/XSettings.h"

#include "platform/x11/X11Logging.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::xsettings {

namespace {

// A daemon's settings take a few kilobytes.
constexpr uint32_t kMaxPropertyWords = 64 * 1024;

// The type byte that starts each setting; it decides how many value bytes follow, and so how far
// stringSetting must skip to reach the next setting.
enum SettingType : quint8 { kInteger = 0, kString = 1, kColor = 2 };

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

constexpr qsizetype padded(qsizetype length)
{
    // Rounds up to a multiple of four, since each name and string in the property is padded that
    // way: 5 gives 8, and 8 stays 8.
    return (length + 3) & ~qsizetype(3);
}

// Reads the property's numbers in the byte order its first byte names, never past its end.
class Reader {
public:
    // A first byte of 1 means big-endian; any other byte, or an empty property, means
    // little-endian. Only a reference is kept, so `bytes` must outlive the Reader.
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes), m_bigEndian(!bytes.isEmpty() && bytes.at(0) == 1) {}

    bool skip(qsizetype count)
    {
        // Compared as a remainder, not as m_at + count, so a huge count cannot overflow; a
        // negative count is refused.
        if (count < 0 || count > m_bytes.size() - m_at)
            return false;
        m_at += count;
        return true;
    }
    std::optional<quint32> number(int size)
    {
        if (size > m_bytes.size() - m_at)
            return std::nullopt;
        quint32 value = 0;
        for (int i = 0; i < size; ++i) {
            // For the bytes 0x01 0x02 read with size 2, big-endian gives 0x0102, while
            // little-endian reads the last byte first and gives 0x0201.
            const quint32 byte = quint8(m_bytes.at(m_at + (m_bigEndian ? i : size - 1 - i)));
            value = (value << 8) | byte;
        }
        m_at += size;
        return value;
    }
    std::optional<QByteArray> bytes(qsizetype length)
    {
        // The padded length must fit, though only `length` bytes are returned: a 5-byte string
        // needs 8 bytes left.
        if (length < 0 || padded(length) > m_bytes.size() - m_at)
            return std::nullopt;
        const QByteArray value = m_bytes.mid(m_at, length);
        m_at += padded(length);
        return value;
    }

private:
    const QByteArray &m_bytes;
    const bool m_bigEndian;
    qsizetype m_at = 0;
};

} // namespace

std::optional<QString> stringSetting(const QByteArray &property, const QByteArray &name)
{
    Reader reader(property);
    // The header is 4 bytes of byte order and padding, then a 4-byte serial, then the 4-byte
    // setting count.
    if (!reader.skip(4) || !reader.number(4)) // byte order and padding, serial
        return std::nullopt;
    const std::optional<quint32> count = reader.number(4);
    if (!count)
        return std::nullopt;
    // The count comes from the data, but a count larger than the bytes present ends in none,
    // because each pass consumes bytes or fails.
    for (quint32 i = 0; i < *count; ++i) {
        const std::optional<quint32> type = reader.number(1);
        if (!type || !reader.skip(1))
            return std::nullopt;
        const std::optional<quint32> nameLength = reader.number(2);
        const std::optional<QByteArray> settingName = nameLength ? reader.bytes(*nameLength) : std::nullopt;
        if (!settingName || !reader.number(4)) // the serial of its last change
            return std::nullopt;
        switch (*type) {
        case kInteger:
            if (!reader.skip(4))
                return std::nullopt;
            break;
        case kString: {
            const std::optional<quint32> length = reader.number(4);
            const std::optional<QByteArray> value = length ? reader.bytes(qsizetype(*length)) : std::nullopt;
            if (!value)
                return std::nullopt;
            // The first string setting with the name wins. A same-named setting of another type is
            // skipped, so the loop goes on.
            if (*settingName == name)
                return QString::fromUtf8(*value);
            break;
        }
        case kColor:
            if (!reader.skip(8))
                return std::nullopt;
            break;
        default:
            return std::nullopt; // its length is unknown
        }
    }
    return std::nullopt;
}

QByteArray read(xcb_connection_t *connection, quint32 root)
{
    if (!connection || xcb_connection_has_error(connection))
        return {};
    // The screen number is the position of `root` in the setup's list of roots, which is what the
    // selection name needs.
    int screen = 0;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem > 0;
         xcb_screen_next(&it), ++screen) {
        if (it.data->root == root)
            break;
    }
    const xcb_atom_t selection = internAtom(connection, "_XSETTINGS_S" + QByteArray::number(screen), true);
    const xcb_atom_t settings = internAtom(connection, "_XSETTINGS_SETTINGS", true);
    if (selection == XCB_ATOM_NONE || settings == XCB_ATOM_NONE)
        return {}; // never announced on this display
    // No owner means no daemon holds the selection, so there is nothing to read.
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE)
        return {};
    // The owner may vanish meanwhile: the error comes back in place of the reply.
    xcb_generic_error_t *error = nullptr;
    // The length is in 32-bit units, so a longer property arrives cut short, and settings past the
    // cut read as malformed.
    XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, owner->owner, settings, settings, 0, kMaxPropertyWords), &error));
    // The error is not inspected; a missing window simply gives no reply.
    std::free(error);
    // Format 8 is needed because the value is parsed as bytes; a missing property comes back with
    // another format and gives empty.
    if (!reply || reply->format != 8)
        return {};
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

} // namespace platform::xsettings
