# Desktop services over the session bus. Included from platform/CMakeLists.txt.
add_library(ondrel_platform_dbus STATIC
  dbus/DBusScreenLockObserver.h dbus/DBusScreenLockObserver.cpp)
morvane_public_headers(ondrel_platform_dbus BASE ${CMAKE_SOURCE_DIR})
target_link_libraries(ondrel_platform_dbus PUBLIC ondrel_platform Qt6::DBus)
