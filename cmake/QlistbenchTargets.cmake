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
