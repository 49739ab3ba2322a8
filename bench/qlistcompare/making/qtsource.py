"""Qt built from source as a build's Qt: a qtbase source tree (Debian's
source package, or a folder of the user's, at a git revision where it is a
checkout), patches applied to a copy of it, QtCore built statically for
x86-64 Linux by scripts/build-qt-host.sh once per content on this machine,
and the benchmark built against what it installs.

Keys: qt6src-x86_64 (Debian's source of the installed Qt 6), qt6src-NAME-x86_64
(the folder NAME), qt6src-NAME:REV-x86_64 (its git revision REV), each with
+PATCH per patch applied (qt6src-x86_64+growth), then the axes as any key."""

import contextlib
import fcntl
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import threading
import time
from dataclasses import dataclass

from ..model import axes as axislib
from . import paths
from .paths import ROOT, owned_alone
from .runner import run_to_end, start, stop

HOST_SCRIPT = os.path.join(ROOT, "scripts", "build-qt-host.sh")
# What the build does beyond its arguments: a change to either builds anew.
SCRIPTS = (HOST_SCRIPT, os.path.join(ROOT, "scripts", "qt-source.sh"))
DEBIAN = "debian6"
STAMP = "qlistbench-qt-build.json"
CACHE_VERSION = 1
# A revision as a key may spell it: git's own names, no option, no key's marks.
REVISION = re.compile(r"[A-Za-z0-9_./~^][A-Za-z0-9_./~^-]*")


class QtSourceError(Exception):
    """A source, revision, patch or build that cannot give a QtCore; one line
    (a build's error quotes the first lines of the compiler's)."""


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


def git_environment():
    return {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}


def git(folder, *args, **options):
    return run_to_end(["git", "-C", folder, *args], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE, env=git_environment(), **options)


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


# Far above any file of a qtbase tree (its largest are a few MiB), and a
# bound on what a link to a device or an endless file would have read.
MOST_BYTES = 1 << 30


def kind_of(mode):
    for test, name in ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
                       (stat.S_ISDIR, "a folder")):
        if test(mode):
            return name
    return "not a regular file"


def open_regular(path, follow=True):
    """A file object of the regular file at `path`, opened without waiting (a
    FIFO would block the open until someone writes to it); QtSourceError for
    anything else, OSError when it cannot be opened."""
    flags = os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)
    handle = os.open(path, flags if follow else flags | os.O_NOFOLLOW)
    mode = os.fstat(handle).st_mode
    if not stat.S_ISREG(mode):
        os.close(handle)
        raise QtSourceError(f"{shown_path(path)}: {kind_of(mode)}, not a regular file; a source "
                            "tree holds files, folders and links to them: remove it")
    return os.fdopen(handle, "rb")


def shown_path(path):
    return os.fsdecode(path).encode("utf-8", "backslashreplace").decode("utf-8")


def read_bounded(path, follow=True):
    """The bytes of the regular file at `path`, up to MOST_BYTES."""
    with open_regular(path, follow) as f:
        data = f.read(MOST_BYTES + 1)
    if len(data) > MOST_BYTES:
        raise QtSourceError(f"{shown_path(path)}: over {MOST_BYTES >> 20} MiB, too large for "
                            "a source file")
    return data


def digest_of(path, follow=True):
    """sha256 of the regular file at `path`, read up to MOST_BYTES."""
    digest, read = hashlib.sha256(), 0
    with open_regular(path, follow) as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            read += len(chunk)
            if read > MOST_BYTES:
                raise QtSourceError(f"{shown_path(path)}: over {MOST_BYTES >> 20} MiB, too "
                                    "large for a source file")
            digest.update(chunk)
    return digest.digest()


def read_or_none(path):
    try:
        return read_bounded(path)
    except OSError:
        return None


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


