# SPDX-License-Identifier: GPL-3.0-or-later
# kanvo_add_test(NAME SOURCES a.cpp ... LIBS x y ... [GUI] [TIMEOUT s] [LABELS l ...])
# GUI tests get a main() that makes a QApplication (offscreen unless told otherwise);
# the others use gtest's own main. Test executables live in build/tests so the
# package folders stay clean.
function(kanvo_add_test name)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KANVO_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE ${T_LIBS} kanvo_testmain_gui)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} kanvo_testmain)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
