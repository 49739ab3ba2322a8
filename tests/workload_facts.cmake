# The comparison's list of workloads (bench/qlistcompare/model/workloads.py) held against
# the program's table: labels and their order, the functions callgrind counts them
# by, the repetitions and the divisor. The facts program finds each step's name
# among its own exported symbols, which needs Linux's dynamic loader.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

if(NOT QLISTBENCH_PYTHON3)
  message(STATUS "qlistbench: no python3, not checking the comparison's workloads against the table")
  return()
endif()

add_executable(qlistbench_workload_facts workload_facts.cpp)
target_link_libraries(qlistbench_workload_facts PRIVATE qlistbench_core ${CMAKE_DL_LIBS})
set_target_properties(qlistbench_workload_facts PROPERTIES ENABLE_EXPORTS ON)
qlistbench_warnings(qlistbench_workload_facts)

add_test(NAME ComparisonWorkloads.MatchTheProgramsTable
         COMMAND ${QLISTBENCH_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/workload_facts_match.py
                 $<TARGET_FILE:qlistbench_workload_facts>)
