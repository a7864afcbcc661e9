# Text recognition with Tesseract. Included from platform/CMakeLists.txt.
pkg_check_modules(MORVANE_TESSERACT REQUIRED IMPORTED_TARGET GLOBAL tesseract)
find_package(OpenMP COMPONENTS CXX)

add_library(ondrel_platform_tesseract STATIC
  tesseract/TesseractTextRecognizer.h tesseract/TesseractTextRecognizer.cpp
  tesseract/ProcessTextRecognizer.h tesseract/ProcessTextRecognizer.cpp
  tesseract/HelperStream.h)
morvane_public_headers(ondrel_platform_tesseract BASE ${CMAKE_SOURCE_DIR})
target_link_libraries(ondrel_platform_tesseract
  PUBLIC ondrel_platform Qt6::Gui
  PRIVATE PkgConfig::MORVANE_TESSERACT)
if(MORVANE_SANITIZE)
  target_compile_definitions(ondrel_platform_tesseract PRIVATE MORVANE_SANITIZE)
endif()
if(OpenMP_CXX_FOUND)
  target_link_libraries(ondrel_platform_tesseract PRIVATE OpenMP::OpenMP_CXX)
endif()

# The recognition helper lives beside the program, which looks for it there.
add_executable(morvane-ocr tesseract/RecognitionHelper.cpp)
target_link_libraries(morvane-ocr PRIVATE ondrel_platform_tesseract)
set_target_properties(morvane-ocr PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/app)
install(TARGETS morvane-ocr RUNTIME DESTINATION bin)
