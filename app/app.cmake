add_executable(morvane
  main.cpp
  AnalyticsBridge.h AnalyticsBridge.cpp
  UnixSignalQuitter.h UnixSignalQuitter.cpp)
target_link_libraries(morvane PRIVATE ondrel_ui ondrel_core ondrel_platform_x11 tavlin Qt6::Widgets)
install(TARGETS morvane RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/resources/morvane.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/icons/MenuBarIcon.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME morvane.svg)
