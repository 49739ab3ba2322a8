"""Compiling a build: its CMake configure and build steps, one program per
code placement, and what the compiler and Qt it found say of it."""

import glob
import hashlib
import os
import re
import shutil
import subprocess

from ..model import axes as axislib
from ..model import defaults
from ..processes.environment import build_environment, changes_a_build
from ..processes.paths import BUILT_FROM, ROOT, shown
from ..processes.runner import start, stop
from . import lock, revisions, sourcefiles
from .builds import build_folder, cmake_cache, foreign_qt, toolchain_file


def target_name(pad):
    return "qlistbench" if pad == 0 else f"qlistbench-pad{pad}"


def generator():
    """Ninja where there is one: it builds the many placements of a build at
    once, where make builds CMake's targets one after another."""
    return "Ninja" if shutil.which("ninja") else "Unix Makefiles"


# What a build folder was last configured with, beside what the command line
# says: a folder configured otherwise (by a version that let CXXFLAGS and the
# like through) is configured afresh, since CMake keeps the flags it found first.
CONFIGURED_NAME = "compare-configured.txt"
# A new text configures every folder afresh once: objects compiled under
# variables that are now kept from builds (CCC_OVERRIDE_OPTIONS) go with it.
CONFIGURED_TEXT = "environment: without what changes a build (environment.changes_a_build, 2)\n"


def configured_otherwise(build_dir):
    try:
        with open(os.path.join(build_dir, CONFIGURED_NAME)) as f:
            return f.read() != CONFIGURED_TEXT
    except FileNotFoundError:
        return True


def toolchain_of(build):
    """{"file", "tree"} of the toolchain file the build is configured with, or None."""
    for arg in build.cmake_args:
        if arg.startswith("-DCMAKE_TOOLCHAIN_FILE="):
            path, tree = toolchain_file(build, arg.partition("=")[2])
            return {"file": path, "tree": tree}
    return None


def compiler_args(build):
    """The compiler named on the command line: the axis's, or for GCC the
    machine's g++, so that CXX cannot swap it. A Windows build's toolchain
    file names MinGW's."""
    if build.platform == "windows" or any(a.startswith("-DCMAKE_CXX_COMPILER=")
                                          for a in build.cmake_args):
        return []
    return [f"-DCMAKE_CXX_COMPILER={GCC_CXX}"]


GCC_CXX = "g++"


def wanted_compiler(build):
    """(CMake's compiler id, the start of its version or None, the words a
    reason names it by) that the build's compiler axis asks for."""
    compiler = axislib.COMPILERS[build.axes.compiler]
    if compiler.cxx is None:
        return "GNU", None, f"{compiler.label} ({GCC_CXX})"
    return "Clang", compiler.llvm_tools + ".", f"{compiler.label} ({compiler.cxx})"


def other_compiler(build):
    """Why the configured compiler is not the one the build's axis names, or None."""
    found_id, found_version = compiler_identity(build.build_dir)
    want_id, want_version, named = wanted_compiler(build)
    if found_id == want_id and (want_version is None
                                or (found_version or "").startswith(want_version)):
        return None
    return (f"CMake configured {found_id or 'an unknown compiler'} {found_version or ''}".rstrip()
            + f" where the build names {named}")


def cmake_commands(build, jobs, pads=(0,), align=defaults.ALIGN_BYTES):
    # Only the program is needed: no tests, and no micro suite, whose library may
    # exist for one architecture only.
    extra = [p for p in pads if p]
    configure = ["cmake", "-G", generator(), "-S", build.source_dir or ROOT, "-B", build.build_dir,
                 "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                 "-DQLISTBENCH_CODE_PADS=" + ";".join(str(p) for p in extra),
                 f"-DQLISTBENCH_ALIGN_BYTES={align}"]
    compile_ = ["cmake", "--build", build.build_dir, "--target",
                *[target_name(p) for p in pads], "-j", str(jobs)]
    toolchain = toolchain_of(build)
    args = [f"-DCMAKE_TOOLCHAIN_FILE={toolchain['file']}"
            if a.startswith("-DCMAKE_TOOLCHAIN_FILE=") else a for a in build.cmake_args]
    return configure + compiler_args(build) + args, compile_


