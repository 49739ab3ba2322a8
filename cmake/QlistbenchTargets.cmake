include(${CMAKE_CURRENT_LIST_DIR}/QlistbenchAtomicLink.cmake)

# Warnings for the project's own targets only, never for Qt's or GoogleTest's.
function(qlistbench_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
endfunction()

# The benchmark program on a given counter source: the real one in src/, or a
# scripted one that tests put under the same driver.
function(qlistbench_add_program name counter_source)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp ${counter_source})
  target_link_libraries(${name} PRIVATE qlistbench_core qlistbench_timer)
  qlistbench_warnings(${name})
endfunction()

# Layout variants of the program, qlistbench-padN for every N (bytes) in
# QLISTBENCH_CODE_PADS: the same objects, linked after N bytes of padding, so
# that the comparison can time a build over several code placements.
set(QLISTBENCH_CODE_PADS "" CACHE STRING "Byte counts of padding ahead of the code, one layout variant each")

function(qlistbench_add_layout_variants counter_source)
  if(NOT QLISTBENCH_CODE_PADS)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "qlistbench: QLISTBENCH_CODE_PADS needs GCC or Clang")
  endif()
  # The program's own objects, compiled once: the variants differ in the link alone.
  add_library(qlistbench_variant_main OBJECT ${PROJECT_SOURCE_DIR}/src/main.cpp ${counter_source})
  target_link_libraries(qlistbench_variant_main PRIVATE qlistbench_core qlistbench_timer)
  qlistbench_warnings(qlistbench_variant_main)
  foreach(pad IN LISTS QLISTBENCH_CODE_PADS)
    if(NOT pad MATCHES "^[0-9]+$")
      message(FATAL_ERROR "qlistbench: QLISTBENCH_CODE_PADS holds '${pad}', not a byte count")
    endif()
    add_library(qlistbench_codepad${pad} OBJECT ${PROJECT_SOURCE_DIR}/src/codepad.cpp)
    target_compile_definitions(qlistbench_codepad${pad} PRIVATE QLISTBENCH_CODE_PAD=${pad})
    # The padding's object comes first, so everything after it moves.
    add_executable(qlistbench-pad${pad} $<TARGET_OBJECTS:qlistbench_codepad${pad}>
                   $<TARGET_OBJECTS:qlistbench_variant_main>)
    target_link_libraries(qlistbench-pad${pad} PRIVATE qlistbench_core qlistbench_timer)
    qlistbench_warnings(qlistbench-pad${pad})
  endforeach()
endfunction()
