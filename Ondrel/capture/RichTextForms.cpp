#include "capture/RichTextForms.h"

#include "capture/Utf16Lanes.h"
#include "store/ContentHash.h"
#include "store/PieceWork.h"

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QThreadPool>
#include <QVarLengthArray>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace RichTextForms
{

namespace
{

struct Decoded {
    QString text;
    bool utf8AsIs = false; // the bytes were UTF-8 already, without a mark
    bool saysUtf8 = false; // the text declares UTF-8 itself
};

// A declaration is looked for where browsers look: in the first 1024 bytes.
constexpr qsizetype kPrescanBytes = 1024;
constexpr qsizetype kUtf16Sample = 512;

QString windows1252(const QByteArray &bytes)
{
    QStringDecoder decoder("windows-1252");
    return decoder.isValid() ? QString(decoder(bytes)) : QString::fromLatin1(bytes);
}

// A surrogate without its other half becomes U+FFFD: what a UTF-8 writer serves for it, and
// what no reader of the stored text can pair with the character after it.
void replaceLoneSurrogates(QString &text)
{
    const qsizetype n = text.size();
    const char16_t *s = reinterpret_cast<const char16_t *>(text.utf16());
    qsizetype i = 0;
    const auto lone = [&](qsizetype at) {
        if (QChar::isHighSurrogate(s[at]) && at + 1 < n && QChar::isLowSurrogate(s[at + 1])) {
            ++i; // the pair's second half
            return false;
        }
        return true;
    };
    for (; i < n; ++i) {
        if (QChar::isSurrogate(s[i]) && lone(i))
            break;
    }
    if (i == n)
        return;
    QChar *const d = text.data();
    s = reinterpret_cast<const char16_t *>(d);
    for (; i < n; ++i) {
        if (QChar::isSurrogate(s[i]) && lone(i))
            d[i] = QChar(QChar::ReplacementCharacter);
    }
}

// UTF-8 with each bad sequence read as one U+FFFD: the longest start of a valid sequence
// counts as one, and the byte that broke it is read again (the WHATWG decoder).
QString utf8WithReplacements(const QByteArray &bytes)
{
    const auto *b = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype n = bytes.size();
    QString text(n, Qt::Uninitialized); // never more units than bytes
    char16_t *const begin = reinterpret_cast<char16_t *>(text.data());
    char16_t *d = begin;
    char32_t code = 0;
    int needed = 0;
    int seen = 0;
    uchar lower = 0x80;
    uchar upper = 0xBF;
    for (qsizetype i = 0; i < n;) {
        const uchar c = b[i];
        if (needed == 0) {
            ++i;
            if (c < 0x80) {
                *d++ = c;
            } else if (c >= 0xC2 && c <= 0xDF) {
                needed = 1;
                code = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                lower = c == 0xE0 ? 0xA0 : 0x80;
                upper = c == 0xED ? 0x9F : 0xBF;
                needed = 2;
                code = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                lower = c == 0xF0 ? 0x90 : 0x80;
                upper = c == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                code = c & 0x07;
            } else {
                *d++ = QChar::ReplacementCharacter;
            }
            continue;
        }
        const bool fits = c >= lower && c <= upper;
        lower = 0x80;
        upper = 0xBF;
        if (!fits) {
            // Not consumed: it may start what follows.
            needed = seen = 0;
            *d++ = QChar::ReplacementCharacter;
            continue;
        }
        ++i;
        code = code << 6 | (c & 0x3F);
        if (++seen < needed)
            continue;
        if (code > 0xFFFF) {
            *d++ = QChar::highSurrogate(code);
            *d++ = QChar::lowSurrogate(code);
        } else {
            *d++ = char16_t(code);
        }
        needed = seen = 0;
    }
    if (needed)
        *d++ = QChar::ReplacementCharacter;
    text.truncate(d - begin);
    return text;
}

QString utf16(const QByteArray &bytes, bool bigEndian)
{
    QStringDecoder decoder(bigEndian ? QStringDecoder::Utf16BE : QStringDecoder::Utf16LE);
    QString text = decoder(bytes.left(bytes.size() & ~qsizetype(1)));
    replaceLoneSurrogates(text);
    return text;
}

// HTML is mostly ASCII markup: in UTF-16 every other byte is then zero.
std::optional<bool> utf16WithoutMark(const QByteArray &bytes)
{
    const qsizetype pairs = std::min(bytes.size(), kUtf16Sample) / 2;
    if (pairs == 0)
        return std::nullopt;
    qsizetype evenZeros = 0;
    qsizetype oddZeros = 0;
    for (qsizetype i = 0; i < pairs; ++i) {
        evenZeros += bytes.at(2 * i) == '\0';
        oddZeros += bytes.at(2 * i + 1) == '\0';
    }
    if (oddZeros * 2 >= pairs && evenZeros * 8 < pairs)
        return false; // little-endian
    if (evenZeros * 2 >= pairs && oddZeros * 8 < pairs)
        return true;
    return std::nullopt;
}

QByteArray declaredCharset(const QByteArray &bytes)
{
    static const QRegularExpression meta(QStringLiteral("<meta[^>]*?charset\\s*=\\s*[\"']?\\s*([a-z0-9_.:-]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = meta.match(QString::fromLatin1(bytes.left(kPrescanBytes)));
    return match.hasMatch() ? match.captured(1).toLatin1().toLower() : QByteArray();
}

bool isUtf8Label(const QByteArray &label)
{
    return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" || label == "unicode11utf8" ||
           label == "unicode20utf8" || label == "x-unicode20utf8";
}

bool isWideUnicodeLabel(const QByteArray &label)
{
    static const QList<QByteArray> prefixes{"utf-16", "utf16", "utf-32", "utf32", "ucs-2", "ucs2", "ucs-4", "ucs4",
                                            "iso-10646-ucs", "unicode", "csunicode", "csucs4"};
    return std::any_of(prefixes.cbegin(), prefixes.cend(),
                       [&label](const QByteArray &prefix) { return label.startsWith(prefix); });
}

// Printable ASCII and the white space of markup read as themselves (but for the backslash
// and the tilde, which Japanese encodings read as the yen sign and an overline).
bool isAsciiCompatible(const QByteArray &label)
{
    // UTF-7 reads ASCII as itself until a '+' starts a run of other characters.
    if (label.contains("utf-7") || label.contains("utf7"))
        return false;
    static const QByteArray probe = [] {
        QByteArray bytes("\t\n\f\r");
        for (char c = 0x20; c < 0x7F; ++c) {
            if (c != '\\' && c != '~')
                bytes.append(c);
        }
        return bytes;
    }();
    QStringDecoder decoder(label.constData(), QStringDecoder::Flag::Stateless);
    const QString read = decoder(probe);
    return !decoder.hasError() && read == QLatin1String(probe);
}

Decoded decode(const QByteArray &bytes, QThreadPool *pool = nullptr, int pieces = 1)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return {QString::fromUtf8(bytes.mid(3))};
    if (bytes.startsWith("\xFF\xFE"))
        return {utf16(bytes.mid(2), false)};
    if (bytes.startsWith("\xFE\xFF"))
        return {utf16(bytes.mid(2), true)};
    if (const std::optional<bool> bigEndian = utf16WithoutMark(bytes))
        return {utf16(bytes, *bigEndian)};
    const QByteArray declared = declaredCharset(bytes);
    // As browsers read a declaration: one that names UTF-16 or UTF-32 means UTF-8 (a byte
    // stream in either would have shown above), and one that would read ASCII markup as
    // something else (UTF-7, EBCDIC) is no declaration at all.
    const bool declaredUtf8 = isUtf8Label(declared) || isWideUnicodeLabel(declared);
    if (!declared.isEmpty() && !declaredUtf8) {
        QStringDecoder decoder(declared.constData(), QStringDecoder::Flag::Stateless);
        if (decoder.isValid() && isAsciiCompatible(declared)) {
            QString text = decoder(bytes);
            if (!decoder.hasError())
                return {text};
        }
    }
    // Stateless: a sequence cut off at the end is no UTF-8, not the start of more.
    if (std::optional<QString> text = validUtf8(bytes, pool, pieces, 1))
        return {std::move(*text), true};
    // Declared UTF-8, a few bad bytes: each bad sequence reads as U+FFFD, as browsers read it.
    // Undeclared, bytes that are no UTF-8 are most likely Windows-1252.
    if (declaredUtf8)
        return {utf8WithReplacements(bytes), false, isUtf8Label(declared)};
    return {windows1252(bytes)};
}

inline bool isHtmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

#if defined(__SSE2__)
// Lanes holding a tag or entity start or white space other than the space.
inline __m128i breaksText(__m128i v)
{
    using namespace Utf16Lanes;
    return _mm_or_si128(_mm_or_si128(equal(v, u'<'), equal(v, u'&')),
                        _mm_or_si128(within(v, u'\t', u'\n'), within(v, u'\f', u'\r')));
}
#endif

// The end of the plain characters from j on: the next tag, entity, white space other than a
// single space between words, or n.
qsizetype plainTextEnd(const QChar *html, qsizetype n, qsizetype j)
{
    const auto *s = reinterpret_cast<const char16_t *>(html);
#if defined(__SSE2__)
    // Each lane also looks at the unit after it: a space ends the text when white space, a
    // tag or an entity follows.
    using namespace Utf16Lanes;
    for (; j + 9 <= n; j += 8) {
        const __m128i v = load(s + j);
        const int breaks = mask(breaksText(v));
        const int spaces = mask(equal(v, u' '));
        // What follows each lane: the next lane, and the unit after the eight for the last.
        const char16_t after = s[j + 8];
        const bool afterBreaks = after == u' ' || after == u'<' || after == u'&' || (after >= u'\t' && after <= u'\n') ||
                                 (after >= u'\f' && after <= u'\r');
        const int followedBy = ((breaks | spaces) >> 2) | (afterBreaks ? 0xC000 : 0);
        if (const int found = breaks | (spaces & followedBy))
            return j + first(found);
    }
#endif
    for (; j < n; ++j) {
        const QChar d = html[j];
        if (d == u'<' || d == u'&')
            break;
        if (isHtmlSpace(d) &&
            (d != u' ' || j + 1 == n || isHtmlSpace(html[j + 1]) || html[j + 1] == u'<' || html[j + 1] == u'&'))
            break;
    }
    return j;
}

bool isBlockTag(std::string_view name)
{
    switch (name.size()) {
    case 1:
        return name[0] == 'p';
    case 2: {
        if (name[0] == 'h' && name[1] >= '1' && name[1] <= '6')
            return true;
        static constexpr std::array<std::string_view, 10> pairs{"br", "li", "tr", "td", "th",
                                                                "ul", "ol", "hr", "dd", "dt"};
        return std::find(pairs.cbegin(), pairs.cend(), name) != pairs.cend();
    }
    case 3:
        return name == "div" || name == "pre";
    case 5:
        return name == "table";
    case 7:
        return name == "section" || name == "article";
    case 10:
        return name == "blockquote";
    default:
        return false;
    }
}

// An entity at html[i] ('&'); appends what it stands for and returns its length, or 0.
template<typename Out>
qsizetype appendEntity(const QString &html, qsizetype i, Out &out)
{
    constexpr qsizetype longest = 12;
    // Looked for no further than an entity can reach: a long page of '&' without ';' would
    // otherwise be read to its end at each one.
    const qsizetype found = QStringView(html).mid(i + 1, longest).indexOf(u';');
    if (found < 0)
        return 0;
    const qsizetype end = i + 1 + found;
    const QStringView name = QStringView(html).mid(i + 1, end - i - 1);
    if (name.startsWith(u'#')) {
        bool ok = false;
        const uint code = name.size() > 1 && (name.at(1) == u'x' || name.at(1) == u'X') ? name.mid(2).toUInt(&ok, 16)
                                                                                        : name.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF)
            return 0;
        if (QChar::isSurrogate(code))
            out.append(QChar(QChar::ReplacementCharacter)); // as browsers read it
        else if (code == 0xA0)
            out.append(u' ');
        else
            out.append(QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1));
        return end - i + 1;
    }
    static const QHash<QString, QChar> named{{QStringLiteral("amp"), u'&'},   {QStringLiteral("lt"), u'<'},
                                             {QStringLiteral("gt"), u'>'},    {QStringLiteral("quot"), u'"'},
                                             {QStringLiteral("apos"), u'\''}, {QStringLiteral("nbsp"), u' '},
                                             // Invisible, and so a way to split a secret.
                                             {QStringLiteral("shy"), QChar(0x00AD)},
                                             {QStringLiteral("zwnj"), QChar(0x200C)},
                                             {QStringLiteral("zwj"), QChar(0x200D)},
                                             {QStringLiteral("lrm"), QChar(0x200E)},
                                             {QStringLiteral("rlm"), QChar(0x200F)},
                                             {QStringLiteral("zerowidthspace"), QChar(0x200B)},
                                             {QStringLiteral("nobreak"), QChar(0x2060)}};
    const auto it = named.constFind(name.toString().toLower());
    if (it == named.cend())
        return 0;
    out.append(*it);
    return end - i + 1;
}

QString withEntities(QStringView value)
{
    const QString text = value.toString();
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text.at(i) == u'&') {
            if (const qsizetype length = appendEntity(text, i, out)) {
                i += length;
                continue;
            }
        }
        out.append(text.at(i++));
    }
    return out;
}

