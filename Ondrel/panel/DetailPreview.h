#pragma once

#include "ClipItem.h"

#include <QString>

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

// Where the preview's picture comes from, once the pictures have answered.
enum class PictureSource { none, loading, file, bytes };

// The preview of `item`. Its picture, when it has one, is the child "previewPicture" whose
// property "pictureSource" says where it came from; while a picture is still loading none
// is shown and pictures.pictureReady() tells the pane to build the preview again.
QWidget *build(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, QWidget *parent);
PictureSource pictureSource(const ClipItem &item, DataStore &store, ClipCardPictures &pictures, qreal devicePixelRatio);

} // namespace DetailPreview
