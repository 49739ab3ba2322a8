# GoogleTest for the tests: the installed package, or built here from its sources
# where no package for the target exists (Debian has none for Windows targets,
# but ships the sources in its googletest package).
set(QLISTBENCH_GTEST_SOURCE_DIR "" CACHE PATH
    "GoogleTest sources to build with the tests instead of finding an installed GoogleTest")

set(qlistbench_gtest_sources ${QLISTBENCH_GTEST_SOURCE_DIR})
if(NOT qlistbench_gtest_sources AND WIN32 AND CMAKE_CROSSCOMPILING)
  set(qlistbench_gtest_sources /usr/src/googletest)
endif()

if(qlistbench_gtest_sources)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # MSVC: the runtime library CMake picks for the project's own targets.
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${qlistbench_gtest_sources} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
