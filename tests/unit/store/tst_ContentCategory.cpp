/*
 * Checks the category table: seven categories in a fixed order, each with its raw name, icon name
 * and a valid, fully opaque colour. Parsing a raw name back is exact and gives no category for
 * changed case, padding, empty or unknown names.
 */
#include "store/ContentCategory.h"

#include <QTest>

class tst_ContentCategory : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void casesInOrderWithTheirLooks_data();
    void casesInOrderWithTheirLooks();
    void rawValueParsingIsExact_data();
    void rawValueParsingIsExact();
};

void tst_ContentCategory::casesInOrderWithTheirLooks_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("icon");
    QTest::newRow("text") << 0 << "text"
                          << "doc.text";
    QTest::newRow("code") << 1 << "code"
                          << "chevron.left.forwardslash.chevron.right";
    QTest::newRow("link") << 2 << "link"
                          << "link";
    QTest::newRow("image") << 3 << "image"
                           << "photo";
    QTest::newRow("file") << 4 << "file"
                          << "doc.fill";
    QTest::newRow("color") << 5 << "color"
                           << "circle.fill";
    QTest::newRow("design") << 6 << "design"
                            << "paintbrush.fill";
}

void tst_ContentCategory::casesInOrderWithTheirLooks()
{
    QFETCH(int, index);
    QFETCH(QString, raw);
    QFETCH(QString, icon);
    // The count is pinned, so adding a category fails here until a row for it is added.
    QCOMPARE(allContentCategories().size(), 7);
    const ContentCategory category = allContentCategories().at(index);
    QCOMPARE(rawValue(category), raw);
    // The raw name parses back to the same category.
    QCOMPARE(contentCategoryFromRawValue(raw), category);
    QCOMPARE(categoryIcon(category), icon);
    QVERIFY(categoryColor(category).isValid());
    // Alpha 255 means the colour is fully opaque.
    QCOMPARE(categoryColor(category).alpha(), 255);
}

void tst_ContentCategory::rawValueParsingIsExact_data()
{
    QTest::addColumn<QString>("raw");
    QTest::newRow("upper case") << "Text";
    QTest::newRow("padded") << " link";
    QTest::newRow("empty") << "";
    QTest::newRow("unknown") << "video";
}

void tst_ContentCategory::rawValueParsingIsExact()
{
    QFETCH(QString, raw);
    // Parsing gives no category, unlike a clip's category, which falls back to text for the same
    // inputs.
    QCOMPARE(contentCategoryFromRawValue(raw), std::nullopt);
}

QTEST_GUILESS_MAIN(tst_ContentCategory)
#include "tst_ContentCategory.moc"
