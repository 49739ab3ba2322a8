"""What in the environment changes a run or a build, and the environments
the tool starts them in without it."""

import os
import re

# What changes how a started program runs, beyond its own code: the dynamic
# loader's variables (LD_PRELOAD, LD_LIBRARY_PATH, LD_BIND_NOW...), the C
# library's tunables and malloc's settings.
RUN_PREFIXES = ("LD_", "MALLOC_")
RUN_NAMES = ("GLIBC_TUNABLES",)


def changes_a_run(name):
    return name.startswith(RUN_PREFIXES) or name in RUN_NAMES


def run_environment(env=None):
    """`env` (default this process's environment) without what changes a run."""
    env = os.environ if env is None else env
    return {k: v for k, v in env.items() if not changes_a_run(k)}


# What in the environment changes a build: the compiler and its flags, which
# CMake takes only at a folder's first configure and then keeps, CMake's own
# variables, where the compiler and CMake look for headers, libraries and Qt,
# what changes a run (the compiler is one), and what the compiler drivers
# read beside their arguments: Clang's CCC_OVERRIDE_OPTIONS edits every
# command line it is given (an -O0 there was once saved as -O3), GCC's
# dependency and debug-comparison variables, distcc's.
BUILD_NAMES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "LDLIBS", "CPATH",
               "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH", "LIBRARY_PATH",
               "COMPILER_PATH", "GCC_EXEC_PREFIX", "GCC_COMPARE_DEBUG", "DEPENDENCIES_OUTPUT",
               "SUNPRO_DEPENDENCIES", "MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "PKG_CONFIG_PATH",
               "PKG_CONFIG_LIBDIR", "PKG_CONFIG_SYSROOT_DIR", "QTDIR")
BUILD_PREFIXES = ("CMAKE_", "CCACHE_", "CCC_", "DISTCC_")


def changes_a_build(name):
    return (name in BUILD_NAMES or name.startswith(BUILD_PREFIXES) or changes_a_run(name)
            or re.fullmatch(r"Qt[0-9]\w*_(DIR|ROOT)", name) is not None)


def build_environment():
    """This process's environment without what changes a build: the tool
    names the compiler and flags of every build itself."""
    return {k: v for k, v in os.environ.items() if not changes_a_build(k)}
