#include "HtmlMetadata.h"

#include <QStringDecoder>

#include <gumbo.h>

#include <cstdlib>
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

// Gumbo's tree building walks the stack of open elements for every tag, so a page of deeply
// nested tags costs time with the square of its length (a quarter megabyte of "<div>" takes
// seconds). What is wanted sits in the head: the parse stops where the body starts and after
// a bounded number of tags.
QByteArray headPart(const QByteArray &utf8)
{
    const QByteArray lower = utf8.toLower();
    qsizetype end = utf8.size();
    for (const char *marker : {"<body", "</head"}) {
        const qsizetype found = lower.indexOf(marker);
        if (found >= 0 && found < end)
            end = found;
    }
    int tags = 0;
    for (qsizetype i = 0; i + 1 < end; ++i) {
        if (utf8[i] != '<')
            continue;
        const char next = utf8[i + 1];
        if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!') {
            if (++tags > kMaxTags) {
                end = i;
                break;
            }
        }
    }
    return utf8.left(end);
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

std::optional<QString> nonEmpty(const QString &text)
{
    const QString collapsed = text.simplified();
    if (collapsed.isEmpty())
        return std::nullopt;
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
        metadata.title = nonEmpty(*ogTitle);
    if (!metadata.title && title)
        metadata.title = nonEmpty(*title);
    if (ogImage && !ogImage->isEmpty()) {
        const QUrl image = pageURL.resolved(QUrl(*ogImage));
        if (LinkMetadataProvider::isFetchableScheme(image))
            metadata.imageURL = image;
    }
    // The tree is released with the heap, without Gumbo's recursive walk.
    return metadata;
}

} // namespace platform