// \uXXXX, \u{X...} and \xXX as a script or JSON reads them; anything else stays as it is.
QString withScriptEscapes(const QString &text)
{
    const qsizetype n = text.size();
    QString out;
    out.reserve(n);
    const auto hexAt = [&](qsizetype from, qsizetype count, char32_t *code) {
        if (from + count > n)
            return false;
        bool ok = false;
        *code = QStringView(text).mid(from, count).toUInt(&ok, 16);
        return ok;
    };
    for (qsizetype i = 0; i < n;) {
        char32_t code = 0;
        if (text.at(i) == u'\\' && i + 1 < n) {
            const QChar kind = text.at(i + 1);
            if (kind == u'u' && i + 2 < n && text.at(i + 2) == u'{') {
                const qsizetype close = text.indexOf(u'}', i + 3);
                if (close > i + 3 && close - i - 3 <= 6 && hexAt(i + 3, close - i - 3, &code) && code <= 0x10FFFF) {
                    out.append(QStringView(QString::fromUcs4(&code, 1)));
                    i = close + 1;
                    continue;
                }
            } else if ((kind == u'u' && hexAt(i + 2, 4, &code)) || (kind == u'x' && hexAt(i + 2, 2, &code))) {
                out.append(QChar(char16_t(code)));
                i += kind == u'u' ? 6 : 4;
                continue;
            }
        }
        out.append(text.at(i++));
    }
    return out;
}

