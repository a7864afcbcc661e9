/*
 * Gives each settings test a DataStore in a temporary folder tied to in-memory preferences and a
 * manual clock, plus an in-memory login item and application catalog, and helpers that add clips
 * and list stored texts.
 */
#pragma once

#include "settings/SettingsContext.h"
#include "store/DataStore.h"

#include "platform/memory/ManualClock.h"
#include "platform/memory/MemoryApplicationCatalog.h"
#include "platform/memory/MemoryLoginItem.h"
#include "platform/memory/MemoryUserDefaults.h"

#include <QTemporaryDir>

#include <memory>

// The panes' world: preferences, a history store in a temporary folder, a login item and
// the installed applications, all in memory; hot-key reloads are counted.
struct SettingsFixture {
    QTemporaryDir dir;
    platform::MemoryUserDefaults defaults;
    platform::ManualClock clock;
    platform::MemoryLoginItem loginItem;
    platform::MemoryApplicationCatalog applications;
    std::unique_ptr<DataStore> store;
    int hotkeyReloads = 0;

    // The store is made after the folder, preferences and clock it uses, and being declared after
    // them it is destroyed first.
    SettingsFixture() { store = std::make_unique<DataStore>(dir.path() + QStringLiteral("/data"), defaults, clock); }

    SettingsContext context()
    {
        return {defaults, *store, loginItem, applications, [this] { ++hotkeyReloads; }, nullptr};
    }

    ClipItemPtr addClip(const QString &text, bool pinned = false, bool softDeleted = false)
    {
        // Advancing the clock before each clip gives every clip a later time than the one before,
        // so adding order is usage order.
        clock.advance(1000);
        auto item = store->createItem();
        item->setContentType(QStringLiteral("text"));
        item->setPlainText(text);
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        item->setIsPinned(pinned);
        item->setIsSoftDeleted(softDeleted);
        store->save();
        return item;
    }

    QStringList storedTexts()
    {
        QStringList texts;
        // Tests count on this listing only clips not soft-deleted: four added with two deleted
        // give two texts.
        for (const ClipItemPtr &clip : store->fetchItems(0))
            texts << clip->plainText().value_or(QString());
        return texts;
    }
};
