# Signal Protocol C library, release 2.3.3, built with its own CMake project.
#
# Static only: the library marks no symbols for export, so a DLL build would
# export nothing.
vcpkg_check_linkage(ONLY_STATIC_LIBRARY)

# Pinned by content: REF is the commit that the tag v2.3.3 names (a commit id
# fixes the whole tree), so no archive hash is needed. The Debian 2.3.3
# source that the Linux build uses is the same commit's tree.
# scripts/check_vcpkg_manifest.py holds the same commit for this version.
vcpkg_from_git(
  OUT_SOURCE_PATH SOURCE_PATH
  URL https://github.com/signalapp/libsignal-protocol-c.git
  REF 3a83a4f4ed2302ff6e68ab569c88793b50c22d28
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
