/*
 * Gives each clip record lazy loading and change tracking against the store that holds it. Getters
 * for lazy attributes pass through ensureLoaded, which clears the attribute's bit in m_unloaded
 * and, for a saved record still tied to a store, asks the Backing to read that attribute in.
 * Setters go through assign, or through noteLazyWrite for values that are not compared first.
 * Either way the attribute is marked in m_changed and the store is told through noteChanged. Once
 * m_isDeleted is set, every setter returns without writing, and the destructor reports a saved
 * record's row key to the store when the record goes.
 */
#include "store/ClipItem.h"

#include <QJsonDocument>
#include <QJsonObject>

ClipItem::ClipItem() = default;

ClipItem::~ClipItem()
{
    // Only a saved record still attached to a store reports its key. An unsaved record from
    // createItem has key 0, and a default-constructed one has no store, so neither of them calls
    // back.
    if (m_store && m_storeKey != 0)
        m_store->forgetExpired(m_storeKey);
}

template <typename T> void ClipItem::assign(T &field, const T &value, Attribute attr)
{
    // An equal value is dropped, so writing back the value already held neither marks the record
    // changed nor calls noteChanged.
    if (m_isDeleted || field == value)
        return;
    field = value;
    m_changed |= attr;
    // The store is told only after the field and the bit are set, so it sees the new value when it
    // keeps the record.
    if (m_store)
        m_store->noteChanged(*this);
}

void ClipItem::ensureLoaded(Attribute attr) const
{
    if (!(m_unloaded & attr))
        return;
    // The bit is cleared before the load is asked for, so a read that fails leaves the field
    // absent and is not retried on later reads. With no store, key 0, or a deleted record, the
    // field is read as it stands in memory.
    m_unloaded &= ~attr;
    if (m_store && m_storeKey != 0 && !m_isDeleted)
        m_store->loadAttribute(*this, attr);
}

// A lazy attribute written before it was ever read: the new value stands, nothing loads.
void ClipItem::noteLazyWrite(Attribute attr)
{
    // Clearing the unloaded bit stops a later read from loading the stored value over the one just
    // written.
    m_unloaded &= ~attr;
    m_changed |= attr;
    if (m_store)
        m_store->noteChanged(*this);
}

std::optional<QString> ClipItem::plainText() const
{
    ensureLoaded(PlainTextAttr);
    return m_plainText;
}

std::optional<QString> ClipItem::plainTextPreview() const
{
    // While the text is not in memory, the stored start stands in, and nothing is loaded.
    if (m_unloaded & PlainTextAttr)
        return m_plainTextPreview;
    // With previewLength 2000, a 2500-unit text whose unit at index 1999 is a high surrogate gives
    // its first 1999 units, so the pair at 1999 and 2000 is not split.
    if (m_plainText && m_plainText->size() > previewLength) // never half a character
        return m_plainText->left(m_plainText->at(previewLength - 1).isHighSurrogate() ? previewLength - 1
                                                                                      : previewLength);
    // An absent text, or one of at most previewLength units, is returned whole.
    return m_plainText;
}

std::optional<QByteArray> ClipItem::contentData() const
{
    ensureLoaded(ContentDataAttr);
    return m_contentData;
}

std::optional<QByteArray> ClipItem::richTextData() const
{
    ensureLoaded(RichTextDataAttr);
    return m_richTextData;
}

std::optional<QByteArray> ClipItem::richHtmlData() const
{
    ensureLoaded(RichHtmlDataAttr);
    return m_richHtmlData;
}

std::optional<QByteArray> ClipItem::metadataData() const
{
    ensureLoaded(MetadataDataAttr);
    return m_metadataData;
}

std::optional<QByteArray> ClipItem::pasteboardTypesData() const
{
    ensureLoaded(PasteboardTypesDataAttr);
    return m_pasteboardTypesData;
}

