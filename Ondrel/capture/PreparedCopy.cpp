#include "capture/PreparedCopy.h"

#include "capture/CardNumbers.h"
#include "capture/RichTextForms.h"
#include "capture/Utf16Lanes.h"
#include "store/ContentHash.h"
#include "store/DataStore.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <algorithm>
#include <array>
#include <string_view>

Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

namespace {

constexpr int fileNamesListed = 5;

QString absoluteString(const QUrl &url)
{
    return QString::fromUtf8(url.toEncoded());
}

QString lastPathComponent(const QString &path)
{
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    return p.section(QLatin1Char('/'), -1);
}

QMap<QString, QString> fileMetadata(const QList<QUrl> &urls)
{
    QMap<QString, QString> metadata;
    if (urls.size() == 1) {
        const QString path = urls.first().toLocalFile();
        const QString name = lastPathComponent(path);
        metadata.insert(QStringLiteral("fileName"), name);
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        metadata.insert(QStringLiteral("fileExtension"), dot > 0 ? name.mid(dot + 1) : QString());
        const QFileInfo info(path);
        if (info.exists() && info.isFile())
            metadata.insert(QStringLiteral("fileSize"), ContentClassifier::fileSizeString(info.size()));
        return metadata;
    }
    metadata.insert(QStringLiteral("fileCount"), QString::number(urls.size()));
    const QString firstPath = urls.first().toLocalFile();
    metadata.insert(QStringLiteral("parentFolder"), lastPathComponent(QFileInfo(firstPath).path()));
    QStringList names;
    for (int i = 0; i < urls.size() && i < fileNamesListed; ++i)
        names.append(lastPathComponent(urls.at(i).toLocalFile()));
    QString joined = names.join(QStringLiteral(", "));
    if (urls.size() > fileNamesListed)
        joined += QStringLiteral(", ...");
    metadata.insert(QStringLiteral("fileNames"), joined);
    return metadata;
}

} // namespace

namespace {

// What a reader cannot tell from nothing cannot split a secret. A surrogate without its other
// half (RTF and HTML can name one) and the replacement character that stands for one show
// nothing of the text either.
bool isInvisible(char32_t c)
{
    return c == 0 || c == QChar::ReplacementCharacter || QChar::isSurrogate(c) ||
           QChar::category(c) == QChar::Other_Format;
}

bool isCombiningMark(char32_t c)
{
    const QChar::Category category = QChar::category(c);
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

// Where the first unit from i on that forMatching may change is: NUL or one from U+00A0 up;
// n when there is none.
qsizetype firstNotPlain(const char16_t *s, qsizetype n, qsizetype i)
{
#if defined(__SSE2__)
    using namespace Utf16Lanes;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = load(s + i);
        if (const int found = mask(_mm_or_si128(equal(v, 0), above(v, 0x9F))))
            return i + first(found);
    }
#endif
    while (i < n && s[i] < 0xA0 && s[i] != 0)
        ++i;
    return i;
}

// The text as the patterns read it: what shows nothing and combining marks taken out, every
// Unicode space (no-break, thin, figure...) a plain space. Always valid UTF-16.
QString forMatching(const QString &text)
{
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    const auto at = [s, n](qsizetype i, qsizetype *length) {
        if (QChar::isHighSurrogate(s[i]) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            *length = 2;
            return QChar::surrogateToUcs4(s[i], s[i + 1]);
        }
        *length = 1;
        return char32_t(s[i]);
    };
    const auto isSpace = [](char32_t c) { return QChar::category(c) == QChar::Separator_Space; };
    // Below the no-break space only NUL changes: most text is passed over at that test.
    qsizetype i = 0;
    qsizetype length = 1;
    for (; (i = firstNotPlain(s, n, i)) < n; i += length) {
        const char32_t c = at(i, &length);
        if (isInvisible(c) || isCombiningMark(c) || (c != u' ' && isSpace(c)))
            break;
    }
    if (i == n)
        return text;
    QString out;
    out.reserve(n);
    out.append(QStringView(s, i));
    for (; i < n; i += length) {
        const char32_t c = at(i, &length);
        if (isInvisible(c) || isCombiningMark(c))
            continue;
        if (isSpace(c))
            out.append(u' ');
        else
            out.append(QStringView(s + i, length));
    }
    return out;
}

// Where a text's code point at i is a decimal digit (any script), its length in units; else 0.
inline qsizetype digitAt(const char16_t *s, qsizetype n, qsizetype i)
{
    const char16_t c = s[i];
    if (c < 0x80)
        return c >= u'0' && c <= u'9' ? 1 : 0;
    if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1]))
        return QChar::isDigit(QChar::surrogateToUcs4(c, s[i + 1])) ? 2 : 0;
    return QChar::isDigit(char32_t(c)) ? 1 : 0;
}

