# Finds libqrencode the same way on every system: <qrencode.h> and the
# library, searched in the usual prefixes (CMAKE_PREFIX_PATH, which the vcpkg
# toolchain fills, and the system's). pkg-config, where there is one, only
# adds search hints.
#
# Defines the imported target QREncode::QREncode and QREncode_FOUND,
# QREncode_VERSION (when pkg-config knows it).

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_QREncode QUIET libqrencode)
endif()

find_path(QREncode_INCLUDE_DIR qrencode.h HINTS ${PC_QREncode_INCLUDE_DIRS})
find_library(QREncode_LIBRARY_RELEASE NAMES qrencode
  HINTS ${PC_QREncode_LIBDIR} ${PC_QREncode_LIBRARY_DIRS})

if(QREncode_LIBRARY_RELEASE)
  get_filename_component(_quelba_libdir "${QREncode_LIBRARY_RELEASE}" DIRECTORY)
  get_filename_component(_quelba_prefix "${_quelba_libdir}" DIRECTORY)
  # vcpkg names the debug library qrencoded.
  find_library(QREncode_LIBRARY_DEBUG NAMES qrencoded qrencode
    PATHS "${_quelba_prefix}/debug/lib" NO_DEFAULT_PATH)
endif()
include(SelectLibraryConfigurations)
select_library_configurations(QREncode)

set(QREncode_VERSION "${PC_QREncode_VERSION}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QREncode
  REQUIRED_VARS QREncode_LIBRARY QREncode_INCLUDE_DIR
  VERSION_VAR QREncode_VERSION)

if(QREncode_FOUND AND NOT TARGET QREncode::QREncode)
  add_library(QREncode::QREncode UNKNOWN IMPORTED)
  set_target_properties(QREncode::QREncode PROPERTIES
    IMPORTED_LOCATION "${QREncode_LIBRARY_RELEASE}"
    INTERFACE_INCLUDE_DIRECTORIES "${QREncode_INCLUDE_DIR}")
  if(QREncode_LIBRARY_DEBUG)
    set_target_properties(QREncode::QREncode PROPERTIES
      IMPORTED_LOCATION_DEBUG "${QREncode_LIBRARY_DEBUG}")
  endif()
endif()

mark_as_advanced(QREncode_INCLUDE_DIR QREncode_LIBRARY_RELEASE QREncode_LIBRARY_DEBUG)
