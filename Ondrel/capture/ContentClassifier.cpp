/*
 * Decides a copy's category and metadata from a pasteboard snapshot and its text. `classify`
 * tries, in order: images, files, then the trimmed text as a colour, as code (by source
 * application or by score), and as a link, falling back to plain text. All regexes are compiled
 * once in the constructor through `makeRegex` and only read afterwards. `codeScore` counts lines
 * with a vectorised break search. `matchesWithinScanLimit` caps how much of a long text the code
 * and language patterns see. The helpers in the anonymous namespace only read the snapshot's types
 * and data.
 */
#include "capture/ContentClassifier.h"

#include "capture/Utf16Lanes.h"

#include "images/ImageCodecs.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QUrl>

#include <algorithm>
#include <array>

// Used for the critical line on a pattern that fails to compile and the debug line on an image
// whose size cannot be read.
Q_LOGGING_CATEGORY(lcClassifier, "com.morvane.clipboard.ContentClassifier")

namespace {

using platform::PasteboardSnapshot;
namespace PasteboardType = platform::PasteboardType;

// Browsers mark a copied link with this type; the nearest thing X11 has to a URL pasteboard type.
constexpr const char *MozillaURLType = "text/x-moz-url";
// Tried last of the three image types, after TIFF and PNG.
constexpr const char *JpegType = "image/jpeg";

// The patterns are written for a regex engine whose \d, \w, \s and \b are Unicode-aware and
// whose "." and "$" treat every Unicode line break as a line end. (*ANY) and the Unicode
// property option give PCRE2 the same reading.
QRegularExpression makeRegex(const QString &pattern, bool caseInsensitive = false)
{
    QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
    if (caseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    // PCRE2 only honours the (*ANY) verb at the very start of a pattern, so it is prefixed rather
    // than appended.
    QRegularExpression regex(QStringLiteral("(*ANY)") + pattern, options);
    // An invalid pattern is still returned and stored; a match on an invalid QRegularExpression
    // never has a match, so that rule simply never fires.
    if (!regex.isValid())
        qCCritical(lcClassifier) << "Invalid pattern" << pattern << regex.errorString();
    // Compiles the pattern now rather than on its first match, so the first capture does not pay
    // for it.
    regex.optimize();
    return regex;
}

bool isLineBreak(char16_t u)
{
    // LF, VT, FF, CR, NEL, LS and PS: the same set that (*ANY) treats as line ends, so
    // `codeScore`'s line count agrees with what the patterns' `$` sees.
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

// The first line break from i on; n when there is none.
qsizetype lineEnd(const char16_t *s, qsizetype n, qsizetype i)
{
#if defined(__SSE2__)
    using namespace Utf16Lanes;
    // Eight UTF-16 units per 128-bit load. A tail shorter than eight goes to the scalar loop; for
    // example, with n = 20 blocks start at 0 and 8, and units 16 to 19 are checked one by one.
    for (; i + 8 <= n; i += 8) {
        const __m128i v = load(s + i);
        const __m128i breaks =
            _mm_or_si128(_mm_or_si128(within(v, 0x0A, 0x0D), equal(v, 0x85)), within(v, 0x2028, 0x2029));
        // A nonzero mask means a break lies within these eight units; `first(found)` gives its
        // offset from i.
        if (const int found = mask(breaks))
            return i + first(found);
    }
#endif
    while (i < n && !isLineBreak(s[i]))
        ++i;
    // Returns n when no break remains, which is how `codeScore` knows it has reached the last
    // line.
    return i;
}

// Header only: the image is never decoded, so a large screenshot costs a few bytes of reading.
std::optional<QSize> imageSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    ImageCodecs::pinFormat(reader, bytes);
    // An unknown format or a truncated header gives an invalid size. The caller then gets none and
    // moves on to the next image type.
    const QSize size = reader.size();
    if (!size.isValid())
        return std::nullopt;
    return size;
}

// A text/uri-list holding addresses that are not local files is a copied link (what other
// platforms call a URL type), not a copy of files.
bool offersWebURLList(const PasteboardSnapshot &pasteboard)
{
    if (!pasteboard.hasType(QString::fromLatin1(PasteboardType::FileURL)))
        return false;
    const std::optional<QByteArray> data = pasteboard.data(QString::fromLatin1(PasteboardType::FileURL));
    if (!data)
        return false;
    // text/uri-list holds one URI per line and allows '#' comment lines. `trimmed` also drops the
    // CR of CRLF-terminated lines.
    const QList<QByteArray> lines = data->split('\n');
    for (const QByteArray &rawLine : lines) {
        const QByteArray line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        // A single web address is enough, even when other lines are local files. Lines with no
        // scheme or that fail strict parsing do not count.
        if (url.isValid() && !url.scheme().isEmpty() && !url.isLocalFile())
            return true;
    }
    return false;
}

bool offersFileType(const PasteboardSnapshot &pasteboard)
{
    // Either type makes the copy a file candidate; `classifyFile` still backs out when the list
    // turns out to be web addresses.
    return pasteboard.hasType(QString::fromLatin1(PasteboardType::FileURL))
        || pasteboard.hasType(QString::fromLatin1(PasteboardType::GnomeCopiedFiles));
}

bool offersURLType(const PasteboardSnapshot &pasteboard)
{
    return pasteboard.hasType(QString::fromLatin1(MozillaURLType)) || offersWebURLList(pasteboard);
}

QString lastPathComponent(const QUrl &url)
{
    QString path = url.toLocalFile();
    // Trailing slashes are stripped so a directory URL ending in '/' names the directory. The root
    // path "/" is kept as it is. A non-local URL gives an empty path and so an empty name.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (path == u'/')
        return path;
    return path.section(u'/', -1);
}

// The part after the last dot; none for names like ".bashrc" or "notes.".
QString pathExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    // `dot` is -1 when there is no dot and 0 for a leading dot. Both give no extension.
    // "archive.tar.gz" gives "gz".
    if (dot <= 0 || dot == fileName.size() - 1)
        return QString();
    return fileName.mid(dot + 1);
}

} // namespace

