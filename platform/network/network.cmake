# Link metadata over HTTP(S). Included from platform/CMakeLists.txt.
pkg_check_modules(MORVANE_GUMBO REQUIRED IMPORTED_TARGET GLOBAL gumbo)

# The HTML reading alone, so the fuzz targets can take it without the network.
add_library(ondrel_platform_html STATIC
  network/HtmlMetadata.h network/HtmlMetadata.cpp)
morvane_public_headers(ondrel_platform_html BASE ${CMAKE_SOURCE_DIR})
target_link_libraries(ondrel_platform_html
  PUBLIC ondrel_platform
  PRIVATE PkgConfig::MORVANE_GUMBO)

add_library(ondrel_platform_network STATIC
  network/NetworkLinkMetadataProvider.h network/NetworkLinkMetadataProvider.cpp)
morvane_public_headers(ondrel_platform_network BASE ${CMAKE_SOURCE_DIR})
target_link_libraries(ondrel_platform_network
  PUBLIC ondrel_platform Qt6::Network
  PRIVATE ondrel_platform_html)
