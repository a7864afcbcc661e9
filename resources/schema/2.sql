-- Schema version 2: the same clips, laid out for lists that never touch big values.
-- SQLite finds a column by walking every value stored before it, so the small columns come
-- first and a long text or a picture comes last. plainTextPreview holds the first 2000
-- characters of a text that is longer than that (NULL otherwise): menus and lists read it
-- instead of the whole text. Ids of clips that have none are given by the program after
-- this script, in the same transaction.
CREATE TABLE ClipItem_v2 (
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
    sourceAppNameFolded TEXT,
    linkTitleFolded TEXT,
    linkDomainFolded TEXT,
    ocrText TEXT,
    ocrTextFolded TEXT,
    plainText TEXT,
    plainTextFolded TEXT,
    richTextData BLOB,
    contentData BLOB
);
INSERT INTO ClipItem_v2 (pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, plainTextPreview, metadataData, pasteboardTypesData, sourceAppNameFolded, linkTitleFolded,
    linkDomainFolded, ocrText, ocrTextFolded, plainText, plainTextFolded, richTextData, contentData)
SELECT pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, CASE WHEN length(plainText) > 2000 THEN substr(plainText, 1, 2000) END, metadataData,
    pasteboardTypesData, sourceAppNameFolded, linkTitleFolded, linkDomainFolded, ocrText, ocrTextFolded,
    plainText, plainTextFolded, richTextData, contentData
FROM ClipItem;
DROP TABLE ClipItem;
ALTER TABLE ClipItem_v2 RENAME TO ClipItem;
CREATE INDEX ClipItem_history ON ClipItem (isPinned, lastUsedAt, createdAt,
    plainTextFolded, ocrTextFolded, sourceAppNameFolded, linkTitleFolded, linkDomainFolded)
    WHERE isSoftDeleted = 0;
CREATE INDEX ClipItem_contentHash ON ClipItem (contentHash);
CREATE INDEX ClipItem_contentType ON ClipItem (contentType);
CREATE INDEX ClipItem_sourceAppBundleID ON ClipItem (sourceAppBundleID);
CREATE INDEX ClipItem_id ON ClipItem (id);
