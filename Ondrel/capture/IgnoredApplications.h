#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

// The capture's ignore rule: an application is ignored when its identifier begins with one of
// the entries, every "*" in an entry disregarded. The entries are kept as a set of prefixes,
// built again only when the stored list changes, so a check costs one lookup per distinct
// entry length, however long the list. Main thread.
class IgnoredApplications
{
public:
    explicit IgnoredApplications(QStringList builtIn) : m_builtIn(std::move(builtIn)) {}

    // `stored`: the preference as stored, entries joined by ","; empty entries are dropped.
    bool isIgnored(const QString &bundleID, const std::optional<QString> &stored);

private:
    struct ViewHash {
        size_t operator()(QStringView view) const noexcept { return qHash(view); }
    };
    void rebuild(const std::optional<QString> &stored);
    void add(QStringView entry);

    const QStringList m_builtIn;
    bool m_built = false;
    // What the set was built from; the set's views point into it and into m_withoutStars.
    std::optional<QString> m_stored;
    std::deque<QString> m_withoutStars;
    std::unordered_set<QStringView, ViewHash> m_prefixes;
    std::vector<qsizetype> m_lengths; // of the prefixes, each once, ascending
    bool m_ignoresAll = false;        // an entry of stars alone
};
