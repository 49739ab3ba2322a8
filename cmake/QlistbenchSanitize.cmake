# QLISTBENCH_SANITIZE=ON builds the program and every test with AddressSanitizer
# and UndefinedBehaviorSanitizer. Any finding ends the process: no report can
# scroll past as a warning while the test still passes.
option(QLISTBENCH_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(QLISTBENCH_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "QLISTBENCH_SANITIZE needs GCC or Clang")
  endif()
  set(QLISTBENCH_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${QLISTBENCH_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${QLISTBENCH_SANITIZE_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's own documentation warns that sanitizer instrumentation makes this
    # warning report false positives, here inside libstdc++'s <regex>.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  message(STATUS "qlistbench: building with AddressSanitizer and UndefinedBehaviorSanitizer")
endif()