def tree_hash(folder):
    """sha256 of a tree's files, links and executable bits, its .git left out."""
    digest = hashlib.sha256()
    for where, folders, files in os.walk(folder):
        folders[:] = sorted(f for f in folders
                            if not (where == folder and f == ".git")
                            and not os.path.islink(os.path.join(where, f)))
        names = sorted(files + [f for f in os.listdir(where)
                                if os.path.islink(os.path.join(where, f)) and f not in files])
        for name in names:
            path = os.path.join(where, name)
            # Names as the file system has them, UTF-8 or not.
            relative = os.fsencode(os.path.relpath(path, folder))
            if where == folder and name == ".git":
                continue
            found = os.lstat(path)
            if stat.S_ISLNK(found.st_mode):
                digest.update(b"L" + relative + b"\0" + os.fsencode(os.readlink(path)) + b"\0")
                outside = linked_outside(path, folder)
                if outside:
                    # What the build reads through it is not in the tree: its content.
                    digest.update(b"T" + digest_of(outside))
            elif stat.S_ISREG(found.st_mode):
                kind = b"X" if found.st_mode & 0o100 else b"F"
                digest.update(kind + relative + b"\0" + digest_of(path, follow=False))
            elif not stat.S_ISDIR(found.st_mode):
                # A FIFO would hang the hash and the build, a device feed them without end.
                raise QtSourceError(f"{shown_path(path)}: {kind_of(found.st_mode)} in the "
                                    "source tree; a source tree holds files, folders and links "
                                    "to them: remove it")
    return "sha256:" + digest.hexdigest()


def linked_outside(path, folder):
    """Where the link at `path` leads out of `folder`, or None: a link within
    the tree is hashed by its target's name (the target is hashed in its own
    place), as is one that leads nowhere."""
    target = os.path.realpath(path)
    inside = os.path.realpath(folder)
    if os.path.commonpath([target, inside]) == inside or not os.path.exists(target):
        return None
    if os.path.isdir(target):
        raise QtSourceError(f"{shown_path(path)}: a link to a folder outside the source tree, "
                            "which the hash cannot follow: copy it in or remove it")
    return target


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
        found = git(folder, "rev-parse", "--verify", "--quiet", "--end-of-options",
                    f"{rev}^{{commit}}", text=True)
    except OSError as error:
        raise QtSourceError(f"git cannot be run: {error.strerror or error}") from None
    commit = found.stdout.strip()
    if found.returncode != 0 or not commit:
        raise QtSourceError(f"{rev!r} is not a commit of {folder} (git rev-parse)")
    tree = git(folder, "rev-parse", "--verify", "--quiet", f"{commit}^{{tree}}", text=True)

    def shown(name):
        result = git(folder, "show", f"{commit}:{name}")
        return result.stdout if result.returncode == 0 else None

    where = f"{folder} at {rev}"
    version = qtbase_version(shown(".cmake.conf"), shown(".qmake.conf"), where)
    missing = [f for f in CORE_FILES if shown(f) is None]
    if missing:
        raise QtSourceError(f"{where} is not a qtbase source tree ({missing[0]} missing)")
    return Source(given, folder, rev, commit, version, "git-tree:" + tree.stdout.strip())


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
    return Patch(os.path.abspath(path), patch_name(path), hashlib.sha256(data).hexdigest())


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

def private_cache(path):
    """The cache's folder, made if need be; QtSourceError unless it is this
    user's alone: what is built there is linked into programs run as them."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    if not owned_alone(path, stat.S_ISDIR, 0o022):
        raise QtSourceError(f"{shown_cache(path)} is not a folder of this user's that no one "
                            "else may write in; remove it")
    return path


def entry_of(key):
    return os.path.join(cache_root(), key)


def prefix_of(entry):
    return os.path.join(entry, "prefix")


def complete(entry, found):
    """Whether the cached entry holds an install built from `found`, all of it this user's."""
    stamp = os.path.join(entry, STAMP)
    if not (owned_alone(entry, stat.S_ISDIR, 0o022) and owned_alone(stamp, stat.S_ISREG, 0o022)):
        return False
    try:
        with open(stamp) as f:
            recorded = json.load(f)
    except (OSError, ValueError):
        return False
    config = os.path.join(prefix_of(entry), "lib", "cmake", "Qt6Core", "Qt6CoreConfig.cmake")
    return recorded.get("inputs") == found and os.path.isfile(config)


_locks = {}
_locks_lock = threading.Lock()


