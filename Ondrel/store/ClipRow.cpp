/*
 * Converts between a ClipItem's fields and the column values of its row. values walks
 * kStoredColumns and, for each column it writes, takes the attribute's stored form from
 * storedValue, then shapes it by the column's role: kept as is, cut to a preview or a start, or
 * folded for search. storedValue and assignStored share withField, which picks the member for an
 * attribute and hands it to a generic lambda. The overloaded toStored and fromStored then choose
 * the conversion by that member's type.
 */
#include "store/ClipRow.h"

#include "store/DataStoreSchema.h"
#include "store/SearchFold.h"

#include <QDateTime>
#include <QUuid>

using namespace storeschema;

namespace
{

// A null stored text stays a null string-typed QVariant rather than folding to an empty string, so
// the folded column is NULL exactly where its source is.
QVariant foldedValue(const QVariant &stored)
{
    if (stored.isNull())
        return QVariant(QMetaType::fromType<QString>());
    return SearchFold::fold(stored.toString());
}

} // namespace

void ClipRow::values(const ClipItem &item, int storedStartLength, QStringList *columns, QVariantList *values,
                     const std::optional<QString> &foldedText)
{
    // A store key of 0 marks a record with no row yet, and every column is written. Otherwise a
    // column is written only when its attribute's bit is set in m_changed. Every column listed for
    // that attribute follows it, so a changed text also rewrites any preview, start or folded
    // column kStoredColumns gives it.
    const bool isNew = item.m_storeKey == 0;
    for (const StoredColumn &column : kStoredColumns) {
        if (!isNew && !(item.m_changed & column.attribute))
            continue;
        // The value is taken once per column; the Preview and Start roles read it back as text and
        // derive their own value from it.
        const QVariant value = storedValue(item, column.attribute);
        columns->append(QLatin1String(column.name));
        switch (column.role) {
        case StoredColumn::Value:
            values->append(value);
            break;
        case StoredColumn::Preview:
            values->append(previewValue(textFromStored(value)));
            break;
        case StoredColumn::Start:
            values->append(startValue(textFromStored(value), storedStartLength));
            break;
        case StoredColumn::Folded:
            // A folded text handed in by the caller replaces folding only for the plain-text
            // attribute's column; any other Folded column folds its own stored value here.
            values->append(foldedText && column.attribute == ClipItem::PlainTextAttr ? QVariant(*foldedText)
                                                                                     : foldedValue(value));
            break;
        }
    }
}

namespace
{

QVariant toStored(const std::optional<QUuid> &id)
{
    // An id is stored without braces; no id gives a null string-typed value, not an invalid
    // QVariant.
    return id ? QVariant(id->toString(QUuid::WithoutBraces)) : QVariant(QMetaType::fromType<QString>());
}
QVariant toStored(const std::optional<QDateTime> &date) { return storedDate(date); }
QVariant toStored(const std::optional<QString> &text) { return storedText(text); }
QVariant toStored(const std::optional<QByteArray> &bytes) { return storedBytes(bytes); }
// Flags are stored as the integers 1 and 0.
QVariant toStored(bool flag) { return flag ? 1 : 0; }

// A null value, or a string QUuid cannot parse, leaves the id as it was rather than clearing it.
void fromStored(std::optional<QUuid> &id, const QVariant &value)
{
    if (value.isNull())
        return;
    const QUuid uuid = QUuid::fromString(value.toString());
    if (!uuid.isNull())
        id = uuid;
}
void fromStored(std::optional<QDateTime> &date, const QVariant &value) { date = dateFromStored(value); }
void fromStored(std::optional<QString> &text, const QVariant &value) { text = textFromStored(value); }
void fromStored(std::optional<QByteArray> &bytes, const QVariant &value) { bytes = bytesFromStored(value); }
// Any nonzero integer reads as true; a null or non-numeric value reads as 0 and so false.
void fromStored(bool &flag, const QVariant &value) { flag = value.toInt() != 0; }

} // namespace

// The one map from attributes to the fields that hold them.
template <typename Item, typename Use> bool ClipRow::withField(Item &item, quint32 attribute, Use &&use)
{
    // The same switch serves const records (storedValue) and mutable ones (assignStored), because
    // Item is deduced. An attribute not listed reaches default, and use is never called.
    switch (attribute) {
    case ClipItem::IdAttr: use(item.m_id); break;
    case ClipItem::CreatedAtAttr: use(item.m_createdAt); break;
    case ClipItem::LastUsedAtAttr: use(item.m_lastUsedAt); break;
    case ClipItem::ContentTypeAttr: use(item.m_contentType); break;
    case ClipItem::PlainTextAttr: use(item.m_plainText); break;
    case ClipItem::OcrTextAttr: use(item.m_ocrText); break;
    case ClipItem::ContentHashAttr: use(item.m_contentHash); break;
    case ClipItem::ColorHexAttr: use(item.m_colorHex); break;
    case ClipItem::LinkTitleAttr: use(item.m_linkTitle); break;
    case ClipItem::LinkDomainAttr: use(item.m_linkDomain); break;
    case ClipItem::LinkImagePathAttr: use(item.m_linkImagePath); break;
    case ClipItem::ThumbnailPathAttr: use(item.m_thumbnailPath); break;
    case ClipItem::SourceAppBundleIDAttr: use(item.m_sourceAppBundleID); break;
    case ClipItem::SourceAppNameAttr: use(item.m_sourceAppName); break;
    case ClipItem::SourceContextAttr: use(item.m_sourceContext); break;
    case ClipItem::IsPinnedAttr: use(item.m_isPinned); break;
    case ClipItem::IsSoftDeletedAttr: use(item.m_isSoftDeleted); break;
    case ClipItem::ContentDataAttr: use(item.m_contentData); break;
    case ClipItem::RichTextDataAttr: use(item.m_richTextData); break;
    case ClipItem::MetadataDataAttr: use(item.m_metadataData); break;
    case ClipItem::PasteboardTypesDataAttr: use(item.m_pasteboardTypesData); break;
    case ClipItem::RichHtmlDataAttr: use(item.m_richHtmlData); break;
    default: return false;
    }
    return true;
}

// Blobs are written only when new or changed, so they are in memory here.
QVariant ClipRow::storedValue(const ClipItem &item, quint32 attribute)
{
    QVariant value;
    // With an unknown attribute the lambda never runs, and the result stays an invalid QVariant.
    withField(item, attribute, [&value](const auto &field) { value = toStored(field); });
    return value;
}

void ClipRow::assignStored(ClipItem &item, quint32 attribute, const QVariant &value)
{
    withField(item, attribute, [&value](auto &field) { fromStored(field, value); });
}

qint64 ClipRow::heldBytes(const ClipItem &item)
{
    qint64 size = 0;
    // Only the content, RTF and HTML blobs are counted; a blob that is not held adds 0.
    for (const auto &blob : {item.m_contentData, item.m_richTextData, item.m_richHtmlData})
        size += blob ? blob->size() : 0;
    return size;
}
