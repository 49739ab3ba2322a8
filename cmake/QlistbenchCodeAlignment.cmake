# On some x86 processors a hot loop times differently by where it falls against
# 32- or 64-byte boundaries, so an unrelated change that moves the code by 16
# bytes moved the Qt 6 x86-64 figures by 40 %. Aligning functions, loops and
# jump targets keeps the figures from depending on that luck.
option(QLISTBENCH_ALIGN_CODE "Align functions, loops and jump targets (GCC)" ON)
set(QLISTBENCH_ALIGN_BYTES 32 CACHE STRING "Boundary in bytes for QLISTBENCH_ALIGN_CODE")

if(QLISTBENCH_ALIGN_CODE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(NOT QLISTBENCH_ALIGN_BYTES MATCHES "^(16|32|64|128)$")
    message(FATAL_ERROR "QLISTBENCH_ALIGN_BYTES must be 16, 32, 64 or 128, not '${QLISTBENCH_ALIGN_BYTES}'")
  endif()
  add_compile_options(-falign-functions=${QLISTBENCH_ALIGN_BYTES} -falign-loops=${QLISTBENCH_ALIGN_BYTES}
                      -falign-jumps=${QLISTBENCH_ALIGN_BYTES})
endif()
