"""The builds a user may compare: which exist here, how each is configured,
compiled, described and started."""

import dataclasses
import glob
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from ..model import axes as axislib
from .paths import ROOT, shown
from . import lock, qtsource, revisions
from .runner import changes_a_run, run_environment, run_to_end, start, stop

TOOLCHAINS = os.path.join(ROOT, "cmake", "toolchains")
I386_TOOLCHAIN = os.path.join(TOOLCHAINS, "i686-linux-gnu.cmake")
MINGW_TOOLCHAIN = os.path.join(TOOLCHAINS, "i686-w64-mingw32.cmake")
WINE_RUN = os.path.join(TOOLCHAINS, "wine-run.sh")
WINDOWS_QT_SCRIPT = os.path.join(ROOT, "scripts", "build-qt-windows.sh")
WINDOWS_QT_MISSING = "Qt for Windows not built; run bash scripts/build-qt-windows.sh"
HOST_MULTIARCH = "x86_64-linux-gnu"
I386_MULTIARCH = "i386-linux-gnu"


@dataclass
class Build:
    key: str
    label: str
    arch: str
    cmake_args: list
    platform: str = "linux"  # "linux" runs natively, "windows" under Wine
    skip_reason: str = None  # set when the build cannot be made here
    qt_prefix: str = None  # for --qt: the Qt must be found under it
    build_dir: str = None
    program: str = None  # the plain program, the one callgrind counts
    # Its placements as timed: [{"pad": bytes of padding ahead of the code, "program": path}].
    placements: list = field(default_factory=list)
    info: dict = field(default_factory=dict)
    copy_of: str = None  # for the A/A control: the key of the build it copies
    # Compiler, flags and source; the key and label above already name them.
    axes: axislib.Axes = axislib.Axes()
    base: str = None  # the key of the build with plain axes it varies; None: itself
    source_dir: str = None  # the tree it is configured from; None: this one
    placements_per_block: int = 0  # placements in each block of rounds, once placed
    qt_source: object = None  # qtsource.QtFromSource: the Qt is built from it first

    @property
    def under_valgrind(self):
        return self.platform == "linux"

    def command(self, layout=0, argv0="qlistbench"):
        """(argument vector, file to start) of one run of a placement. A Linux
        run starts the file under `argv0`; a Windows one goes through Wine."""
        program = self.placements[layout]["program"] if self.placements else self.program
        if self.platform == "windows":
            return ["sh", toolchain_file(self, WINE_RUN)[0], self.wineprefix(), program], None
        return [argv0], program

    def wineprefix(self):
        return os.path.join(self.build_dir, "wineprefix")

    def wine_environment(self):
        return dict(run_environment(), WINEPREFIX=self.wineprefix(), WINEDEBUG="-all",
                    WINEARCH="win32")


def debian_qt_missing(major, multiarch):
    """Why Debian's Qt of that major and architecture cannot be used, or None."""
    folder = f"/usr/lib/{multiarch}/cmake/Qt{major}Core"
    if os.path.isdir(folder):
        return None
    package = {6: "qt6-base-dev", 5: "qtbase5-dev"}[major]
    if multiarch == I386_MULTIARCH:
        package += ":i386"
    return f"Debian's {package} is not installed ({folder} not found)"


def linux_builds():
    builds = []
    for major in (6, 5):
        builds.append(Build(f"qt{major}-x86_64", f"Qt {major} x86-64", "x86-64",
                            [f"-DQLISTBENCH_QT_MAJOR={major}"],
                            skip_reason=debian_qt_missing(major, HOST_MULTIARCH)))
    for major in (6, 5):
        builds.append(Build(f"qt{major}-i386", f"Qt {major} i386", "i386",
                            [f"-DQLISTBENCH_QT_MAJOR={major}",
                             f"-DCMAKE_TOOLCHAIN_FILE={I386_TOOLCHAIN}"],
                            skip_reason=debian_qt_missing(major, I386_MULTIARCH)))
    return builds


