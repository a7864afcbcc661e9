#include "HtmlMetadata.h"

#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace platform {

namespace {

// Gumbo frees its tree recursively, which a page of deeply nested tags turns into a stack
// overflow. Every block it allocates is tracked instead and released in one sweep.
struct TrackedHeap {
    std::unordered_set<void *> live;

    static void *allocate(void *userdata, size_t size)
    {
        void *block = std::malloc(size ? size : 1);
        if (!block)
            std::abort(); // Gumbo cannot fail an allocation; the pages it sees are bounded
        static_cast<TrackedHeap *>(userdata)->live.insert(block);
        return block;
    }
    static void deallocate(void *userdata, void *block)
    {
        if (!block)
            return;
        static_cast<TrackedHeap *>(userdata)->live.erase(block);
        std::free(block);
    }
    ~TrackedHeap()
    {
        for (void *block : live)
            std::free(block);
    }
};

constexpr int kMaxTags = 2048;
// A meta or title tag needs two or three; Gumbo checks each new attribute against all earlier
// ones of its tag, so a tag with a hundred thousand takes it minutes.
constexpr int kMaxAttributesPerTag = 64;
// Gumbo spends microseconds on each attribute it keeps.
constexpr int kMaxAttributes = 8192;

QByteArray asUtf8(const QByteArray &html, const QByteArray &charset)
{
    if (!charset.isEmpty()) {
        QStringDecoder named(charset.constData());
        if (named.isValid())
            return QString(named(html)).toUtf8();
    }
    QStringDecoder declared = QStringDecoder::decoderForHtml(html);
    if (declared.isValid() && declared.name() != QByteArrayView("UTF-8"))
        return QString(declared(html)).toUtf8();
    return html; // Gumbo replaces invalid UTF-8 itself
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Elements whose content the tokenizer reads as text up to their end tag (not inside SVG,
// MathML, a select or a frameset).
bool isRawText(const QByteArray &name)
{
    static const char *const names[] = {"script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes"};
    for (const char *n : names) {
        if (name == n)
            return true;
    }
    return false;
}

// What is wanted sits in the head, so Gumbo gets only that, in bounded time whatever the page:
// one pass in the manner of the HTML tokenizer ends the text where the body starts, after
// kMaxTags tags (Gumbo's tree building costs time with the square of the nesting) or before
// the tag that brings the attributes beyond kMaxAttributes, and leaves out the attributes of a
// tag beyond kMaxAttributesPerTag.
QByteArray headPart(const QByteArray &utf8)
{
    const char *const data = utf8.constData();
    const qsizetype size = utf8.size();
    QByteArray out;
    qsizetype copied = 0; // utf8[copied, i) is still to go to `out`
    auto dropSpan = [&](qsizetype from, qsizetype to) {
        out.append(data + copied, from - copied);
        copied = to;
    };
    // Needles start with a character that has no case.
    auto findCaseless = [&](qsizetype from, const QByteArray &needle) {
        for (qsizetype j = from; j + needle.size() <= size; ++j) {
            const void *first = std::memchr(data + j, needle.at(0), size_t(size - j));
            if (!first)
                break;
            j = static_cast<const char *>(first) - data;
            if (j + needle.size() <= size && qstrnicmp(data + j, needle.constData(), needle.size()) == 0)
                return j;
        }
        return size;
    };

    // Seen as text only where Gumbo surely reads it so; anything else is counted as markup.
    bool rawTextEnds = false;
    int tags = 0; // comments and doctypes included
    int attributesKept = 0;
    qsizetype end = size;
    qsizetype i = 0;
    while (i < size) {
        if (data[i] != '<' || i + 1 >= size) {
            ++i;
            continue;
        }
        const char next = data[i + 1];
        if ((next == '!' || next == '?' || next == '/' || isLetter(next)) && ++tags > kMaxTags) {
            end = i;
            break;
        }
        if (next == '!' || next == '?') {
            const bool comment = next == '!' && i + 3 < size && data[i + 2] == '-' && data[i + 3] == '-';
            if (!comment) {
                i = findCaseless(i + 2, ">") + 1; // a doctype or a bogus comment
                continue;
            }
            // "<!-->" and "<!--->" end at once; else "-->" or "--!>" ends it.
            qsizetype k = i + 4;
            if (k < size && data[k] == '-')
                ++k;
            if (k < size && data[k] == '>') {
                i = k + 1;
                continue;
            }
            for (i += 4; i < size; ++i) {
                if (data[i] != '-' || i + 2 >= size || data[i + 1] != '-')
                    continue;
                if (data[i + 2] == '>') {
                    i += 3;
                    break;
                }
                if (data[i + 2] == '!' && i + 3 < size && data[i + 3] == '>') {
                    i += 4;
                    break;
                }
            }
            continue;
        }
        const bool endTag = next == '/';
        qsizetype j = i + (endTag ? 2 : 1);
        if (j >= size || !isLetter(data[j])) {
            ++i;
            continue;
        }
        const qsizetype nameStart = j;
        while (j < size && !isSpace(data[j]) && data[j] != '/' && data[j] != '>')
            ++j;
        const QByteArray name = QByteArray(data + nameStart, j - nameStart).toLower();
        if ((!endTag && name == "body") || (endTag && name == "head")) {
            end = i;
            break;
        }
        // From here on some elements named below are read as markup, not text.
        if (!endTag && (name == "svg" || name == "math" || name == "select" || name == "frameset"))
            rawTextEnds = true;

        // The attributes, up to the tag's end (Gumbo reads those of end tags as well).
        int attributes = 0;
        const qsizetype tagStart = i;
        const qsizetype outAtTagStart = out.size() + (tagStart - copied);
        while (j < size && data[j] != '>') {
            if (isSpace(data[j]) || data[j] == '/') {
                ++j;
                continue;
            }
            const qsizetype attributeStart = j;
            ++j; // a name may begin with '='
            while (j < size && !isSpace(data[j]) && data[j] != '/' && data[j] != '>' && data[j] != '=')
                ++j;
            qsizetype k = j;
            while (k < size && isSpace(data[k]))
                ++k;
            if (k < size && data[k] == '=') {
                ++k;
                while (k < size && isSpace(data[k]))
                    ++k;
                if (k < size && (data[k] == '"' || data[k] == '\'')) {
                    const char quote = data[k];
                    const void *closing = std::memchr(data + k + 1, quote, size_t(size - k - 1));
                    k = closing ? static_cast<const char *>(closing) - data + 1 : size;
                } else {
                    while (k < size && !isSpace(data[k]) && data[k] != '>')
                        ++k;
                }
                j = k;
            }
            if (++attributes > kMaxAttributesPerTag)
                dropSpan(attributeStart, j);
            else
                ++attributesKept;
        }
        if (attributesKept > kMaxAttributes) {
            if (copied > tagStart) { // attributes of this very tag were left out
                out.truncate(outAtTagStart);
                copied = tagStart;
            }
            end = tagStart;
            break;
        }
        i = j < size ? j + 1 : size;
        if (!endTag && !rawTextEnds && isRawText(name)) {
            const qsizetype close = findCaseless(i, "</" + name);
            i = close;
        }
    }
    if (end > copied)
        out.append(data + copied, end - copied);
    return out;
}

const char *attribute(const GumboElement &element, const char *name)
{
    const GumboAttribute *found = gumbo_get_attribute(&element.attributes, name);
    return found ? found->value : nullptr;
}

QString textOf(const GumboNode *node)
{
    QString text;
    const GumboVector &children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        const auto *child = static_cast<const GumboNode *>(children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA)
            text += QString::fromUtf8(child->v.text.text);
    }
    return text;
}

// Collapsed, and cut to what a menu row or a card can show: a page may name itself with a
// megabyte, which every later listing would lay out again.
std::optional<QString> titleFrom(const QString &text)
{
    QString collapsed = text.simplified();
    if (collapsed.isEmpty())
        return std::nullopt;
    if (collapsed.size() > LinkMetadataProvider::maxTitleLength) {
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, collapsed);
        finder.setPosition(LinkMetadataProvider::maxTitleLength - 1);
        if (!finder.isAtBoundary())
            finder.toPreviousBoundary();
        collapsed.truncate(finder.position());
        collapsed = collapsed.trimmed() + QChar(0x2026);
    }
    return collapsed;
}

} // namespace

