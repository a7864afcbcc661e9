/*
 * Answers the ignore test, rebuilding the prefix set lazily, only when the stored text differs
 * from what it was built from. The stored entries and then the built-in ones pass through add,
 * which strips stars and records each new prefix's length.
 */
#include "capture/IgnoredApplications.h"

#include <algorithm>

bool IgnoredApplications::isIgnored(const QString &bundleID, const std::optional<QString> &stored)
{
    // An absent preference and an empty one compare unequal, so switching between them rebuilds
    // too.
    if (!m_built || stored != m_stored)
        rebuild(stored);
    if (m_ignoresAll)
        return true;
    const QStringView id(bundleID);
    // The lengths ascend, so once one exceeds the identifier no longer prefix can match.
    for (const qsizetype length : m_lengths) {
        if (length > id.size())
            break;
        if (m_prefixes.count(id.first(length)))
            return true;
    }
    return false;
}

void IgnoredApplications::rebuild(const std::optional<QString> &stored)
{
    m_built = true;
    m_prefixes.clear();
    m_lengths.clear();
    m_withoutStars.clear();
    m_ignoresAll = false;
    m_stored = stored;
    // Views into the stored text: a list of a hundred thousand entries is not copied.
    if (m_stored) {
        // Each comma adds at most one entry, so commas + 1 bounds the stored entries.
        m_prefixes.reserve(size_t(m_stored->count(u',')) + size_t(m_builtIn.size()) + 1);
        for (const QStringView entry : QStringView(*m_stored).tokenize(u',', Qt::SkipEmptyParts))
            add(entry);
    }
    for (const QString &entry : m_builtIn)
        add(entry);
    std::sort(m_lengths.begin(), m_lengths.end());
    // Different prefixes can share a length; each length is kept only once.
    m_lengths.erase(std::unique(m_lengths.begin(), m_lengths.end()), m_lengths.end());
}

void IgnoredApplications::add(QStringView entry)
{
    if (entry.contains(u'*')) {
        // A deque does not move earlier strings on push_back, so views already in the set stay
        // valid. For example, "com.*" becomes the prefix "com.".
        m_withoutStars.push_back(entry.toString().remove(u'*'));
        entry = m_withoutStars.back();
    }
    if (entry.isEmpty()) {
        m_ignoresAll = true;
        return;
    }
    // A repeated entry adds no second length.
    if (m_prefixes.insert(entry).second)
        m_lengths.push_back(entry.size());
}