bool isAsciiAlnum(char16_t c, bool lowerToo)
{
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (lowerToo && c >= u'a' && c <= u'z');
}

// A key's prefix at i followed by at least `count` ASCII letters or digits.
bool keyAt(const char16_t *s, qsizetype n, qsizetype i, std::u16string_view prefix, qsizetype count, bool lowerToo)
{
    const auto size = qsizetype(prefix.size());
    if (i + size + count > n || std::u16string_view(s + i, prefix.size()) != prefix)
        return false;
    for (qsizetype k = i + size; k < i + size + count; ++k) {
        if (!isAsciiAlnum(s[k], lowerToo))
            return false;
    }
    return true;
}

// Where the first unit from i on that may be part of a secret is: a digit, a non-ASCII unit
// (digits of other scripts), or the rare letter each key has at a fixed place ('_' of
// "sk_live_" and "ghp_", 'K' of "AKIA"); n when there is none.
qsizetype firstNotPlainAscii(const char16_t *s, qsizetype n, qsizetype i)
{
#if defined(__SSE2__)
    using namespace Utf16Lanes;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = load(s + i);
        const __m128i keyLetter = _mm_or_si128(equal(v, u'_'), equal(v, u'K'));
        const __m128i other = _mm_or_si128(within(v, u'0', u'9'), above(v, 0x7F));
        if (const int found = mask(_mm_or_si128(keyLetter, other)))
            return i + first(found);
    }
#endif
    while (i < n && s[i] < 0x80 && !(s[i] >= u'0' && s[i] <= u'9') && s[i] != u'_' && s[i] != u'K')
        ++i;
    return i;
}

// One pass over a text as `forMatching` gives it: keys, found from their rare letter, and each
// stretch of digits, hyphens and spaces that starts with a digit (every number pattern lies
// whole in one) handed to `numbers` as [start, end). A regular expression over the whole text
// costs several times as much, most of it on text that holds no digit at all.
template<typename Numbers>
bool scanForSecrets(const QString &text, Numbers numbers)
{
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    const QStringView view(text);
    for (qsizetype i = 0; i < n;) {
        i = firstNotPlainAscii(s, n, i);
        if (i == n)
            break;
        const char16_t c = s[i];
        if (c == u'_' || c == u'K') {
            if ((c == u'_' && i >= 2 && keyAt(s, n, i - 2, u"sk_live_", 1, true)) ||
                (c == u'_' && i >= 3 && keyAt(s, n, i - 3, u"ghp_", 36, true)) ||
                (c == u'K' && i >= 1 && keyAt(s, n, i - 1, u"AKIA", 16, false)))
                return true;
            ++i;
            continue;
        }
        if (qsizetype length = digitAt(s, n, i)) {
            const qsizetype start = i;
            qsizetype digits = 0;
            while (i < n) {
                if ((length = digitAt(s, n, i))) {
                    ++digits;
                    i += length;
                } else if (s[i] == u'-' || s[i] == u' ') {
                    ++i;
                } else {
                    break;
                }
            }
            if (digits >= 9 && numbers(view, start, i))
                return true;
            continue;
        }
        ++i;
    }
    return false;
}

