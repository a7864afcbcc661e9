// Copies from other programs through the content classifier. The first byte picks which
// representations the copy offers and which application it comes from; the rest is the text,
// offered as each chosen representation.
#include "capture/ContentClassifier.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const ContentClassifier classifier;
    static const char *const sources[] = {"org.example.editor", "com.microsoft.VSCode", "com.figma.Desktop", ""};
    if (size == 0)
        return 0;
    const uint8_t select = data[0];
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    QList<QPair<QString, QByteArray>> items;
    if (select & 1)
        items.append({QStringLiteral("text/plain;charset=utf-8"), bytes});
    if (select & 2)
        items.append({QStringLiteral("text/uri-list"), bytes});
    if (select & 4)
        items.append({QStringLiteral("image/png"), bytes});
    if (select & 8)
        items.append({QStringLiteral("text/html"), bytes});
    const platform::PasteboardSnapshot snapshot = platform::PasteboardSnapshot::fromData(items);
    const std::optional<QString> text = (select & 16) ? std::nullopt : snapshot.string();
    const char *source = sources[(select >> 5) % 4];
    const std::optional<QString> bundleID =
        *source ? std::optional<QString>(QString::fromLatin1(source)) : std::nullopt;
    classifier.classify(snapshot, text.value_or(QString::fromUtf8(bytes)), bundleID);
    return 0;
}
