# Finds MariaDB Connector/C the same way on every system: <mysql.h> (directly
# in an include directory or in its mariadb/ or mysql/ sub-folder) and the
# client library, searched in the usual prefixes (CMAKE_PREFIX_PATH, which the
# vcpkg toolchain fills, and the system's). pkg-config, where there is one,
# only adds search hints.
#
# Defines the imported target MariaDBClient::MariaDBClient and
# MariaDBClient_FOUND, MariaDBClient_VERSION (when pkg-config knows it).

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_MariaDBClient QUIET libmariadb)
endif()

find_path(MariaDBClient_INCLUDE_DIR mysql.h
  HINTS ${PC_MariaDBClient_INCLUDE_DIRS}
  PATH_SUFFIXES mariadb mysql)
# "mariadb" is libmariadb.so on Linux; "libmariadb" the import library of
# libmariadb.dll on Windows.
find_library(MariaDBClient_LIBRARY_RELEASE NAMES mariadb libmariadb
  HINTS ${PC_MariaDBClient_LIBDIR} ${PC_MariaDBClient_LIBRARY_DIRS})

if(MariaDBClient_LIBRARY_RELEASE)
  get_filename_component(_quelba_libdir "${MariaDBClient_LIBRARY_RELEASE}" DIRECTORY)
  get_filename_component(_quelba_prefix "${_quelba_libdir}" DIRECTORY)
  find_library(MariaDBClient_LIBRARY_DEBUG NAMES mariadb libmariadb
    PATHS "${_quelba_prefix}/debug/lib" NO_DEFAULT_PATH)
endif()
include(SelectLibraryConfigurations)
select_library_configurations(MariaDBClient)

set(MariaDBClient_VERSION "${PC_MariaDBClient_VERSION}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MariaDBClient
  REQUIRED_VARS MariaDBClient_LIBRARY MariaDBClient_INCLUDE_DIR
  VERSION_VAR MariaDBClient_VERSION)

if(MariaDBClient_FOUND AND NOT TARGET MariaDBClient::MariaDBClient)
  add_library(MariaDBClient::MariaDBClient UNKNOWN IMPORTED)
  set_target_properties(MariaDBClient::MariaDBClient PROPERTIES
    IMPORTED_LOCATION "${MariaDBClient_LIBRARY_RELEASE}"
    INTERFACE_INCLUDE_DIRECTORIES "${MariaDBClient_INCLUDE_DIR}")
  if(MariaDBClient_LIBRARY_DEBUG)
    set_target_properties(MariaDBClient::MariaDBClient PROPERTIES
      IMPORTED_LOCATION_DEBUG "${MariaDBClient_LIBRARY_DEBUG}")
  endif()
endif()

mark_as_advanced(MariaDBClient_INCLUDE_DIR MariaDBClient_LIBRARY_RELEASE
  MariaDBClient_LIBRARY_DEBUG)