void ClipItem::setId(const std::optional<QUuid> &value)
{
    assign(m_id, value, IdAttr);
}
void ClipItem::setCreatedAt(const std::optional<QDateTime> &value)
{
    assign(m_createdAt, value, CreatedAtAttr);
}
void ClipItem::setLastUsedAt(const std::optional<QDateTime> &value)
{
    assign(m_lastUsedAt, value, LastUsedAtAttr);
}
void ClipItem::setContentType(const std::optional<QString> &value)
{
    assign(m_contentType, value, ContentTypeAttr);
}
void ClipItem::setPlainText(const std::optional<QString> &value)
{
    if (m_isDeleted)
        return;
    // An unloaded text is not compared, because comparing would load it first. The write always
    // counts as a change, the same way the blob setters work.
    if (m_unloaded & PlainTextAttr) {
        m_plainText = value;
        noteLazyWrite(PlainTextAttr);
        return;
    }
    // A text already in memory goes through assign, so writing the same text again is not a
    // change.
    assign(m_plainText, value, PlainTextAttr);
}
void ClipItem::setOcrText(const std::optional<QString> &value)
{
    assign(m_ocrText, value, OcrTextAttr);
}
void ClipItem::setContentHash(const std::optional<QString> &value)
{
    assign(m_contentHash, value, ContentHashAttr);
}
void ClipItem::setColorHex(const std::optional<QString> &value)
{
    assign(m_colorHex, value, ColorHexAttr);
}
void ClipItem::setLinkTitle(const std::optional<QString> &value)
{
    assign(m_linkTitle, value, LinkTitleAttr);
}
void ClipItem::setLinkDomain(const std::optional<QString> &value)
{
    assign(m_linkDomain, value, LinkDomainAttr);
}
void ClipItem::setLinkImagePath(const std::optional<QString> &value)
{
    assign(m_linkImagePath, value, LinkImagePathAttr);
}
void ClipItem::setThumbnailPath(const std::optional<QString> &value)
{
    assign(m_thumbnailPath, value, ThumbnailPathAttr);
}
void ClipItem::setSourceAppBundleID(const std::optional<QString> &value)
{
    assign(m_sourceAppBundleID, value, SourceAppBundleIDAttr);
}
void ClipItem::setSourceAppName(const std::optional<QString> &value)
{
    assign(m_sourceAppName, value, SourceAppNameAttr);
}
void ClipItem::setSourceContext(const std::optional<QString> &value)
{
    assign(m_sourceContext, value, SourceContextAttr);
}
void ClipItem::setIsPinned(bool value)
{
    assign(m_isPinned, value, IsPinnedAttr);
}
void ClipItem::setIsSoftDeleted(bool value)
{
    assign(m_isSoftDeleted, value, IsSoftDeletedAttr);
}

// Blobs are not compared first: that would load them only to overwrite them.
void ClipItem::setContentData(const std::optional<QByteArray> &value)
{
    if (m_isDeleted)
        return;
    m_contentData = value;
    noteLazyWrite(ContentDataAttr);
}

void ClipItem::setRichTextData(const std::optional<QByteArray> &value)
{
    if (m_isDeleted)
        return;
    m_richTextData = value;
    noteLazyWrite(RichTextDataAttr);
}

void ClipItem::setRichHtmlData(const std::optional<QByteArray> &value)
{
    if (m_isDeleted)
        return;
    m_richHtmlData = value;
    noteLazyWrite(RichHtmlDataAttr);
}

void ClipItem::setMetadataData(const std::optional<QByteArray> &value)
{
    if (m_isDeleted)
        return;
    m_metadataData = value;
    noteLazyWrite(MetadataDataAttr);
}

void ClipItem::setPasteboardTypesData(const std::optional<QByteArray> &value)
{
    if (m_isDeleted)
        return;
    m_pasteboardTypesData = value;
    noteLazyWrite(PasteboardTypesDataAttr);
}

ContentCategory ClipItem::category() const
{
    // There are two fallbacks. An absent contentType is read as "text", and a raw value unknown to
    // contentCategoryFromRawValue also gives ContentCategory::text.
    return contentCategoryFromRawValue(m_contentType.value_or(QStringLiteral("text"))).value_or(ContentCategory::text);
}

std::optional<QMap<QString, QString>> ClipItem::metadata() const
{
    // Goes through the lazy getter, so asking for metadata may read the blob from the store.
    const std::optional<QByteArray> data = metadataData();
    if (!data)
        return std::nullopt;
    return decodeMetadata(*data);
}

std::optional<QMap<QString, QString>> ClipItem::decodeMetadata(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Bad JSON, or valid JSON that is not an object (an array or a scalar), gives none.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QMap<QString, QString> result;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // One non-string value rejects the whole object. For example, {"a":"x","b":1} gives none,
        // while {} gives an empty map.
        if (!it.value().isString())
            return std::nullopt;
        result.insert(it.key(), it.value().toString());
    }
    return result;
}
