#include "capture/CardNumbers.h"

#include <QChar>
#include <QStringView>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace CardNumbers
{

namespace
{

constexpr size_t longestCard = 19;
constexpr size_t shortestCard = 13;

constexpr uint32_t lengths(size_t from, size_t to)
{
    uint32_t mask = 0;
    for (size_t length = from; length <= to; ++length)
        mask |= 1u << length;
    return mask;
}

constexpr uint32_t only(size_t length)
{
    return 1u << length;
}

// A range of first digits that an issuer gives out, and the lengths of its numbers.
struct Issuer {
    uint32_t low;
    uint32_t high;
    size_t prefixDigits;
    uint32_t lengths;
};

// clang-format off
constexpr std::array issuers{
    Issuer{4, 4, 1, only(13) | only(16) | only(19)},                                   // Visa
    Issuer{51, 55, 2, only(16)}, Issuer{2221, 2720, 4, only(16)},                      // Mastercard
    Issuer{34, 34, 2, only(15)}, Issuer{37, 37, 2, only(15)},                          // American Express
    Issuer{6011, 6011, 4, lengths(16, 19)}, Issuer{644, 649, 3, lengths(16, 19)},      // Discover
    Issuer{65, 65, 2, lengths(16, 19)},
    Issuer{300, 305, 3, lengths(14, 19)}, Issuer{3095, 3095, 4, lengths(14, 19)},      // Diners Club
    Issuer{36, 36, 2, lengths(14, 19)}, Issuer{38, 39, 2, lengths(14, 19)},
    Issuer{3528, 3589, 4, lengths(16, 19)},                                            // JCB
    Issuer{62, 62, 2, lengths(16, 19)}, Issuer{81, 81, 2, lengths(16, 19)},            // UnionPay
    Issuer{5018, 5018, 4, lengths(13, 19)}, Issuer{5020, 5020, 4, lengths(13, 19)},    // Maestro
    Issuer{5038, 5038, 4, lengths(13, 19)}, Issuer{5893, 5893, 4, lengths(13, 19)},
    Issuer{6304, 6304, 4, lengths(13, 19)}, Issuer{6759, 6759, 4, lengths(13, 19)},
    Issuer{6761, 6763, 4, lengths(13, 19)},
    Issuer{2200, 2204, 4, lengths(16, 19)},                                            // Mir
    Issuer{60, 60, 2, only(16)}, Issuer{82, 82, 2, only(16)},                          // RuPay
    Issuer{508, 508, 3, only(16)}, Issuer{353, 353, 3, only(16)}, Issuer{356, 356, 3, only(16)},
    Issuer{9792, 9792, 4, only(16)},                                                   // Troy
    Issuer{506099, 506198, 6, only(16) | only(18) | only(19)},                         // Verve
    Issuer{507865, 507964, 6, only(16) | only(18) | only(19)},
    Issuer{650002, 650027, 6, only(16) | only(18) | only(19)},
    Issuer{5019, 5019, 4, only(16)},                                                   // Dankort
    Issuer{636, 636, 3, lengths(16, 19)},                                              // InterPayment
    Issuer{8600, 8600, 4, only(16)}, Issuer{9860, 9860, 4, only(16)},                  // Uzcard, Humo
};
// clang-format on
constexpr size_t longestPrefix = 6;

bool checkDigitValid(const uint8_t *digits, size_t count)
{
    int sum = 0;
    bool twice = false;
    for (size_t d = count; d-- > 0;) {
        const int value = twice ? digits[d] * 2 : digits[d];
        sum += value > 9 ? value - 9 : value;
        twice = !twice;
    }
    return sum % 10 == 0;
}

// The digit groups of one run of digits joined by single hyphens or spaces: only the last few,
// enough for the longest card number, in place.
class GroupedRun
{
public:
    // A group ended; true when it ends a card number written in groups: groups of four to six,
    // the last of three to six.
    bool groupEnded(const uint8_t *digits, size_t count)
    {
        if (count > longestCard) {
            broken(); // nothing that holds it is a card; what follows may be
            return false;
        }
        size_t drop = 0; // leading groups that no card ending here can hold
        size_t dropped = 0;
        while (m_total - dropped + count > longestCard)
            dropped += m_sizes[drop++];
        std::copy(m_sizes.begin() + drop, m_sizes.begin() + m_groups, m_sizes.begin());
        std::copy(m_digits.begin() + dropped, m_digits.begin() + m_total, m_digits.begin());
        m_groups -= drop;
        m_total -= dropped;
        m_sizes[m_groups++] = count;
        std::copy(digits, digits + count, m_digits.begin() + m_total);
        m_total += count;
        if (count < 3 || count > 6)
            return false;
        size_t from = m_total - count;
        for (size_t g = m_groups - 1; g-- > 0;) {
            if (m_sizes[g] < 4 || m_sizes[g] > 6)
                break;
            from -= m_sizes[g];
            if (couldBeCard(m_digits.data() + from, m_total - from))
                return true;
        }
        return false;
    }
    void broken()
    {
        m_groups = 0;
        m_total = 0;
    }

private:
    std::array<size_t, longestCard> m_sizes{};
    std::array<uint8_t, longestCard> m_digits{};
    size_t m_groups = 0;
    size_t m_total = 0;
};

// What may stand between a key and its value: quotes, escapes, '=', ':', "#", ". ".
bool betweenKeyAndValue(char16_t c)
{
    switch (c) {
    case u' ':
    case u'\t':
    case u'"':
    case u'\'':
    case u'`':
    case u'\\':
    case u'=':
    case u':':
    case u'#':
    case u'.':
    case u'(':
    case u'[':
    case u'{':
        return true;
    default:
        return false;
    }
}

bool inKey(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_';
}

enum class Key { card, numberWord, other };

// A key by its words (cc-number, cardNumber, CCNum, data_card): the last one that is not a word
// for "number" names a card, or there is none (the key is "no" or "number": a card word may
// stand before it).
Key kindOfKey(std::u16string_view key)
{
    static constexpr std::array<std::string_view, 13> cardWords{
        "card",     "cc",    "ccn",  "pan",        "cardnumber", "cardnum",  "cardno",
        "ccnumber", "ccnum", "ccno", "creditcard", "debitcard",  "pannumber"};
    static constexpr std::array<std::string_view, 5> numberWords{"number", "num", "no", "nr", "nbr"};
    const auto isLower = [](char16_t c) { return c >= u'a' && c <= u'z'; };
    const auto isUpper = [](char16_t c) { return c >= u'A' && c <= u'Z'; };
    std::string last; // the last word that is not a number word, lower-cased
    std::string word;
    const auto wordEnded = [&] {
        if (!word.empty() && std::find(numberWords.cbegin(), numberWords.cend(), word) == numberWords.cend())
            last = word;
        word.clear();
    };
    for (size_t k = 0; k < key.size(); ++k) {
        const char16_t c = key[k];
        if (c == u'-' || c == u'_') {
            wordEnded();
            continue;
        }
        // cardNumber, CCNumber
        if (isUpper(c) && k > 0 &&
            (isLower(key[k - 1]) || (isUpper(key[k - 1]) && k + 1 < key.size() && isLower(key[k + 1]))))
            wordEnded();
        word.push_back(char(isUpper(c) ? c + 32 : c));
    }
    wordEnded();
    if (last.empty())
        return Key::numberWord;
    return std::find(cardWords.cbegin(), cardWords.cend(), last) != cardWords.cend() ? Key::card : Key::other;
}

// Whether the number starting at `start` is named as a card by the key right before it.
bool named(const char16_t *s, qsizetype start)
{
    constexpr qsizetype mostBetween = 10; // "\\\":\\\"" of JSON inside a script's string
    constexpr qsizetype longestKey = 40;
    qsizetype i = start;
    for (int keys = 0; keys < 2; ++keys) {
        const qsizetype valueAt = i;
        while (i > 0 && valueAt - i < mostBetween && betweenKeyAndValue(s[i - 1]))
            --i;
        if (i == valueAt || i == 0 || !inKey(s[i - 1]))
            return false;
        const qsizetype keyEnd = i;
        while (i > 0 && keyEnd - i < longestKey && inKey(s[i - 1]))
            --i;
        switch (kindOfKey(std::u16string_view(s + i, size_t(keyEnd - i)))) {
        case Key::card:
            return true;
        case Key::other:
            return false;
        case Key::numberWord:
            break; // "card number: ", "cc no. "
        }
    }
    return false;
}

} // namespace

bool couldBeCard(const uint8_t *digits, size_t count)
{
    if (count < shortestCard || count > longestCard)
        return false;
    std::array<uint32_t, longestPrefix + 1> prefix{}; // prefix[k]: the first k digits' value
    for (size_t k = 1; k <= longestPrefix; ++k)
        prefix[k] = prefix[k - 1] * 10 + digits[k - 1];
    const bool issued = std::any_of(issuers.cbegin(), issuers.cend(), [&](const Issuer &issuer) {
        return (issuer.lengths >> count & 1) && prefix[issuer.prefixDigits] >= issuer.low &&
               prefix[issuer.prefixDigits] <= issuer.high;
    });
    return issued && checkDigitValid(digits, count);
}

bool inMarkup(const QString &text)
{
    const auto *s = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    GroupedRun run;
    std::array<uint8_t, longestCard + 1> group{};
    size_t digits = 0;
    qsizetype groupStart = 0;
    bool inGroup = false;
    bool afterSeparator = false; // one hyphen or space right after a group
    const auto groupEnded = [&] {
        // A whole run of digits alone counts only where it is named as a card.
        if (digits >= shortestCard && digits <= longestCard && couldBeCard(group.data(), digits) &&
            named(s, groupStart))
            return true;
        return run.groupEnded(group.data(), digits);
    };
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype at = i;
        char32_t c = s[i];
        if (QChar::isHighSurrogate(s[i]) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            c = QChar::surrogateToUcs4(s[i], s[i + 1]);
            ++i;
        }
        if ((c >= u'0' && c <= u'9') || (c > 0x7F && QChar::isDigit(c))) {
            if (!inGroup) {
                if (!afterSeparator)
                    run.broken();
                digits = 0;
                groupStart = at;
                inGroup = true;
            }
            if (digits <= longestCard)
                group[digits] = uint8_t(c <= u'9' ? c - u'0' : QChar::digitValue(c));
            ++digits;
            continue;
        }
        if (inGroup) {
            if (groupEnded())
                return true;
            inGroup = false;
            afterSeparator = c == u'-' || c == u' ';
        } else {
            afterSeparator = false;
        }
    }
    return inGroup && groupEnded();
}

} // namespace CardNumbers
