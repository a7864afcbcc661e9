#pragma once

#include "store/ContentCategory.h"

#include "platform/Pasteboard.h"

#include <QList>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <optional>

// Decides the category and metadata of one new copy. Stateless between calls; its tables
// are fixed at construction and only read afterwards, so one instance can live for the
// whole process. Main thread (the capture), but nothing in it depends on the thread.
class ContentClassifier {
public:
    struct Result {
        ContentCategory category;
        QMap<QString, QString> metadata;
    };

    // A colour text converted to its three written forms.
    struct ParsedColor {
        QString hex; // "#RRGGBB", upper case; more digits for components above 255
        QString rgb; // "rgb(R, G, B)"
        QString hsl; // "hsl(H, S%, L%)"
    };

    ContentClassifier();

    // text: what the capture read from the pasteboard (none when it had no text);
    // sourceBundleID: the application in front (on X11 its WM_CLASS class).
    Result classify(const platform::PasteboardSnapshot &pasteboard,
                    const std::optional<QString> &text,
                    const std::optional<QString> &sourceBundleID) const;

    // "#" with 3, 6 or 8 hex digits, or text beginning with "rgb"; none otherwise
    // (every "hsl" text included).
    std::optional<ParsedColor> parseColor(const QString &text) const;
    // Indentation and code-pattern score, 0..10; 2 or more counts as code.
    int codeScore(const QString &text) const;
    // The first language whose pattern is found, else "Plain".
    QString detectLanguage(const QString &text) const;

    // A byte count written the way file sizes are shown ("Zero KB", "812 bytes", "14 KB",
    // "1.2 MB"): decimal units, whole kilobytes, one decimal for megabytes, two above.
    static QString fileSizeString(qint64 bytes);

    // Image types whose presence makes a copy an image clip.
    static const QStringList &imageTypeIdentifiers();

    static constexpr int codeScoreThreshold = 2;
    // The code and language patterns see at most this much of a text: some of them backtrack
    // badly on long crafted input, and the start of a text tells its language well enough.
    // Patterns that look at the text's end also see this much of its end.
    static constexpr qsizetype patternScanLimit = 16 * 1024;

private:
    struct ColorPattern {
        QRegularExpression regex;
        QString format;
        QString start; // the literal every match begins with
    };
    struct LanguagePattern {
        QRegularExpression regex;
        QString language;
    };

    static bool matchesWithinScanLimit(const QRegularExpression &regex, const QString &text);
    std::optional<Result> classifyImage(const platform::PasteboardSnapshot &pasteboard) const;
    std::optional<Result> classifyFile(const platform::PasteboardSnapshot &pasteboard) const;
    std::optional<Result> classifyColor(const QString &trimmed) const;
    Result classifyLink(const QString &trimmed) const;

    QSet<QString> m_designAppBundleIDs;
    QSet<QString> m_ideAppBundleIDs;
    QList<ColorPattern> m_colorPatterns;
    QRegularExpression m_urlPattern;
    QList<LanguagePattern> m_languagePatterns;
    QList<QRegularExpression> m_codePatterns;
};
