#pragma once

#include "store/ContentCategory.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

// One stored clip. The store keeps exactly one object per stored row, so a change made
// through one holder is seen by every other; a change becomes durable at the store's next
// save(). Main thread only. Blobs and long texts load from the store when read and are let
// go again afterwards, so a held clip costs little memory.
//
// A default-constructed ClipItem belongs to no store (handy for views and tests); records
// that are to be stored come from DataStore::createItem().
class ClipItem : public std::enable_shared_from_this<ClipItem>
{
public:
    // One bit per stored attribute, for change tracking.
    enum Attribute : quint32 {
        IdAttr = 1u << 0,
        CreatedAtAttr = 1u << 1,
        LastUsedAtAttr = 1u << 2,
        ContentTypeAttr = 1u << 3,
        PlainTextAttr = 1u << 4,
        OcrTextAttr = 1u << 5,
        ContentHashAttr = 1u << 6,
        ColorHexAttr = 1u << 7,
        LinkTitleAttr = 1u << 8,
        LinkDomainAttr = 1u << 9,
        LinkImagePathAttr = 1u << 10,
        ThumbnailPathAttr = 1u << 11,
        SourceAppBundleIDAttr = 1u << 12,
        SourceAppNameAttr = 1u << 13,
        SourceContextAttr = 1u << 14,
        IsPinnedAttr = 1u << 15,
        IsSoftDeletedAttr = 1u << 16,
        ContentDataAttr = 1u << 17,
        RichTextDataAttr = 1u << 18,
        MetadataDataAttr = 1u << 19,
        PasteboardTypesDataAttr = 1u << 20,
        RichHtmlDataAttr = 1u << 21,
    };
    // Attributes that lists do not read: each loads from the store on first access.
    static constexpr quint32 LazyAttributes = PlainTextAttr | ContentDataAttr | RichTextDataAttr | MetadataDataAttr |
                                              PasteboardTypesDataAttr | RichHtmlDataAttr;
    // Attributes that can be large: once loaded they are let go again at the next turn of the
    // event loop, unless changed and not yet saved.
    static constexpr quint32 ReleasedAttributes = PlainTextAttr | ContentDataAttr | RichTextDataAttr | RichHtmlDataAttr;
    // Texts longer than this are listed by their start only.
    static constexpr int previewLength = 2000;

    // What a stored record asks of the store that holds it; the store implements it, so the
    // record knows no store type. The store sets itself on the records it makes or lists and
    // clears it before it lets them go or goes away, so a record never calls a store that is
    // gone. Main thread only.
    class Backing
    {
    public:
        Backing(const Backing &) = delete;
        Backing &operator=(const Backing &) = delete;

        // Reads a lazy attribute of a saved record into it; a failed read leaves it absent.
        virtual void loadAttribute(const ClipItem &item, Attribute attribute) = 0;
        // The record was written to; it is kept until the next save.
        virtual void noteChanged(ClipItem &item) = 0;
        // The last holder of the saved record with that row key let it go.
        virtual void forgetExpired(qint64 storeKey) = 0;

    protected:
        Backing() = default;
        ~Backing() = default;
    };

    ClipItem();
    ~ClipItem();
    ClipItem(const ClipItem &) = delete;
    ClipItem &operator=(const ClipItem &) = delete;

    std::optional<QUuid> optionalId() const { return m_id; }
    QUuid id() const { return m_id.value_or(QUuid()); } // null UUID when absent
    std::optional<QDateTime> createdAt() const { return m_createdAt; }
    std::optional<QDateTime> lastUsedAt() const { return m_lastUsedAt; }
    std::optional<QString> contentType() const { return m_contentType; }
    // The whole text; for a long text of a listed clip this reads it from the store.
    std::optional<QString> plainText() const;
    // The start of the text (at least previewLength characters of it, or all of a shorter
    // one) without loading a long text: for titles and previews.
    std::optional<QString> plainTextPreview() const;
    std::optional<QString> ocrText() const { return m_ocrText; }
    std::optional<QString> contentHash() const { return m_contentHash; }
    std::optional<QString> colorHex() const { return m_colorHex; }
    std::optional<QString> linkTitle() const { return m_linkTitle; }
    std::optional<QString> linkDomain() const { return m_linkDomain; }
    std::optional<QString> linkImagePath() const { return m_linkImagePath; }
    std::optional<QString> thumbnailPath() const { return m_thumbnailPath; }
    std::optional<QString> sourceAppBundleID() const { return m_sourceAppBundleID; }
    std::optional<QString> sourceAppName() const { return m_sourceAppName; }
    std::optional<QString> sourceContext() const { return m_sourceContext; }
    std::optional<QByteArray> contentData() const;
    std::optional<QByteArray> richTextData() const;
    // The copy's HTML (UTF-8), the other rich form on this platform beside RTF.
    std::optional<QByteArray> richHtmlData() const;
    std::optional<QByteArray> metadataData() const;
    std::optional<QByteArray> pasteboardTypesData() const;
    bool isPinned() const { return m_isPinned; }
    bool isSoftDeleted() const { return m_isSoftDeleted; }