// What a copy's forms hold. A secret that its text shows drops the copy; one that only the rich
// forms hold, shown or in their markup, leaves them out, and the copy is kept with its text.
enum Found : unsigned { nothingFound = 0, shownSecret = 1, markupSecret = 2, textSecret = 4 };

unsigned secretsIn(const QString &shown, const QString &markup)
{
    if (PreparedCopy::matchesSensitivePattern(shown))
        return shownSecret;
    return PreparedCopy::markupHoldsSecret(markup) ? markupSecret : nothingFound;
}

// Work shared out among whichever threads are free: several pieces a thread, so that one
// that started late or was slowed has little left to finish alone.
int sharedPieces(const QThreadPool &pool)
{
    return 4 * (pool.maxThreadCount() + 1);
}

// Each rich form of a copy read at most once, for the check and the clip's text alike.
class RichForms
{
public:
    RichForms(const std::optional<QByteArray> &rtf, const std::optional<QString> &html) : m_rtf(rtf), m_html(html) {}
    const RichTextForms::Reading *rtf()
    {
        if (m_rtf && !m_rtfRead)
            m_rtfRead = RichTextForms::readRtf(*m_rtf);
        return m_rtfRead ? &*m_rtfRead : nullptr;
    }
    // A long page is read in pieces on the pool's threads, and when `checked` each piece is
    // checked as soon as it is read: neither what the patterns look for nor a card number in the
    // markup reaches across a line end, and the pieces join at one.
    void readOn(QThreadPool *pool, bool checked)
    {
        m_pool = pool;
        m_checked = checked;
    }
    const RichTextForms::Reading *html()
    {
        if (m_html && !m_htmlRead) {
            m_htmlRead = m_pool ? RichTextForms::readHtml(*m_html, *m_pool, sharedPieces(*m_pool),
                                                          m_checked ? RichTextForms::ReadingTest(secretsIn)
                                                                    : RichTextForms::ReadingTest(),
                                                          shownSecret)
                                : RichTextForms::readHtml(*m_html);
        }
        return m_htmlRead ? &*m_htmlRead : nullptr;
    }
    // The page checked in pieces, unless it was read already: only the answer is kept.
    void checkHtmlInPieces()
    {
        if (m_html && !m_htmlRead && m_pool)
            m_htmlFound = RichTextForms::htmlFinds(*m_html, *m_pool, sharedPieces(*m_pool), secretsIn, shownSecret);
    }
    // What the text and the rich forms hold (Found).
    unsigned found(const std::optional<QString> &text)
    {
        return text && PreparedCopy::matchesSensitivePattern(*text) ? textSecret : richFound();
    }
    unsigned richFound()
    {
        unsigned found = nothingFound;
        if (const RichTextForms::Reading *form = rtf())
            found = secretsIn(form->shown, form->markup);
        if (found & shownSecret)
            return found;
        if (m_htmlFound)
            return found | *m_htmlFound;
        if (const RichTextForms::Reading *form = html())
            found |= form->found ? *form->found : secretsIn(form->shown, form->markup);
        return found;
    }
    bool hasRich() const { return m_rtf || m_html; }

private:
    const std::optional<QByteArray> &m_rtf;
    const std::optional<QString> &m_html;
    std::optional<RichTextForms::Reading> m_rtfRead;
    std::optional<RichTextForms::Reading> m_htmlRead;
    std::optional<unsigned> m_htmlFound;
    QThreadPool *m_pool = nullptr;
    bool m_checked = false;
};

// From this size on, a text prepared ahead has its passes run side by side: below it, handing
// them to threads costs about what it saves.
constexpr qsizetype sideBySideBytes = 256 * 1024;

// No copy goes without a word; the secret itself is never written. (A copy dropped as sensitive
// is named by the monitor.)
constexpr const char *richFormsLeftOut =
    "A copy was kept without its rich forms: they hold what looks like a card number, a "
    "social-security number or a key that its text does not show, and the sensitive-content filter is on";

} // namespace

