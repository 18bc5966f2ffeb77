# Build information and settings compiled into the executables. Every value can be
# set on the cmake command line (-DORVANE_REVISION=...).

set(ORVANE_REVISION "" CACHE STRING "Source revision identifier (empty: SNAPSHOT)")
set(ORVANE_BUILD_TIME "" CACHE STRING "Build time, RFC 3339 (empty: the zero time)")
set(ORVANE_VERSION "" CACHE STRING "The updater's own release version (empty: the revision)")
set(ORVANE_NEXT_UPDATER_VERSION "3.0.1" CACHE STRING
    "The version of orvane-updater-next: the same sources built as a later release, to try the self-upgrade with")
set(ORVANE_APP_GUID "8AACC17E-DAC0-43FA-B003-276369E0CCCE" CACHE STRING
    "GUID naming the application's uninstall entry")
set(ORVANE_UPDATE_INFO_URL "https://orvane.example/" CACHE STRING "Publisher's home page")
set(ORVANE_SERVER_URL "https://updates.orvane.example/" CACHE STRING "Update server base URL")
set(ORVANE_SUPPORT_HOST "orvane.example" CACHE STRING "Host of the support page")
set(ORVANE_SENTRY_DSN "" CACHE STRING "Error-reporting DSN (empty: reporting off)")

# CMake regular expressions have no {n}; spell the groups out.
set(_hex "[0-9A-Fa-f]")
string(REPEAT "${_hex}" 4 _hex4)
if(NOT ORVANE_APP_GUID MATCHES "^${_hex4}${_hex4}-${_hex4}-${_hex4}-${_hex4}-${_hex4}${_hex4}${_hex4}$")
  message(FATAL_ERROR "ORVANE_APP_GUID must be a GUID in 8-4-4-4-12 form without braces")
endif()
# A build time that does not parse would stop every run of the program; refuse it now.
if(ORVANE_BUILD_TIME AND NOT ORVANE_BUILD_TIME MATCHES
   "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9]+)?(Z|[+-][0-9][0-9]:[0-9][0-9])$")
  message(FATAL_ERROR "ORVANE_BUILD_TIME must be RFC 3339 text, e.g. 2020-07-28T18:28:53Z")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)

# orvane-updater-next differs only in who it says it is.
set(_revision "${ORVANE_REVISION}")
set(_version "${ORVANE_VERSION}")
if(ORVANE_REVISION)
  set(ORVANE_REVISION "${ORVANE_REVISION}-next")
else()
  set(ORVANE_REVISION "SNAPSHOT-next")
endif()
set(ORVANE_VERSION "${ORVANE_NEXT_UPDATER_VERSION}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated-next/build_settings.h @ONLY)
set(ORVANE_REVISION "${_revision}")
set(ORVANE_VERSION "${_version}")
