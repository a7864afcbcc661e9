# Clip record, categories and the history store.
list(APPEND ONDREL_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentCategory.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentCategory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentHash.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentHash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ClipItem.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ClipItem.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStore.h
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStoreQueries.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStoreMedia.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStoreSchema.h
  ${CMAKE_CURRENT_SOURCE_DIR}/DataStoreSchema.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/../resources/store.qrc)
