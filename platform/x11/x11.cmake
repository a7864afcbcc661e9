# The real backends of the platform layer for an X11 session. Included from
# platform/CMakeLists.txt, so paths are relative to platform/.
pkg_check_modules(MORVANE_X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xtst xfixes xcb xcb-xfixes)

add_library(ondrel_platform_x11 STATIC
  x11/X11Logging.h x11/X11Logging.cpp
  x11/SelectionReader.h x11/SelectionReader.cpp
  x11/SelectionOwner.h x11/SelectionOwner.cpp
  x11/X11Pasteboard.h x11/X11Pasteboard.cpp
  x11/X11Workspace.h x11/X11Workspace.cpp
  x11/XSettings.h x11/XSettings.cpp
  x11/X11KeyboardSynthesizer.h x11/X11KeyboardSynthesizer.cpp
  x11/X11GlobalHotKeys.h x11/X11GlobalHotKeys.cpp)
morvane_public_headers(ondrel_platform_x11 BASE ${CMAKE_SOURCE_DIR})
target_link_libraries(ondrel_platform_x11
  PUBLIC ondrel_platform ondrel_platform_xdg Qt6::Gui
  PRIVATE PkgConfig::MORVANE_X11)