ContentClassifier::ContentClassifier()
    // Kept for the design category; no rule consults it yet.
    : m_designAppBundleIDs{QStringLiteral("com.figma.Desktop"), QStringLiteral("com.bohemiancoding.sketch3"),
                           QStringLiteral("com.adobe.xd")}
    , m_ideAppBundleIDs{
          QStringLiteral("com.apple.dt.Xcode"), QStringLiteral("com.microsoft.VSCode"),
          QStringLiteral("com.apple.Terminal"), QStringLiteral("com.googlecode.iterm2"),
          QStringLiteral("dev.zed.Zed"), QStringLiteral("com.sublimetext.4"),
          QStringLiteral("com.jetbrains.intellij"), QStringLiteral("com.jetbrains.CLion"),
          QStringLiteral("com.jetbrains.WebStorm"), QStringLiteral("com.jetbrains.pycharm"),
          // The same editors and terminals as X11 reports them (WM_CLASS class, and the
          // instance name where programs differ between versions).
          QStringLiteral("Code"), QStringLiteral("code"), QStringLiteral("VSCodium"),
          QStringLiteral("Sublime_text"), QStringLiteral("sublime_text"),
          QStringLiteral("jetbrains-idea"), QStringLiteral("jetbrains-idea-ce"),
          QStringLiteral("jetbrains-clion"), QStringLiteral("jetbrains-webstorm"),
          QStringLiteral("jetbrains-pycharm"), QStringLiteral("jetbrains-pycharm-ce"),
          QStringLiteral("kate"), QStringLiteral("org.kde.kate"),
          QStringLiteral("Gnome-terminal"), QStringLiteral("gnome-terminal-server"),
          QStringLiteral("org.gnome.Terminal"), QStringLiteral("org.gnome.Console"),
          QStringLiteral("konsole"), QStringLiteral("org.kde.konsole"),
          QStringLiteral("XTerm"), QStringLiteral("xterm"), QStringLiteral("UXTerm"),
          QStringLiteral("kitty"), QStringLiteral("Alacritty"),
          QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("Xfce4-terminal"),
          QStringLiteral("URxvt"), QStringLiteral("Tilix"), QStringLiteral("Terminator")}
    , m_urlPattern(makeRegex(QStringLiteral(R"(^https?://[^\s]+$)")))
{
    // Each entry holds a pattern, its format name and the literal a match must start with.
    // "rgba(…)" also starts with "rgb", but the rgb pattern needs "(" right after optional spaces,
    // so it fails and the rgba entry takes it.
    const QList<std::array<QString, 3>> colorPatterns{
        {QStringLiteral(R"(^#([0-9a-fA-F]{6})$)"), QStringLiteral("hex6"), QStringLiteral("#")},
        {QStringLiteral(R"(^#([0-9a-fA-F]{3})$)"), QStringLiteral("hex3"), QStringLiteral("#")},
        {QStringLiteral(R"(^#([0-9a-fA-F]{8})$)"), QStringLiteral("hex8"), QStringLiteral("#")},
        {QStringLiteral(R"(^rgb\s*\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*\)$)"), QStringLiteral("rgb"),
         QStringLiteral("rgb")},
        {QStringLiteral(R"(^rgba\s*\(\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*\d{1,3}\s*,\s*[\d.]+\s*\)$)"),
         QStringLiteral("rgba"), QStringLiteral("rgba")},
        {QStringLiteral(R"(^hsl\s*\(\s*\d{1,3}\s*,\s*\d{1,3}%\s*,\s*\d{1,3}%\s*\)$)"), QStringLiteral("hsl"),
         QStringLiteral("hsl")},
    };
    for (const auto &[pattern, format, start] : colorPatterns)
        m_colorPatterns.append({makeRegex(pattern), format, start});

    // Order matters: `detectLanguage` returns the first hit, and all of these are compiled
    // case-insensitive. A text with any line ending in ':' reads as Python unless a Swift pattern
    // hits first.
    const QList<QPair<QString, QString>> languagePatterns{
        {QStringLiteral(R"(\bswift\b|\bSwiftUI\b|@State|@Binding|@Published|@ObservableObject)"),
         QStringLiteral("Swift")},
        {QStringLiteral(R"(\bfunc\s+\w+.*->)"), QStringLiteral("Swift")},
        {QStringLiteral(R"(\bdef\s+\w+|\bimport\s+\w+|:\s*$)"), QStringLiteral("Python")},
        {QStringLiteral(R"(\bconst\s|\blet\s|\bvar\s|=>|\bconsole\.)"), QStringLiteral("JavaScript")},
        {QStringLiteral(R"(\bfn\s|\blet\s+mut|\bimpl\s|\bpub\s)"), QStringLiteral("Rust")},
        {QStringLiteral(R"(\bfunc\s+\w+.*\{|\bpackage\s+\w+|\bgo\s+\w+)"), QStringLiteral("Go")},
        {QStringLiteral(R"(<[a-zA-Z][^>]*>.*</[a-zA-Z])"), QStringLiteral("HTML")},
        {QStringLiteral(R"(\{[^}]*:[^;]+;[^}]*\})"), QStringLiteral("CSS")},
        {QStringLiteral(R"(SELECT\s|FROM\s|WHERE\s|INSERT\s)"), QStringLiteral("SQL")},
    };
    for (const auto &[pattern, language] : languagePatterns)
        m_languagePatterns.append({makeRegex(pattern, true), language});

    // Each matching pattern adds one to the score; with the indentation bonus of 2, the most a
    // text can score is 10. These patterns are case-sensitive.
    const QStringList codePatterns{
        QStringLiteral(R"(\{[^}]*\})"),
        QStringLiteral(R"(^\s*(func |def |class |import |#include|const |let |var |public |private ))"),
        QStringLiteral(R"(;\s*$)"),
        QStringLiteral(R"(=>)"),
        QStringLiteral(R"(->)"),
        QStringLiteral(R"(\bif\s*\()"),
        QStringLiteral(R"(\bfor\s*\()"),
        QStringLiteral(R"(\breturn\b)"),
    };
    for (const QString &pattern : codePatterns)
        m_codePatterns.append(makeRegex(pattern));
}

