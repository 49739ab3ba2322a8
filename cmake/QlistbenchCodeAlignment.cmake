# On some x86 processors a hot loop times differently by where it falls against
# 32-byte boundaries, so an unrelated change that moves the code by 16 bytes
# moved the Qt 6 x86-64 figures by 40 %. Aligning functions, loops and jump
# targets to 32 bytes keeps the figures from depending on that luck.
option(QLISTBENCH_ALIGN_CODE "Align functions, loops and jump targets to 32 bytes (GCC)" ON)

if(QLISTBENCH_ALIGN_CODE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-falign-functions=32 -falign-loops=32 -falign-jumps=32)
endif()
