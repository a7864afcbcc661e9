-- Schema version 5: showing the start of a long text reads only that start.
-- SQLite reaches plainText only by walking the overflow pages of every value before it, and
-- plainTextFolded, as long as the text, comes before it so that searches never walk the text.
-- Swapping the two would make every search walk the texts; a table of their own for the folded
-- texts would make every search join it. So the start is kept apart instead, as
-- plainTextPreview is for lists: plainTextStart holds the first 20000 characters of a text
-- longer than that (NULL otherwise), the most the detail pane shows. It goes after the columns
-- lists read, so a list never walks it, and before the folded texts: a search walks it only on
-- the way to the folded text of a long clip, which is longer still. A rebuild, as SQLite adds a
-- column only at the end of a row, after the long values.
CREATE TABLE ClipItem_v5 (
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
    plainTextStart TEXT,
    sourceAppNameFolded TEXT,
    linkTitleFolded TEXT,
    linkDomainFolded TEXT,
    ocrTextFolded TEXT,
    plainTextFolded TEXT,
    plainText TEXT,
    richTextData BLOB,
    contentData BLOB,
    richHtmlData BLOB
);
-- A text stored as bytes by another program gets no start: its characters are not known here,
-- and the start is then read from the text itself.
INSERT INTO ClipItem_v5 (pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, plainTextPreview, metadataData, pasteboardTypesData, ocrText, plainTextStart,
    sourceAppNameFolded, linkTitleFolded, linkDomainFolded, ocrTextFolded, plainTextFolded, plainText,
    richTextData, contentData, richHtmlData)
SELECT pk, id, createdAt, lastUsedAt, contentType, contentHash, colorHex, linkTitle,
    linkDomain, linkImagePath, thumbnailPath, sourceAppBundleID, sourceAppName, sourceContext, isPinned,
    isSoftDeleted, plainTextPreview, metadataData, pasteboardTypesData, ocrText,
    CASE WHEN typeof(plainText) = 'text' AND length(plainText) > 20000 THEN substr(plainText, 1, 20000) END,
    sourceAppNameFolded, linkTitleFolded, linkDomainFolded, ocrTextFolded, plainTextFolded, plainText,
    richTextData, contentData, richHtmlData
FROM ClipItem;
DROP TABLE ClipItem;
ALTER TABLE ClipItem_v5 RENAME TO ClipItem;
CREATE INDEX ClipItem_history ON ClipItem (isPinned, lastUsedAt, createdAt) WHERE isSoftDeleted = 0;
CREATE INDEX ClipItem_contentHash ON ClipItem (contentHash);
CREATE INDEX ClipItem_contentType ON ClipItem (contentType);
CREATE INDEX ClipItem_sourceAppBundleID ON ClipItem (sourceAppBundleID);
CREATE INDEX ClipItem_id ON ClipItem (id);
