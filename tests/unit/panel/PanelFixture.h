/*
 * Builds a FloatingPanelState over the core fixture's temporary store and clock, with a paste
 * engine that goes through an in-memory keyboard synthesizer and an analytics service whose sender
 * records each event as one string in signalsSent. Clips are made through add, which moves the
 * clock forward before each one so every clip gets its own timestamp. addMany makes a batch with a
 * single save at the end. listedIndex and selectedIndex read positions from the state's filtered
 * list as it stands when called.
 */
#pragma once

#include "../core/CoreFixture.h"

#include "panel/FloatingPanelState.h"
#include "paste/PasteEngine.h"
#include "services/AnalyticsService.h"

#include "platform/memory/MemoryKeyboardSynthesizer.h"


// A panel state over a temporary store, a scripted desktop and a recording analytics sender.
struct PanelFixture : CoreFixture {
    // Given to setPasteTarget in the constructor, so the state has a paste target before any test
    // runs.
    static constexpr quint64 targetWindow = 42;

    platform::MemoryKeyboardSynthesizer keyboard;
    PasteEngine engine{pasteboard, keyboard, workspace};
    AnalyticsService analytics{QStringLiteral("test-app")};
    QStringList signalsSent;
    int dismissals = 0;
    std::unique_ptr<FloatingPanelState> state;

    PanelFixture()
    {
        // Each event is flattened to its name followed by key=value pairs in QMap key order. For
        // example, clip.retrieved with source=panel becomes "clip.retrieved source=panel", the
        // exact string that the card fixture's retrievals() counts.
        analytics.setSender([this](const QString &name, const QMap<QString, QString> &params) {
            QStringList parts{name};
            for (auto it = params.cbegin(); it != params.cend(); ++it)
                parts.append(it.key() + QLatin1Char('=') + it.value());
            signalsSent.append(parts.join(QLatin1Char(' ')));
        });
        state = std::make_unique<FloatingPanelState>(*store, engine, &analytics, clock);
        // Counted rather than acted on, so tests can tell that the state asked the panel to close.
        state->onDismiss = [this] { ++dismissals; };
        state->setPasteTarget(targetWindow);
    }

    // A stored clip of any category, one second newer than the one before.
    ClipItemPtr add(const QString &text, ContentCategory category = ContentCategory::text, bool pinned = false,
                    const QString &appID = {}, const QString &appName = {}, bool saveNow = true)
    {
        // The clock moves before it is read, so createdAt and lastUsedAt are 1000 ms after the
        // previous clip made here, and no two clips tie.
        clock.advance(1000);
        auto item = store->createItem();
        item->setId(QUuid::createUuid());
        item->setContentType(rawValue(category));
        item->setPlainText(text);
        item->setCreatedAt(clock.now());
        item->setLastUsedAt(clock.now());
        item->setIsPinned(pinned);
        if (!appID.isEmpty()) {
            item->setSourceAppBundleID(appID);
            // When no app name is given, the app id stands in for it.
            item->setSourceAppName(appName.isEmpty() ? appID : appName);
        }
        // Batch callers pass false and save once themselves.
        if (saveNow)
            store->save();
        return item;
    }

    QList<ClipItemPtr> addMany(int count, const QString &prefix = QStringLiteral("clip "))
    {
        QList<ClipItemPtr> items;
        for (int i = 0; i < count; ++i)
            items.append(add(prefix + QString::number(i), ContentCategory::text, false, {}, {}, false));
        store->save();
        // The count is refreshed only after the single save, so it takes in the whole batch.
        store->refreshItemCount();
        return items;
    }

    // Positions of the listed clips, by id.
    int listedIndex(const ClipItemPtr &item) const
    {
        // Returns -1 when the clip is not listed, for example when a search filters it out.
        const auto items = state->filteredItems();
        for (int i = 0; i < items.size(); ++i) {
            if (items.at(i)->id() == item->id())
                return i;
        }
        return -1;
    }
    // Returns -1 when nothing is selected, as well as when the selected clip is not listed.
    int selectedIndex() const { return state->selectedItem() ? listedIndex(state->selectedItem()) : -1; }
};