std::unique_ptr<QThreadPool> PreparedCopy::makePassPool()
{
    // Apart from the global pool, so pictures being decoded for the panel never hold a copy up.
    const int helpers = std::min(QThread::idealThreadCount() - 1, 3);
    if (helpers < 1)
        return nullptr;
    auto pool = std::make_unique<QThreadPool>();
    pool->setMaxThreadCount(helpers);
    return pool;
}

bool PreparedCopy::matchesSensitivePattern(const QString &text)
{
    // \d means any Unicode decimal digit. One pattern per thread: large copies are checked on
    // the capture worker.
    static thread_local const QRegularExpression numbers = [] {
        QRegularExpression regex(QStringLiteral("\\d{4}[- ]?\\d{4}[- ]?\\d{4}[- ]?\\d{4}|\\d{3}-\\d{2}-\\d{4}"),
                                 QRegularExpression::UseUnicodePropertiesOption);
        regex.optimize();
        return regex;
    }();
    return scanForSecrets(forMatching(text), [](QStringView text, qsizetype start, qsizetype end) {
        return numbers.match(text.sliced(start, end - start)).hasMatch();
    });
}

bool PreparedCopy::markupHoldsSecret(const QString &markup)
{
    if (markup.isEmpty())
        return false;
    // A social-security number that stands alone: not inside a longer number or a word.
    static thread_local const QRegularExpression lone = [] {
        QRegularExpression regex(QStringLiteral("(?<!\\w)(?<!\\d-)\\d{3}-\\d{2}-\\d{4}(?!\\w)(?!-\\d)"),
                                 QRegularExpression::UseUnicodePropertiesOption);
        regex.optimize();
        return regex;
    }();
    const QString text = forMatching(RichTextForms::unescapedMarkup(markup));
    return CardNumbers::inMarkup(text) || scanForSecrets(text, [](QStringView text, qsizetype start, qsizetype end) {
               // Two characters each side for the look-arounds, no pair of surrogates cut.
               start = std::max<qsizetype>(0, start - 2);
               if (start > 0 && text[start].isLowSurrogate())
                   --start;
               end = std::min(text.size(), end + 2);
               if (end < text.size() && text[end - 1].isHighSurrogate())
                   ++end;
               return lone.match(text.sliced(start, end - start)).hasMatch();
           });
}

bool PreparedCopy::containsSensitiveContent(const platform::PasteboardSnapshot &pasteboard)
{
    using namespace platform;
    const auto rawHtml = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    const std::optional<QString> html =
        rawHtml ? std::optional<QString>(RichTextForms::decodeHtml(*rawHtml)) : std::nullopt;
    const std::optional<QByteArray> rtf = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
    const std::optional<QString> text = pasteboard.string();
    const unsigned found = RichForms(rtf, html).found(text);
    if (found & textSecret)
        return true;
    // What only the rich forms show leaves them out, unless their text is the only one it has.
    const bool ownText = text || !pasteboard.fileURLs().isEmpty();
    const std::array pictures{PasteboardType::Tiff, PasteboardType::Png, PasteboardType::Jpeg};
    const bool picture =
        !pasteboard.offersFileList() && std::any_of(pictures.cbegin(), pictures.cend(), [&](const char *type) {
            return pasteboard.data(QString::fromLatin1(type)).has_value();
        });
    return (found & shownSecret) && !ownText && !picture;
}

