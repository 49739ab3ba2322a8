# 32-bit x86 Windows from Debian's mingw-w64 (g++-mingw-w64-i686). The posix
# thread model gives the standard library's threads and sleeps.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# Static linking, so that no mingw runtime DLL has to be found at run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Libraries and packages for the target only; build tools come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Qt built for this target (scripts/build-qt-windows.sh builds one per major)
# is found through the find-root path, like the target's other libraries.
set(QLISTBENCH_WINDOWS_QT_PREFIX "" CACHE PATH "Prefix of a Qt 5 or Qt 6 built for 32-bit Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QLISTBENCH_WINDOWS_QT_PREFIX)
if(QLISTBENCH_WINDOWS_QT_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${QLISTBENCH_WINDOWS_QT_PREFIX})
  # A cross-built Qt 6 takes its tools from a Qt 6 of the host: Debian's.
  if(NOT DEFINED QT_HOST_PATH)
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake)
  endif()
endif()

# Test programs run under Wine, in a prefix of the build folder's own.
set(CMAKE_CROSSCOMPILING_EMULATOR sh;${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix)