@contextlib.contextmanager
def locked(key):
    """Within: this key's build is this process's alone, and this thread's."""
    with _locks_lock:
        mine = _locks.setdefault(key, threading.Lock())
    with mine, open(os.path.join(cache_root(), key + ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def ensure(qt, axes, jobs, progress):
    """The prefix of a QtCore built from `qt` for the build's axes: the cached
    one, else built now, `progress` told each stage; QtSourceError (one line,
    a failed build's with its first error lines) when it cannot be."""
    found = inputs(qt, axes)
    key = cache_key(found)
    private_cache(cache_root())
    entry = entry_of(key)
    if complete(entry, found):
        return prefix_of(entry), False
    with locked(key):
        if complete(entry, found):
            return prefix_of(entry), False
        started = time.monotonic()
        if os.path.lexists(entry):
            discard(entry)
        os.makedirs(entry, mode=0o700)
        try:
            source = os.path.join(entry, "src")
            progress("copying the source")
            copy_source(qt.source, source)
            for patch in qt.patches:
                progress(f"applying {os.path.basename(patch.path)}")
                apply_patch(patch, source)
            build_qtcore(source, entry, found["cmake_args"], jobs, progress)
        except BaseException:
            keep_log(entry, key)
            discard(entry)
            raise
        for name in ("src", "build"):
            shutil.rmtree(os.path.join(entry, name), ignore_errors=True)
        with open(os.path.join(entry, STAMP + ".new"), "w") as f:
            json.dump({"inputs": found, "qt": qt.record(),
                       "seconds": round(time.monotonic() - started)}, f, indent=1)
        os.replace(os.path.join(entry, STAMP + ".new"), os.path.join(entry, STAMP))
    return prefix_of(entry), True


def keep_log(entry, key):
    """A failed build's log, beside the cache's entries, for the message to name."""
    log = os.path.join(entry, "build.log")
    if os.path.isfile(log):
        shutil.copyfile(log, failed_log(key))


def failed_log(key):
    return os.path.join(cache_root(), key + ".failed.log")


def discard(path):
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)
    except OSError as error:
        raise QtSourceError(f"{shown_cache(path)} cannot be removed "
                            f"({error.strerror or error}); remove it") from None


def copy_source(source, target):
    """A copy of the source's tree to patch and build, the user's and Debian's
    left as they are: the files of its folder, or git's archive of its commit."""
    if source.rev is None:
        # cp keeps links and modes as they are, and is far quicker than Python's
        # copy; a checkout's .git is left behind, not copied.
        os.makedirs(target)
        names = [os.path.join(source.folder, n) for n in sorted(os.listdir(source.folder))
                 if n != ".git"]
        copied = run_to_end(["cp", "-a", "--", *names, target], stderr=subprocess.PIPE)
        if copied.returncode != 0:
            raise QtSourceError(f"{source.folder} could not be copied: "
                                f"{copied.stderr.decode(errors='replace').strip()}")
        if tree_hash(target) != source.tree:
            raise QtSourceError(f"{source.folder} changed while it was copied; run again")
        return
    os.makedirs(target)
    with tempfile.TemporaryFile() as archive:
        exported = run_to_end(["git", "-C", source.folder, "archive", "--format=tar",
                               source.commit], stdout=archive, stderr=subprocess.PIPE,
                              env=git_environment())
        if exported.returncode != 0:
            raise QtSourceError(f"git archive {source.commit} failed: "
                                f"{exported.stderr.decode(errors='replace').strip()}")
        archive.seek(0)
        with tarfile.open(fileobj=archive) as tar:
            # git's own archive of the user's commit; the filter, where this
            # Python has it, keeps every member inside the target all the same.
            if hasattr(tarfile, "tar_filter"):
                tar.extractall(target, filter="tar")
            else:
                tar.extractall(target)


REJECTED = re.compile(r"Hunk #\d+ FAILED at \d+|can't find file to patch|"
                      r"Only garbage was found|malformed patch|"
                      r"Reversed \(or previously applied\) patch detected")


def patch_command(patch, folder):
    return ["patch", "-p1", "--batch", "--forward", "--no-backup-if-mismatch",
            "--reject-file=-", "-d", folder, "-i", patch.path]


def dry_run(patch, folder):
    """Whether the patch applies to `folder` as it is, changing nothing:
    QtSourceError naming its first rejected hunk and file where not."""
    try:
        checked = run_to_end(patch_command(patch, folder) + ["--dry-run"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    except FileNotFoundError:
        raise QtSourceError("patch not found (Debian: apt-get install patch)") from None
    if checked.returncode != 0:
        raise QtSourceError(f"patch {os.path.basename(patch.path)} does not apply: "
                            + rejected_hunk(checked.stdout))


def apply_patch(patch, source):
    """Applies one patch to the copy, all of it or nothing: QtSourceError naming
    its first rejected hunk and file."""
    dry_run(patch, source)
    applied = run_to_end(patch_command(patch, source), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if applied.returncode != 0:
        raise QtSourceError(f"patch {os.path.basename(patch.path)} does not apply: "
                            + rejected_hunk(applied.stdout))


def rejected_hunk(output):
    """The patch's words for its first failure, with the file it was patching."""
    lines = output.splitlines()
    file = None
    for line in lines:
        match = re.match(r"(?:checking|patching) file (.*)", line)
        if match:
            file = match.group(1)
        found = REJECTED.search(line)
        if found:
            return f"{found.group(0)}" + (f" of {file}" if file else "")
    return (lines or ["no output"])[-1].strip()


STAGE = re.compile(r"build-qt-host: stage (\w+)")
NINJA = re.compile(r"\[(\d+)/(\d+)\]")


def build_qtcore(source, entry, cmake_args, jobs, progress, script=HOST_SCRIPT):
    """Runs the build script, its output to the entry's log; each stage and
    every tenth of the compile told to `progress`."""
    log_path = os.path.join(entry, "build.log")
    env = dict(build_environment(), QLISTBENCH_QT_JOBS=str(jobs), NINJA_STATUS="[%f/%t] ")
    command = ["bash", script, source, os.path.join(entry, "build"), prefix_of(entry),
               *cmake_args]
    stage, told = "start", -1
    with open(log_path, "w") as log:
        log.write("$ " + " ".join(command) + "\n")
        process = start(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            for raw in process.stdout:
                line = raw.decode(errors="replace")
                log.write(line)
                found = STAGE.match(line)
                if found:
                    stage = found.group(1)
                    progress(stage)
                    continue
                count = NINJA.match(line)
                if count and stage == "compile":
                    done, total = int(count.group(1)), int(count.group(2))
                    tenth = done * 10 // max(total, 1)
                    if tenth > told:
                        told = tenth
                        progress(f"compile {done}/{total}")
            status = process.wait()
        finally:
            stop(process)
            process.stdout.close()
    if status != 0:
        raise QtSourceError(f"QtCore's {stage} failed (log: {shown_cache(log_path)}, kept as "
                            f"{shown_cache(failed_log(os.path.basename(entry)))}): "
                            + first_error(log_path))


def first_error(path, lines=3):
    """The log's first error line and those after it, on one line."""
    with open(path, errors="replace") as f:
        text = [line.strip() for line in f if line.strip()]
    start_at = next((i for pattern in (r"\berror:|CMake Error|^ERROR", r"^FAILED:")
                     for i, line in enumerate(text) if re.search(pattern, line)),
                    max(0, len(text) - lines))
    return " | ".join(text[start_at:start_at + lines])


def build_environment():
    # Late: builds imports this module.
    from .builds import build_environment as environment
    return environment()


def cached():
    """[(folder, its record, bytes)] of the QtCores in the cache."""
    root = cache_root()
    found = []
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return found
    for name in names:
        entry = os.path.join(root, name)
        stamp = read_or_none(os.path.join(entry, STAMP))
        if stamp is None or not os.path.isdir(entry):
            continue
        try:
            record = json.loads(stamp)
        except ValueError:
            continue
        size = sum(os.lstat(os.path.join(w, f)).st_size
                   for w, _, files in os.walk(entry) for f in files)
        found.append((entry, record, size))
    return found
