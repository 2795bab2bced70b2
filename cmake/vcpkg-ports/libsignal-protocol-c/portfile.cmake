# Signal Protocol C library, release 2.3.3, built with its own CMake project.
#
# Static only: the library marks no symbols for export, so a DLL build would
# export nothing.
vcpkg_check_linkage(ONLY_STATIC_LIBRARY)

# SHA512 of the release archive of tag v2.3.3. "0" is the form vcpkg
# documents for a hash not recorded yet: the first install stops with
# "File does not have the expected hash" and prints the archive's "Actual
# hash"; verify it (docs/BUILDING-WINDOWS.md, "Pinning the Signal library")
# and write it here in place of 0.
set(QUELBA_SIGNAL_SHA512 0)

vcpkg_from_github(
  OUT_SOURCE_PATH SOURCE_PATH
  REPO signalapp/libsignal-protocol-c
  REF v2.3.3
  SHA512 ${QUELBA_SIGNAL_SHA512}
  HEAD_REF master
)

vcpkg_cmake_configure(
  SOURCE_PATH "${SOURCE_PATH}"
  OPTIONS
    -DBUILD_TESTING=OFF
    # The project asks for an old CMake; newer CMake releases refuse that
    # unless told which minimum policy set to assume.
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5
  MAYBE_UNUSED_VARIABLES
    BUILD_TESTING
    CMAKE_POLICY_VERSION_MINIMUM
)
vcpkg_cmake_install()
vcpkg_fixup_pkgconfig()

# Consumers include <signal/signal_protocol.h>; fail here rather than in
# the application's build when the layout is different.
if(NOT EXISTS "${CURRENT_PACKAGES_DIR}/include/signal/signal_protocol.h")
  message(FATAL_ERROR "libsignal-protocol-c did not install its headers under include/signal")
endif()

file(REMOVE_RECURSE "${CURRENT_PACKAGES_DIR}/debug/include" "${CURRENT_PACKAGES_DIR}/debug/share")
vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE")
