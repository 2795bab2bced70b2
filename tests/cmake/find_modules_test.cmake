# cmake -DQUELBA_SOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P find_modules_test.cmake
#
# Lays out a prefix the way vcpkg installs a triplet (MariaDB's header in
# include/mysql/, debug builds in debug/lib/) and checks that the Find
# modules pick its files, ahead of any copy the system has, with the debug
# library where there is one.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
foreach(f include/mysql/mysql.h lib/libmariadb.a debug/lib/libmariadb.a
          include/signal/signal_protocol.h lib/libsignal-protocol-c.a)
  file(WRITE "${prefix}/${f}" "")
endforeach()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${CMAKE_CURRENT_LIST_DIR}/find_modules_fixture" -B "${WORK_DIR}/build"
    "-DQUELBA_SOURCE_DIR=${QUELBA_SOURCE_DIR}" "-DCMAKE_PREFIX_PATH=${prefix}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the fixture failed (${rc}):\n${out}\n${err}")
endif()

set(expected
  "MariaDBClient::MariaDBClient INTERFACE_INCLUDE_DIRECTORIES=${prefix}/include/mysql"
  "MariaDBClient::MariaDBClient IMPORTED_LOCATION=${prefix}/lib/libmariadb.a"
  "MariaDBClient::MariaDBClient IMPORTED_LOCATION_DEBUG=${prefix}/debug/lib/libmariadb.a"
  "SignalProtocolC::SignalProtocolC INTERFACE_INCLUDE_DIRECTORIES=${prefix}/include"
  "SignalProtocolC::SignalProtocolC IMPORTED_LOCATION=${prefix}/lib/libsignal-protocol-c.a"
  # No debug build in the prefix: the release library serves every configuration.
  "SignalProtocolC::SignalProtocolC IMPORTED_LOCATION_DEBUG=value-NOTFOUND")
set(failed "")
foreach(line IN LISTS expected)
  string(FIND "${out}" "RESULT ${line}\n" at)
  if(at EQUAL -1)
    string(APPEND failed "  missing: RESULT ${line}\n")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "unexpected lookup results:\n${failed}output:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "Find modules: all ${prefix} files found")
