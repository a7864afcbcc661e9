#include "platform/Pasteboard.h"

#include <QRegularExpression>

namespace platform {

PasteboardSnapshot::PasteboardSnapshot(QStringList types, Reader reader)
    : m_types(std::move(types)), m_reader(std::move(reader))
{
}

PasteboardSnapshot PasteboardSnapshot::fromData(const QList<QPair<QString, QByteArray>> &items)
{
    QStringList types;
    auto data = std::make_shared<QHash<QString, QByteArray>>();
    for (const auto &[type, bytes] : items) {
        if (!types.contains(type))
            types.append(type);
        data->insert(type, bytes);
    }
    return PasteboardSnapshot(types, [data](const QString &type) -> std::optional<QByteArray> {
        auto it = data->constFind(type);
        if (it == data->constEnd())
            return std::nullopt;
        return *it;
    });
}

std::optional<QByteArray> PasteboardSnapshot::data(const QString &type) const
{
    if (!m_types.contains(type) || !m_reader)
        return std::nullopt;
    auto it = m_cache.constFind(type);
    if (it != m_cache.constEnd())
        return *it;
    std::optional<QByteArray> bytes = m_reader(type);
    m_cache.insert(type, bytes);
    return bytes;
}

std::optional<QString> PasteboardSnapshot::string() const
{
    static const char *const textTypes[] = {PasteboardType::PlainText, PasteboardType::PlainTextLegacy,
                                            "text/plain;charset=UTF-8", "UTF8_STRING"};
    for (const char *type : textTypes) {
        if (auto bytes = data(QString::fromLatin1(type)))
            return QString::fromUtf8(*bytes);
    }
    return std::nullopt;
}

namespace {

QList<QUrl> parseFileLines(const QList<QByteArray> &lines)
{
    QList<QUrl> urls;
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile())
            return {}; // every entry must be a file URL, or the copy holds none
        urls.append(url);
    }
    return urls;
}

} // namespace

QList<QUrl> PasteboardSnapshot::fileURLs() const
{
    if (auto list = data(QString::fromLatin1(PasteboardType::FileURL))) {
        QList<QByteArray> lines = list->split('\n');
        if (auto urls = parseFileLines(lines); !urls.isEmpty())
            return urls;
    }
    if (auto gnome = data(QString::fromLatin1(PasteboardType::GnomeCopiedFiles))) {
        QList<QByteArray> lines = gnome->split('\n');
        // The first line names the operation ("copy" or "cut").
        if (!lines.isEmpty())
            lines.removeFirst();
        return parseFileLines(lines);
    }
    return {};
}

bool PasteboardSnapshot::isMarkedSecret() const
{
    auto hint = data(QString::fromLatin1(PasteboardType::PasswordManagerHint));
    // Owners differ in case and line ends; the marker means the same.
    return hint && hint->trimmed().compare("secret", Qt::CaseInsensitive) == 0;
}

} // namespace platform
