-- Schema version 4: the HTML of a copy, the rich form browsers and most programs here offer
-- beside the text. A long value, so it goes last, after contentData: added at the end of
-- the row, it is never walked on the way to another column. Older clips have none.
ALTER TABLE ClipItem ADD COLUMN richHtmlData BLOB;