    // Writes to a record that the store removed (isDeleted()) are ignored.
    void setId(const std::optional<QUuid> &value);
    void setCreatedAt(const std::optional<QDateTime> &value);
    void setLastUsedAt(const std::optional<QDateTime> &value);
    void setContentType(const std::optional<QString> &value);
    void setPlainText(const std::optional<QString> &value);
    void setOcrText(const std::optional<QString> &value);
    void setContentHash(const std::optional<QString> &value);
    void setColorHex(const std::optional<QString> &value);
    void setLinkTitle(const std::optional<QString> &value);
    void setLinkDomain(const std::optional<QString> &value);
    void setLinkImagePath(const std::optional<QString> &value);
    void setThumbnailPath(const std::optional<QString> &value);
    void setSourceAppBundleID(const std::optional<QString> &value);
    void setSourceAppName(const std::optional<QString> &value);
    void setSourceContext(const std::optional<QString> &value);
    void setContentData(const std::optional<QByteArray> &value);
    void setRichTextData(const std::optional<QByteArray> &value);
    void setRichHtmlData(const std::optional<QByteArray> &value);
    void setMetadataData(const std::optional<QByteArray> &value);
    void setPasteboardTypesData(const std::optional<QByteArray> &value);
    void setIsPinned(bool value);
    void setIsSoftDeleted(bool value);

    // Absent or unknown contentType -> text.
    ContentCategory category() const;
    // metadataData decoded as a JSON object of string values; none when absent or not such an object.
    std::optional<QMap<QString, QString>> metadata() const;
    // Removed from the store (trim, removal of unpinned clips): holders must not write it back.
    bool isDeleted() const { return m_isDeleted; }
    // Made by createItem() and not yet saved.
    bool isInserted() const { return m_storeKey == 0 && m_store != nullptr; }
    // Attributes changed since the last save.
    quint32 changedAttributes() const { return m_changed; }

    // Decodes a metadata JSON object of string values; none for anything else.
    static std::optional<QMap<QString, QString>> decodeMetadata(const QByteArray &json);

private:
    friend class DataStore; // fills, saves and lets go of records field by field
    friend class ClipRow;   // maps the fields to the row's columns
    friend class WriteHandoff; // hands records to the writer and takes them back
    friend class ClipQueries;  // makes records from rows
    friend class HeldClips;    // holds, saves and lets go of records on the main connection
    friend class BackgroundReads; // lays what workers read into records

    template <typename T> void assign(T &field, const T &value, Attribute attr);
    void ensureLoaded(Attribute attr) const;
    void noteLazyWrite(Attribute attr);

    Backing *m_store = nullptr;   // cleared when the store goes away
    qint64 m_storeKey = 0;        // row key; 0 until first saved
    quint32 m_changed = 0;
    mutable quint32 m_unloaded = 0; // lazy attributes not in memory
    bool m_isDeleted = false;
    bool m_isPending = false; // held by the store until the next save

    std::optional<QUuid> m_id;
    std::optional<QDateTime> m_createdAt;
    std::optional<QDateTime> m_lastUsedAt;
    std::optional<QString> m_contentType;
    mutable std::optional<QString> m_plainText;
    std::optional<QString> m_plainTextPreview; // set while a long text is not in memory
    std::optional<QString> m_ocrText;
    std::optional<QString> m_contentHash;
    std::optional<QString> m_colorHex;
    std::optional<QString> m_linkTitle;
    std::optional<QString> m_linkDomain;
    std::optional<QString> m_linkImagePath;
    std::optional<QString> m_thumbnailPath;
    std::optional<QString> m_sourceAppBundleID;
    std::optional<QString> m_sourceAppName;
    std::optional<QString> m_sourceContext;
    mutable std::optional<QByteArray> m_contentData;
    mutable std::optional<QByteArray> m_richTextData;
    mutable std::optional<QByteArray> m_richHtmlData;
    mutable std::optional<QByteArray> m_metadataData;
    mutable std::optional<QByteArray> m_pasteboardTypesData;
    bool m_isPinned = false;
    bool m_isSoftDeleted = false;
};

using ClipItemPtr = std::shared_ptr<ClipItem>;