// Each run of %XX read as UTF-8; a '%' without two hexadecimal digits after it stays as it is.
QString withPercentDecoded(const QString &text)
{
    const qsizetype n = text.size();
    QString out;
    out.reserve(n);
    QByteArray bytes;
    const auto hex = [](QChar c) {
        const char16_t u = c.unicode();
        return u >= u'0' && u <= u'9'   ? u - u'0'
               : u >= u'a' && u <= u'f' ? u - u'a' + 10
               : u >= u'A' && u <= u'F' ? u - u'A' + 10
                                        : -1;
    };
    for (qsizetype i = 0; i < n;) {
        if (text.at(i) == u'%' && i + 2 < n && hex(text.at(i + 1)) >= 0 && hex(text.at(i + 2)) >= 0) {
            bytes.append(char(hex(text.at(i + 1)) * 16 + hex(text.at(i + 2))));
            i += 3;
            continue;
        }
        if (!bytes.isEmpty()) {
            out.append(QString::fromUtf8(bytes));
            bytes.clear();
        }
        out.append(text.at(i++));
    }
    out.append(QString::fromUtf8(bytes));
    return out;
}

void appendPiece(QString &markup, QStringView piece)
{
    if (piece.isEmpty())
        return;
    if (!markup.isEmpty() && !markup.endsWith(u'\n'))
        markup.append(u'\n');
    markup.append(piece);
}

