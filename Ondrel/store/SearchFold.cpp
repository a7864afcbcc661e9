#include "store/SearchFold.h"

#include "store/PieceWork.h"

#include <QThreadPool>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

// The search form of a stretch of text with no ASCII in it: compatibility-decomposed, marks
// dropped, case-folded. ASCII needs none of this (it has no decompositions, no marks, and
// folds to lower case alone) and splits nothing: decomposition and case folding work code
// point by code point, and marks are reordered only among themselves, never across an ASCII
// character. So a text folds stretch by stretch, and its ASCII in one cheap pass.
QString foldPart(QStringView stretch)
{
    const QString decomposed = stretch.toString().normalized(QString::NormalizationForm_KD);
    QString result;
    result.reserve(decomposed.size());
    for (const QChar ch : decomposed) {
        switch (ch.category()) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_SpacingCombining:
        case QChar::Mark_Enclosing:
            continue;
        default:
            result.append(ch);
        }
    }
    return result.toCaseFolded();
}

// Where a character starts whose decomposition begins with a character of combining class 0:
// no reordering of marks reaches back across it, so a stretch decomposes on either side of it
// as it does whole.
bool startsAfresh(char32_t c)
{
    for (;;) {
        if (QChar::combiningClass(c) != 0)
            return false;
        const QString decomposition = QChar::decomposition(c);
        if (decomposition.isEmpty())
            return true;
        const QChar first = decomposition.at(0);
        c = first.isHighSurrogate() && decomposition.size() > 1 ? QChar::surrogateToUcs4(first, decomposition.at(1))
                                                                : char32_t(first.unicode());
    }
}

// The decomposition takes time with the square of what it is given: a long stretch is folded in
// parts, cut where it starts afresh.
QString foldStretch(QStringView stretch)
{
    constexpr qsizetype part = 256;
    if (stretch.size() <= 2 * part)
        return foldPart(stretch);
    QString result;
    qsizetype from = 0;
    qsizetype at = part;
    const qsizetype n = stretch.size();
    while (at < n) {
        const char16_t u = stretch.at(at).unicode();
        const bool pair =
            QChar::isHighSurrogate(u) && at + 1 < n && QChar::isLowSurrogate(stretch.at(at + 1).unicode());
        if (!QChar::isLowSurrogate(u) &&
            startsAfresh(pair ? QChar::surrogateToUcs4(u, stretch.at(at + 1).unicode()) : char32_t(u))) {
            result += foldPart(stretch.sliced(from, at - from));
            from = at;
            at += part;
        } else {
            at += pair ? 2 : 1;
        }
    }
    result += foldPart(stretch.sliced(from));
    return result;
}

template <typename Out, typename AppendStretch> Out foldWith(const QString &text, AppendStretch appendStretch)
{
    Out out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        qsizetype j = i;
        while (j < n && s[j] < 0x80)
            ++j;
        if (j > i) {
            const qsizetype at = out.size();
            out.resize(at + (j - i));
            using Unit = std::remove_reference_t<decltype(*out.data())>;
            Unit *d = out.data() + at;
            for (qsizetype k = i; k < j; ++k) {
                const char16_t c = s[k];
                *d++ = Unit(char16_t(char16_t(c - u'A') < 26u ? c + 32 : c));
            }
        }
        i = j;
        while (j < n && s[j] >= 0x80)
            ++j;
        if (j > i)
            appendStretch(out, foldStretch(QStringView(s + i, j - i)));
        i = j;
    }
    return out;
}

} // namespace

QString SearchFold::fold(const QString &text)
{
    return foldWith<QString>(text, [](QString &out, const QString &folded) { out.append(folded); });
}

QByteArray SearchFold::foldUtf8(const QString &text)
{
    return foldWith<QByteArray>(text, [](QByteArray &out, const QString &folded) { out.append(folded.toUtf8()); });
}

namespace
{

// Below this a piece of a text is not worth a thread.
constexpr qsizetype minimumFoldPiece = 128 * 1024;

// The search form of text[from, to) in UTF-8, written from `at` on as far as `end`, the rest
// (non-ASCII text can fold to more bytes than it has units) to `spill`; the end of what was
// written in place. Stretch by stretch as `foldWith` reads them.
char *foldInto(const char16_t *s, qsizetype from, qsizetype to, char *at, char *const end, QByteArray &spill)
{
    qsizetype i = from;
    while (i < to) {
        qsizetype j = i;
        while (j < to && s[j] < 0x80)
            ++j;
        const qsizetype inPlace = spill.isEmpty() ? std::min<qsizetype>(j - i, end - at) : 0;
        for (const qsizetype stop = i + inPlace; i < stop; ++i) {
            const char16_t c = s[i];
            *at++ = char(char16_t(c - u'A') < 26u ? c + 32 : c);
        }
        for (; i < j; ++i) {
            const char16_t c = s[i];
            spill.append(char(char16_t(c - u'A') < 26u ? c + 32 : c));
        }
        while (j < to && s[j] >= 0x80)
            ++j;
        if (j > i) {
            const QByteArray folded = foldStretch(QStringView(s + i, j - i)).toUtf8();
            const qsizetype fits = spill.isEmpty() ? std::min<qsizetype>(folded.size(), end - at) : 0;
            std::memcpy(at, folded.constData(), size_t(fits));
            at += fits;
            spill.append(folded.constData() + fits, folded.size() - fits);
        }
        i = j;
    }
    return at;
}

} // namespace

QByteArray SearchFold::foldUtf8(const QString &text, QThreadPool &pool, int pieces)
{
    const qsizetype n = text.size();
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    pieces = int(std::min<qsizetype>(pieces, n / minimumFoldPiece));
    // Only at an ASCII character: every stretch of other characters (a letter and its marks, a
    // pair of surrogates) stays whole in one piece, as the text folds whole.
    std::vector<qsizetype> cuts{0};
    for (int k = 1; k < pieces; ++k) {
        qsizetype at = std::max(cuts.back() + 1, n / pieces * k);
        while (at < n && s[at] >= 0x80)
            ++at;
        if (at >= n)
            break;
        cuts.push_back(at);
    }
    cuts.push_back(n);
    const int count = int(cuts.size()) - 1;
    if (count < 2)
        return foldUtf8(text);
    // Each piece in place at its offset in the text: ASCII folds to a byte a unit, so most
    // pieces fill their room exactly and the whole form needs neither a second buffer nor a move.
    QByteArray out(n, Qt::Uninitialized);
    char *const d = out.data();
    std::vector<char *> ends(static_cast<size_t>(count), nullptr);
    std::vector<QByteArray> spills(static_cast<size_t>(count));
    forEachPiece(&pool, count,
                 [&](int k) { ends[k] = foldInto(s, cuts[k], cuts[k + 1], d + cuts[k], d + cuts[k + 1], spills[k]); });
    if (std::all_of(spills.cbegin(), spills.cend(), [](const QByteArray &spill) { return spill.isEmpty(); })) {
        qsizetype length = 0;
        for (int k = 0; k < count; ++k) {
            const qsizetype size = ends[k] - (d + cuts[k]);
            if (length != cuts[k])
                std::memmove(d + length, d + cuts[k], size_t(size));
            length += size;
        }
        out.truncate(length);
        return out;
    }
    QByteArray joined;
    qsizetype length = 0;
    for (int k = 0; k < count; ++k)
        length += (ends[k] - (d + cuts[k])) + spills[k].size();
    joined.reserve(length);
    for (int k = 0; k < count; ++k) {
        joined.append(d + cuts[k], ends[k] - (d + cuts[k]));
        joined.append(spills[k]);
    }
    return joined;
}
