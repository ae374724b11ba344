# Cross-build for 32-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-i686).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
# The programs built here run on Windows, or under Wine on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(KOR_MINGW_PREFIX i686-w64-mingw32)

# The win32 thread model: the library makes no threads, and this model
# needs no extra runtime DLL beside the system's own.
find_program(CMAKE_C_COMPILER NAMES ${KOR_MINGW_PREFIX}-gcc-win32 ${KOR_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOR_MINGW_PREFIX}-g++-win32 ${KOR_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOR_MINGW_PREFIX}-windres)
find_program(CMAKE_OBJDUMP NAMES ${KOR_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs that the build itself would have to run (none today)
# run under Wine.
find_program(KOR_WINE NAMES wine)
if(KOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOR_WINE})
endif()
