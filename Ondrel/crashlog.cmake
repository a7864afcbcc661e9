# The crash log: the text log, the pending crash record and the fatal-signal handlers.
list(APPEND ONDREL_CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/CrashLogger.h
  ${CMAKE_CURRENT_SOURCE_DIR}/CrashLogger.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/CrashSignalHandlers.h
  ${CMAKE_CURRENT_SOURCE_DIR}/CrashSignalHandlers.cpp)
