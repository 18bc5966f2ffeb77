# The error type, the platform layer and the platform tests alone, for bringing up
# a backend (the Windows one with mingw-w64, its tests run under Wine) before the
# rest of the program builds on it. Included by the top-level CMakeLists.txt when
# ORVANE_PLATFORM_ONLY is on; finds the little it needs itself.

add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(ORVANE_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ORVANE_LIB_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH ${ORVANE_LIB_PREFIX})
endif()

if(WIN32)
  # Test programs run under Wine without DLLs beside them: libstdc++, libgcc and
  # winpthread are linked in.
  add_link_options(-static)
  # g++ 12 makes std::type_info::operator== an inline function in C++23 while the
  # static libstdc++ still defines it out of line: the two are the same code.
  add_link_options(-Wl,--allow-multiple-definition)
endif()

find_package(Threads REQUIRED)

# {fmt}: header-only from the library prefix when it holds the headers (the
# Windows prefix ships no compiled library), else the system's package.
add_library(orvane_fmt INTERFACE)
if(ORVANE_LIB_PREFIX AND EXISTS ${ORVANE_LIB_PREFIX}/include/fmt/format.h)
  target_include_directories(orvane_fmt SYSTEM INTERFACE ${ORVANE_LIB_PREFIX}/include)
  target_compile_definitions(orvane_fmt INTERFACE FMT_HEADER_ONLY)
else()
  find_package(fmt REQUIRED)
  target_link_libraries(orvane_fmt INTERFACE fmt::fmt-header-only)
endif()

# Stacks as addresses only (no libdw here); backward.hpp from the prefix when it
# has one, else the system's.
add_library(orvane_stack_symbols INTERFACE)
target_compile_definitions(orvane_stack_symbols INTERFACE ORVANE_STACK_SYMBOLS=0)
if(ORVANE_LIB_PREFIX AND EXISTS ${ORVANE_LIB_PREFIX}/include/backward.hpp)
  target_include_directories(orvane_stack_symbols SYSTEM INTERFACE ${ORVANE_LIB_PREFIX}/include)
endif()

if(NOT WIN32)
  # The POSIX backend keeps its registry in a Protocol Buffers file.
  find_package(Protobuf REQUIRED)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/src/errors ${CMAKE_BINARY_DIR}/src/errors)
add_subdirectory(${PROJECT_SOURCE_DIR}/src/platform ${CMAKE_BINARY_DIR}/src/platform)

# The POSIX tests need the whole test support (an HTTP server, the logger); they
# run in the full build. Here: the Windows tests.
if(ORVANE_TESTS AND WIN32)
  enable_testing()
  find_package(GTest CONFIG REQUIRED)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/platform ${CMAKE_BINARY_DIR}/tests/platform)
endif()
