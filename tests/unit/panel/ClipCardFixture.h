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

// Tells when every picture a panel has asked for has come: made before the panel first paints
// (pictures arrive through the event loop, so right after it is created is soon enough).
template <typename Pictures> class PictureArrivals
{
public:
    explicit PictureArrivals(Pictures *pictures) : m_pictures(pictures)
    {
        QObject::connect(pictures, &Pictures::pictureReady, &m_receiver, [this](const QString &key) { m_keys.insert(key); });
    }

    bool allIn() const { return m_keys.size() == m_pictures->cachedCount(); }
    int count() const { return int(m_keys.size()); }

private:
    Pictures *m_pictures;
    QObject m_receiver;
    QSet<QString> m_keys;
};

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
    // The same, watching the panel's pictures from before it paints.
    template <typename Pictures> std::unique_ptr<PictureArrivals<Pictures>> showWatchingPictures()
    {
        controller->showPanel();
        auto arrivals = std::make_unique<PictureArrivals<Pictures>>(view()->findChild<Pictures *>());
        [&] { QVERIFY(QTest::qWaitForWindowActive(controller->panel())); }();
        QApplication::processEvents();
        return arrivals;
    }
    // A picture of the widget once every picture asked for has come and nothing moves, drawn
    // without asking for another; null when that never happens.
    template <typename Pictures> QPixmap grabSettled(QWidget *widget, const PictureArrivals<Pictures> &arrivals)
    {
        QPixmap shot;
        const bool settled = QTest::qWaitFor([&] {
            if (!arrivals.allIn() || !animationsDone())
                return false;
            QApplication::processEvents();
            shot = widget->grab();
            return arrivals.allIn();
        });
        return settled ? shot : QPixmap();
    }
    // No fade, hover or scroll of the panel is still running.
    bool animationsDone() const
    {
        const QList<QObject *> objects = controller->panel()->findChildren<QObject *>();
        return std::none_of(objects.cbegin(), objects.cend(), [](const QObject *o) {
            return o->inherits("QAbstractAnimation") && o->property("state").toInt() == 2; // running
        });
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