def first_error(path, lines=4):
    """The log's first error and what follows it, else its last lines."""
    with open(path, errors="replace") as f:
        text = f.readlines()
    start = next((i for i, line in enumerate(text) if "error" in line.lower()), None)
    return "".join(text[-lines:] if start is None else text[start:start + lines])


CMAKE_MISSING = "cmake not found on PATH: install cmake (Debian: apt-get install cmake)"


def build_step(command, build_root, log):
    """Runs one cmake command to its end: its return code. Its group is recorded
    in the build root and holds the root's lock, so that should this comparison be
    killed, make stops nowhere unseen and the next comparison ends it."""
    process = start(command, env=build_environment(), stdout=log, stderr=subprocess.STDOUT,
                    pass_fds=lock.inherited(build_root))
    try:
        with lock.recorded_build(build_root, process):
            return process.wait()
    finally:
        stop(process)


def whole_program(path):
    """Whether the file starts as a program does (ELF or PE), as a link cut
    short by an older build rule may not."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError:
        return False
    return head == b"\x7fELF" or head[:2] == b"MZ"


def other_generator(build_dir):
    """Forgets a configuration of this build folder made with another generator,
    which CMake would refuse to reconfigure, or in another environment; the
    folder is the comparison's own."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if os.path.exists(cache) and (cmake_cache(build_dir).get("CMAKE_GENERATOR") != generator()
                                  or configured_otherwise(build_dir)):
        os.remove(cache)
        shutil.rmtree(os.path.join(build_dir, "CMakeFiles"), ignore_errors=True)


def compile_build(build, build_root, jobs, pads=(0,), align=defaults.ALIGN_BYTES):
    """Configures and compiles the build's plain program; returns None, or why
    it failed."""
    if shutil.which("cmake") is None:
        return CMAKE_MISSING
    if build.qt_source and build.qt_prefix is None:
        return "its Qt from source was not built"
    if build.axes.rev:
        try:
            build.source_dir = revisions.revision_tree(build.axes.rev, build_root)
        except revisions.RevisionError as error:
            return str(error)
    build.build_dir = os.path.join(build_root, build_folder(build))
    os.makedirs(build.build_dir, exist_ok=True)
    other_generator(build.build_dir)
    log_path = os.path.join(build.build_dir, "build.log")
    placements, problem = compile_pads(build, build_root, jobs, pads, align, log_path)
    if problem:
        return problem
    problem = foreign_qt(build)
    if problem:
        return problem
    build.placements = placements
    build.program = build.placements[0]["program"]
    build.info = describe(build, log_path)
    if build.qt_source:
        build.info["qt_source"] = dict(build.qt_source.record(), prefix=build.qt_prefix)
    return None


def placed_programs(build, build_root, jobs, pads, align=defaults.ALIGN_BYTES):
    """({pad: program} of the made build linked after each of `pads`, None), or
    (None, why they could not be made)."""
    log_path = os.path.join(build.build_dir, "placements.log")
    placements, problem = compile_pads(build, build_root, jobs, sorted(set(pads)), align,
                                       log_path)
    if problem:
        return None, problem
    return {v["pad"]: v["program"] for v in placements}, None


def compile_pads(build, build_root, jobs, pads, align, log_path):
    """(placements, None) or (None, why not): configures the build folder for
    `pads` and compiles their programs, logging to `log_path`."""
    suffix = ".exe" if build.platform == "windows" else ""
    placements = [{"pad": pad, "program": os.path.join(build.build_dir, "src",
                                                       target_name(pad) + suffix)}
                  for pad in pads]
    # A program cut short before links went through a temporary name is
    # newer than its objects: make would keep it.
    for placement in placements:
        if os.path.exists(placement["program"]) and not whole_program(placement["program"]):
            os.remove(placement["program"])
    # A path as the OS gives it, bytes that are no UTF-8 and all (a --qt prefix's).
    with open(log_path, "w", encoding="utf-8", errors="surrogateescape") as log:
        commands = cmake_commands(build, jobs, pads, align)
        for step, command in zip(("configure", "compile"), commands):
            log.write("$ " + " ".join(command) + "\n")
            log.flush()
            try:
                status = build_step(command, build_root, log)
            except FileNotFoundError:
                return None, CMAKE_MISSING
            if status != 0:
                return None, f"{step} failed (see {shown(log_path)}):\n" + first_error(log_path)
            if step == "configure":
                with open(os.path.join(build.build_dir, CONFIGURED_NAME), "w") as f:
                    f.write(CONFIGURED_TEXT)
                problem = other_compiler(build)
                if problem:
                    return None, problem
    for placement in placements:
        if not os.path.isfile(placement["program"]):
            return None, f"{shown(placement['program'])} was not made (see {shown(log_path)})"
    return placements, None


