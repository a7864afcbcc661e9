list(APPEND ONDREL_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentClassifier.h
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentClassifier.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ContentClassifierFormats.cpp)
