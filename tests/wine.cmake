# The Windows program watched from Linux while it runs under the build's Wine
# wrapper: its exact bytes on both outputs, its wait, and its end on SIGTERM.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX))
  return()
endif()

if(NOT QLISTBENCH_PYTHON3)
  message(STATUS "qlistbench: no python3, not testing qlistbench.exe under Wine")
  return()
endif()

add_test(NAME ProgramUnderWine.WritesThreeExactLinesThenWaitsUntilStopped
         COMMAND ${QLISTBENCH_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/program_under_wine.py
                 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:qlistbench>)
