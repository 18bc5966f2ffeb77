# Makes or removes the Wine prefix that one ctest run of the Windows tests shares
# (making one takes several seconds).
#   cmake -DWINE=<wine64> -DPREFIX=<folder> -DACTION=create|remove -P wine_prefix.cmake
if(NOT WINE OR NOT PREFIX OR NOT ACTION)
  message(FATAL_ERROR "WINE, PREFIX and ACTION are needed")
endif()
get_filename_component(_wine_dir ${WINE} DIRECTORY)
find_program(_wineserver NAMES wineserver64 wineserver HINTS ${_wine_dir} /usr/lib/wine)
set(ENV{WINEPREFIX} ${PREFIX})
set(ENV{WINEDEBUG} -all)
# No browser or .NET engine to offer installing: there is nobody to answer.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")

if(ACTION STREQUAL "create")
  file(REMOVE_RECURSE ${PREFIX})
  execute_process(COMMAND ${WINE} wineboot --init RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${PREFIX}/drive_c)
    message(FATAL_ERROR "wineboot failed (${rc}): ${err}")
  endif()
  # The prefix is finished once its server has written the registry.
  if(_wineserver)
    execute_process(COMMAND ${_wineserver} --wait)
  endif()
elseif(ACTION STREQUAL "remove")
  if(_wineserver)
    execute_process(COMMAND ${_wineserver} --kill)
    execute_process(COMMAND ${_wineserver} --wait)
  endif()
  file(REMOVE_RECURSE ${PREFIX})
else()
  message(FATAL_ERROR "unknown ACTION ${ACTION}")
endif()