// This order is also the order in which `classifyImage` tries to read a size.
const QStringList &ContentClassifier::imageTypeIdentifiers()
{
    // The abstract "any image" type has no MIME counterpart: X11 owners offer concrete types.
    static const QStringList types{QString::fromLatin1(PasteboardType::Tiff),
                                   QString::fromLatin1(PasteboardType::Png), QString::fromLatin1(JpegType)};
    return types;
}

ContentClassifier::Result ContentClassifier::classify(const PasteboardSnapshot &pasteboard,
                                                      const std::optional<QString> &text,
                                                      const std::optional<QString> &sourceBundleID) const
{
    // Images win over files, and files over text, so a copy offering both an image and file URLs
    // becomes an image clip.
    if (std::optional<Result> image = classifyImage(pasteboard))
        return *image;
    if (std::optional<Result> file = classifyFile(pasteboard))
        return *file;

    // Missing or whitespace-only text is plain text with no metadata, before any colour, code or
    // link test.
    const QString trimmed = text ? text->trimmed() : QString();
    if (trimmed.isEmpty())
        return {ContentCategory::text, {}};

    if (std::optional<Result> color = classifyColor(trimmed))
        return *color;

    // Any non-empty text from a listed editor or terminal is code regardless of its score, and the
    // source is recorded.
    if (sourceBundleID && m_ideAppBundleIDs.contains(*sourceBundleID)) {
        return {ContentCategory::code,
                {{QStringLiteral("language"), detectLanguage(trimmed)},
                 {QStringLiteral("sourceID"), *sourceBundleID}}};
    }
    // For example, "return x;" matches the return pattern and the trailing-semicolon pattern,
    // scoring 2, which reaches the threshold.
    if (codeScore(trimmed) >= codeScoreThreshold)
        return {ContentCategory::code, {{QStringLiteral("language"), detectLanguage(trimmed)}}};

    // The cheap prefix test spares the regex on most texts. The pattern needs the whole trimmed
    // text to be one http(s) address with no whitespace; otherwise a URL type on the pasteboard
    // still makes the copy a link.
    if ((trimmed.startsWith(QLatin1String("http")) && m_urlPattern.match(trimmed).hasMatch()) ||
        offersURLType(pasteboard))
        return classifyLink(trimmed);

    return {ContentCategory::text, {}};
}

