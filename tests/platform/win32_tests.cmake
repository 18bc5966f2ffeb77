# The Windows backend's tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR) in
# one prefix shared by the whole ctest run: made by a setup test, removed by a
# cleanup test.

# A probe that the tests start: it writes the arguments it received, as the C
# runtime's parser reads its command line, and may stay until it is ended.
add_executable(platform_win32_probe win32_probe.cc)
target_compile_definitions(platform_win32_probe PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(platform_win32_probe PRIVATE shell32)
# wmain: the wide-character entry point.
target_link_options(platform_win32_probe PRIVATE -municode)

add_executable(platform_win32_test
  os_error_win32_test.cc
  file_win32_test.cc
  registry_win32_test.cc
  known_folders_win32_test.cc
  shortcut_win32_test.cc
  process_win32_test.cc
  swap_win32_test.cc
  host_win32_test.cc)
target_include_directories(platform_win32_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(platform_win32_test PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                           _WIN32_WINNT=0x0A00)
target_link_libraries(platform_win32_test PRIVATE orvane_platform GTest::gtest GTest::gtest_main
                      GTest::gmock Threads::Threads ole32 shell32 uuid advapi32 psapi)
add_dependencies(platform_win32_test platform_win32_probe)

set(_prefix ${CMAKE_CURRENT_BINARY_DIR}/wineprefix)
set(_wine_env WINEPREFIX=${_prefix} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")

add_test(NAME platform_win32_wine_prefix_create
         COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR} -DPREFIX=${_prefix}
                 -DACTION=create -P ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.cmake)
set_tests_properties(platform_win32_wine_prefix_create PROPERTIES
                     FIXTURES_SETUP wine_prefix TIMEOUT 300)
add_test(NAME platform_win32_wine_prefix_remove
         COMMAND ${CMAKE_COMMAND} -DWINE=${CMAKE_CROSSCOMPILING_EMULATOR} -DPREFIX=${_prefix}
                 -DACTION=remove -P ${CMAKE_CURRENT_SOURCE_DIR}/wine_prefix.cmake)
set_tests_properties(platform_win32_wine_prefix_remove PROPERTIES FIXTURES_CLEANUP wine_prefix)

# One ctest entry per suite: the binary runs once per entry, each under the
# emulator, without discovery at build time.
foreach(suite IN ITEMS Win32OsError Win32Files Win32Lock Win32Registry Win32KnownFolders
                       Win32Shortcut Win32Process Win32Swap Win32Host)
  add_test(NAME platform_win32.${suite}
           COMMAND platform_win32_test --gtest_filter=${suite}*:*/${suite}*)
  set_tests_properties(platform_win32.${suite} PROPERTIES
                       FIXTURES_REQUIRED wine_prefix
                       ENVIRONMENT "${_wine_env}"
                       TIMEOUT 300)
endforeach()
# Local time in a zone with daylight saving and an offset from UTC (Wine takes the
# zone from the TZ variable of the process).
set_property(TEST platform_win32.Win32Host APPEND PROPERTY ENVIRONMENT TZ=Europe/Berlin)
