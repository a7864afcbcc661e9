#pragma once

#include "store/ClipItem.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <optional>

// How a ClipItem's fields map to the columns of its row, and back: the store's one map from
// attributes to fields. Pure functions of the record they are given: any thread, for a record no
// other thread changes meanwhile. No failure: an attribute that is no column gives a null value
// and assigns nothing.
class ClipRow
{
public:

// The columns a save writes for the record (every one for a new record, else the changed ones),
// with their values as the file keeps them. `storedStartLength`: how much of a long text the file
// keeps apart. `foldedText`: the search form of the text when its maker folded it already.
static void values(const ClipItem &item, int storedStartLength, QStringList *columns, QVariantList *values,
                       const std::optional<QString> &foldedText = std::nullopt);
// One attribute's value as the file keeps it. Blobs are read from memory: they are there when
// new or changed.
static QVariant storedValue(const ClipItem &item, quint32 attribute);
// Sets one attribute from a value read from the file.
static void assignStored(ClipItem &item, quint32 attribute, const QVariant &value);
// The bytes of a record's content and rich forms held in memory.
static qint64 heldBytes(const ClipItem &item);

private:
    template <typename Item, typename Use> static bool withField(Item &item, quint32 attribute, Use &&use);
};
