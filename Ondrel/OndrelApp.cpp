#include "OndrelApp.h"

#include "MenuBarView.h"
#include "panel/CategoryIcons.h"

#include <QCursor>
#include <QLoggingCategory>
#include <QMenu>

Q_LOGGING_CATEGORY(lcApp, "com.morvane.clipboard.App")

OndrelApp::OndrelApp(DataStore &dataStore, PasteEngine &pasteEngine, AnalyticsService *analytics, QObject *parent)
    : QObject(parent), m_menuBarView(std::make_unique<MenuBarView>(dataStore, pasteEngine, analytics))
{
    m_trayIcon.setIcon(CategoryIcons::menuBarIcon());
    m_trayIcon.setToolTip(QStringLiteral("Morvane"));
    m_trayIcon.setContextMenu(m_menuBarView->menu());
    // A left click opens the same menu, as a menu-bar item does.
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menuBarView->menu()->popup(QCursor::pos());
    });
}

OndrelApp::~OndrelApp() = default;

void OndrelApp::show()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qCWarning(lcApp, "No system tray is available; the tray icon appears when one starts");
    m_trayIcon.show();
}
