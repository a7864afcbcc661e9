#pragma once

#include "PanelFixture.h"

#include "panel/ClipCardGrid.h"
#include "panel/ClipColumn.h"
#include "panel/ClipListModel.h"
#include "panel/DetailPane.h"
#include "panel/FloatingPanelController.h"
#include "panel/FloatingPanelView.h"

#include <QApplication>
#include <QTest>

// The real panel over a temporary store, for the grid and the detail pane.
struct ClipCardFixture : PanelFixture {
    std::unique_ptr<FloatingPanelController> controller;

    ClipCardFixture()
    {
        controller = std::make_unique<FloatingPanelController>(
            FloatingPanelController::Services{*store, engine, workspace, &analytics, clock});
    }
    ~ClipCardFixture() { controller.reset(); }

    FloatingPanelState &panelState() { return controller->state(); }
    FloatingPanelView *view() { return controller->view(); }
    ClipCardGrid *grid() { return view()->clipColumn()->grid(); }
    DetailPane *detail() { return view()->detailPane(); }

    void show()
    {
        controller->showPanel();
        QVERIFY(QTest::qWaitForWindowActive(controller->panel()));
        QApplication::processEvents();
    }
    int retrievals() const { return int(signalsSent.count(QStringLiteral("clip.retrieved source=panel"))); }
    QString pasted() const
    {
        for (const auto &[type, bytes] : pasteboard.content()) {
            if (type.startsWith(QLatin1String("text/plain")))
                return QString::fromUtf8(bytes);
        }
        return {};
    }
    // The row of a clip in the panel's list, as the grid shows it.
    int rowOf(const ClipItemPtr &clip) { return view()->clipColumn()->model()->rowOf(clip->id()); }
    QPoint cardCentre(const ClipItemPtr &clip) { return grid()->cardRect(rowOf(clip)).center(); }
    void pinMany(int count)
    {
        for (int i = 0; i < count; ++i)
            add(QStringLiteral("favourite %1").arg(i), ContentCategory::text, true, {}, {}, false);
        store->save();
        store->refreshItemCount();
    }
};
