#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QThreadPool;

// The rich forms of a copy (HTML and RTF) as the capture keeps them and as the secret check
// reads them. Any thread; each call is linear in its input.
namespace RichTextForms
{

// HTML bytes as another program offered them, decoded: by a byte-order mark, as UTF-16 when
// it has none but looks so (Firefox), by a declared charset, else as UTF-8. Declared UTF-8
// with bad bytes reads each bad sequence as U+FFFD, as browsers do; undeclared bytes that are
// no UTF-8 read as Windows-1252.
QString decodeHtml(const QByteArray &bytes);
// What is kept of a copy's HTML: UTF-8 bytes. Valid UTF-8 arrives unchanged, and declared
// UTF-8 with its bad sequences replaced; any other encoding is converted, and a charset
// declaration put in front so no older one misleads a reader.
QByteArray storedHtml(const QByteArray &bytes);
// Both of the above from one decoding. A lone surrogate (UTF-16) reads as U+FFFD in both, as
// it is served.
struct DecodedHtml {
    QString text;
    QByteArray stored;
};
DecodedHtml decodedHtml(const QByteArray &bytes);
// The same, a long page in UTF-8 decoded in pieces by `pool`'s threads beside the calling one.
DecodedHtml decodedHtml(const QByteArray &bytes, QThreadPool *pool, int pieces);
// The text a reader of the HTML sees: no tags, comments, scripts or styles; entities
// resolved; runs of white space as one space, block ends as line ends.
QString textOfHtml(const QString &html);
// The text a reader of the RTF sees: no control words, no font, colour, style or other
// hidden groups; \uN and \'hh characters resolved.
QString textOfRtf(const QByteArray &rtf);
// What markup holds behind its escapes, for a check that reads it: HTML entities, script escapes
// (\uXXXX, \u{X}, \xXX) and percent-encoding resolved, once each and in that order.
QString unescapedMarkup(const QString &markup);
// A rich form read once for the secret check: the text a reader sees (as above), and apart from
// it what only the markup holds. Of HTML: every attribute as name=value (and its percent-decoded
// form), a form field's value also under the field's name, comments, scripts, styles, the title. Of RTF: its
// destinations and field instructions, but not the embedded data of pictures, objects and themes. Pieces one a line.
struct Reading {
    QString shown;
    QString markup;
    std::optional<unsigned> found; // what the test found in the reading, when asked
};
Reading readHtml(const QString &html);
// Asked of a reading's text and markup: what it finds there, as bits. Of a page read in pieces
// each piece is asked and the answers joined, which is the same answer for a test that nothing
// across a line end can satisfy; once an answer holds all of `enough`, the pieces left are not
// asked.
using ReadingTest = std::function<unsigned(const QString &shown, const QString &markup)>;
// The same reading, of a long page cut at block tags into pieces that `pool`'s threads read
// beside the calling thread, each asked `test` as soon as it is read. Waits for them.
Reading readHtml(const QString &html, QThreadPool &pool, int pieces, const ReadingTest &test = {}, unsigned enough = 1);
// What `test` finds in the page read so, when only the answer is wanted: the pieces are not
// joined.
unsigned htmlFinds(const QString &html, QThreadPool &pool, int pieces, const ReadingTest &test, unsigned enough = 1);
Reading readRtf(const QByteArray &rtf);
// A clip's stored HTML (UTF-8) after a quick follow-up copy was appended to its text: the
// follow-up's HTML (as stored: UTF-8), or its text when it has none, after a line break, inside
// the stored body. None where joining is not sound (a frameset has no body to hold it).
std::optional<QByteArray> appendedHtml(const QByteArray &stored, const std::optional<QByteArray> &appendedHtml,
                                       const QString &appendedText);

} // namespace RichTextForms