def windows_qt_prefix(major, script=WINDOWS_QT_SCRIPT):
    """The Qt-for-Windows prefix of that major, or (None, reason)."""
    if not os.path.isfile(script):
        return None, WINDOWS_QT_MISSING
    result = run_to_end(["bash", script, "--prefix", str(major)], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    prefix = result.stdout.strip()
    if result.returncode != 0 or not prefix:
        return None, f"{shown(script)} --prefix {major} failed: {result.stderr.strip()}"
    config = os.path.join(prefix, "lib", "cmake", f"Qt{major}Core", f"Qt{major}CoreConfig.cmake")
    if not os.path.isfile(config):
        return None, WINDOWS_QT_MISSING
    return prefix, None


def windows_builds(script=WINDOWS_QT_SCRIPT, probe=True):
    """The Windows builds; without `probe`, their keys and labels only, found
    out nothing of this machine."""
    builds = []
    for major in (5, 6):
        prefix, reason = windows_qt_prefix(major, script) if probe else (None, None)
        if probe and reason is None and shutil.which("wine") is None:
            reason = "wine not found (Debian: apt-get install wine wine32:i386)"
        args = [f"-DCMAKE_TOOLCHAIN_FILE={MINGW_TOOLCHAIN}", f"-DQLISTBENCH_QT_MAJOR={major}"]
        if prefix:
            args.append(f"-DQLISTBENCH_WINDOWS_QT_PREFIX={prefix}")
        builds.append(Build(f"qt{major}-win32", f"Qt {major} Win32 (Wine)", "i386", args,
                            platform="windows", skip_reason=reason))
    return builds


def standard_builds(probe=True):
    """Every build of Debian's Qts and of Qt for Windows, in the order they are listed."""
    return linux_builds() + windows_builds(probe=probe)


def qt_prefix_major(prefix):
    """(major, folder of QtNCore's package files) of the Qt under `prefix`, Qt 6 first."""
    for major in (6, 5):
        for pattern in (f"lib/cmake/Qt{major}Core", f"lib/{HOST_MULTIARCH}/cmake/Qt{major}Core"):
            folder = os.path.join(prefix, pattern)
            if os.path.isfile(os.path.join(folder, f"Qt{major}CoreConfig.cmake")):
                return major, folder
    return None, None


def package_version(core_folder, major):
    """PACKAGE_VERSION from QtNCore's version files (Qt 6 keeps it in an Impl
    file beside the first), or None."""
    for name in (f"Qt{major}CoreConfigVersion.cmake", f"Qt{major}CoreConfigVersionImpl.cmake"):
        try:
            with open(os.path.join(core_folder, name)) as f:
                match = re.search(r'set\(PACKAGE_VERSION "?([0-9][0-9.]*)"?\)', f.read())
        except OSError:
            continue
        if match:
            return match.group(1)
    return None


def prefix_key(prefix):
    return re.sub(r"[^A-Za-z0-9]+", "-", os.path.abspath(prefix)).strip("-") or "root"


def qt_prefix_build(prefix):
    """A build against the Qt installed under `prefix`, labelled with its version."""
    prefix = os.path.abspath(prefix)
    major, folder = qt_prefix_major(prefix)
    if major is None:
        return Build(f"qt-{prefix_key(prefix)}", f"Qt at {prefix}", "x86-64", [],
                     skip_reason=f"no Qt6Core or Qt5Core package files under {prefix}/lib")
    version = package_version(folder, major) or str(major)
    return Build(f"qt{major}-{prefix_key(prefix)}", f"Qt {version} x86-64 ({prefix})", "x86-64",
                 [f"-DQLISTBENCH_QT_MAJOR={major}", f"-DCMAKE_PREFIX_PATH={prefix}"],
                 qt_prefix=prefix)


def qt_source_builds(sources, patch_sets):
    """The builds against Qt built from each --qt-source: unpatched, and with
    each --qt-patch's patches applied in order. A source or patch that cannot
    be used gives builds that say why."""
    builds = []
    for given in sources:
        keys = qtsource.keys(given, patch_sets)
        try:
            source = qtsource.resolve_source(given)
            qts = [qtsource.QtFromSource(source)] + [
                qtsource.QtFromSource(source, tuple(qtsource.read_patch(p) for p in patches))
                for patches in patch_sets]
        except qtsource.QtSourceError as error:
            builds += [Build(key, f"Qt from {given}", "x86-64", [], skip_reason=str(error))
                       for key in keys]
            continue
        builds += [Build(key, qtsource.label(qt), "x86-64", [], qt_source=qt,
                         skip_reason=not_applying(qt))
                   for key, qt in zip(keys, qts)]
    return builds


def not_applying(qt):
    """Why a Qt from source's first patch does not apply to its folder as it
    is, found before anything is built; None where it does, or where the
    folder is not what is built (a revision of a git checkout)."""
    if not qt.patches or qt.source.rev is not None:
        return None
    try:
        qtsource.dry_run(qt.patches[0], qt.source.folder)
    except qtsource.QtSourceError as error:
        return str(error)
    return None


def against_qt(build, prefix):
    """The build once its Qt from source is installed under `prefix`."""
    build.qt_prefix = prefix
    build.cmake_args = list(build.cmake_args) + ["-DQLISTBENCH_QT_MAJOR=6",
                                                 f"-DCMAKE_PREFIX_PATH={prefix}"]


def foreign_qt(build):
    """Why the configured build does not use the Qt under its prefix, or None.

    CMake falls back to the system's Qt when the prefix's is incomplete."""
    if build.qt_prefix is None:
        return None
    cache = cmake_cache(build.build_dir)
    found = next((cache[k] for k in ("Qt6Core_DIR", "Qt5Core_DIR") if k in cache), "")
    prefix = os.path.realpath(build.qt_prefix)
    if not os.path.realpath(found or "/").startswith(prefix + os.sep):
        return f"CMake found QtCore in {found or 'no folder'}, not under {build.qt_prefix}"
    return None


def target_name(pad):
    return "qlistbench" if pad == 0 else f"qlistbench-pad{pad}"


ALIGN_BYTES = 32  # the build's default


def generator():
    """Ninja where there is one: it builds the many placements of a build at
    once, where make builds CMake's targets one after another."""
    return "Ninja" if shutil.which("ninja") else "Unix Makefiles"


# What in the environment changes a build: the compiler and its flags, which
# CMake takes only at a folder's first configure and then keeps, CMake's own
# variables, where the compiler and CMake look for headers, libraries and Qt,
# and what changes a run (the compiler is one).
BUILD_NAMES = ("CC", "CXX", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "LDLIBS", "CPATH",
               "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH", "COMPILER_PATH",
               "GCC_EXEC_PREFIX", "MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "PKG_CONFIG_PATH",
               "PKG_CONFIG_LIBDIR", "QTDIR")
BUILD_PREFIXES = ("CMAKE_", "CCACHE_")


def changes_a_build(name):
    return (name in BUILD_NAMES or name.startswith(BUILD_PREFIXES) or changes_a_run(name)
            or re.fullmatch(r"Qt[0-9]\w*_(DIR|ROOT)", name) is not None)


def build_environment():
    """This process's environment without what changes a build: the tool
    names the compiler and flags of every build itself."""
    return {k: v for k, v in os.environ.items() if not changes_a_build(k)}


# What a build folder was last configured with, beside what the command line
# says: a folder configured otherwise (by a version that let CXXFLAGS and the
# like through) is configured afresh, since CMake keeps the flags it found first.
CONFIGURED_NAME = "compare-configured.txt"
CONFIGURED_TEXT = "environment: without what changes a build (builds.changes_a_build)\n"


def configured_otherwise(build_dir):
    try:
        with open(os.path.join(build_dir, CONFIGURED_NAME)) as f:
            return f.read() != CONFIGURED_TEXT
    except FileNotFoundError:
        return True


def toolchain_file(build, path):
    """(the file to use for `path`, one of the working tree's toolchain files,
    "revision" or "working tree"): a revision's own when its tree has it."""
    if build.source_dir:
        own = os.path.join(build.source_dir, os.path.relpath(path, ROOT))
        if os.path.isfile(own):
            return own, "revision"
    return path, "working tree"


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


def cmake_commands(build, jobs, pads=(0,), align=ALIGN_BYTES):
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


def compile_build(build, build_root, jobs, pads=(0,), align=ALIGN_BYTES):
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


def placed_programs(build, build_root, jobs, pads, align=ALIGN_BYTES):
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
    with open(log_path, "w") as log:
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


def cmake_cache(build_dir):
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), errors="replace") as f:
        for line in f:
            match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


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
        # Set in the tool's environment, and kept from this build.
        "environment": {k: v for k, v in sorted(os.environ.items()) if changes_a_build(k)},
        "toolchain": toolchain and dict(toolchain, file=shown(toolchain["file"])),
        # What the key names, in words a script can group by.
        "axes": {"base": build.base or build.key, "qt": qt_of(build), "arch": build.arch,
                 "platform": build.platform, **axislib.of_build(build.axes),
                 "commit": os.path.basename(build.source_dir) if build.source_dir else None},
    }


