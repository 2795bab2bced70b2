# quelba_add_test(NAME <name> LABELS <label...> SOURCES <src...> LIBS <lib...>
#                 [NO_MAIN] [RESOURCE_LOCK <lock>] [TIMEOUT <s>])
# Builds a GoogleTest executable and registers its tests with CTest.
# NO_MAIN: the sources bring their own main (e.g. one that makes a
# QApplication). RESOURCE_LOCK: tests that must not run beside others
# holding the same lock.
include(GoogleTest)
find_package(GTest REQUIRED)

function(quelba_add_test)
  cmake_parse_arguments(T "NO_MAIN" "NAME;TIMEOUT;RESOURCE_LOCK" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(props LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()
