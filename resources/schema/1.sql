-- Schema version 1: the clip history.
-- One column per clip attribute, named as the attribute. Dates are UTC ISO 8601 text with
-- milliseconds ("2026-01-15T12:00:00.000Z"), booleans 0/1, ids the UUID text form.
-- pk is the row key; the *Folded columns hold the searchable texts lower-cased without
-- diacritics. Blobs come last so that list queries never walk their overflow pages.
CREATE TABLE ClipItem (
    pk INTEGER PRIMARY KEY,
    id TEXT,
    createdAt TEXT,
    lastUsedAt TEXT,
    contentType TEXT,
    plainText TEXT,
    ocrText TEXT,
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
    plainTextFolded TEXT,
    ocrTextFolded TEXT,
    sourceAppNameFolded TEXT,
    linkTitleFolded TEXT,
    linkDomainFolded TEXT,
    contentData BLOB,
    richTextData BLOB,
    metadataData BLOB,
    pasteboardTypesData BLOB
);
-- The history order among visible clips. It also carries the folded texts, so a search walks
-- this index alone in list order and reads a table row only for a match.
CREATE INDEX ClipItem_history ON ClipItem (isPinned, lastUsedAt, createdAt,
    plainTextFolded, ocrTextFolded, sourceAppNameFolded, linkTitleFolded, linkDomainFolded)
    WHERE isSoftDeleted = 0;
CREATE INDEX ClipItem_contentHash ON ClipItem (contentHash);
CREATE INDEX ClipItem_contentType ON ClipItem (contentType);
CREATE INDEX ClipItem_sourceAppBundleID ON ClipItem (sourceAppBundleID);
CREATE INDEX ClipItem_id ON ClipItem (id);
