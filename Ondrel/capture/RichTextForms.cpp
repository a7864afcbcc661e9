#include "capture/RichTextForms.h"

#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace RichTextForms
{

namespace
{

struct Decoded {
    QString text;
    bool utf8AsIs = false; // the bytes were UTF-8 already, without a mark
};

// A declaration is looked for where browsers look: in the first 1024 bytes.
constexpr qsizetype kPrescanBytes = 1024;
constexpr qsizetype kUtf16Sample = 512;

QString windows1252(const QByteArray &bytes)
{
    QStringDecoder decoder("windows-1252");
    return decoder.isValid() ? QString(decoder(bytes)) : QString::fromLatin1(bytes);
}

QString utf16(const QByteArray &bytes, bool bigEndian)
{
    QStringDecoder decoder(bigEndian ? QStringDecoder::Utf16BE : QStringDecoder::Utf16LE);
    return decoder(bytes.left(bytes.size() & ~qsizetype(1)));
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

Decoded decode(const QByteArray &bytes)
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
    // A byte stream that declares UTF-16 is not UTF-16 (it would have shown above).
    if (!declared.isEmpty() && declared != "utf-8" && declared != "utf8" && !declared.startsWith("utf-16")) {
        QStringDecoder decoder(declared.constData());
        if (decoder.isValid()) {
            QString text = decoder(bytes);
            if (!decoder.hasError())
                return {text};
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return {text, true};
    return {windows1252(bytes)};
}

bool isHtmlSpace(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

const QSet<QString> &blockTags()
{
    static const QSet<QString> names{
        QStringLiteral("br"), QStringLiteral("p"),       QStringLiteral("div"),    QStringLiteral("li"),
        QStringLiteral("tr"), QStringLiteral("td"),      QStringLiteral("th"),     QStringLiteral("table"),
        QStringLiteral("ul"), QStringLiteral("ol"),      QStringLiteral("pre"),    QStringLiteral("blockquote"),
        QStringLiteral("h1"), QStringLiteral("h2"),      QStringLiteral("h3"),     QStringLiteral("h4"),
        QStringLiteral("h5"), QStringLiteral("h6"),      QStringLiteral("hr"),     QStringLiteral("dd"),
        QStringLiteral("dt"), QStringLiteral("section"), QStringLiteral("article")};
    return names;
}

// An entity at html[i] ('&'); appends what it stands for and returns its length, or 0.
qsizetype appendEntity(const QString &html, qsizetype i, QString &out)
{
    constexpr qsizetype longest = 12;
    const qsizetype end = html.indexOf(u';', i + 1);
    if (end < 0 || end - i > longest)
        return 0;
    const QStringView name = QStringView(html).mid(i + 1, end - i - 1);
    if (name.startsWith(u'#')) {
        bool ok = false;
        const uint code = name.size() > 1 && (name.at(1) == u'x' || name.at(1) == u'X') ? name.mid(2).toUInt(&ok, 16)
                                                                                        : name.mid(1).toUInt(&ok, 10);
        if (!ok || code == 0 || code > 0x10FFFF)
            return 0;
        out.append(code == 0xA0 ? QString(u' ') : QString::fromUcs4(reinterpret_cast<const char32_t *>(&code), 1));
        return end - i + 1;
    }
    static const QHash<QString, QChar> named{{QStringLiteral("amp"), u'&'},   {QStringLiteral("lt"), u'<'},
                                             {QStringLiteral("gt"), u'>'},    {QStringLiteral("quot"), u'"'},
                                             {QStringLiteral("apos"), u'\''}, {QStringLiteral("nbsp"), u' '}};
    const auto it = named.constFind(name.toString().toLower());
    if (it == named.cend())
        return 0;
    out.append(*it);
    return end - i + 1;
}

} // namespace

QString decodeHtml(const QByteArray &bytes)
{
    QString text = decode(bytes).text;
    while (text.endsWith(QChar(u'\0')))
        text.chop(1);
    return text;
}

QByteArray storedHtml(const QByteArray &bytes)
{
    const Decoded decoded = decode(bytes);
    if (decoded.utf8AsIs)
        return bytes;
    QString text = decoded.text;
    while (text.endsWith(QChar(u'\0')))
        text.chop(1);
    return QByteArrayLiteral("<meta charset=\"utf-8\">") + text.toUtf8();
}

QString textOfHtml(const QString &html)
{
    QString out;
    bool pendingSpace = false;
    const auto newline = [&out, &pendingSpace] {
        pendingSpace = false;
        if (!out.isEmpty() && !out.endsWith(u'\n'))
            out.append(u'\n');
    };
    const qsizetype n = html.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = html.at(i);
        if (c == u'<') {
            if (QStringView(html).mid(i, 4) == u"<!--") {
                const qsizetype end = html.indexOf(QStringLiteral("-->"), i + 4);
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
            const QString name = html.mid(nameStart, j - nameStart).toLower();
            const qsizetype end = html.indexOf(u'>', j);
            if (end < 0)
                break;
            i = end + 1;
            if (!closing && (name == u"script" || name == u"style" || name == u"title")) {
                const qsizetype close = html.indexOf(QStringLiteral("</") + name, i, Qt::CaseInsensitive);
                const qsizetype closeEnd = close < 0 ? -1 : html.indexOf(u'>', close);
                i = closeEnd < 0 ? n : closeEnd + 1;
                continue;
            }
            if (blockTags().contains(name))
                newline();
            continue;
        }
        if (isHtmlSpace(c)) {
            pendingSpace = true;
            ++i;
            continue;
        }
        if (pendingSpace && !out.isEmpty() && !out.endsWith(u'\n'))
            out.append(u' ');
        pendingSpace = false;
        if (c == u'&') {
            if (const qsizetype length = appendEntity(html, i, out)) {
                i += length;
                continue;
            }
        }
        out.append(c);
        ++i;
    }
    while (out.endsWith(u'\n'))
        out.chop(1);
    return out;
}

QString textOfRtf(const QByteArray &rtf)
{
    // Groups whose content is no text of the document.
    // clang-format off
    static const QSet<QByteArray> hidden{
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "object", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf", "fldinst", "themedata", "colorschememapping", "datastore",
        "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "filetbl", "revtbl",
        "pgdsctbl", "private"};
    // clang-format on
    struct Group {
        bool hidden = false;
        int uc = 1; // characters after \uN that stand in for it
    };
    QList<Group> stack;
    Group group;
    QString out;
    int fallback = 0; // stand-in characters still to skip
    const auto put = [&](QChar c) {
        if (fallback > 0) {
            --fallback;
            return;
        }
        if (!group.hidden)
            out.append(c);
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
            if (hidden.contains(word)) {
                group.hidden = true;
            } else if (word == "bin") {
                i += std::max<qint64>(parameter, 0); // raw bytes follow
            } else if (word == "uc") {
                group.uc = int(std::clamp<qint64>(parameter, 0, 16));
            } else if (word == "u") {
                const auto code = char16_t(parameter < 0 ? parameter + 65536 : parameter);
                if (!group.hidden)
                    out.append(QChar(code));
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
    return out;
}

} // namespace RichTextForms