LinkMetadata extractLinkMetadata(const QByteArray &html, const QUrl &pageURL, const QByteArray &charset)
{
    const QByteArray utf8 = headPart(asUtf8(html, charset));

    TrackedHeap heap;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &TrackedHeap::allocate;
    options.deallocator = &TrackedHeap::deallocate;
    options.userdata = &heap;
    options.max_errors = 0; // parse errors are of no use here; don't keep them
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    if (!output)
        return {};

    std::optional<QString> ogTitle;
    std::optional<QString> title;
    std::optional<QString> ogImage;
    // Document order, without recursion.
    std::vector<const GumboNode *> stack{output->document};
    while (!stack.empty() && !(ogTitle && ogImage)) {
        const GumboNode *node = stack.back();
        stack.pop_back();
        const GumboVector *children = nullptr;
        if (node->type == GUMBO_NODE_DOCUMENT) {
            children = &node->v.document.children;
        } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement &element = node->v.element;
            children = &element.children;
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML)
                continue; // an SVG <title> names a drawing, not the page
            if (element.tag == GUMBO_TAG_TITLE && !title) {
                title = textOf(node);
            } else if (element.tag == GUMBO_TAG_META) {
                const char *property = attribute(element, "property");
                if (!property)
                    property = attribute(element, "name");
                const char *content = attribute(element, "content");
                if (property && content) {
                    const QByteArray key = QByteArray(property).trimmed().toLower();
                    if (key == "og:title" && !ogTitle)
                        ogTitle = QString::fromUtf8(content);
                    else if (key == "og:image" && !ogImage)
                        ogImage = QString::fromUtf8(content).trimmed();
                }
            }
        }
        if (children) {
            for (unsigned i = children->length; i > 0; --i)
                stack.push_back(static_cast<const GumboNode *>(children->data[i - 1]));
        }
    }

    LinkMetadata metadata;
    if (ogTitle)
        metadata.title = titleFrom(*ogTitle);
    if (!metadata.title && title)
        metadata.title = titleFrom(*title);
    if (ogImage && !ogImage->isEmpty()) {
        const QUrl image = pageURL.resolved(QUrl(*ogImage));
        if (LinkMetadataProvider::isFetchableScheme(image))
            metadata.imageURL = image;
    }
    // The tree is released with the heap, without Gumbo's recursive walk.
    return metadata;
}

} // namespace platform
