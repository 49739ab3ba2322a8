"""The builds a user may compare: which exist here, how each is configured,
compiled, described and started."""

import dataclasses
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from ..model import axes as axislib
from ..processes.environment import run_environment
from ..processes.paths import ROOT, others_may_change, shown
from ..processes.runner import run_to_end
from . import qtbuild, qtsource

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

    def command(self, placement=0, argv0="qlistbench"):
        """(argument vector, file to start) of one run of a placement. A Linux
        run starts the file under `argv0`; a Windows one goes through Wine."""
        program = self.placements[placement]["program"] if self.placements else self.program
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
    folder = debian_qt_dir(major, multiarch) + "Core"
    if os.path.isdir(folder):
        return None
    package = {6: "qt6-base-dev", 5: "qtbase5-dev"}[major]
    if multiarch == I386_MULTIARCH:
        package += ":i386"
    return f"Debian's {package} is not installed ({folder} not found)"


def debian_qt_dir(major, multiarch):
    """Where Debian's Qt of that major and architecture keeps its CMake files.
    Named to CMake outright: else a Qt whose bin is on PATH is found first."""
    return f"/usr/lib/{multiarch}/cmake/Qt{major}"


def linux_builds():
    builds = []
    for major in (6, 5):
        builds.append(Build(f"qt{major}-x86_64", f"Qt {major} x86-64", "x86-64",
                            [f"-DQLISTBENCH_QT_MAJOR={major}",
                             f"-DQt{major}_DIR={debian_qt_dir(major, HOST_MULTIARCH)}"],
                            skip_reason=debian_qt_missing(major, HOST_MULTIARCH)))
    for major in (6, 5):
        builds.append(Build(f"qt{major}-i386", f"Qt {major} i386", "i386",
                            [f"-DQLISTBENCH_QT_MAJOR={major}",
                             f"-DQt{major}_DIR={debian_qt_dir(major, I386_MULTIARCH)}",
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
    # Its CMake files run as this user, and its library is linked into programs run as them.
    changed = others_may_change(prefix, inside=("lib",))
    if changed:
        return None, f"the Qt for Windows at {shown(prefix)} is not to be trusted: {changed}"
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
    changed = others_may_change(prefix, inside=("lib",))
    return Build(f"qt{major}-{prefix_key(prefix)}", f"Qt {version} x86-64 ({prefix})", "x86-64",
                 [f"-DQLISTBENCH_QT_MAJOR={major}", f"-DCMAKE_PREFIX_PATH={prefix}"],
                 qt_prefix=prefix, skip_reason=changed and f"not to be trusted: {changed}")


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
        qtbuild.dry_run(qt.patches[0], qt.source.folder)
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


def toolchain_file(build, path):
    """(the file to use for `path`, one of the working tree's toolchain files,
    "revision" or "working tree"): a revision's own when its tree has it."""
    if build.source_dir:
        own = os.path.join(build.source_dir, os.path.relpath(path, ROOT))
        if os.path.isfile(own):
            return own, "revision"
    return path, "working tree"


def cmake_cache(build_dir):
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), errors="replace") as f:
        for line in f:
            match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values
