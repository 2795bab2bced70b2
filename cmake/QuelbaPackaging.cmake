# Installation of the gateway and its installer.
#
# The gateway keeps .env, logs/, media/ and wa.db in its working folder. On
# Windows everything it needs (the program, its DLLs, Qt's plugins, the MSVC
# runtime) is installed into the top of one folder that its user may write,
# and the installer's Start-menu shortcut starts the program in that folder:
#
#   cmake --install build --config Release --prefix <folder>   the tree alone
#   cd build && cpack -G NSIS -C Release                        per-user installer
#
# The installer comes from our own template, cmake/packaging/NSIS.template.in
# (CPack's stock template asks for administrator rights and installs for all
# users into Program Files, where the gateway could not write its files).
# On other systems the same rules give a plain bin/ tree (`cpack -G TGZ`).

if(NOT TARGET RezavaRevizUvu)
  return()
endif()

set(QUELBA_GATEWAY_EXE RezavaRevizUvu)
set(QUELBA_DISPLAY_NAME "Quelba WhatsApp")

if(WIN32)
  # Installing (and cpack) takes the gateway as built and builds nothing
  # else first: the installer needs no other target.
  set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
  if(CMAKE_VERSION VERSION_LESS 3.21)
    message(FATAL_ERROR "Installing on Windows needs CMake 3.21 or newer (runtime dependency sets)")
  endif()

  # DLLs of the libraries the gateway links: vcpkg copies them beside the
  # executable in the build tree, and its prefixes keep them in bin/.
  set(_quelba_dll_dirs "$<TARGET_FILE_DIR:RezavaRevizUvu>")
  foreach(_prefix IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _quelba_dll_dirs "${_prefix}/bin")
  endforeach()

  install(TARGETS RezavaRevizUvu
    RUNTIME_DEPENDENCIES
      # API sets and the operating system's own DLLs are never shipped.
      PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-"
      POST_EXCLUDE_REGEXES "[/\\\\][Ss][Yy][Ss][Tt][Ee][Mm]32[/\\\\]" "[/\\\\][Ss][Yy][Ss][Ww][Oo][Ww]64[/\\\\]"
      DIRECTORIES ${_quelba_dll_dirs}
    RUNTIME DESTINATION .
    COMPONENT gateway)

  # Qt's plugins (platforms/qwindows.dll, styles/) and its DLLs: windeployqt
  # gathers them beside the installed executable.
  find_program(QUELBA_WINDEPLOYQT windeployqt
    HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${QT6_INSTALL_PREFIX}/tools/Qt6/bin"
    DOC "Qt's windeployqt, run when the gateway is installed")
  if(NOT QUELBA_WINDEPLOYQT)
    message(FATAL_ERROR "windeployqt not found: set QUELBA_WINDEPLOYQT to Qt's windeployqt.exe")
  endif()
  install(CODE "
    set(_quelba_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    execute_process(
      COMMAND \"${QUELBA_WINDEPLOYQT}\" $<IF:$<CONFIG:Debug>,--debug,--release>
        --no-translations --no-compiler-runtime --no-system-d3d-compiler --no-opengl-sw
        --dir \"\${_quelba_dest}\" \"\${_quelba_dest}/${QUELBA_GATEWAY_EXE}.exe\"
      RESULT_VARIABLE _quelba_rc)
    if(NOT _quelba_rc EQUAL 0)
      message(FATAL_ERROR \"windeployqt failed: \${_quelba_rc}\")
    endif()"
    COMPONENT gateway)

  # The MSVC runtime, installed beside the program rather than system-wide.
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION .)
  set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT gateway)
  include(InstallRequiredSystemLibraries)

  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT gateway)
else()
  include(GNUInstallDirs)
  install(TARGETS RezavaRevizUvu RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT gateway)
endif()

# Values reach cpack exactly as written here (backslashes and $ included).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME "Quelba")
set(CPACK_PACKAGE_VENDOR "Quelba")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WhatsApp gateway for the IRS reseller server")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Quelba")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Quelba")
set(CPACK_PACKAGE_FILE_NAME "Quelba-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")

# Per-user installer (NSIS), see cmake/packaging/NSIS.template.in.
set(CPACK_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/packaging")
set(CPACK_NSIS_PACKAGE_NAME "${QUELBA_DISPLAY_NAME}")
set(CPACK_NSIS_DISPLAY_NAME "${QUELBA_DISPLAY_NAME}")
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\Programs")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/app/resources/favicon.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/app/resources/favicon.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "${QUELBA_GATEWAY_EXE}.exe")
set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
# Read by our template only.
set(CPACK_QUELBA_EXECUTABLE "${QUELBA_GATEWAY_EXE}.exe")
set(CPACK_QUELBA_SHORTCUT "${QUELBA_DISPLAY_NAME}")

if(WIN32)
  set(CPACK_GENERATOR NSIS)
else()
  set(CPACK_GENERATOR TGZ)
endif()

include(CPack)
