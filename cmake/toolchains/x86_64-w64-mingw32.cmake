# 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, for std::thread).
# Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVANE_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVANE_MINGW_TRIPLET}-windres)

# GCC assumes 32-byte stack alignment when it spills AVX registers, which Win64
# only gives to 16 bytes: aligned moves to the stack would fault. The assembler
# writes every vector move as an unaligned one, which costs nothing on processors
# with AVX.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

# Libraries and headers come from the mingw sysroot and the library cache, never
# from the build machine's own folders.
# ORVANE_LIB_PREFIX (cache or environment) is what scripts/libs.sh windows-amd64 printed.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_LIB_PREFIX)
if(NOT ORVANE_LIB_PREFIX AND DEFINED ENV{ORVANE_LIB_PREFIX})
  set(ORVANE_LIB_PREFIX $ENV{ORVANE_LIB_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_MINGW_TRIPLET} ${ORVANE_LIB_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ORVANE_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(ORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_WINE})
endif()