// An attribute as a reader of the markup gets it, on a line of its own after its name: "name=value",
// entities resolved; an address also percent-decoded, on the next line.
void appendAttribute(QString &markup, QStringView name, QStringView value)
{
    if (value.isEmpty())
        return;
    const auto append = [&](QStringView text) {
        if (!markup.isEmpty() && !markup.endsWith(u'\n'))
            markup.append(u'\n');
        markup.append(name);
        markup.append(u'=');
        markup.append(text);
    };
    if (!value.contains(u'&') && !value.contains(u'%')) {
        append(value);
        return;
    }
    const QString resolved = withEntities(value);
    append(resolved);
    if (resolved.contains(u'%')) {
        QString decoded = QString::fromUtf8(QByteArray::fromPercentEncoding(resolved.toUtf8()));
        if (decoded != resolved)
            append(decoded);
    }
}

// A form field's name, as a form sends it with its value: the value of one of these.
bool namesField(QStringView attribute)
{
    return attribute.compare(u"name", Qt::CaseInsensitive) == 0 || attribute.compare(u"id", Qt::CaseInsensitive) == 0 ||
           attribute.compare(u"autocomplete", Qt::CaseInsensitive) == 0;
}

// The rest of a tag from just after its name: the index after its '>' (quotes respected), or
// -1 when it does not end. Every attribute goes to `markup`, whatever its name, and a field's
// value once more under each name the field has (name=cardnumber value=... gives cardnumber=...).
qsizetype scanTag(const QString &html, qsizetype i, QString *markup)
{
    struct Attribute {
        QStringView name;
        QStringView value;
    };
    QVarLengthArray<Attribute, 8> attributes;
    const auto flush = [&] {
        if (!markup)
            return;
        const Attribute *value = nullptr;
        for (const Attribute &attribute : attributes) {
            appendAttribute(*markup, attribute.name, attribute.value);
            if (attribute.name.compare(u"value", Qt::CaseInsensitive) == 0)
                value = &attribute;
        }
        if (!value)
            return;
        for (const Attribute &attribute : attributes) {
            if (namesField(attribute.name) && !attribute.value.isEmpty())
                appendAttribute(*markup, attribute.value, value->value);
        }
    };
    const qsizetype n = html.size();
    while (i < n) {
        const QChar c = html.at(i);
        if (c == u'>') {
            flush();
            return i + 1;
        }
        if (isHtmlSpace(c) || c == u'/') {
            ++i;
            continue;
        }
        const qsizetype nameStart = i;
        while (i < n && !isHtmlSpace(html.at(i)) && html.at(i) != u'=' && html.at(i) != u'>' && html.at(i) != u'/')
            ++i;
        const QStringView name = QStringView(html).mid(nameStart, i - nameStart);
        while (i < n && isHtmlSpace(html.at(i)))
            ++i;
        if (i >= n || html.at(i) != u'=')
            continue;
        ++i;
        while (i < n && isHtmlSpace(html.at(i)))
            ++i;
        QStringView value;
        if (i < n && (html.at(i) == u'"' || html.at(i) == u'\'')) {
            const qsizetype close = html.indexOf(html.at(i), i + 1);
            if (close < 0) {
                flush();
                return -1;
            }
            value = QStringView(html).mid(i + 1, close - i - 1);
            i = close + 1;
        } else {
            const qsizetype valueStart = i;
            while (i < n && !isHtmlSpace(html.at(i)) && html.at(i) != u'>')
                ++i;
            value = QStringView(html).mid(valueStart, i - valueStart);
        }
        attributes.append({name, value});
    }
    flush();
    return -1;
}

