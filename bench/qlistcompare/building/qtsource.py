"""Qt built from source as a build's Qt: a qtbase source tree (Debian's
source package, or a folder of the user's, at a git revision where it is a
checkout), patches applied to a copy of it, QtCore built statically for
x86-64 Linux by scripts/build-qt-host.sh once per content on this machine,
and the benchmark built against what it installs.

Keys: qt6src-x86_64 (Debian's source of the installed Qt 6), qt6src-NAME-x86_64
(the folder NAME), qt6src-NAME:REV-x86_64 (its git revision REV), each with
+PATCH per patch applied (qt6src-x86_64+growth), then the axes as any key."""

import hashlib
import json
import os
import re
import shutil
import subprocess
from dataclasses import dataclass, field

from ..model import axes as axislib
from ..processes import paths
from ..processes.git import git_at
from ..processes.paths import ROOT
from ..processes.runner import run_to_end
from .sourcefiles import QtSourceError, read_bounded, read_or_none, tree_hash

HOST_SCRIPT = os.path.join(ROOT, "scripts", "build-qt-host.sh")
# What the build does beyond its arguments: a change to either builds anew.
SCRIPTS = (HOST_SCRIPT, os.path.join(ROOT, "scripts", "qt-source.sh"))
DEBIAN = "debian6"
CACHE_VERSION = 1
# A revision as a key may spell it: git's own names, no option, no key's marks.
REVISION = re.compile(r"[A-Za-z0-9_./~^][A-Za-z0-9_./~^-]*")


