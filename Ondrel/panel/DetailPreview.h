#pragma once

#include "store/ClipItem.h"

#include <QString>

#include <optional>

class ClipCardPictures;
class DataStore;
class QWidget;

// The detail pane's preview of one clip, by its category: the text; code with its language
// badge; a link's picture, title, host and address; a picture with its recognised text; a
// colour swatch with its values; a file card; a design header. Shows, never changes.
namespace DetailPreview
{

// Content width of the pane's body (320 less 16 on each side).
constexpr int contentWidth = 288;
// Longer texts show their beginning; Copy and Edit still take the whole text.
constexpr int maxShownChars = 20000;

// What the preview shows of a clip's text. A long one is not in memory: its start is read off
// the main thread (DataStore::readTextStart) and, until it is in, the start the clip holds shows.
struct ShownText {
    QString text;
    bool cut = false; // more follows: a note under the text says so
};
// The clip's text may be longer than the start it holds in memory.
bool hasLongText(const ClipItem &item);

// Where the preview's picture comes from, once the pictures have answered.
enum class PictureSource { none, loading, file, bytes };

// The preview of `item`. Its picture, when it has one, is the child "previewPicture" whose
// property "pictureSource" says where it came from; while a picture is still loading none
// is shown and pictures.pictureReady() tells the pane to build the preview again.
// `text`, when given, stands for the clip's text (see ShownText).
QWidget *build(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, QWidget *parent,
               const std::optional<ShownText> &text = {});
// `image`, when given, receives which decoded picture it is (0: none).
PictureSource pictureSource(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, qreal devicePixelRatio,
                            qint64 *image = nullptr);

} // namespace DetailPreview
