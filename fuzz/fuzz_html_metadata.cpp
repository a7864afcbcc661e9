// Pages from the network through the HTML reading of link previews. The first byte picks the
// charset the server would have named, so the decoding paths are fuzzed too.
#include "platform/network/HtmlMetadata.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const charsets[] = {"", "utf-8", "iso-8859-1", "utf-16", "windows-1252", "bogus"};
    if (size == 0)
        return 0;
    const QByteArray charset(charsets[data[0] % (sizeof charsets / sizeof *charsets)]);
    const QByteArray html(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const platform::LinkMetadata metadata =
        platform::extractLinkMetadata(html, QUrl(QStringLiteral("https://example.org/a/b.html")), charset);
    if (metadata.imageURL && !platform::LinkMetadataProvider::isFetchableScheme(*metadata.imageURL))
        __builtin_trap(); // only http(s) pictures may come out
    if (metadata.title && metadata.title->isEmpty())
        __builtin_trap();
    return 0;
}
