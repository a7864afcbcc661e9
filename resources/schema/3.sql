-- Schema version 3: searching never walks a long text it does not look at, and the history
-- order is kept apart from the texts.
-- SQLite reaches a column past a long value only by reading that value's overflow pages, and
-- an index entry that overflows is read whole each time a lookup or an insert compares with
-- it. So the folded search columns now come before the long texts and blobs (the search reads
-- them without touching plainText or contentData), and the history index holds only the
-- columns of the history order: a 10 MB text no longer makes every later insert read it.
CREATE TABLE ClipItem_v3 (
    pk INTEGER PRIMARY KEY,
    id TEXT,
    createdAt TEXT,
    lastUsedAt TEXT,
    contentType TEXT,
    contentHash TEXT,
    colorHex TEXT,
    linkTitle TEXT,
    linkDomain TEXT,
    linkImagePath TEXT,
    thumbnailPath TEXT,
    sourceAppBundleID TEXT,
    sourceAppName TEXT,
    sourceContext TEXT,
    isPinned INTEGER NOT NULL DEFAULT 0,
    isSoftDeleted INTEGER NOT NULL DEFAULT 0,
    plainTextPreview TEXT,
    metadataData BLOB,
    pasteboardTypesData BLOB,
    ocrText TEXT,
    sourceAppNameFolded TEXT,
    linkTitleFolded TEXT,
    linkDomainFolded TEXT,
    ocrTextFolded TEXT,
    plainTextFolded TEXT,
    plainText TEXT,
    richTextData BLOB,
    contentData BLOB
);
INSERT INTO ClipItem_v3 (pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, plainTextPreview, metadataData, pasteboardTypesData, ocrText, sourceAppNameFolded,
    linkTitleFolded, linkDomainFolded, ocrTextFolded, plainTextFolded, plainText, richTextData, contentData)
SELECT pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, plainTextPreview, metadataData, pasteboardTypesData, ocrText, sourceAppNameFolded,
    linkTitleFolded, linkDomainFolded, ocrTextFolded, plainTextFolded, plainText, richTextData, contentData
FROM ClipItem;
DROP TABLE ClipItem;
ALTER TABLE ClipItem_v3 RENAME TO ClipItem;
CREATE INDEX ClipItem_history ON ClipItem (isPinned, lastUsedAt, createdAt) WHERE isSoftDeleted = 0;
CREATE INDEX ClipItem_contentHash ON ClipItem (contentHash);
CREATE INDEX ClipItem_contentType ON ClipItem (contentType);
CREATE INDEX ClipItem_sourceAppBundleID ON ClipItem (sourceAppBundleID);
CREATE INDEX ClipItem_id ON ClipItem (id);