def cache_root():
    """Where built QtCores are kept, every clone on the machine sharing them."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(paths.user_home(), ".cache")
    return os.path.join(base, "qlistbench", "qt-host")


def shown_cache(path):
    """A cache folder as the tool names it: by the variable it lies under."""
    base = os.path.dirname(os.path.dirname(cache_root()))
    relative = os.path.relpath(path, base)
    if relative.startswith(".."):
        return path
    name = "$XDG_CACHE_HOME" if os.environ.get("XDG_CACHE_HOME") else "~/.cache"
    return f"{name}/{relative}"


# What --qt-source and --qt-patch take, read without looking at the machine.

def parse_source(text):
    """(folder or DEBIAN, revision or None) of --qt-source; ValueError naming
    what is wrong."""
    if text in (DEBIAN, "debian"):
        return DEBIAN, None
    if text == "debian5":
        raise ValueError("Qt 5's source is not built here: only Qt 6's (debian6 or a folder)")
    if not text:
        raise ValueError("an empty source")
    folder, at, rev = text.rpartition("@")
    if not at or os.path.isdir(text):
        return os.path.abspath(text), None
    if folder == DEBIAN:
        raise ValueError("Debian's source is no git checkout: it has no revisions")
    if not folder:
        raise ValueError(f"{text!r} names no folder before its revision")
    if not REVISION.fullmatch(rev) or rev.endswith(axislib.COPY_SUFFIX):
        raise ValueError(f"{rev!r} is not a revision this tool takes (a name of git's, "
                         "not starting with '-')")
    return os.path.abspath(folder), rev


def token(name):
    """A name as a key spells it: letters, digits and underscores."""
    return re.sub(r"[^A-Za-z0-9_]+", "_", name).strip("_") or "x"


def patch_name(path):
    base = os.path.basename(path)
    for ending in (".patch", ".diff"):
        if base.endswith(ending) and len(base) > len(ending):
            base = base[:-len(ending)]
    return token(base)


def base_key(folder, rev):
    if folder == DEBIAN:
        return "qt6src-x86_64"
    name = token(os.path.basename(folder.rstrip(os.sep)))
    return f"qt6src-{name}{':' + rev if rev else ''}-x86_64"


def keys(text, patch_sets):
    """The keys of one --qt-source: unpatched, then with each set of patches."""
    folder, rev = parse_source(text)
    key = base_key(folder, rev)
    return [key] + [key + "".join("+" + patch_name(p) for p in patches) for patches in patch_sets]


# What a source is, found out from the machine.

@dataclass(frozen=True)
class Source:
    given: str  # as --qt-source gave it
    folder: str  # the tree: Debian's unpacked package or the user's folder
    rev: str = None
    commit: str = None  # the commit `rev` names
    version: str = None  # QT_REPO_MODULE_VERSION
    tree: str = None  # sha256:... of the files, or git-tree:... of the commit

    def words(self):
        if self.folder == DEBIAN or self.given == DEBIAN:
            return "Debian's source"
        where = os.path.basename(self.folder.rstrip(os.sep))
        return f"{where} at {self.rev}" if self.rev else where


@dataclass(frozen=True)
class Patch:
    path: str
    name: str
    sha256: str
    # The bytes hashed, read once: what is applied is what the cache is keyed
    # by, whatever becomes of the file while QtCore builds.
    data: bytes = field(default=b"", repr=False, compare=False)


@dataclass(frozen=True)
class QtFromSource:
    """The Qt one build is against: a source, and the patches applied to it in order."""
    source: Source
    patches: tuple = ()

    def record(self):
        """What a saved file keeps of it."""
        return {"source": self.source.given if self.source.given == DEBIAN else self.source.folder,
                "revision": self.source.rev, "commit": self.source.commit,
                "version": self.source.version, "tree": self.source.tree,
                "patches": [{"name": os.path.basename(p.path), "sha256": p.sha256}
                            for p in self.patches]}


VERSION_LINE = re.compile(rb'set\(QT_REPO_MODULE_VERSION "([0-9][0-9.]*)"\)')


def qtbase_version(conf, qmake_conf, where):
    """QtCore's version from a tree's .cmake.conf (and .qmake.conf, to name a
    Qt 5 one); QtSourceError for a tree that is not a Qt 6 qtbase."""
    found = VERSION_LINE.search(conf or b"")
    if found:
        return found.group(1).decode()
    qt5 = re.search(rb"MODULE_VERSION\s*=\s*(5[0-9.]*)", qmake_conf or b"")
    if qt5:
        raise QtSourceError(f"{where} is Qt {qt5.group(1).decode()}'s qtbase: only Qt 6's is "
                            "built here")
    raise QtSourceError(f"{where} is not a qtbase source tree (no .cmake.conf naming "
                        "QT_REPO_MODULE_VERSION)")


CORE_FILES = ("CMakeLists.txt", "src/corelib/CMakeLists.txt")


def debian_folder(script=HOST_SCRIPT):
    """The unpacked Debian source of the installed Qt 6, fetched first where need be."""
    result = run_to_end(["bash", script, "--debian-source", "6"], stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
    folder = result.stdout.strip()
    if result.returncode != 0 or not os.path.isdir(folder):
        last = (result.stderr.strip().splitlines() or ["no folder named"])[-1]
        raise QtSourceError(f"Debian's Qt 6 source could not be fetched: {last}")
    return folder


def resolve_source(given):
    """The Source that --qt-source `given` names; QtSourceError (one line) for a
    folder that is not a Qt 6 qtbase, or a revision it does not have."""
    folder, rev = parse_source(given)
    if folder == DEBIAN:
        folder = debian_folder()
    if not os.path.isdir(folder):
        raise QtSourceError(f"{folder}: no such folder")
    if rev is None:
        conf = read_or_none(os.path.join(folder, ".cmake.conf"))
        version = qtbase_version(conf, read_or_none(os.path.join(folder, ".qmake.conf")), folder)
        missing = [f for f in CORE_FILES if not os.path.isfile(os.path.join(folder, f))]
        if missing:
            raise QtSourceError(f"{folder} is not a qtbase source tree ({missing[0]} missing)")
        return Source(given, folder, version=version, tree=tree_hash(folder))
    try:
        found = git_at(folder, "rev-parse", "--verify", "--quiet", "--end-of-options",
                       f"{rev}^{{commit}}", text=True)
    except OSError as error:
        raise QtSourceError(f"git cannot be run: {error.strerror or error}") from None
    commit = found.stdout.strip()
    if found.returncode != 0 or not commit:
        raise QtSourceError(f"{rev!r} is not a commit of {folder} (git rev-parse)")
    top = git_at(folder, "rev-parse", "--show-toplevel", text=True).stdout.strip()
    if top and os.path.realpath(top) != os.path.realpath(folder):
        # git archive would export the subfolder alone, and the build fail late.
        raise QtSourceError(f"{folder} is a folder inside the checkout {top}: name {top}@{rev}")
    tree = git_at(folder, "rev-parse", "--verify", "--quiet", f"{commit}^{{tree}}", text=True)

    def shown(name):
        result = git_at(folder, "show", f"{commit}:{name}")
        return result.stdout if result.returncode == 0 else None

    where = f"{folder} at {rev}"
    version = qtbase_version(shown(".cmake.conf"), shown(".qmake.conf"), where)
    missing = [f for f in CORE_FILES if shown(f) is None]
    if missing:
        raise QtSourceError(f"{where} is not a qtbase source tree ({missing[0]} missing)")
    return Source(given, folder, rev, commit, version, "git-tree:" + tree.stdout.strip())


def readable_file(path):
    return bool(path) and os.path.isfile(path) and os.access(path, os.R_OK)


def split_patches(text):
    """The files of one --qt-patch, FILE[,FILE...], made absolute. A comma
    splits the list only where the text around it is no file that can be
    read: from each point the longest run of pieces that names one is taken,
    so that a patch in a folder whose name holds a comma can be named.
    ValueError naming what is no such file."""
    pieces, paths, first = text.split(","), [], 0
    while first < len(pieces):
        names = [",".join(pieces[first:end]) for end in range(len(pieces), first, -1)]
        found = next((name for name in names if readable_file(name)), None)
        if found is None:
            raise ValueError(unreadable(pieces[first:]))
        paths.append(os.path.abspath(found))
        first += found.count(",") + 1
    return tuple(paths)


def unreadable(pieces):
    """Why the rest of a --qt-patch, split at its commas, names no file."""
    if not pieces[0]:
        return "an empty file name"
    nor = ", nor does it start with one before a comma" if len(pieces) > 1 else ""
    return f"{','.join(pieces)}: not a file that can be read{nor}"


# A hunk of a unified or a context diff: what makes a file a patch.
HUNK = re.compile(rb"^(@@ -\d+(,\d+)? \+\d+(,\d+)? @@|\*\*\* \d+(,\d+)? \*\*\*\*)", re.MULTILINE)


def read_patch(path):
    """The Patch of --qt-patch `path`; QtSourceError when it cannot be read or
    holds no hunk of a diff: refused before anything is built, not found
    out after the unpatched QtCore and the timing."""
    try:
        data = read_bounded(path)
    except OSError as error:
        raise QtSourceError(f"patch {path}: {error.strerror or error}") from None
    if not HUNK.search(data):
        raise QtSourceError(f"patch {path}: not a patch (no hunk of a unified or context "
                            "diff in it)")
    return Patch(os.path.abspath(path), patch_name(path), hashlib.sha256(data).hexdigest(),
                 data)


def label(qt):
    text = f"Qt {qt.source.version or 6} from {qt.source.words()}"
    for patch in qt.patches:
        text += f" + {os.path.basename(patch.path)}"
    return text + " x86-64 (static)"


# How QtCore is built for a build's axes, and the cache's key.

def c_compiler(cxx):
    return re.sub(r"\+\+", "", cxx.replace("clang++", "clang").replace("g++", "gcc"))


def qt_cmake_args(axes):
    """The CMake arguments of QtCore's build for a build's compiler and flags:
    the same compiler, and with link-time optimisation where the build has it,
    so that it reaches into the static QtCore. Other flags are the
    benchmark's: Qt keeps its own optimisation flags."""
    compiler = axislib.COMPILERS[axes.compiler]
    cxx = compiler.cxx or "g++"
    args = [f"-DCMAKE_CXX_COMPILER={cxx}", f"-DCMAKE_C_COMPILER={c_compiler(cxx)}"]
    if axes.flags == "lto":
        args.append("-DFEATURE_ltcg=ON")
        if compiler.llvm_tools:
            args += [f"-DCMAKE_AR={shutil.which(compiler.llvm_ar) or compiler.llvm_ar}",
                     f"-DCMAKE_RANLIB={shutil.which(compiler.llvm_ranlib) or compiler.llvm_ranlib}"]
    return args


def compiler_identity(cxx):
    """The compiler's file and its --version's first line: a new compiler builds anew."""
    path = shutil.which(cxx)
    if path is None:
        return None
    result = run_to_end([path, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                        text=True)
    return f"{os.path.realpath(path)}: {(result.stdout.splitlines() or [''])[0]}"


def inputs(qt, axes, scripts=SCRIPTS):
    """Everything the build of QtCore is made from, as the key is a hash of."""
    args = qt_cmake_args(axes)
    cxx = args[0].partition("=")[2]
    digest = hashlib.sha256()
    for script in scripts:
        digest.update(read_or_none(script) or b"")
    return {"cache_version": CACHE_VERSION, "tree": qt.source.tree,
            "patches": [p.sha256 for p in qt.patches], "compiler": compiler_identity(cxx),
            "cmake_args": args, "scripts": digest.hexdigest()}


def cache_key(found):
    return hashlib.sha256(json.dumps(found, sort_keys=True).encode()).hexdigest()[:20]


# The cache: one folder per key, complete once its stamp is written.
