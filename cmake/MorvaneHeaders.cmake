# morvane_public_headers(<target> BASE <folder>)
# A library's headers are seen only through an include root of its own in the build tree, where each
# header listed in its sources is linked under its path from BASE. A target sees the roots of the
# libraries it links and nothing else, so a file that includes a header of a layer its library does
# not link (a view, a backend) fails to build. Call it after the target's last target_sources().
function(morvane_public_headers target)
  cmake_parse_arguments(ARG "" "BASE" "" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.h$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE header)
      cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${ARG_BASE} OUTPUT_VARIABLE name)
      if(name MATCHES "^\\.\\.")
        message(FATAL_ERROR "${target}: header ${header} lies outside ${ARG_BASE}")
      endif()
      cmake_path(GET name PARENT_PATH folder)
      file(MAKE_DIRECTORY ${root}/${folder})
      file(CREATE_LINK ${header} ${root}/${name} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The headers of the facilities only the platform layer talks to (the X server, the recognition and
# HTML engines, the crypto library), included with <> or "". Ondrel/ may include none: checked when configuring
# (morvane_forbid_includes) and by the CTest house_backend_headers, which sees later edits too.
set(MORVANE_BACKEND_HEADERS "[<\"](xcb|X11|tesseract|leptonica|openssl)/" "[<\"]gumbo")

# morvane_forbid_includes(<target> <regex>...)
# System headers sit on the compiler's own path, out of reach of the roots above: a layer that must
# not talk to a facility itself (the X server, the recognition engine) names its headers here, and
# configuring stops at the first source of the target that includes one.
function(morvane_forbid_includes target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(h|cpp)$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE file)
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
      foreach(pattern IN LISTS ARGN)
        foreach(line IN LISTS lines)
          if(line MATCHES "${pattern}")
            message(FATAL_ERROR "${file}: ${target} may not include this header: ${line}")
          endif()
        endforeach()
      endforeach()
    endif()
  endforeach()
endfunction()