// The text is written in place, in room set once: it never holds more units than the markup
// read for it, so a reading that would go past its room is no reading (overrun).
class ShownText
{
public:
    ShownText(QChar *begin, QChar *end)
        : m_begin(reinterpret_cast<char16_t *>(begin)), m_at(m_begin), m_end(reinterpret_cast<char16_t *>(end))
    {
    }
    bool isEmpty() const { return m_at == m_begin; }
    bool endsWith(char16_t c) const { return m_at != m_begin && m_at[-1] == c; }
    char16_t back() const { return m_at[-1]; }
    void append(char16_t c)
    {
        if (m_at == m_end)
            m_overrun = true;
        else
            *m_at++ = c;
    }
    void append(QChar c) { append(c.unicode()); }
    void append(QStringView text)
    {
        if (text.size() > m_end - m_at) {
            m_overrun = true;
            return;
        }
        std::memcpy(m_at, text.utf16(), size_t(text.size()) * sizeof(char16_t));
        m_at += text.size();
    }
    qsizetype size() const { return m_at - m_begin; }
    bool overrun() const { return m_overrun; }

private:
    char16_t *m_begin;
    char16_t *m_at;
    char16_t *m_end;
    bool m_overrun = false;
};

// What a reader sees of the HTML from `from` on, read as if from its start, up to `to`, and
// where the reading ended: past `to` when a tag, comment or script begun before it ends after
// it; n when a tag never ends. Line ends at its end are kept.
struct HtmlPiece {
    qsizetype shown = 0; // units written
    bool overrun = false;
    QString markup;
    qsizetype reached = 0;
};
HtmlPiece htmlPiece(const QString &html, qsizetype from, qsizetype to, bool withMarkup, ShownText out);
QString htmlText(const QString &html, QString *markup);
QString rtfText(const QByteArray &rtf, QString *markup);

} // namespace

DecodedHtml decodedHtml(const QByteArray &bytes)
{
    return decodedHtml(bytes, nullptr, 1);
}

DecodedHtml decodedHtml(const QByteArray &bytes, QThreadPool *pool, int pieces)
{
    Decoded decoded = decode(bytes, pool, pieces);
    QString &text = decoded.text;
    while (text.endsWith(QChar(u'\0')))
        text.chop(1);
    if (decoded.utf8AsIs)
        return {std::move(text), bytes};
    if (decoded.saysUtf8) {
        QByteArray stored = text.toUtf8();
        return {std::move(text), std::move(stored)};
    }
    QByteArray stored = QByteArrayLiteral("<meta charset=\"utf-8\">") + text.toUtf8();
    return {std::move(text), std::move(stored)};
}

QString decodeHtml(const QByteArray &bytes)
{
    return decodedHtml(bytes).text;
}

QByteArray storedHtml(const QByteArray &bytes)
{
    return decodedHtml(bytes).stored;
}

QString unescapedMarkup(const QString &markup)
{
    QString text = markup.contains(u'&') ? withEntities(markup) : markup;
    if (text.contains(u'\\'))
        text = withScriptEscapes(text);
    if (text.contains(u'%'))
        text = withPercentDecoded(text);
    return text;
}

QString textOfHtml(const QString &html)
{
    return htmlText(html, nullptr);
}

QString textOfRtf(const QByteArray &rtf)
{
    return rtfText(rtf, nullptr);
}

Reading readHtml(const QString &html)
{
    Reading reading;
    reading.shown = htmlText(html, &reading.markup);
    return reading;
}

