list(APPEND ONDREL_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/AnalyticsService.h ${CMAKE_CURRENT_SOURCE_DIR}/AnalyticsService.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ClipboardMonitor.h ${CMAKE_CURRENT_SOURCE_DIR}/ClipboardMonitor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/PasteEngine.h ${CMAKE_CURRENT_SOURCE_DIR}/PasteEngine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Preferences.h)
list(APPEND ONDREL_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/AppDelegate.h ${CMAKE_CURRENT_SOURCE_DIR}/AppDelegate.cpp)
list(APPEND ONDREL_UI_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/CategoryIcons.h ${CMAKE_CURRENT_SOURCE_DIR}/CategoryIcons.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MenuBarView.h ${CMAKE_CURRENT_SOURCE_DIR}/MenuBarView.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/OndrelApp.h ${CMAKE_CURRENT_SOURCE_DIR}/OndrelApp.cpp)
set(MORVANE_ICON_FILES
  ${CMAKE_SOURCE_DIR}/resources/icons/MenuBarIcon.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/doc.text.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/chevron.left.forwardslash.chevron.right.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/link.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/photo.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/doc.fill.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/circle.fill.svg
  ${CMAKE_SOURCE_DIR}/resources/icons/paintbrush.fill.svg)