PreparedCopy PreparedCopy::prepare(const ContentClassifier &classifier, const platform::PasteboardSnapshot &pasteboard,
                                   const platform::RunningApplication &application, bool filterSensitive, bool ahead,
                                   QThreadPool *passes)
{
    using namespace platform;
    PreparedCopy p;
    p.markedSecret = pasteboard.isMarkedSecret();
    if (p.markedSecret)
        return p;

    // A long text worked out ahead: the check, the hash, the category and the search form each
    // read the text and nothing of each other, so they run side by side, and so does the
    // decoding of its pieces. The check still decides: on a match what the others found is
    // dropped. The passes read the values here by reference, so each is waited for before
    // this returns.
    const std::optional<QByteArray> textBytes = pasteboard.textBytes();
    p.richText = pasteboard.data(QString::fromLatin1(PasteboardType::RichText));
    const std::optional<QByteArray> rawHtml = pasteboard.data(QString::fromLatin1(PasteboardType::Html));
    // A long page is worked on side by side too, whatever the size of its text.
    const auto large = [](const std::optional<QByteArray> &bytes) { return bytes && bytes->size() >= sideBySideBytes; };
    QThreadPool *const pool = ahead && (large(textBytes) || large(rawHtml)) ? passes : nullptr;
    // Each form is decoded once, for the sensitive check and the clip alike; the page beside
    // the text, as what is read of it takes longest.
    std::optional<RichTextForms::DecodedHtml> html;
    QFuture<void> htmlDecoded;
    if (rawHtml && pool) {
        htmlDecoded =
            QtConcurrent::task([&] { html = RichTextForms::decodedHtml(*rawHtml, pool, pool->maxThreadCount()); })
                .onThreadPool(*pool)
                .withPriority(1)
                .spawn();
    } else if (rawHtml) {
        html = RichTextForms::decodedHtml(*rawHtml);
    }
    std::optional<Utf8Text> plain;
    if (textBytes)
        plain = pool ? Utf8Text::decode(*textBytes, *pool, pool->maxThreadCount() + 1) : Utf8Text::decode(*textBytes);
    if (htmlDecoded.isValid())
        htmlDecoded.waitForFinished();
    const std::optional<QString> htmlText = html ? std::optional<QString>(html->text) : std::nullopt;
    RichForms forms(p.richText, htmlText);
    forms.readOn(pool, filterSensitive);

    unsigned found = nothingFound;
    if (filterSensitive && !pool) {
        // The preference was read when the copy was noticed; it matters only for a text that matches.
        found = forms.found(plain ? std::optional<QString>(plain->text) : std::nullopt);
        if (found & textSecret) {
            p.sensitiveText = true;
            p.richText.reset();
            return p;
        }
    }

    p.types = pasteboard.types();
    const bool offersFileURL = pasteboard.offersFileList();

    const QList<QUrl> fileURLs = pasteboard.fileURLs();
    // Told once the check has passed the copy.
    const bool unreadableFileList = offersFileURL && fileURLs.isEmpty();
    if (!fileURLs.isEmpty()) {
        p.captureMetadata = fileMetadata(fileURLs);
        QStringList lines;
        for (const QUrl &url : fileURLs)
            lines.append(absoluteString(url));
        p.text = lines.join(QLatin1Char('\n'));
        p.textUtf8 = p.text->toUtf8();
    } else if (plain) {
        p.text = plain->text;
        p.textUtf8 = plain->utf8;
    }

    if (!offersFileURL) {
        p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Tiff));
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Png));
        // X11 owners offer only the formats they have; no system conversion to TIFF exists.
        if (!p.image)
            p.image = pasteboard.data(QString::fromLatin1(PasteboardType::Jpeg));
    }
    if (html)
        p.html = std::move(html->stored);
    const bool ownText = p.text.has_value();
    if (!p.text && !p.image) {
        // Rich text alone: its text is what a reader of it sees, and the clip's text for
        // titles, search and plain pastes. The rich form stays as it came.
        QString derived = p.richText ? forms.rtf()->shown : QString();
        if (derived.isEmpty() && html)
            derived = forms.html()->shown;
        if (!derived.isEmpty()) {
            p.textUtf8 = derived.toUtf8();
            p.text = std::move(derived);
        }
    }

    // The content is the first form offered: the text, the RTF, the picture, the HTML (last: a
    // picture copied in a browser comes with HTML, and its content is the picture).
    if (p.textUtf8)
        p.content = p.textUtf8;
    else if (p.richText)
        p.content = p.richText;
    else if (p.image)
        p.content = p.image;
    else if (p.html)
        p.content = p.html;

    std::optional<ContentClassifier::Result> classified;
    std::optional<QString> hash;
    std::optional<QByteArray> folded;
    QFuture<ContentClassifier::Result> classifiedLater;
    QFuture<void> hashedLater;
    QFuture<unsigned> richLater;
    QFuture<bool> textLater;
    if (pool && p.content) {
        // What cannot be cut up starts first, the longest first; the page's reading and the
        // search form are shared out in pieces among the threads that are free, this one
        // included. The rich forms' check follows the page's reading, which the clip's text may
        // have needed already.
        const QByteArray *const hashed = p.text && !p.text->isEmpty() ? &*p.textUtf8 : &*p.content;
        hashedLater = QtConcurrent::run(pool, [&hash, hashed] { hash = contentHash(*hashed); });
        if (filterSensitive && plain) {
            textLater = QtConcurrent::run(
                pool, [&plain] { return PreparedCopy::matchesSensitivePattern(plain->text); });
        }
        classifiedLater = QtConcurrent::run(
            pool, [&] { return classifier.classify(pasteboard, p.text, application.bundleIdentifier); });
        if (filterSensitive && forms.hasRich()) {
            forms.checkHtmlInPieces();
            richLater = QtConcurrent::run(pool, [&forms] { return forms.richFound(); });
        }
        if (p.text)
            folded = DataStore::foldForSearchUtf8(*p.text, *pool, sharedPieces(*pool));
    } else if (pool && filterSensitive) {
        found = forms.found(plain ? std::optional<QString>(plain->text) : std::nullopt);
    }
    if (classifiedLater.isValid()) {
        // A pass that no thread has started by then runs on this one.
        hashedLater.waitForFinished();
        if (textLater.isValid() && textLater.result())
            found |= textSecret;
        if (richLater.isValid())
            found |= richLater.result();
        classified = classifiedLater.result();
    }
    // Shown by the rich forms alone: the text of a copy that has no other is theirs.
    if ((found & textSecret) || ((found & shownSecret) && !ownText && !p.image)) {
        PreparedCopy sensitive;
        sensitive.sensitiveText = true;
        return sensitive;
    }
    if (found & (shownSecret | markupSecret)) {
        // Kept as the text a reader sees, which was checked; the secret is in no form kept.
        p.richText.reset();
        p.html.reset();
        if (!p.textUtf8) {
            p.content = p.image;
            hash.reset();
        }
        if (!p.content) {
            // Nothing to keep without them: dropped as sensitive, and named so.
            PreparedCopy sensitive;
            sensitive.sensitiveText = true;
            return sensitive;
        }
        qCInfo(lcMonitor) << richFormsLeftOut;
    }
    if (unreadableFileList) {
        qCWarning(lcMonitor) << "A copy offered a file list that holds no readable local file address;"
                             << (plain ? "its text is kept instead" : "it has no text to keep");
    }

    if (!p.content)
        return p;
    p.hash = hash ? std::move(*hash) : contentHash(p.text && !p.text->isEmpty() ? *p.textUtf8 : *p.content);

    if (ahead) {
        // Off the main thread: everything a new clip needs that costs time with size.
        if (!classified)
            classified = classifier.classify(pasteboard, p.text, application.bundleIdentifier);
        for (auto it = p.captureMetadata.cbegin(); it != p.captureMetadata.cend(); ++it)
            classified->metadata.insert(it.key(), it.value());
        if (classified->category == ContentCategory::image) {
            // A copy that offers text beside a picture keeps the text as its content; the
            // thumbnail still shows the picture.
            p.thumbnail = DataStore::makeThumbnail(p.image.value_or(*p.content));
        }
        p.classified = std::move(classified);
        if (p.text)
            p.foldedText = folded ? std::move(folded) : DataStore::foldForSearchUtf8(*p.text);
    } else {
        p.source = pasteboard; // classified later, and only when the content is new
    }
    return p;
}