namespace
{

// Below this a piece of a page is not worth a thread.
constexpr qsizetype kMinimumHtmlPiece = 256 * 1024;

// Where the first tag from `at` on that starts a line is ("<p>", "</div>"): a reading from there
// needs nothing of what came before but whether a line was begun. n when there is none.
qsizetype blockTagFrom(const QString &html, qsizetype at)
{
    const qsizetype n = html.size();
    for (qsizetype i = html.indexOf(u'<', at); i >= 0; i = html.indexOf(u'<', i + 1)) {
        qsizetype j = i + 1;
        if (j < n && html.at(j) == u'/')
            ++j;
        std::string name;
        for (; j < n && html.at(j).unicode() < 128 && html.at(j).isLetterOrNumber() && name.size() <= 16; ++j) {
            const char16_t u = html.at(j).unicode();
            name.push_back(char(u >= u'A' && u <= u'Z' ? u + 32 : u));
        }
        if (!name.empty() && std::isalpha(static_cast<unsigned char>(name.front())) && isBlockTag(name))
            return i;
    }
    return n;
}

// `next` after `text`, as one reading of both gives them when `next` starts a line.
void appendOnNewLine(QString &text, const QString &next)
{
    if (next.isEmpty())
        return;
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        text.append(u'\n');
    text.append(next);
}

// A reading in pieces as readHtml and htmlFinds give it; without `keep` only its answer.
Reading readInPieces(const QString &html, QThreadPool &pool, int pieces, const ReadingTest &test, unsigned enough,
                     bool keep)
{
    // Read whole, as it always was.
    const auto whole = [&] {
        Reading reading = readHtml(html);
        if (test)
            reading.found = test(reading.shown, reading.markup);
        return reading;
    };
    const qsizetype n = html.size();
    pieces = int(std::min<qsizetype>(pieces, n / kMinimumHtmlPiece));
    std::vector<qsizetype> cuts{0};
    for (int k = 1; k < pieces; ++k) {
        const qsizetype at = blockTagFrom(html, std::max(cuts.back() + 1, n / pieces * k));
        if (at < n)
            cuts.push_back(at);
    }
    cuts.push_back(n);
    if (cuts.size() < 3)
        return whole();
    const int count = int(cuts.size()) - 1;
    // Every piece's text in one buffer, each at its offset in the page plus one unit for each
    // piece before it: the line ends that join them then fit, and joining only moves text down.
    QString shown(n + count, Qt::Uninitialized);
    QChar *const d = shown.data();
    std::vector<HtmlPiece> read(static_cast<size_t>(count));
    std::atomic<unsigned> found = 0;
    forEachPiece(&pool, count, [&](int k) {
        HtmlPiece &piece = read[k];
        piece = htmlPiece(html, cuts[k], cuts[k + 1], true, ShownText(d + cuts[k] + k, d + cuts[k + 1] + k));
        // Only a piece read as the whole page reads it; what the others hold no longer matters
        // once one found enough.
        if (test && (found.load(std::memory_order_relaxed) & enough) != enough && piece.reached == cuts[k + 1] &&
            !piece.overrun)
            found.fetch_or(test(QString::fromRawData(d + cuts[k] + k, piece.shown), piece.markup),
                           std::memory_order_relaxed);
    });
    // A cut inside a comment, a script or a tag is read past by the piece before it: then the
    // page is read whole, as it always was.
    for (int k = 0; k < count; ++k) {
        if (read[k].reached != cuts[k + 1] || read[k].overrun)
            return whole();
    }
    Reading reading;
    if (test)
        reading.found = found.load();
    if (!keep)
        return reading;
    qsizetype length = 0;
    qsizetype markup = 0;
    for (int k = 0; k < count; ++k) {
        markup += read[k].markup.size() + 1;
        if (read[k].shown == 0)
            continue;
        if (length > 0 && d[length - 1] != u'\n')
            d[length++] = u'\n';
        if (length != cuts[k] + k)
            std::memmove(static_cast<void *>(d + length), d + cuts[k] + k, size_t(read[k].shown) * sizeof(QChar));
        length += read[k].shown;
    }
    while (length > 0 && d[length - 1] == u'\n')
        --length;
    shown.truncate(length);
    shown.squeeze();
    reading.shown = std::move(shown);
    reading.markup.reserve(markup);
    for (HtmlPiece &piece : read)
        appendOnNewLine(reading.markup, std::exchange(piece.markup, {}));
    return reading;
}

} // namespace

Reading readHtml(const QString &html, QThreadPool &pool, int pieces, const ReadingTest &test, unsigned enough)
{
    return readInPieces(html, pool, pieces, test, enough, true);
}

unsigned htmlFinds(const QString &html, QThreadPool &pool, int pieces, const ReadingTest &test, unsigned enough)
{
    return readInPieces(html, pool, pieces, test, enough, false).found.value_or(0);
}

Reading readRtf(const QByteArray &rtf)
{
    Reading reading;
    reading.shown = rtfText(rtf, &reading.markup);
    return reading;
}