std::optional<ContentClassifier::Result> ContentClassifier::classifyImage(const PasteboardSnapshot &pasteboard) const
{
    const QStringList &imageTypes = imageTypeIdentifiers();
    const bool isImage = std::any_of(pasteboard.types().cbegin(), pasteboard.types().cend(),
                                     [&](const QString &type) { return imageTypes.contains(type); });
    if (!isImage)
        return std::nullopt;

    // X11 owners do not convert between image types, so the size is read from whichever
    // offered image decodes, TIFF first.
    Result result{ContentCategory::image, {}};
    // The first type that yields a size ends the loop. If none does, the copy is still an image,
    // with empty metadata.
    for (const QString &type : imageTypes) {
        if (!pasteboard.hasType(type))
            continue;
        const std::optional<QByteArray> data = pasteboard.data(type);
        if (!data)
            continue;
        if (const std::optional<QSize> size = imageSize(*data)) {
            result.metadata.insert(QStringLiteral("width"), QString::number(size->width()));
            result.metadata.insert(QStringLiteral("height"), QString::number(size->height()));
            break;
        }
    }
    if (result.metadata.isEmpty())
        qCDebug(lcClassifier) << "Image copy without a readable image size";
    return result;
}

std::optional<ContentClassifier::Result> ContentClassifier::classifyFile(const PasteboardSnapshot &pasteboard) const
{
    if (!offersFileType(pasteboard))
        return std::nullopt;
    // A uri-list of web addresses with no local files is left for the link rule, which
    // `offersURLType` picks up.
    const QList<QUrl> urls = pasteboard.fileURLs();
    if (urls.isEmpty() && offersWebURLList(pasteboard))
        return std::nullopt;

    Result result{ContentCategory::file, {}};
    // Offered as files but with no readable URLs: a file clip with no name or size.
    if (urls.isEmpty())
        return result;

    // Only the first URL is described, however many files were copied.
    const QString fileName = lastPathComponent(urls.first());
    result.metadata.insert(QStringLiteral("fileName"), fileName);
    result.metadata.insert(QStringLiteral("fileExtension"), pathExtension(fileName));
    const QFileInfo info(urls.first().toLocalFile());
    // The size is added only when the path exists on this machine at classification time.
    if (info.exists())
        result.metadata.insert(QStringLiteral("fileSize"), fileSizeString(info.size()));
    return result;
}

