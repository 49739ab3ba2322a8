# The built program watched from outside: as it runs, and under hostile command
# lines, standard outputs, signals, many instances, bad counters and memcheck.
# These tests watch it through Linux's /proc and /dev/full.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

qlistbench_add_program(qlistbench_zerorate fixtures/zerorate_counter.cpp)
qlistbench_add_program(qlistbench_backwards fixtures/backwards_counter.cpp)
qlistbench_add_program(qlistbench_fixedstep fixtures/fixedstep_counter.cpp)
qlistbench_add_program(qlistbench_faulty fixtures/faulty_counter.cpp)

find_program(QLISTBENCH_VALGRIND valgrind)
if(QLISTBENCH_VALGRIND)
  set(valgrind_path ${QLISTBENCH_VALGRIND})
else()
  set(valgrind_path "")
endif()

add_executable(qlistbench_reliability_tests
  childprocess.cpp childprocess_linux.cpp programcheck.cpp
  program_test.cpp hostile_input_test.cpp standard_output_test.cpp signals_test.cpp instances_test.cpp
  badcounter_test.cpp memcheck_test.cpp)
# The workload table gives the expected lines.
target_link_libraries(qlistbench_reliability_tests PRIVATE qlistbench_core GTest::gtest_main)
target_compile_definitions(qlistbench_reliability_tests PRIVATE
  QLISTBENCH_PROGRAM="$<TARGET_FILE:qlistbench>"
  QLISTBENCH_ZERO_RATE_PROGRAM="$<TARGET_FILE:qlistbench_zerorate>"
  QLISTBENCH_BACKWARDS_PROGRAM="$<TARGET_FILE:qlistbench_backwards>"
  QLISTBENCH_FIXED_STEP_PROGRAM="$<TARGET_FILE:qlistbench_fixedstep>"
  QLISTBENCH_FAULTY_PROGRAM="$<TARGET_FILE:qlistbench_faulty>"
  QLISTBENCH_VALGRIND="${valgrind_path}"
  $<$<BOOL:${QLISTBENCH_SANITIZE}>:QLISTBENCH_SANITIZED>)
add_dependencies(qlistbench_reliability_tests
  qlistbench qlistbench_zerorate qlistbench_backwards qlistbench_fixedstep qlistbench_faulty)
qlistbench_warnings(qlistbench_reliability_tests)
gtest_discover_tests(qlistbench_reliability_tests)

# The comparison finds the lines by its own labels (bench/qlistcompare/model/workloads.py), not by the
# program's table: the Wine check, run here with no launcher, finds the two disagreeing.
if(QLISTBENCH_PYTHON3)
  add_test(NAME ProgramTest.WritesTheLinesTheComparisonReads
           COMMAND ${QLISTBENCH_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/program_under_wine.py
                   $<TARGET_FILE:qlistbench>)
endif()