namespace
{

QString htmlText(const QString &html, QString *markup)
{
    const qsizetype n = html.size();
    QString out(n, Qt::Uninitialized);
    HtmlPiece read = htmlPiece(html, 0, n, markup != nullptr, ShownText(out.data(), out.data() + n));
    if (read.overrun) {
        // Not met: each unit of the text stands for at least one of the markup. Should it be,
        // the reading is made again with room to spare rather than cut.
        out = QString(4 * n + 16, Qt::Uninitialized);
        read = htmlPiece(html, 0, n, markup != nullptr, ShownText(out.data(), out.data() + out.size()));
    }
    qsizetype length = read.shown;
    while (length > 0 && out.at(length - 1) == u'\n')
        --length;
    out.truncate(length);
    out.squeeze();
    if (markup)
        *markup = std::move(read.markup);
    return out;
}

HtmlPiece htmlPiece(const QString &html, qsizetype from, qsizetype to, bool withMarkup, ShownText out)
{
    const QChar *const s = html.constData();
    HtmlPiece piece;
    QString *const markup = withMarkup ? &piece.markup : nullptr;
    bool pendingSpace = false;
    const auto newline = [&out, &pendingSpace] {
        pendingSpace = false;
        if (!out.isEmpty() && !out.endsWith(u'\n'))
            out.append(u'\n');
    };
    const qsizetype n = html.size();
    qsizetype i = from;
    while (i < to) {
        const QChar c = html.at(i);
        if (c == u'<') {
            if (i + 1 < n && s[i + 1] == u'!' && QStringView(html).mid(i, 4) == u"<!--") {
                const qsizetype end = html.indexOf(QStringLiteral("-->"), i + 4);
                if (markup)
                    appendPiece(*markup, QStringView(html).mid(i + 4, (end < 0 ? n : end) - i - 4));
                i = end < 0 ? n : end + 3;
                continue;
            }
            qsizetype j = i + 1;
            const bool closing = j < n && html.at(j) == u'/';
            if (closing)
                ++j;
            const qsizetype nameStart = j;
            while (j < n && html.at(j).isLetterOrNumber() && html.at(j).unicode() < 128)
                ++j;
            if (j == nameStart || !html.at(nameStart).isLetter()) {
                if (closing || (nameStart < n && html.at(nameStart) == u'!')) {
                    // A declaration or a stray end: skipped as a tag.
                    const qsizetype end = html.indexOf(u'>', i);
                    if (markup)
                        appendPiece(*markup, QStringView(html).mid(i, (end < 0 ? n : end) - i));
                    i = end < 0 ? n : end + 1;
                    continue;
                }
                if (pendingSpace && !out.isEmpty() && !out.endsWith(u'\n'))
                    out.append(u' ');
                pendingSpace = false;
                out.append(c); // "a < b" is text
                ++i;
                continue;
            }
            // ASCII letters and digits only, lower-cased in place; a name longer than any named
            // here is kept long enough to match none of them.
            std::array<char, 11> lowered;
            size_t length = 0;
            for (qsizetype k = nameStart; k < j && length < lowered.size(); ++k) {
                const char16_t u = s[k].unicode();
                lowered[length++] = char(u >= u'A' && u <= u'Z' ? u + 32 : u);
            }
            const std::string_view name(lowered.data(), length);
            qsizetype end = scanTag(html, j, markup);
            if (end < 0) {
                // A quote that never closes: the first '>' ends the tag, and all of it is markup.
                end = html.indexOf(u'>', j);
                if (markup)
                    appendPiece(*markup, QStringView(html).mid(j, (end < 0 ? n : end) - j));
                if (end < 0) {
                    i = n;
                    break;
                }
                ++end;
            }
            i = end;
            if (!closing && (name == "script" || name == "style" || name == "title")) {
                const qsizetype close = html.indexOf(QLatin1String("</") + QLatin1String(name.data(), qsizetype(name.size())), i, Qt::CaseInsensitive);
                const qsizetype closeEnd = close < 0 ? -1 : html.indexOf(u'>', close);
                if (markup) {
                    const QStringView inside = QStringView(html).mid(i, (close < 0 ? n : close) - i);
                    appendPiece(*markup, name == "title" ? QStringView(withEntities(inside)) : inside);
                }
                i = closeEnd < 0 ? n : closeEnd + 1;
                continue;
            }
            if (isBlockTag(name))
                newline();
            continue;
        }
        if (isHtmlSpace(c)) {
            pendingSpace = true;
            ++i;
            continue;
        }
        if (pendingSpace && !out.isEmpty() && out.back() != u'\n')
            out.append(u' ');
        pendingSpace = false;
        if (c == u'&') {
            if (const qsizetype length = appendEntity(html, i, out)) {
                i += length;
                continue;
            }
        }
        // The plain characters up to the next tag, entity or run of white space go in at once,
        // and so does a single space between words, which stays as it is.
        // Not past the piece's end, where a tag always begins: the next piece's text is its own.
        const qsizetype j = std::min(plainTextEnd(s, n, i + 1), to);
        out.append(QStringView(s + i, j - i));
        i = j;
    }
    piece.shown = out.size();
    piece.overrun = out.overrun();
    piece.reached = i;
    return piece;
}

QString rtfText(const QByteArray &rtf, QString *markup)
{
    // Groups whose content is no text of the document.
    // clang-format off
    static const QSet<QByteArray> hidden{
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf", "fldinst", "themedata", "colorschememapping", "datastore",
        "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "filetbl", "revtbl",
        "pgdsctbl", "private"};
    // Embedded data, in hexadecimal: long runs of digits that are no text of any kind.
    static const QSet<QByteArray> embedded{
        "pict", "objdata", "themedata", "colorschememapping", "datastore", "panose", "blipuid", "fontemb",
        "fontfile", "passwordhash", "datafield"};
    // clang-format on
    struct Group {
        bool hidden = false;
        bool data = false;
        int uc = 1; // characters after \uN that stand in for it
    };
    QList<Group> stack;
    Group group;
    QString out;
    int fallback = 0; // stand-in characters still to skip
    const auto keep = [&](QChar c) {
        if (!group.hidden)
            out.append(c);
        else if (markup && !group.data)
            markup->append(c);
    };
    const auto put = [&](QChar c) {
        if (fallback > 0) {
            --fallback;
            return;
        }
        keep(c);
    };
    const qsizetype n = rtf.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = rtf.at(i);
        if (c == '{') {
            stack.append(group);
            fallback = 0;
            ++i;
            continue;
        }
        if (c == '}') {
            if (markup && group.hidden && !markup->isEmpty() && !markup->endsWith(u'\n'))
                markup->append(u'\n'); // one destination a line
            if (!stack.isEmpty())
                group = stack.takeLast();
            fallback = 0;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            put(QChar::fromLatin1(c));
            ++i;
            continue;
        }
        if (i + 1 >= n)
            break;
        const char d = rtf.at(i + 1);
        if (std::isalpha(static_cast<unsigned char>(d))) {
            qsizetype j = i + 1;
            while (j < n && std::isalpha(static_cast<unsigned char>(rtf.at(j))))
                ++j;
            const QByteArray word = rtf.mid(i + 1, j - i - 1);
            const bool negative = j < n && rtf.at(j) == '-';
            if (negative)
                ++j;
            qint64 parameter = 0;
            const qsizetype digits = j;
            while (j < n && std::isdigit(static_cast<unsigned char>(rtf.at(j))) && j - digits < 10)
                parameter = parameter * 10 + (rtf.at(j++) - '0');
            if (negative)
                parameter = -parameter;
            if (j < n && rtf.at(j) == ' ')
                ++j;
            i = j;
            if (embedded.contains(word)) {
                group.hidden = true;
                group.data = true;
            } else if (hidden.contains(word)) {
                group.hidden = true; // a field's instruction (a link's address) among them
            } else if (word == "bin") {
                i += std::max<qint64>(parameter, 0); // raw bytes follow
            } else if (word == "uc") {
                group.uc = int(std::clamp<qint64>(parameter, 0, 16));
            } else if (word == "u") {
                const auto code = char16_t(parameter < 0 ? parameter + 65536 : parameter);
                keep(QChar(code));
                fallback = group.uc;
            } else if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
                put(u'\n');
            } else if (word == "tab" || word == "cell") {
                put(u'\t');
            }
            continue;
        }
        i += 2;
        switch (d) {
        case '\'': {
            bool ok = false;
            const int byte = rtf.mid(i, 2).toInt(&ok, 16);
            i += 2;
            if (ok)
                put(QChar(char16_t(byte)));
            break;
        }
        case '*':
            group.hidden = true; // a destination older readers skip
            break;
        case '\\':
        case '{':
        case '}':
            put(QChar::fromLatin1(d));
            break;
        case '~':
            put(u' ');
            break;
        case '_':
            put(u'-');
            break;
        case '\r':
        case '\n':
            put(u'\n');
            break;
        default:
            break;
        }
    }
    replaceLoneSurrogates(out); // \uN names UTF-16 units, a pair or not
    if (markup)
        replaceLoneSurrogates(*markup);
    return out;
}

} // namespace