def qt_of(build):
    """The Qt a build is against, as its key starts: qt5, qt6."""
    return (build.base or build.key).split("-")[0]


def build_folder(build):
    """A build's folder under the build root: a revision's names its commit
    too, since HEAD~1 or a branch names another commit after the next one, and
    one folder cannot be configured from two trees."""
    name = folder_name(build.key)
    if build.axes.rev and build.source_dir:
        name += "-" + os.path.basename(build.source_dir)[:12]
    return name


def folder_name(key):
    """A build's folder: its key, with what a revision may hold that a folder
    name should not made plain."""
    return re.sub(r"[^A-Za-z0-9_.@~^+-]", "_", key)


def compiler_missing(build, compiler, flags=axislib.DEFAULT_FLAGS):
    """Why the build cannot use that compiler (with those flags) here, or None."""
    if compiler.cxx is None:
        return None
    if build.platform == "windows":
        return (f"{compiler.label} for Windows is not offered: Qt for Windows is built with "
                "MinGW's GCC")
    needed = [compiler.cxx]
    if compiler.llvm_tools and flags == "lto":
        needed += [compiler.llvm_ar, compiler.llvm_ranlib]
    missing = [tool for tool in needed if shutil.which(tool) is None]
    if missing:
        return (f"{', '.join(missing)} not found; install with: bash scripts/packages.sh "
                f"compiler {compiler.name}")
    return None


