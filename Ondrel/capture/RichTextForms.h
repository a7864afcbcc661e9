#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The rich forms of a copy (HTML and RTF) as the capture keeps them and as the secret check
// reads them. Any thread; each call is linear in its input.
namespace RichTextForms
{

// HTML bytes as another program offered them, decoded: by a byte-order mark, as UTF-16 when
// it has none but looks so (Firefox), by a declared charset, else as UTF-8 (Windows-1252
// when that is not valid).
QString decodeHtml(const QByteArray &bytes);
// What is kept of a copy's HTML: UTF-8 bytes. UTF-8 arrives unchanged; any other encoding is
// converted, and a charset declaration put in front so no older one misleads a reader.
QByteArray storedHtml(const QByteArray &bytes);
// The text a reader of the HTML sees: no tags, comments, scripts or styles; entities
// resolved; runs of white space as one space, block ends as line ends.
QString textOfHtml(const QString &html);
// The text a reader of the RTF sees: no control words, no font, colour, style or other
// hidden groups; \uN and \'hh characters resolved.
QString textOfRtf(const QByteArray &rtf);
// The same, and after it what a reader can bring to view without changing the document: the
// values of attributes that carry addresses or text (href, src, alt, title, value, content),
// the instructions of RTF fields (a link's address). For the secret check.
QString revealedTextOfHtml(const QString &html);
QString revealedTextOfRtf(const QByteArray &rtf);
// A clip's stored HTML (UTF-8) after a quick follow-up copy was appended to its text: the
// follow-up's HTML (as stored: UTF-8), or its text when it has none, after a line break, inside
// the stored body. None where joining is not sound (a frameset has no body to hold it).
std::optional<QByteArray> appendedHtml(const QByteArray &stored, const std::optional<QByteArray> &appendedHtml,
                                       const QString &appendedText);

} // namespace RichTextForms