def compiler_identity(build_dir):
    """(id, version) of the C++ compiler that CMake detected."""
    found = glob.glob(os.path.join(build_dir, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    if not found:
        return None, None
    # One folder per CMake version that configured it: the last one's.
    with open(max(found, key=os.path.getmtime)) as f:
        text = f.read()

    def value(name):
        match = re.search(rf'set\({name} "([^"]*)"\)', text)
        return match.group(1) if match else None

    return value("CMAKE_CXX_COMPILER_ID"), value("CMAKE_CXX_COMPILER_VERSION")


def reported_qt_version(log_path):
    """The Qt version that the configure step reports building against."""
    with open(log_path, errors="replace") as f:
        match = re.search(r"qlistbench: building against Qt (\S+)", f.read())
    return match.group(1) if match else None


def describe(build, log_path):
    cache = cmake_cache(build.build_dir)
    toolchain = toolchain_of(build)
    compiler_id, compiler_version = compiler_identity(build.build_dir)
    flags = " ".join(f for f in (cache.get("CMAKE_CXX_FLAGS", "").strip(),
                                 cache.get("CMAKE_CXX_FLAGS_RELEASE", "").strip(),
                                 cache.get("CMAKE_EXE_LINKER_FLAGS", "").strip()) if f)
    return {
        "label": build.label,
        "platform": build.platform,
        "qt_version": reported_qt_version(log_path),
        "compiler": cache.get("CMAKE_CXX_COMPILER"),
        "compiler_id": compiler_id,
        "compiler_version": compiler_version,
        "architecture": build.arch,
        "build_type": cache.get("CMAKE_BUILD_TYPE"),
        "flags": flags,
        # The code alignment that the build adds by default (GCC).
        "align_code": cache.get("QLISTBENCH_ALIGN_CODE"),
        "align_bytes": cache.get("QLISTBENCH_ALIGN_BYTES"),
        "lto": cache.get("CMAKE_INTERPROCEDURAL_OPTIMIZATION") or "OFF",
        # The Qt CMake found, and the sources as compiled: what a commit and
        # its "(with uncommitted changes)" cannot tell apart.
        "qt_dir": qt_found(cache),
        "tree": tree_digest(build.source_dir or ROOT),
        # Set in the tool's environment, and kept from this build.
        "environment": {k: v for k, v in sorted(os.environ.items()) if changes_a_build(k)},
        "toolchain": toolchain and dict(toolchain, file=shown(toolchain["file"])),
        # What the key names, in words a script can group by.
        "axes": {"base": build.base or build.key, "qt": qt_of(build), "arch": build.arch,
                 "platform": build.platform, **axislib.of_build(build.axes),
                 "commit": os.path.basename(build.source_dir) if build.source_dir else None},
    }


def qt_found(cache):
    """The folder of the QtCore CMake found, as the cache records it."""
    found = next((v for k, v in sorted(cache.items()) if re.fullmatch(r"Qt[0-9]Core_DIR", k)),
                 None)
    return shown(os.path.realpath(found)) if found else None


def tree_digest(source_dir):
    """sha256 over every file the program is built from, as a Qt source is
    hashed (untracked and ignored files included: a header left in src/ is
    compiled whatever git thinks of it); None where one cannot be read."""
    digest = hashlib.sha256()
    try:
        for top in BUILT_FROM:
            path = os.path.join(source_dir, top)
            found = sourcefiles.tree_hash(path) if os.path.isdir(path) else (
                sourcefiles.digest_of(path).hex() if os.path.isfile(path) else "")
            digest.update(f"{top} {found}\n".encode())
    except (sourcefiles.QtSourceError, OSError):
        return None
    return "sha256:" + digest.hexdigest()


def qt_of(build):
    """The Qt a build is against, as its key starts: qt5, qt6."""
    return (build.base or build.key).split("-")[0]
