# include/korbase.h states the version to C callers in four macros. It is a
# plain source file (the fuzz, Windows and benchmark builds read it straight
# from include/), so instead of generating it the build refuses to go on
# when its macros and project() disagree.
set(KOR_HEADER ${PROJECT_SOURCE_DIR}/include/korbase.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KOR_HEADER})
file(STRINGS ${KOR_HEADER} KOR_VERSION_LINES REGEX "^#define KORBASE_VERSION_[A-Z]+ ")
set(KOR_EXPECTED_MAJOR ${PROJECT_VERSION_MAJOR})
set(KOR_EXPECTED_MINOR ${PROJECT_VERSION_MINOR})
set(KOR_EXPECTED_PATCH ${PROJECT_VERSION_PATCH})
set(KOR_EXPECTED_STRING "\"${PROJECT_VERSION}\"")
foreach(part MAJOR MINOR PATCH STRING)
  set(found "")
  foreach(line ${KOR_VERSION_LINES})
    if(line MATCHES "^#define KORBASE_VERSION_${part} +(.+)$")
      string(STRIP "${CMAKE_MATCH_1}" found)
    endif()
  endforeach()
  if(NOT found STREQUAL KOR_EXPECTED_${part})
    message(FATAL_ERROR "include/korbase.h: KORBASE_VERSION_${part} is '${found}', "
                        "but project() says ${KOR_EXPECTED_${part}}; change both together")
  endif()
endforeach()