std::optional<ContentClassifier::Result> ContentClassifier::classifyColor(const QString &trimmed) const
{
    for (const ColorPattern &pattern : m_colorPatterns) {
        // The engine reads a whole long text before it fails at its first character.
        if (!trimmed.startsWith(pattern.start) || !pattern.regex.match(trimmed).hasMatch())
            continue;
        Result result{ContentCategory::color,
                      {{QStringLiteral("format"), pattern.format}, {QStringLiteral("rawValue"), trimmed}}};
        // `parseColor` gives none for hsl texts, which then keep only their format and raw value.
        if (const std::optional<ParsedColor> parsed = parseColor(trimmed)) {
            result.metadata.insert(QStringLiteral("hex"), parsed->hex);
            result.metadata.insert(QStringLiteral("rgb"), parsed->rgb);
            result.metadata.insert(QStringLiteral("hsl"), parsed->hsl);
        }
        return result;
    }
    return std::nullopt;
}

ContentClassifier::Result ContentClassifier::classifyLink(const QString &trimmed) const
{
    Result result{ContentCategory::link, {{QStringLiteral("url"), trimmed}}};
    const QUrl url(trimmed, QUrl::TolerantMode);
    if (url.isValid())
        result.metadata.insert(QStringLiteral("domain"), url.host());
    return result;
}

int ContentClassifier::codeScore(const QString &text) const
{
    int score = 0;

    // Counted in one pass: a long text has hundreds of thousands of lines.
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    qsizetype lines = 0;
    qsizetype indented = 0;
    // Example: "a\n  b\n\tc" has 3 lines, 2 of them indented, giving 2/3 > 0.5 and so +2. A text
    // ending in a break counts one empty last line.
    for (qsizetype start = 0;;) {
        const qsizetype end = lineEnd(s, n, start);
        const qsizetype length = end - start;
        ++lines;
        if ((length >= 2 && s[start] == u' ' && s[start + 1] == u' ') || (length >= 1 && s[start] == u'\t'))
            ++indented;
        if (end == n)
            break;
        start = end + 1;
    }

    constexpr int minimumLinesForIndentation = 3;
    // Requires at least three lines and strictly more than half of them indented; two indented
    // lines out of two earn nothing.
    if (lines >= minimumLinesForIndentation && double(indented) / double(lines) > 0.5)
        score += 2;

    for (const QRegularExpression &pattern : m_codePatterns) {
        if (matchesWithinScanLimit(pattern, text))
            ++score;
    }
    return score;
}

QString ContentClassifier::detectLanguage(const QString &text) const
{
    for (const LanguagePattern &pattern : m_languagePatterns) {
        if (matchesWithinScanLimit(pattern.regex, text))
            return pattern.language;
    }
    return QStringLiteral("Plain");
}

bool ContentClassifier::matchesWithinScanLimit(const QRegularExpression &regex, const QString &text)
{
    if (text.size() <= patternScanLimit)
        return regex.match(text).hasMatch();
    // A pattern with no '$' only needs the first `patternScanLimit` characters.
    if (!regex.pattern().contains(QLatin1Char('$')))
        return regex.match(QStringView(text).left(patternScanLimit)).hasMatch();
    // A pattern that looks at the end of the text sees its real end in the last slice; the
    // cut after the first slice is no end, so a character no end pattern accepts follows it.
    const QString head = text.left(patternScanLimit) + QChar(u'\x01');
    return regex.match(head).hasMatch() || regex.match(QStringView(text).right(patternScanLimit)).hasMatch();
}