std::optional<QByteArray> appendedHtml(const QByteArray &stored, const std::optional<QByteArray> &appendedHtml,
                                       const QString &appendedText)
{
    if (stored.contains("<frameset") || stored.contains("<FRAMESET"))
        return std::nullopt;
    QByteArray piece;
    if (appendedHtml) {
        piece = *appendedHtml;
        static const QByteArray ourDeclaration("<meta charset=\"utf-8\">");
        if (piece.startsWith(ourDeclaration))
            piece.remove(0, ourDeclaration.size());
        // A whole document gives its body.
        const QByteArray lower = piece.toLower();
        const qsizetype body = lower.indexOf("<body");
        const qsizetype bodyStart = body < 0 ? -1 : lower.indexOf('>', body);
        if (bodyStart >= 0) {
            const qsizetype bodyEnd = lower.lastIndexOf("</body");
            piece = piece.mid(bodyStart + 1, bodyEnd > bodyStart ? bodyEnd - bodyStart - 1 : -1);
        }
    } else {
        piece = appendedText.toHtmlEscaped().replace(u'\n', QStringLiteral("<br>")).toUtf8();
    }
    // The line feed that joins the texts is a line break in the HTML, inside the stored body.
    QByteArray joined = stored;
    const qsizetype bodyEnd = stored.toLower().lastIndexOf("</body");
    joined.insert(bodyEnd < 0 ? joined.size() : bodyEnd, "<br>" + piece);
    return joined;
}

} // namespace RichTextForms