def compilers_here():
    """[(Compiler, why a Linux build cannot use it here or None)]."""
    linux = Build("linux", "Linux", "x86-64", [])
    return [(c, compiler_missing(linux, c)) for c in axislib.COMPILERS.values()]


def with_axes(base, axes):
    """The base build with other axes: its key, label, CMake arguments and,
    where the compiler is missing here, why it cannot be made."""
    if axes.plain:
        return base
    compiler = axislib.COMPILERS[axes.compiler]
    args = list(base.cmake_args) + list(axislib.FLAGS[axes.flags].cmake_args)
    if compiler.cxx:
        # The project is C++ alone: CMake takes no C compiler.
        args.append(f"-DCMAKE_CXX_COMPILER={compiler.cxx}")
    if compiler.llvm_tools and axes.flags == "lto":
        # Else CMake may take another LLVM's archiver, which cannot read this one's bitcode.
        args += [f"-DCMAKE_CXX_COMPILER_AR={shutil.which(compiler.llvm_ar) or compiler.llvm_ar}",
                 f"-DCMAKE_CXX_COMPILER_RANLIB="
                 f"{shutil.which(compiler.llvm_ranlib) or compiler.llvm_ranlib}"]
    return dataclasses.replace(
        base, key=axislib.key_of(base.key, axes), label=f"{base.label} {axes.label()}",
        cmake_args=args, axes=axes, base=base.key, placements=[], info={},
        skip_reason=base.skip_reason or compiler_missing(base, compiler, axes.flags))


def control_copy(build):
    """A second build of the same programs: the A/A control.
    `slots.place_programs` gives it copies of its own."""
    copy = Build(build.key + axislib.COPY_SUFFIX, build.label + " (copy)", build.arch,
                 build.cmake_args, platform=build.platform, build_dir=build.build_dir,
                 program=build.program, placements=[dict(v) for v in build.placements],
                 info=dict(build.info), copy_of=build.key)
    copy.info["label"] = copy.label
    copy.info["copy_of"] = build.key
    return copy


def resolve(builds, key):
    """The build a key names: one of `builds`, or one of them along other axes;
    raises KeyError on a key that names none."""
    by_key = {b.key: b for b in builds}
    base, axes = axislib.split(key, by_key)
    return with_axes(by_key[base], axes)


def select(builds, keys):
    """The builds named by `keys` in that order; raises KeyError on an unknown key."""
    unknown, chosen = [], []
    for key in keys:
        try:
            chosen.append(resolve(builds, key))
        except KeyError:
            unknown.append(key)
    if unknown:
        raise KeyError(", ".join(unknown))
    return chosen
