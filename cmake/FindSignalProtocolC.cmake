# Finds the Signal Protocol C library the same way on every system: the
# header <signal/signal_protocol.h> and the library file are searched in the
# usual prefixes (CMAKE_PREFIX_PATH, which the vcpkg toolchain fills, and the
# system's). pkg-config, where there is one, only adds search hints.
#
# Defines the imported target SignalProtocolC::SignalProtocolC (include
# directory: the one holding signal/) and SignalProtocolC_FOUND,
# SignalProtocolC_VERSION (when pkg-config knows it).

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_SignalProtocolC QUIET libsignal-protocol-c)
endif()

find_path(SignalProtocolC_INCLUDE_DIR signal/signal_protocol.h
  HINTS ${PC_SignalProtocolC_INCLUDEDIR})
find_library(SignalProtocolC_LIBRARY_RELEASE NAMES signal-protocol-c libsignal-protocol-c
  HINTS ${PC_SignalProtocolC_LIBDIR} ${PC_SignalProtocolC_LIBRARY_DIRS})

# Multi-configuration prefixes (vcpkg's) keep the debug build under
# <prefix>/debug/lib beside <prefix>/lib.
if(SignalProtocolC_LIBRARY_RELEASE)
  get_filename_component(_quelba_libdir "${SignalProtocolC_LIBRARY_RELEASE}" DIRECTORY)
  get_filename_component(_quelba_prefix "${_quelba_libdir}" DIRECTORY)
  find_library(SignalProtocolC_LIBRARY_DEBUG NAMES signal-protocol-c libsignal-protocol-c
    PATHS "${_quelba_prefix}/debug/lib" NO_DEFAULT_PATH)
endif()
include(SelectLibraryConfigurations)
select_library_configurations(SignalProtocolC)

set(SignalProtocolC_VERSION "${PC_SignalProtocolC_VERSION}")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(SignalProtocolC
  REQUIRED_VARS SignalProtocolC_LIBRARY SignalProtocolC_INCLUDE_DIR
  VERSION_VAR SignalProtocolC_VERSION)

if(SignalProtocolC_FOUND AND NOT TARGET SignalProtocolC::SignalProtocolC)
  add_library(SignalProtocolC::SignalProtocolC UNKNOWN IMPORTED)
  set_target_properties(SignalProtocolC::SignalProtocolC PROPERTIES
    IMPORTED_LOCATION "${SignalProtocolC_LIBRARY_RELEASE}"
    INTERFACE_INCLUDE_DIRECTORIES "${SignalProtocolC_INCLUDE_DIR}")
  if(SignalProtocolC_LIBRARY_DEBUG)
    set_target_properties(SignalProtocolC::SignalProtocolC PROPERTIES
      IMPORTED_LOCATION_DEBUG "${SignalProtocolC_LIBRARY_DEBUG}")
  endif()
endif()

mark_as_advanced(SignalProtocolC_INCLUDE_DIR SignalProtocolC_LIBRARY_RELEASE
  SignalProtocolC_LIBRARY_DEBUG)
